#pragma once
// One piece of call-log work of the daemon: a row to insert or a charge to write. It is
// written to the database at once, or waits in the spool while the database cannot be
// reached; either way it carries the time its datagram arrived.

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

    bool operator==(const TCallRecord&) const = default;
};

} // namespace telvane::service
