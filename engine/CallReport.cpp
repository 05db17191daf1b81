#include "CallReport.h"

#include <cstddef>

namespace telvane {
namespace {

// The three primitives every extraction rule is written in. Positions are 1-based and
// may arrive out of range (a missing sub-marker makes Find return 0 and the rule still
// runs); Sub clamps exactly as the rules expect, so the rules below read literally.
using Pos = std::ptrdiff_t;

Pos Len(std::string_view s)
{
    return static_cast<Pos>(s.size());
}

// Position of the first occurrence of t in s; 0 when t does not occur or either is empty.
Pos Find(std::string_view s, std::string_view t)
{
    if (s.empty() || t.empty())
        return 0;
    const std::size_t at = s.find(t);
    return at == std::string_view::npos ? 0 : static_cast<Pos>(at) + 1;
}

// At most `count` characters of s from position `start` on. A start below 1 counts as
// 1, a count below 1 or a start beyond the end gives the empty text.
std::string_view Sub(std::string_view s, Pos start, Pos count)
{
    if (start < 1)
        start = 1;
    if (count < 1 || start > Len(s))
        return {};
    return s.substr(static_cast<std::size_t>(start - 1), static_cast<std::size_t>(count));
}

bool Has(std::string_view s, std::string_view t)
{
    return Find(s, t) > 0;
}

// N: the word after a marker. The one character right behind the marker is skipped
// whatever it is; the value runs up to the next blank, and is empty when none follows.
std::string_view NumberAfter(std::string_view s, std::string_view marker)
{
    const std::string_view t = Sub(s, Find(s, marker) + Len(marker) + 1, Len(s));
    return Sub(t, 1, Find(t, " ") - 1);
}

// W: the line's first blank-delimited word, from just after its first ">" to its
// second-to-last character. With a "<30>" priority prefix this is the router's tag.
std::string_view TagOfFirstWord(std::string_view s)
{
    const std::string_view f = Sub(s, 1, Find(s, " ") - 1);
    return Sub(f, Find(f, ">") + 1, Len(f) - 1);
}

// B: the text inside "number[...]".
std::string_view NumberInBrackets(std::string_view s)
{
    const std::string_view t = Sub(s, Find(s, "number[") + 7, Len(s));
    return Sub(t, 1, Find(t, "]") - 1);
}

// R: the text right behind the first occurrence of `word`, up to the next ":".
std::string_view TagAfterWord(std::string_view s, std::string_view word, Pos offset)
{
    const std::string_view t = Sub(s, Find(s, word) + offset, Len(s));
    return Sub(t, 1, Find(t, ":") - 1);
}

// SF / ST: the user part of a SIP address, from behind `prefix` up to the "@".
std::string_view SipUser(std::string_view s, std::string_view prefix)
{
    const std::string_view t = Sub(s, Find(s, prefix) + Len(prefix), Len(s));
    return Sub(t, 1, Find(t, "@") - 1);
}

// CT: the charge on a terminate line, from behind "charge[" up to the next blank.
std::string_view ChargeOnTerminate(std::string_view s)
{
    const std::string_view t = Sub(s, Find(s, "charge[") + 7, Len(s) - 1);
    return Sub(t, 1, Find(t, " ") - 1);
}

// CP: the tag on a terminate line, from the line's first "[" (included) to the next ":".
std::string_view TagOnTerminate(std::string_view s)
{
    const std::string_view t = Sub(s, Find(s, "["), Len(s) - 1);
    return Sub(t, 1, Find(t, ":") - 1);
}

// SD: the charge on a SIP disconnect line, between the first "(" and the next ")".
std::string_view ChargeInParentheses(std::string_view s)
{
    const std::string_view t = Sub(s, Find(s, "(") + 1, Len(s) - 1);
    return Sub(t, 1, Find(t, ")") - 1);
}

// K: the broadcast text behind "Speak:", each "<br>" turned into CR LF.
std::string BroadcastText(std::string_view s)
{
    std::string_view rest = Sub(s, 7, Len(s));
    constexpr std::string_view lineBreak = "<br>";
    std::string text;
    text.reserve(rest.size());
    for (;;) {
        const std::size_t at = rest.find(lineBreak);
        if (at == std::string_view::npos)
            break;
        text.append(rest.substr(0, at));
        text.append("\r\n");
        rest.remove_prefix(at + lineBreak.size());
    }
    text.append(rest);
    return text;
}

TCallReport Report(TReportKind kind, std::string_view value, std::string_view host,
                   std::string_view peerNo)
{
    return TCallReport{kind, std::string(value), std::string(host), std::string(peerNo)};
}

} // namespace

TCallReport ParseCallReport(std::string_view s, std::string_view h)
{
    // A broadcast line is the desks' own text, never a router's report: its prefix decides
    // before any call-report words, so "Speak:Calling all staff" is a message, not an
    // outgoing call to "all" (neither recorded by the daemon nor hidden from the desks).
    if (Find(s, "Speak:") == 1)
        return TCallReport{rkSpeak, BroadcastText(s), std::string(h), {}};

    // Among the call reports the order of the tests decides: the first marker found wins,
    // wherever it stands in the line and even inside a longer word.
    if (Has(s, "Calling"))
        return Report(rkTelOut, NumberAfter(s, "Calling"), h, TagOfFirstWord(s));
    if (Has(s, "OutGoing Call for"))
        return Report(rkTelOut, NumberAfter(s, "OutGoing Call for"), h, TagOfFirstWord(s));
    if (Has(s, "InComing Call from"))
        return Report(rkTelIn, NumberAfter(s, "InComing Call from"), h, TagOfFirstWord(s));
    if (Has(s, "Call setup by remote"))
        return Report(rkTelIn, NumberInBrackets(s), h, TagAfterWord(s, "remote", 6));
    if (Has(s, "Call setup by local"))
        return Report(rkTelOut, NumberInBrackets(s), h, TagAfterWord(s, "local", 5));

    // A SIP line that reports the call as connected or disconnected is no call set-up.
    const bool connected = Has(s, "connected");
    const bool disconnected = Has(s, "disconnected");
    if (Has(s, "SIP Call from") && !connected && !disconnected) {
        std::string_view caller = SipUser(s, "from [sip:");
        // Longer user parts are not telephone numbers; the desks show them as "P".
        if (Len(caller) > 20)
            caller = "P";
        return Report(rkTelIn, caller, h, "[SIP]");
    }
    if (Has(s, "SIP Call to") && !connected && !disconnected)
        return Report(rkTelOut, SipUser(s, "to [sip:"), h, "[SIP]");

    if (Has(s, "Charge is"))
        return Report(rkCharge, NumberAfter(s, "Charge is"), h, TagOfFirstWord(s));
    if (Has(s, "Call terminate by"))
        return Report(rkCharge, ChargeOnTerminate(s), h, TagOnTerminate(s));
    if (Has(s, "SIP Call to") && disconnected)
        return Report(rkCharge, ChargeInParentheses(s), h, "[SIP]");

    return TCallReport{rkNone, {}, std::string(h), {}};
}

const char* ReportKindName(TReportKind kind)
{
    switch (kind) {
    case rkNone:
        return "rkNone";
    case rkTelIn:
        return "rkTelIn";
    case rkTelOut:
        return "rkTelOut";
    case rkCharge:
        return "rkCharge";
    case rkSpeak:
        return "rkSpeak";
    }
    return "rkNone";
}

} // namespace telvane
