/*
 * Converts text between Shift_JIS and EUC-JP one character at a time, choosing for each pair among
 * arithmetic for user-defined characters, a codec lookup for IBM extensions and the byte rule for
 * the rest. User-defined characters pass through one index from 0 to 1879, so each code area needs
 * only a step to that index and a step from it. Both directions test the user-defined area first
 * and keep no state between calls. Malformed input is carried through as it comes, without an
 * error result.
 */
#include "EucSjis.h"

#include "SjisCodec.h"

#include <cstdint>

namespace telvane {
namespace {

constexpr unsigned char kSs3 = 0x8F;
constexpr char kGeta[] = "\x81\xAC"; // 〓, for a JIS X 0212 character CP932 lacks

// Cells per EUC-JP row and user-defined characters per Shift_JIS lead byte.
constexpr int kRow = 94;
constexpr int kUserPerLead = 188;
// User-defined characters by index (Shift_JIS order): [0, kNecSelectedFirst) and
// [kNecSelectedEnd, kG1UserEnd) on EUC-JP rows 85..94, [kNecSelectedFirst,
// kNecSelectedEnd) moved to 0x8F + rows 78..81, the rest on 0x8F + rows 85..94.
constexpr int kNecSelectedFirst = 4 * kRow;
constexpr int kNecSelectedEnd = 8 * kRow;
constexpr int kG1UserEnd = 10 * kRow;
constexpr int kUserCount = 2 * kG1UserEnd;
// Row r is stored as the byte 0xA0 + r, so row 85 is 0xF5 and the moved row 78 is 0xEE.
constexpr int kUserRow = 85;
constexpr int kMovedRow = 78;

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
    // Dividing the whole index by 94 leaves a gap for the moved rows: index 752 gives 85 + 8 = row
    // 93, bytes 0xFD 0xA1, while index 376 takes the second branch and becomes 0x8F 0xEE 0xA1.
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

// Shift_JIS trail bytes skip 0x7F, hence the two offsets: t = 62 gives 0x7E and t = 63 gives 0x80.
// Index 376 becomes lead 0xF2, trail 0x40.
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
    if (row >= kUserRow && row < kUserRow + 10 && (row < 89 || row > 92))
        return (row - kUserRow) * kRow + cell;
    return -1;
}

// Expects both bytes to have passed isEucByte, so that cell is 0 to 93. A result of -1 only rules
// out a user-defined character; the code may still be an IBM extension.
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

void appendByteRuleEuc(std::string& out, unsigned char c1, unsigned char c2)
{
    const sjis::JisCode jis = sjis::ToJis(c1, c2);
    out.push_back(char((jis.row | 0x80) & 0xFF));
    out.push_back(char((jis.cell | 0x80) & 0xFF));
}

void appendByteRuleSjis(std::string& out, unsigned char c1, unsigned char c2)
{
    const std::uint16_t code = sjis::FromJis(c1 & 0x7F, c2 & 0x7F);
    out.push_back(char(code >> 8));
    out.push_back(char(code & 0xFF));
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
        } else if (sjis::IsHalfKana(c1)) {
            out.push_back(char(0x8E));
            out.push_back(char(c1));
        } else if (i + 1 >= sjis.size()) {
            out.push_back(char(c1));
        } else {
            const auto c2 = static_cast<unsigned char>(sjis[++i]);
            if (sjis::IsUserLead(c1) && sjis::IsTrail(c2)) {
                out +=
                    userToEuc(int(c1 - 0xF0) * kUserPerLead + (c2 < 0x7F ? c2 - 0x40 : c2 - 0x41));
                continue;
            }
            // An empty answer from the lookup sends the pair on to the byte rule like any other.
            if (sjis::IsIbmLead(c1)) {
                if (const std::string_view euc = sjis::IbmToEucJpMs(std::uint16_t(c1 << 8 | c2));
                    !euc.empty()) {
                    out += euc;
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
        if (c1 <= 0x80 || c1 == 0xFF || i + 1 >= euc.size()) {
            out.push_back(char(c1));
            continue;
        }
        // A 0x8F without two valid bytes behind it goes on below as an ordinary lead byte and
        // takes one byte with it.
        if (c1 == kSs3 && i + 2 < euc.size() && isEucByte(static_cast<unsigned char>(euc[i + 1])) &&
            isEucByte(static_cast<unsigned char>(euc[i + 2]))) {
            const auto b2 = static_cast<unsigned char>(euc[i + 1]);
            const auto b3 = static_cast<unsigned char>(euc[i + 2]);
            i += 2;
            if (const int user = userIndexG3(b2, b3); user >= 0) {
                appendUser(out, user);
                continue;
            }
            if (const auto ibm = sjis::IbmFromEucJpMs(b2, b3)) {
                out.push_back(char(*ibm >> 8));
                out.push_back(char(*ibm & 0xFF));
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
        // Without this test a low second byte would give a negative cell and land on another
        // character: 0xFD 0x40 would be 752 - 97 = 655.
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

// Both layouts must hold the same 1880 characters: 20 rows of 94 cells and 10 lead bytes of 188.
static_assert(kUserCount == 10 * kUserPerLead);

} // namespace telvane
