#pragma once
// One piece of call-log work of the daemon: a row to insert or a charge to write. It is
// written to the database at once, or waits in the spool while the database cannot be
// reached; either way it carries the time its datagram arrived.

#include <cstddef>
#include <cstdint>
#include <string>

namespace telvane::service {

struct TCallRecord
{
    enum class Kind : char
    {
        Incoming = 'R',
        Outgoing = 'S',
        Charge = 'C'
    };

    Kind kind = Kind::Outgoing;
    std::string TelNo;      // Incoming / Outgoing: the number as reported
    int Charge = 0;         // Charge: the converted charge (-1 for a non-integer text)
    std::string SyslogHost; // dotted IPv4 address of the router
    std::string PeerNo;     // the router's line tag
    std::string Arrival;    // local time of arrival, "YYYY-MM-DD hh:nn:ss"
    // The channel the router's line names for the call, which its charge line names
    // again: "TEL1:2" from "[TEL1:2" tags, the SIP number of "[SIP]" lines; empty when the
    // line names none. Not stored in the call log: it only finds a charge's call.
    std::string Channel;
    std::uint64_t BatchId = 0; // the batch it was handed over in (RecordHandOver.h); 0: none

    // Widths of the columns the record goes to (TSyslog.TelNo since its widening, and
    // PeerName, SyslogHost). Longer values are cut to them so the call is never lost.
    static constexpr std::size_t kTelNoWidth = 64;
    static constexpr std::size_t kPeerNameWidth = 20;
    static constexpr std::size_t kSyslogHostWidth = 20;
    static constexpr std::size_t kChannelWidth = 64;

    bool operator==(const TCallRecord&) const = default;
};

} // namespace telvane::service
