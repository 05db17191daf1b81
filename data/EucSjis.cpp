#include "EucSjis.h"

namespace telvane {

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
            // Each Shift_JIS lead byte covers two JIS rows; the second byte says which.
            int row = (c1 - (c1 < 0xA0 ? 0x70 : 0xB0)) * 2;
            int cell;
            if (c2 < 0x9F) {
                row -= 1;
                cell = c2 - (c2 > 0x7F ? 0x20 : 0x1F);
            } else {
                cell = c2 - 0x7E;
            }
            out.push_back(char((row | 0x80) & 0xFF));
            out.push_back(char((cell | 0x80) & 0xFF));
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
        const auto c2 = static_cast<unsigned char>(euc[++i]);
        if (c1 == 0x8E) {
            out.push_back(char(c2));
            continue;
        }
        const int row = c1 & 0x7F;
        const int cell = c2 & 0x7F;
        const int s1 = ((row + 1) >> 1) + (row <= 0x5E ? 0x70 : 0xB0);
        int s2;
        if (row & 1)
            s2 = cell + (cell <= 0x5F ? 0x1F : 0x20);
        else
            s2 = cell + 0x7E;
        out.push_back(char(s1 & 0xFF));
        out.push_back(char(s2 & 0xFF));
    }
    return out;
}

} // namespace telvane
