#pragma once
// The Shift_JIS (CP932) byte rules that every conversion of the system's texts shares:
// which bytes form one character, where a double-byte code sits in the JIS X 0208
// plane, and which IBM extension has a twin elsewhere in CP932. Pure functions over
// bytes; thread-safe.
//
// The conversions built on them: EucSjis.h (EUC-JP for the database), Cp932.h (UTF-8
// for the widgets), and the mail's ISO-2022-JP.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace telvane::sjis {

// First byte of a double-byte code (JIS X 0208 rows, NEC row 13, the NEC-selected and
// IBM extensions, the user-defined area).
constexpr bool IsLead(unsigned char b)
{
    return (b >= 0x81 && b <= 0x9F) || (b >= 0xE0 && b <= 0xFC);
}

// Second byte of a double-byte code.
constexpr bool IsTrail(unsigned char b)
{
    return b >= 0x40 && b <= 0xFC && b != 0x7F;
}

// Half-width katakana, one byte each.
constexpr bool IsHalfKana(unsigned char b)
{
    return b >= 0xA1 && b <= 0xDF;
}

// The user-defined area (lead bytes 0xF0..0xF9) and the IBM extensions (0xFA..0xFC).
constexpr bool IsUserLead(unsigned char b)
{
    return b >= 0xF0 && b <= 0xF9;
}
constexpr bool IsIbmLead(unsigned char b)
{
    return b >= 0xFA && b <= 0xFC;
}

// Bytes of the character that starts at s[i]: 2 for a lead byte with a trail byte after
// it, else 1 (a lead byte cut off or followed by a non-trail byte stands alone).
constexpr std::size_t CharLength(std::string_view s, std::size_t i)
{
    return IsLead(static_cast<unsigned char>(s[i])) && i + 1 < s.size() &&
                   IsTrail(static_cast<unsigned char>(s[i + 1]))
               ? 2
               : 1;
}

// A position in the JIS plane: row and cell 0x21..0x7E for lead bytes up to 0xEF; the
// arithmetic runs on past row 0x7E for the lead bytes above.
struct JisCode
{
    int row;
    int cell;
};

// The byte rule: the JIS position of a double-byte code (lead, trail), and back.
constexpr JisCode ToJis(unsigned char lead, unsigned char trail)
{
    // Each lead byte covers two rows; the trail byte says which.
    int row = int(lead - (lead < 0xA0 ? 0x70 : 0xB0)) * 2;
    int cell;
    if (trail < 0x9F) {
        row -= 1;
        cell = int(trail) - (trail > 0x7F ? 0x20 : 0x1F);
    } else {
        cell = int(trail) - 0x7E;
    }
    return {row, cell};
}

// row and cell taken without their top bit (0x00..0x7F). Returns the code as lead << 8 |
// trail.
constexpr std::uint16_t FromJis(int row, int cell)
{
    const int lead = ((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0);
    const int trail = row & 1 ? cell + (cell <= 0x5F ? 0x1F : 0x20) : cell + 0x7E;
    return std::uint16_t((lead & 0xFF) << 8 | (trail & 0xFF));
}

// The IBM extension code (lead 0xFA..0xFC) as the same character elsewhere in CP932, the
// first found of its NEC row 13 twin (lead 0x87), its NEC-selected twin (0xED, 0xEE) and
// its JIS X 0208 twin (0x81): FA40 "ⅰ" -> EEEF, FA4A "Ⅰ" -> 8754, FA54 "￢" -> EEF9,
// FA5C "纊" -> ED40. nullopt for a code with no twin or that is not a CP932 character.
std::optional<std::uint16_t> IbmTwin(std::uint16_t code);

// The IBM extension code's eucJP-ms bytes (the system's EUC-JP-MS converter): mostly a
// JIS X 0212 three-byte code 0x8F + two bytes; empty when the converter does not know
// the code or is missing.
std::string_view IbmToEucJpMs(std::uint16_t code);

// The IBM extension code whose eucJP-ms code is 0x8F b2 b3; nullopt for none.
std::optional<std::uint16_t> IbmFromEucJpMs(unsigned char b2, unsigned char b3);

} // namespace telvane::sjis
