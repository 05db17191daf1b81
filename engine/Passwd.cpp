/*
 * Turns a password into digit groups and back with the same key both ways; TryDecodePasswd does
 * the decoding, and DecodePasswd turns its message into an exception.
 */
#include "Passwd.h"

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

} // namespace telvane
