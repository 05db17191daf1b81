/*
 * Takes a new database password from a terminal or a pipe and stores it scrambled in the ini file.
 * ReadNewPassword gets the text through readLine, directly or by way of askHidden, and rejects
 * missing, mismatched or overlong input before any file is touched. SetPassword then checks
 * access, has the file's protection checked, encodes the password with the key taken from the same
 * ini, writes it and decodes it again to compare. The two share no state; the caller hands the
 * result of the first to the second.
 */
#include "SetPassword.h"

#include "IniFile.h"
#include "Passwd.h"
#include "ServiceUnit.h"

#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ostream>

namespace telvane::service {
namespace {

// Bounded: a password is a line typed by a person.
constexpr std::size_t kMaxPassword = 1024;

// One line from fd without its line break; nullopt at the end of input before any byte.
std::optional<std::string> readLine(int fd)
{
    std::string line;
    char c = 0;
    bool any = false;
    for (;;) {
        // Reading single bytes leaves everything after the line break in fd, so the second prompt
        // still finds its own line there.
        const ssize_t n = ::read(fd, &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        any = true;
        if (c == '\n')
            break;
        // Keeps one byte more than the limit and drops the rest: a line of 5000 bytes comes back
        // as 1025, which ReadNewPassword can still tell from an allowed 1024.
        if (line.size() < kMaxPassword + 1)
            line.push_back(c);
    }
    // A bare line break sets any, so it gives an empty password, not nullopt.
    if (!any)
        return std::nullopt;
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

// Asks on the terminal with echo off; the terminal is restored whatever happens.
std::optional<std::string> askHidden(int fd, const char* prompt, std::ostream& err)
{
    err << prompt << std::flush;
    termios old{};
    const bool isTerminal = ::tcgetattr(fd, &old) == 0;
    if (isTerminal) {
        termios quiet = old;
        quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
        // With ECHO off, ECHONL still shows the Enter key's line break, so the next message starts
        // on a new line.
        quiet.c_lflag |= ECHONL;
        ::tcsetattr(fd, TCSAFLUSH, &quiet);
    }
    std::optional<std::string> line = readLine(fd);
    if (isTerminal)
        ::tcsetattr(fd, TCSAFLUSH, &old);
    return line;
}

} // namespace

std::optional<std::string> ReadNewPassword(int inFd, std::ostream& err)
{
    std::optional<std::string> password;
    if (::isatty(inFd)) {
        password = askHidden(inFd, "データベースのパスワード: ", err);
        if (password) {
            const std::optional<std::string> again = askHidden(inFd, "もう一度: ", err);
            // End of input at the second prompt counts as a mismatch.
            if (!again || *again != *password) {
                err << "TelvaneService: パスワードが一致しません。何も書いていません。\n";
                return std::nullopt;
            }
        }
    } else {
        password = readLine(inFd);
    }
    if (!password) {
        err << "TelvaneService: パスワードがありません (端末で入力するか、標準入力の 1 行目に)。"
               "何も書いていません。\n";
        return std::nullopt;
    }
    if (password->size() > kMaxPassword) {
        err << "TelvaneService: パスワードが長すぎます (" << kMaxPassword
            << " バイトまで)。何も書いていません。\n";
        return std::nullopt;
    }
    return password;
}

int SetPassword(const std::string& configPath, const std::string& password, std::ostream& out,
                std::ostream& err)
{
    IniFile ini(configPath);
    // A missing file also stops here, before the protection check and the write.
    if (::access(configPath.c_str(), R_OK | W_OK) != 0) {
        err << "TelvaneService: " << configPath << ": " << std::strerror(errno)
            << ": 設定ファイルに [Database] Passwd を書けません\n";
        return 1;
    }
    // sr.ini is the daemon's group's to read, nobody else's (root:telvane 0640).
    const PasswdFileCheck check = ProtectPasswdFile(configPath, 0640, kServiceUser);
    if (!check.ok) {
        err << "TelvaneService: " << check.error << '\n';
        return 1;
    }
    // A notice is only passed on; the write goes ahead.
    if (!check.notice.empty())
        err << "TelvaneService: " << check.notice << '\n';
    const std::uint8_t key = PasswdKeyFromIni(ini);
    std::string error;
    if (!ini.writeString("Database", "Passwd", EncodePasswd(password, key), &error)) {
        err << "TelvaneService: " << configPath << " の [Database] Passwd を書けません: " << error
            << '\n';
        return 1;
    }
    // The daemon's own reading of it, so that what was written is what it will use.
    const std::optional<std::string> back =
        TryDecodePasswd(ini.readString("Database", "Passwd"), nullptr, PasswdKeyFromIni(ini));
    // The new value is already in the file here; a mismatch is reported and nothing is rolled
    // back.
    if (!back || *back != password) {
        err << "TelvaneService: " << configPath
            << " の [Database] Passwd を読み返した値が書いた値と違います\n";
        return 1;
    }
    out << configPath << " の [Database] Passwd を書きました。デーモンの再起動で使われます。\n";
    return 0;
}

} // namespace telvane::service
