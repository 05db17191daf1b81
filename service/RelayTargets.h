#pragma once
// The relay's targets: sr.ini SendAddr lists one or more, comma-separated, each an
// address or host name with an optional ":port"; a bare one takes PortEnd. A target that
// is one of the daemon's own listening endpoints would send every line back to it, and
// each relayed copy again: such settings are refused.

#include <netinet/in.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::service {

struct TRelayTarget
{
    std::string host;    // as written, blanks trimmed
    std::string port;    // the entry's own ":port", else PortEnd
    bool portEnd = true; // the port is PortEnd's
};

// The entries of SendAddr in order; empty entries are skipped.
std::vector<TRelayTarget> ParseRelayTargets(std::string_view sendAddr, std::string_view portEnd);

// The IPv4 addresses at which a datagram sent by this host comes back to a socket bound
// to INADDR_ANY: the whole loopback net, 0.0.0.0, 255.255.255.255, and every local
// interface's address and broadcast address. Network byte order.
class LocalAddresses
{
public:
    // Read from the interfaces as they are now (getifaddrs).
    static LocalAddresses read();
    bool contains(in_addr_t address) const;
    void add(in_addr_t address) { m_addresses.push_back(address); }

private:
    std::vector<in_addr_t> m_addresses;
};

// The resolved address of a target (first IPv4 result), or nothing.
std::optional<sockaddr_in> ResolveRelayTarget(const TRelayTarget& target);

// The sr.ini text that names the conflict, or empty when the target does not reach the
// listener on listenPort.
std::string SelfRelayError(const TRelayTarget& target, const sockaddr_in& resolved,
                           std::uint16_t listenPort, const LocalAddresses& local);

} // namespace telvane::service
