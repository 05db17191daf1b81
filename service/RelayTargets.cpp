/*
 * Turns the relay setting into socket addresses and detects one that leads back to the listener.
 * The text is split into host and port pairs, each pair is resolved to an IPv4 address, and that
 * address is compared with the listening port and a snapshot of the local addresses. Parsing
 * rejects nothing: a missing host or unusable port shows up only as an empty result from
 * ResolveRelayTarget.
 */
#include "RelayTargets.h"

#include "ServiceSettings.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>

#include <algorithm>
#include <cstring>

namespace telvane::service {
namespace {

std::string_view trimmed(std::string_view text)
{
    while (!text.empty() && (text.front() == ' ' || text.front() == '\t'))
        text.remove_prefix(1);
    while (!text.empty() && (text.back() == ' ' || text.back() == '\t'))
        text.remove_suffix(1);
    return text;
}

} // namespace

std::vector<TRelayTarget> ParseRelayTargets(std::string_view sendAddr, std::string_view portEnd)
{
    std::vector<TRelayTarget> targets;
    while (true) {
        const std::size_t comma = sendAddr.find(',');
        const std::string_view entry = trimmed(sendAddr.substr(0, comma));
        if (!entry.empty()) {
            TRelayTarget target;
            const std::size_t colon = entry.rfind(':');
            if (colon == std::string_view::npos) {
                target.host = std::string(entry);
                target.port = std::string(trimmed(portEnd));
            } else {
                target.host = std::string(trimmed(entry.substr(0, colon)));
                target.port = std::string(trimmed(entry.substr(colon + 1)));
                target.portEnd = false;
            }
            targets.push_back(std::move(target));
        }
        if (comma == std::string_view::npos)
            break;
        sendAddr.remove_prefix(comma + 1);
    }
    return targets;
}

LocalAddresses LocalAddresses::read()
{
    LocalAddresses local;
    local.add(htonl(INADDR_ANY));
    local.add(htonl(INADDR_BROADCAST));
    ifaddrs* list = nullptr;
    // If the interfaces can't be listed, the result still holds the two fixed addresses, and
    // contains() matches loopback without the list.
    if (::getifaddrs(&list) == 0) {
        for (const ifaddrs* i = list; i; i = i->ifa_next) {
            if (!i->ifa_addr || i->ifa_addr->sa_family != AF_INET)
                continue;
            local.add(reinterpret_cast<const sockaddr_in*>(i->ifa_addr)->sin_addr.s_addr);
            // ifa_broadaddr shares its storage with the point-to-point peer address, so the flag
            // has to be checked first.
            if ((i->ifa_flags & IFF_BROADCAST) && i->ifa_broadaddr)
                local.add(reinterpret_cast<const sockaddr_in*>(i->ifa_broadaddr)->sin_addr.s_addr);
        }
        ::freeifaddrs(list);
    }
    return local;
}

bool LocalAddresses::contains(in_addr_t address) const
{
    if ((ntohl(address) >> 24) == IN_LOOPBACKNET)
        return true;
    return std::find(m_addresses.begin(), m_addresses.end(), address) != m_addresses.end();
}

std::optional<sockaddr_in> ResolveRelayTarget(const TRelayTarget& target)
{
    const std::optional<std::uint16_t> port = ResolveUdpPort(target.port);
    if (!port || target.host.empty())
        return std::nullopt;
    addrinfo hints{};
    // Asking for IPv4 alone is what makes the fixed-size copy into a sockaddr_in below valid.
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    if (::getaddrinfo(target.host.c_str(), nullptr, &hints, &found) != 0 || !found) {
        if (found)
            ::freeaddrinfo(found);
        return std::nullopt;
    }
    sockaddr_in address{};
    std::memcpy(&address, found->ai_addr, sizeof address);
    address.sin_port = htons(*port);
    ::freeaddrinfo(found);
    return address;
}

std::string SelfRelayError(const TRelayTarget& target, const sockaddr_in& resolved,
                           std::uint16_t listenPort, const LocalAddresses& local)
{
    // Both must match: another port on this host, or the same port on another host, gives no
    // error.
    if (ntohs(resolved.sin_port) != listenPort || !local.contains(resolved.sin_addr.s_addr))
        return {};
    char text[INET_ADDRSTRLEN] = "";
    ::inet_ntop(AF_INET, &resolved.sin_addr, text, sizeof text);
    std::string error = "中継先 [General] SendAddr '" + target.host + "' (" + text + ")";
    if (target.portEnd)
        error += " と PortEnd '" + target.port + "'";
    else
        error += " のポート " + target.port;
    return error + " は自分自身の待ち受け [General] PortBegin " + std::to_string(listenPort) +
           " です。受けた行が自分に戻り続けるため起動しません。";
}

} // namespace telvane::service
