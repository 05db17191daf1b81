/*
 * Keeps the accounts in memory as a list, reads them from a tab-separated file and writes them
 * back. The password functions wrap libsodium, which InitCrypto must have started before they are
 * used. Changes made by add, remove and setHash stay in memory until save builds the whole file's
 * text and hands it to WritePrivateFile. That function, RandomHex and Sha256Hex stand apart from
 * the store, and the session and push code use them too.
 */
#include "Accounts.h"

#include <sodium.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace telvane::web {

bool ValidAccountName(std::string_view name)
{
    // The character set leaves out tab, newline and #, so a valid name can neither split a line of
    // the file nor turn it into a comment.
    if (name.empty() || name.size() > 32)
        return false;
    return std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '.' || c == '_' || c == '-';
    });
}

bool InitCrypto()
{
    // sodium_init gives 0 the first time, 1 when already initialised and -1 on failure, so a
    // repeated call still counts as success.
    return sodium_init() >= 0;
}

std::string HashPassword(std::string_view password)
{
    // crypto_pwhash_STRBYTES includes the closing NUL, so the buffer converts straight to a
    // string. The salt and costs are inside that text, which is why nothing else is stored for
    // verification.
    char out[crypto_pwhash_STRBYTES];
    if (crypto_pwhash_str_alg(out, password.data(), password.size(), kHashOps, kHashMemory,
                              crypto_pwhash_ALG_ARGON2ID13) != 0)
        return {};
    return out;
}

bool VerifyPassword(const std::string& hash, std::string_view password)
{
    // The encoded text must fit in STRBYTES with its NUL. The prefix test also turns away an empty
    // hash and the other Argon2 variants before libsodium parses anything.
    if (hash.size() >= crypto_pwhash_STRBYTES || hash.rfind("$argon2id$", 0) != 0)
        return false;
    return crypto_pwhash_str_verify(hash.c_str(), password.data(), password.size()) == 0;
}

std::string RandomHex(std::size_t bytes)
{
    std::string raw(bytes, '\0');
    randombytes_buf(raw.data(), raw.size());
    // sodium_bin2hex writes a closing NUL, hence the extra byte that pop_back drops again: 32
    // random bytes need a buffer of 65 and give 64 characters.
    std::string hex(bytes * 2 + 1, '\0');
    sodium_bin2hex(hex.data(), hex.size(), reinterpret_cast<const unsigned char*>(raw.data()),
                   raw.size());
    hex.pop_back();
    return hex;
}

bool SameSecret(std::string_view a, std::string_view b)
{
    // sodium_memcmp reads the same number of bytes from both sides, so the lengths must agree
    // first. Two empty texts count as equal.
    if (a.size() != b.size())
        return false;
    return a.empty() || sodium_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool AccountStore::load(std::string& error)
{
    m_accounts.clear();
    // O_NOFOLLOW refuses a symbolic link as the last part of the path. The checks below use the
    // open descriptor, so they judge the very file that is then read, even if the path is replaced
    // meanwhile.
    const int fd = ::open(m_path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) {
        if (errno == ENOENT)
            return true;
        error = m_path + ": " + std::strerror(errno);
        return false;
    }
    struct stat st
    {
    };
    std::string text;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        error = m_path + ": not a regular file";
        return false;
    }
    if (st.st_uid != ::geteuid()) {
        ::close(fd);
        error = m_path + ": owned by another user";
        return false;
    }
    // 077 covers every permission bit of group and others: 0600 leaves 0 and passes, 0640 leaves
    // 040 and is refused.
    if ((st.st_mode & 077) != 0) {
        ::close(fd);
        error = m_path + ": others may read or write it (chmod 600)";
        return false;
    }
    char buf[4096];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buf, std::size_t(n));
        // Tested after each chunk, so memory use passes the 4 MiB limit by at most one buffer.
        if (text.size() > 4 * 1024 * 1024) {
            ::close(fd);
            error = m_path + ": too large";
            return false;
        }
    }
    ::close(fd);
    std::istringstream in(text);
    std::string line;
    int number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == '#')
            continue;
        Account a;
        const auto t1 = line.find('\t');
        // A missing tab carries npos along. In a line whose name is 3 characters and hash 97, t1
        // is 3 and t2 is 101, so the hash is the 101 - 3 - 1 = 97 characters from position 4.
        // Without a second tab the hash runs to the line's end and userId stays empty.
        const auto t2 = t1 == std::string::npos ? t1 : line.find('\t', t1 + 1);
        a.name = line.substr(0, t1);
        if (t1 != std::string::npos)
            a.hash = line.substr(t1 + 1, t2 == std::string::npos ? t2 : t2 - t1 - 1);
        if (t2 != std::string::npos)
            a.userId = line.substr(t2 + 1);
        // A line without any tab has an empty hash and fails the prefix test. One bad line empties
        // the store, so a refused file never leaves half its accounts loaded.
        if (!ValidAccountName(a.name) || a.hash.rfind("$argon2id$", 0) != 0 ||
            a.userId.find('\t') != std::string::npos) {
            error = m_path + ": line " + std::to_string(number) + " is not an account";
            m_accounts.clear();
            return false;
        }
        m_accounts.push_back(std::move(a));
    }
    return true;
}

bool WritePrivateFile(const std::string& path, const std::string& text, std::string& error)
{
    // A leftover temporary file from an interrupted run would make O_EXCL fail, so it is removed
    // first. The temporary file sits beside the target because rename works only within one file
    // system.
    const std::string tmp = path + ".new";
    ::unlink(tmp.c_str());
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
        error = tmp + ": " + std::strerror(errno);
        return false;
    }
    // The umask can take bits away from the mode given to open; fchmod sets exactly 0600.
    bool ok = ::fchmod(fd, 0600) == 0;
    std::size_t done = 0;
    // write may take only part of the text, so done moves on by what was accepted. Empty text
    // skips the loop and gives an empty file.
    while (ok && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        ok = n > 0;
        if (ok)
            done += std::size_t(n);
    }
    // The data must reach the disk before the rename, or a crash could leave the final name on an
    // incomplete file.
    ok = ok && ::fsync(fd) == 0;
    if (::close(fd) != 0)
        ok = false;
    if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
        error = path + ": " + std::strerror(errno);
        ::unlink(tmp.c_str());
        return false;
    }
    return true;
}

std::string Sha256Hex(std::string_view text)
{
    unsigned char digest[crypto_hash_sha256_BYTES];
    crypto_hash_sha256(digest, reinterpret_cast<const unsigned char*>(text.data()), text.size());
    char hex[2 * crypto_hash_sha256_BYTES + 1];
    sodium_bin2hex(hex, sizeof hex, digest, sizeof digest);
    return hex;
}

bool AccountStore::save(std::string& error) const
{
    std::string text = "# telvane-web accounts: name, Argon2id hash, staff UserID\n";
    for (const Account& a : m_accounts)
        text += a.name + '\t' + a.hash + '\t' + a.userId + '\n';
    return WritePrivateFile(m_path, text, error);
}

// The pointer goes into the vector: a later load, add or remove can leave it dangling, so use it
// before changing the store.
const Account* AccountStore::find(std::string_view name) const
{
    for (const Account& a : m_accounts)
        if (a.name == name)
            return &a;
    return nullptr;
}

bool AccountStore::add(Account account)
{
    if (find(account.name))
        return false;
    m_accounts.push_back(std::move(account));
    return true;
}

bool AccountStore::remove(std::string_view name)
{
    const auto it = std::find_if(m_accounts.begin(), m_accounts.end(),
                                 [&](const Account& a) { return a.name == name; });
    if (it == m_accounts.end())
        return false;
    m_accounts.erase(it);
    return true;
}

bool AccountStore::setHash(std::string_view name, std::string hash)
{
    for (Account& a : m_accounts) {
        if (a.name == name) {
            a.hash = std::move(hash);
            return true;
        }
    }
    return false;
}

} // namespace telvane::web
