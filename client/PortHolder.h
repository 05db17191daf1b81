#pragma once
// Who holds a UDP port on this machine, for the message of a desk that cannot listen.

#include <QString>

namespace telvane {

// "PROGRAM (PID N)" of a process with a socket bound to the UDP port (IPv4 or IPv6), as
// far as this user may look (/proc/net/udp*, then the processes' open sockets); empty
// when none is seen.
QString UdpPortHolder(int port);

} // namespace telvane
