/*
 * Reduces a logged number to the form used for look-up: NormalizeTelNo drops what CallPrefixLength
 * measures, then completes a local number or swaps a code for its HiddenNumberText caption.
 */
#include "TelNoRules.h"

#include <array>

namespace telvane {

std::string HiddenNumberText(std::string_view code)
{
    if (code == "***")
        return "\x94\xD4\x8D\x86\x94\xF1\x92\xCA\x92\x6D\x28\x59\x29"; // 番号非通知(Y)
    if (code == "P")
        return "\x83\x86\x81\x5B\x83\x55\x81\x5B\x8B\x91\x94\xDB"; // ユーザー拒否
    if (code == "C")
        return "\x8C\xF6\x8F\x4F\x93\x64\x98\x62"; // 公衆電話
    if (code == "O" || code == "S")
        return "\x95\x5C\x8E\xA6\x8C\x97\x8A\x4F"; // 表示圏外
    if (code.empty())
        return "\x97\x9D\x97\x52\x82\xC8\x82\xB5"; // 理由なし
    return {};
}

std::size_t CallPrefixLength(std::string_view telNo)
{
    std::string_view rest = telNo;
    static constexpr std::array<std::string_view, 5> kPrefixes{"184", "186", "0077", "0088",
                                                               "0033"};
    // One pass, each prefix tested on what the earlier ones left: "1841860312345678" gives 6,
    // "1861840312345678" only 3.
    for (std::string_view prefix : kPrefixes) {
        if (rest.substr(0, prefix.size()) == prefix)
            rest.remove_prefix(prefix.size());
    }
    return telNo.size() - rest.size();
}

std::string NormalizeTelNo(std::string_view telNo, std::string_view kyokuban)
{
    if (telNo.empty())
        return HiddenNumberText(telNo);

    std::string result(telNo.substr(CallPrefixLength(telNo)));
    // A number made up of prefixes alone stays empty here, without the caption an empty telNo
    // gets.
    if (!result.empty() && result.front() != '0') {
        if (result.front() >= '1' && result.front() <= '9')
            result = std::string(kyokuban) + result;
        else
            result = HiddenNumberText(result);
    }

    // Captions pass uncut, as CP932 trail bytes are never '*' or '/'; on an empty result find
    // gives npos.
    for (char cut : {'*', '/'}) {
        std::size_t at = result.find(cut, 1);
        if (at != std::string::npos)
            result.erase(at);
    }
    return result;
}

} // namespace telvane
