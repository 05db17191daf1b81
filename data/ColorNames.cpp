/*
 * Turns colour settings into 0x00BBGGRR numbers and back through one table; text or a colour that
 * the table does not hold is handled as a plain number instead.
 */
#include "ColorNames.h"

#include "IniFile.h"

#include <array>
#include <cstdio>
#include <utility>

namespace telvane {

namespace {

constexpr std::array<std::pair<std::string_view, std::uint32_t>, 20> kColors{{
    {"clBlack", 0x000000}, {"clMaroon", 0x000080},     {"clGreen", 0x008000},
    {"clOlive", 0x008080}, {"clNavy", 0x800000},       {"clPurple", 0x800080},
    {"clTeal", 0x808000},  {"clGray", 0x808080},       {"clSilver", 0xC0C0C0},
    {"clRed", 0x0000FF},   {"clLime", 0x00FF00},       {"clYellow", 0x00FFFF},
    {"clBlue", 0xFF0000},  {"clFuchsia", 0xFF00FF},    {"clAqua", 0xFFFF00},
    {"clWhite", 0xFFFFFF}, {"clMoneyGreen", 0xC0DCC0}, {"clSkyBlue", 0xF0CAA6},
    {"clCream", 0xF0FBFF}, {"clMedGray", 0xA4A0A0},
}};

// Folds only A to Z, so the match does not depend on the locale.
bool sameText(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? char(c + 32) : c; };
        if (lower(a[i]) != lower(b[i]))
            return false;
    }
    return true;
}

} // namespace

std::optional<std::uint32_t> ColorFromText(std::string_view text)
{
    for (const auto& [name, value] : kColors) {
        if (sameText(name, text))
            return value;
    }
    // Reached only when no name matched; a negative number wraps to its unsigned 32-bit value.
    if (auto n = parseIniInteger(text))
        return std::uint32_t(*n);
    return std::nullopt;
}

std::string ColorToText(std::uint32_t color)
{
    for (const auto& [name, value] : kColors) {
        if (value == color)
            return std::string(name);
    }
    char buf[16];
    // Pads to eight digits: 0x123456 becomes "$00123456", while 0x0000FF has already left the loop
    // above as "clRed".
    std::snprintf(buf, sizeof buf, "$%08X", unsigned(color));
    return buf;
}

} // namespace telvane
