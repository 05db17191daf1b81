// The router's call-report lines and the office broadcast line: one parser for the
// desk client and the relay daemon.
//
// A line is a string of bytes (Japanese text in it is Shift_JIS). Positions and lengths
// count bytes; nothing is trimmed, case-folded or decoded, and markers match exactly as
// written. The parser keeps no state and never fails: every line, the empty one
// included, gives a result, at worst rkNone.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace telvane {

// Unscoped on purpose: the kinds are known by their bare names (rkTelIn, ...) in the
// client's and the daemon's handlers; TReportKind::rkTelIn works as well.
enum TReportKind : std::uint8_t
{
    rkNone,   // no marker recognised
    rkTelIn,  // incoming call
    rkTelOut, // outgoing call
    rkCharge, // charge report or call end
    rkSpeak,  // office broadcast line ("Speak:" + text)
};

struct TCallReport
{
    TReportKind Kind = rkNone;
    // rkTelIn / rkTelOut: the number; rkCharge: the charge text (not necessarily
    // numeric); rkSpeak: the message text with "<br>" turned into CR LF; rkNone: empty.
    std::string Value;
    // The sender address handed to the parser, passed through unchanged.
    std::string SyslogHost;
    // The router's tag for the line or port that carried the call ("[SIP]" for SIP
    // lines); empty for rkSpeak and rkNone.
    std::string PeerNo;

    bool operator==(const TCallReport&) const = default;
};

// Judges one line. `syslogHost` is the sender's dotted IPv4 address as the caller
// knows it; it only travels into the result.
TCallReport ParseCallReport(std::string_view line, std::string_view syslogHost);

// "rkNone", "rkTelIn", ... : the kind's name as the installers' line checker prints it.
const char* ReportKindName(TReportKind kind);

} // namespace telvane
