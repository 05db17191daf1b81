#include "SjisCodec.h"

#include "Cp932.h"

#include <iconv.h>

#include <map>
#include <string>
#include <unordered_map>

namespace telvane::sjis {
namespace {

constexpr unsigned char kSs3 = 0x8F;

// Every IBM extension code with its twin and its eucJP-ms bytes, taken once from the
// system's converters (the rows are fixed: nothing is read per call).
struct IbmTable
{
    std::unordered_map<std::uint16_t, std::uint16_t> twin;
    std::unordered_map<std::uint16_t, std::string> eucJpMs;
    std::unordered_map<std::uint32_t, std::uint16_t> fromG3;
};

std::string convert(iconv_t cd, std::uint16_t code, bool& ok)
{
    char in[2] = {char(code >> 8), char(code & 0xFF)};
    char out[8];
    char* pin = in;
    char* pout = out;
    std::size_t inLeft = 2;
    std::size_t outLeft = sizeof out;
    iconv(cd, nullptr, nullptr, nullptr, nullptr);
    ok = iconv(cd, &pin, &inLeft, &pout, &outLeft) != std::size_t(-1);
    return std::string(out, sizeof out - outLeft);
}

const IbmTable& ibmTable()
{
    static const IbmTable table = [] {
        IbmTable t;
        // The twins, found through the Unicode character both codes stand for; the first
        // of the rows scanned wins.
        std::map<std::string, std::uint16_t> byUnicode;
        for (const unsigned lead : {0x87u, 0xEDu, 0xEEu, 0x81u}) {
            for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
                if (!IsTrail(static_cast<unsigned char>(trail)))
                    continue;
                const char code[2] = {char(lead), char(trail)};
                const std::string u = Cp932ToUtf8(std::string_view(code, 2));
                if (u != "\xEF\xBF\xBD")
                    byUnicode.emplace(u, std::uint16_t(lead << 8 | trail));
            }
        }
        iconv_t cd = iconv_open("EUC-JP-MS", "CP932");
        for (unsigned lead = 0xFA; lead <= 0xFC; ++lead) {
            for (unsigned trail = 0x40; trail <= 0xFC; ++trail) {
                if (!IsTrail(static_cast<unsigned char>(trail)))
                    continue;
                const auto code = std::uint16_t(lead << 8 | trail);
                const char bytes[2] = {char(lead), char(trail)};
                if (const auto it = byUnicode.find(Cp932ToUtf8(std::string_view(bytes, 2)));
                    it != byUnicode.end())
                    t.twin.emplace(code, it->second);
                if (cd == iconv_t(-1))
                    continue;
                bool ok = false;
                std::string euc = convert(cd, code, ok);
                if (!ok)
                    continue; // not a CP932 character
                if (euc.size() == 3 && static_cast<unsigned char>(euc[0]) == kSs3)
                    t.fromG3.emplace(std::uint32_t(static_cast<unsigned char>(euc[1])) << 8 |
                                         static_cast<unsigned char>(euc[2]),
                                     code);
                t.eucJpMs.emplace(code, std::move(euc));
            }
        }
        if (cd != iconv_t(-1))
            iconv_close(cd);
        return t;
    }();
    return table;
}

} // namespace

std::optional<std::uint16_t> IbmTwin(std::uint16_t code)
{
    const auto& twins = ibmTable().twin;
    if (const auto it = twins.find(code); it != twins.end())
        return it->second;
    return std::nullopt;
}

std::string_view IbmToEucJpMs(std::uint16_t code)
{
    const auto& codes = ibmTable().eucJpMs;
    if (const auto it = codes.find(code); it != codes.end())
        return it->second;
    return {};
}

std::optional<std::uint16_t> IbmFromEucJpMs(unsigned char b2, unsigned char b3)
{
    const auto& codes = ibmTable().fromG3;
    if (const auto it = codes.find(std::uint32_t(b2) << 8 | b3); it != codes.end())
        return it->second;
    return std::nullopt;
}

} // namespace telvane::sjis
