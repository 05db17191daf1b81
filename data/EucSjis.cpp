/*
 * Converts text between CP932 and EUC-JP in both directions, and rejects no input. Each public
 * function walks its bytes once and sends a multi-byte character down one of three main paths:
 * arithmetic on a running index for user-defined characters, a lookup table for the IBM
 * extensions, or the byte rule. The index helpers work in opposite pairs, so changing a row or
 * boundary in one direction needs the same change in the other. The only shared state is the
 * lookup table, which is built on first use and constant afterwards.
 */
#include "EucSjis.h"

#include <iconv.h>

#include <cstdint>
#include <unordered_map>

namespace telvane {
namespace {

constexpr unsigned char kSs3 = 0x8F;
constexpr char kGeta[] = "\x81\xAC"; // 〓, for a JIS X 0212 character CP932 lacks

// Cells per EUC-JP row and user-defined characters per Shift_JIS lead byte.
constexpr int kRow = 94;
// Second bytes 0x40..0x7E give 63 characters and 0x80..0xFC give 125, so one lead byte holds 188,
// exactly two EUC-JP rows of 94.
constexpr int kUserPerLead = 188;
// User-defined characters by index (Shift_JIS order): [0, kNecSelectedFirst) and
// [kNecSelectedEnd, kG1UserEnd) on EUC-JP rows 85..94, [kNecSelectedFirst,
// kNecSelectedEnd) moved to 0x8F + rows 78..81, the rest on 0x8F + rows 85..94.
constexpr int kNecSelectedFirst = 4 * kRow;
// The bounds 376 and 752 are 2 * 188 and 4 * 188, so the moved block is exactly the lead bytes
// 0xF2 and 0xF3.
constexpr int kNecSelectedEnd = 8 * kRow;
constexpr int kG1UserEnd = 10 * kRow;
constexpr int kUserCount = 2 * kG1UserEnd;
constexpr int kUserRow = 85;
constexpr int kMovedRow = 78;

bool isUserLead(unsigned c1)
{
    return c1 >= 0xF0 && c1 <= 0xF9;
}
bool isIbmLead(unsigned c1)
{
    return c1 >= 0xFA && c1 <= 0xFC;
}
bool isTrail(unsigned c2)
{
    return c2 >= 0x40 && c2 <= 0xFC && c2 != 0x7F;
}
bool isEucByte(unsigned b)
{
    return b >= 0xA1 && b <= 0xFE;
}

// The user-defined character's EUC-JP bytes (2, or 3 with 0x8F).
std::string userToEuc(int index)
{
    const int cell = index % kRow;
    std::string out;
    int row;
    // Index 0 becomes F5 A1, index 376 (Shift_JIS F240) becomes 8F EE A1, and index 940 becomes 8F
    // F5 A1. In the first branch the row still counts from index 0, so index 752 lands on row 93
    // and rows 89..92 stay free for the byte rule.
    if (index < kNecSelectedFirst || (index >= kNecSelectedEnd && index < kG1UserEnd)) {
        row = kUserRow + index / kRow;
    } else if (index < kNecSelectedEnd) {
        out.push_back(char(kSs3));
        row = kMovedRow + (index - kNecSelectedFirst) / kRow;
    } else {
        out.push_back(char(kSs3));
        row = kUserRow + (index - kG1UserEnd) / kRow;
    }
    out.push_back(char(0xA0 + row));
    out.push_back(char(0xA1 + cell));
    return out;
}

// Inverse of the index arithmetic in SjisToEuc. The second byte has to step over 0x7F: position 62
// gives 0x7E and position 63 gives 0x80. The index must lie in 0..kUserCount - 1, or the lead byte
// leaves 0xF0..0xF9.
void appendUser(std::string& out, int index)
{
    const int lead = 0xF0 + index / kUserPerLead;
    const int t = index % kUserPerLead;
    out.push_back(char(lead));
    out.push_back(char(t < 0x3F ? 0x40 + t : 0x41 + t));
}

// The user-defined index of a two-byte EUC-JP code, or -1 when it is not one.
int userIndexG1(unsigned b1, unsigned b2)
{
    const int row = int(b1) - 0xA0;
    const int cell = int(b2) - 0xA1;
    // Rows 89..92 are refused here so that they fall through to the byte rule. The index keeps
    // counting across that gap, which makes row 93 start at 752, as userToEuc expects.
    if (row >= kUserRow && row < kUserRow + 10 && (row < 89 || row > 92))
        return (row - kUserRow) * kRow + cell;
    return -1;
}

// Takes the two bytes after 0x8F. Both must already have passed isEucByte, since a cell outside
// 0..93 would give the index of a character in another row.
int userIndexG3(unsigned b2, unsigned b3)
{
    const int row = int(b2) - 0xA0;
    const int cell = int(b3) - 0xA1;
    if (row >= kMovedRow && row < kMovedRow + 4)
        return kNecSelectedFirst + (row - kMovedRow) * kRow + cell;
    if (row >= kUserRow && row < kUserRow + 10)
        return kG1UserEnd + (row - kUserRow) * kRow + cell;
    return -1;
}

// The IBM extensions' eucJP-ms codes, taken once from the system's converter.
struct IbmTables
{
    std::unordered_map<std::uint16_t, std::string> toEuc;
    std::unordered_map<std::uint32_t, std::uint16_t> fromG3;
};

// The local static is filled by the first caller, and C++ makes other threads wait for it. If the
// converter cannot be opened the tables stay empty: SjisToEuc then uses the byte rule for these
// characters, and EucToSjis writes the geta mark for three-byte codes outside the user-defined
// rows.
const IbmTables& ibmTables()
{
    static const IbmTables tables = [] {
        IbmTables t;
        iconv_t cd = iconv_open("EUC-JP-MS", "CP932");
        if (cd == iconv_t(-1))
            return t;
        for (unsigned c1 = 0xFA; c1 <= 0xFC; ++c1) {
            for (unsigned c2 = 0x40; c2 <= 0xFC; ++c2) {
                if (!isTrail(c2))
                    continue;
                char in[2] = {char(c1), char(c2)};
                char out[8];
                char* pin = in;
                char* pout = out;
                std::size_t inLeft = 2;
                std::size_t outLeft = sizeof out;
                // Returns the converter to its initial state, so that a pair refused in an earlier
                // round cannot affect this one.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                if (iconv(cd, &pin, &inLeft, &pout, &outLeft) == std::size_t(-1))
                    continue; // not a CP932 character: the byte rule keeps it as it was
                const std::string euc(out, sizeof out - outLeft);
                const auto sjis = std::uint16_t(c1 << 8 | c2);
                t.toEuc.emplace(sjis, euc);
                // Only three-byte codes need a way back through the table. A two-byte result is an
                // ordinary JIS X 0208 position, which EucToSjis reads by the byte rule.
                if (euc.size() == 3 && static_cast<unsigned char>(euc[0]) == kSs3) {
                    const std::uint32_t key = std::uint32_t(static_cast<unsigned char>(euc[1]))
                                                  << 8 |
                                              static_cast<unsigned char>(euc[2]);
                    t.fromG3.emplace(key, sjis);
                }
            }
        }
        iconv_close(cd);
        return t;
    }();
    return tables;
}

// For 88 9F, the row is (0x88 - 0x70) * 2 = 0x30 and the cell 0x9F - 0x7E = 0x21, giving B0 A1. A
// second byte below 0x9F means the odd row before it: 81 40 gives row 0x21 and cell 0x21, so A1
// A1. The extra step above 0x7F closes the gap left by the unused second byte.
void appendByteRuleEuc(std::string& out, unsigned c1, unsigned c2)
{
    // Each Shift_JIS lead byte covers two JIS rows; the second byte says which.
    int row = int(c1 - (c1 < 0xA0 ? 0x70 : 0xB0)) * 2;
    int cell;
    if (c2 < 0x9F) {
        row -= 1;
        cell = int(c2) - (c2 > 0x7F ? 0x20 : 0x1F);
    } else {
        cell = int(c2) - 0x7E;
    }
    out.push_back(char((row | 0x80) & 0xFF));
    out.push_back(char((cell | 0x80) & 0xFF));
}

// Undoes appendByteRuleEuc: B0 A1 has row 0x30 and cell 0x21, so the lead is 0x18 + 0x70 = 0x88
// and the second byte 0x21 + 0x7E = 0x9F. Row 0x5E still gives lead 0x9F, while row 0x5F jumps to
// 0xE0, past the half-width katakana bytes.
void appendByteRuleSjis(std::string& out, unsigned c1, unsigned c2)
{
    const int row = int(c1 & 0x7F);
    const int cell = int(c2 & 0x7F);
    const int s1 = ((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0);
    int s2;
    if (row & 1)
        s2 = cell + (cell <= 0x5F ? 0x1F : 0x20);
    else
        s2 = cell + 0x7E;
    out.push_back(char(s1 & 0xFF));
    out.push_back(char(s2 & 0xFF));
}

} // namespace

std::string SjisToEuc(std::string_view sjis)
{
    std::string out;
    out.reserve(sjis.size() + sjis.size() / 2);
    for (std::size_t i = 0; i < sjis.size(); ++i) {
        const auto c1 = static_cast<unsigned char>(sjis[i]);
        if (c1 < 0x80) {
            out.push_back(char(c1));
        } else if (c1 >= 0xA1 && c1 <= 0xDF) {
            out.push_back(char(0x8E));
            out.push_back(char(c1));
        } else if (i + 1 >= sjis.size()) {
            out.push_back(char(c1));
        } else {
            const auto c2 = static_cast<unsigned char>(sjis[++i]);
            // A user-defined lead with an invalid second byte must not reach the index arithmetic,
            // which would name another character. It goes to the byte rule instead.
            if (isUserLead(c1) && isTrail(c2)) {
                out +=
                    userToEuc(int(c1 - 0xF0) * kUserPerLead + (c2 < 0x7F ? c2 - 0x40 : c2 - 0x41));
                continue;
            }
            if (isIbmLead(c1)) {
                const auto& table = ibmTables().toEuc;
                if (const auto it = table.find(std::uint16_t(c1 << 8 | c2)); it != table.end()) {
                    out += it->second;
                    continue;
                }
            }
            appendByteRuleEuc(out, c1, c2);
        }
    }
    return out;
}

std::string EucToSjis(std::string_view euc)
{
    std::string out;
    out.reserve(euc.size());
    for (std::size_t i = 0; i < euc.size(); ++i) {
        const auto c1 = static_cast<unsigned char>(euc[i]);
        // The last byte of the input passes here whatever its value, so the reads of a second byte
        // below stay within the text.
        if (c1 <= 0x80 || c1 == 0xFF || i + 1 >= euc.size()) {
            out.push_back(char(c1));
            continue;
        }
        // Three bytes are taken only when both followers are valid EUC bytes. Otherwise 0x8F is
        // treated as an ordinary first byte and takes just one byte with it.
        if (c1 == kSs3 && i + 2 < euc.size() && isEucByte(static_cast<unsigned char>(euc[i + 1])) &&
            isEucByte(static_cast<unsigned char>(euc[i + 2]))) {
            const auto b2 = static_cast<unsigned char>(euc[i + 1]);
            const auto b3 = static_cast<unsigned char>(euc[i + 2]);
            i += 2;
            if (const int user = userIndexG3(b2, b3); user >= 0) {
                appendUser(out, user);
                continue;
            }
            const auto& table = ibmTables().fromG3;
            if (const auto it = table.find(std::uint32_t(b2) << 8 | b3); it != table.end()) {
                out.push_back(char(it->second >> 8));
                out.push_back(char(it->second & 0xFF));
            } else {
                out += kGeta;
            }
            continue;
        }
        const auto c2 = static_cast<unsigned char>(euc[++i]);
        if (c1 == 0x8E) {
            out.push_back(char(c2));
            continue;
        }
        // Without this check a second byte below 0xA1 would give a negative cell, and so an index
        // belonging to the previous row.
        if (isEucByte(c2)) {
            if (const int user = userIndexG1(c1, c2); user >= 0) {
                appendUser(out, user);
                continue;
            }
        }
        appendByteRuleSjis(out, c1, c2);
    }
    return out;
}

// Both sides are 1880: twenty EUC-JP rows of 94 must hold exactly what the ten lead bytes
// 0xF0..0xF9 can name, or the two directions would no longer cover the same characters.
static_assert(kUserCount == 10 * kUserPerLead);

} // namespace telvane
