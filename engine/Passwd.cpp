#include "Passwd.h"

#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "IniFile.h"

#include <cstdio>
#include <utility>

namespace telvane {

namespace {

// A decimal integer: optional sign, then digits only.
std::optional<int> decimalGroup(std::string_view g)
{
    // The sign takes one of the group's four characters: "-012" gives -12, while a sign alone is
    // refused.
    std::size_t i = 0;
    bool negative = false;
    if (i < g.size() && (g[i] == '+' || g[i] == '-')) {
        negative = g[i] == '-';
        ++i;
    }
    if (i == g.size())
        return std::nullopt;
    // The caller passes four characters, so v stays at or below 9999 and cannot overflow.
    int v = 0;
    for (; i < g.size(); ++i) {
        if (g[i] < '0' || g[i] > '9')
            return std::nullopt;
        v = v * 10 + (g[i] - '0');
    }
    return negative ? -v : v;
}

} // namespace

std::string EncodePasswd(std::string_view plain, std::uint8_t key)
{
    std::string out;
    out.reserve(plain.size() * 4);
    for (unsigned char b : plain) {
        char group[8];
        // The XOR of two bytes is at most 255, so four digits suffice: 'A' (0x41) with key 0x5A
        // gives 0x1B, written "0027".
        std::snprintf(group, sizeof group, "%04u", unsigned(b ^ key));
        out.append(group, 4);
    }
    return out;
}

std::optional<std::string> TryDecodePasswd(std::string_view text, std::string* error,
                                           std::uint8_t key)
{
    std::string out;
    out.reserve(text.size() / 4);
    for (std::size_t i = 0; i + 4 <= text.size(); i += 4) {
        std::string_view group = text.substr(i, 4);
        auto v = decimalGroup(group);
        if (!v) {
            if (error) {
                std::string message(1, '\'');
                message += group;
                message += "' is not a valid integer value";
                *error = std::move(message);
            }
            return std::nullopt;
        }
        // Only the low byte counts, so values above 255 decode too: with key 0x5A both "0027" and
        // "0283" give 'A'.
        out.push_back(char((*v ^ key) & 0xFF));
    }
    return out;
}

std::string DecodePasswd(std::string_view text, std::uint8_t key)
{
    std::string error;
    auto plain = TryDecodePasswd(text, &error, key);
    if (!plain)
        throw ConversionError(error);
    return *plain;
}

std::uint8_t PasswdKeyFromIni(const IniFile& ini)
{
    return std::uint8_t(ini.readInteger("Database", "PasswdKey", kDefaultPasswdKey) & 0xFF);
}

PasswdFileCheck ProtectPasswdFile(const std::string& path, unsigned privateMode,
                                  const char* rootGroup)
{
    PasswdFileCheck check;
    struct stat st
    {
    };
    if (::stat(path.c_str(), &st) != 0 || (st.st_mode & 0007) == 0)
        return check; // a file made by the write is its owner's only (IniFile)
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", privateMode);
    std::string owner;
    if (::geteuid() == 0 && rootGroup) {
        if (const group* g = ::getgrnam(rootGroup)) {
            if (::chown(path.c_str(), 0, g->gr_gid) != 0) {
                check.ok = false;
                check.error = path + " は他のユーザーが読めますが、所有者を root:" + rootGroup +
                              " にできません (" + std::strerror(errno) +
                              ")。パスワードを書いていません。";
                return check;
            }
            owner = std::string(" root:") + rootGroup;
        }
    }
    if (::chmod(path.c_str(), privateMode & 07777) != 0) {
        check.ok = false;
        check.error = path + " は他のユーザーが読めますが、モードを " + mode + " にできません (" +
                      std::strerror(errno) + ")。パスワードを書いていません。";
        return check;
    }
    check.notice = path + " は他のユーザーが読めたため、" + mode + owner +
                   " にしました (パスワードを書くファイルです)。";
    return check;
}

} // namespace telvane
