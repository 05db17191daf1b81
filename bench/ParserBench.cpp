// Throughput of ParseCallReport over a mix of the lines a router and the desks send.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVANE_TESTS=OFF
//   cmake --build build-bench --target ParserBench && build-bench/bin/ParserBench [seconds]
//
// Prints lines per second on one core (the parser runs on one thread only: the
// daemon and the desk each handle one datagram at a time).
#include "CallReport.h"

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

std::vector<std::string> Lines()
{
    return {
        "<30>TEL1 Calling 0312345678 ok",
        "<30>TEL2 InComing Call from 0455551234 ring",
        "<30>Call setup by remote[TEL1:1] number[0612345678]",
        "<30>Call setup by local[TEL1:1] number[0312345678]",
        "<30>[SIP] SIP Call from [sip:0312345678@192.0.2.1] to [sip:201@192.0.2.2]",
        "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9]",
        "<30>TEL1 Charge is 80 yen",
        "<30>[TEL1:1] Call terminate by local charge[80 yen]",
        "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] disconnected (120)",
        "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] connected",
        "Speak:Meeting at 3<br>Room B",
        "Speak:\x89\xef\x8b\x63\x82\xcd\x8e\x4f\x8a\x4b\x82\xc5\x82\xb7<br>"
        "\x82\xe6\x82\xeb\x82\xb5\x82\xad",
        // What most of a router's log is: lines no step recognises.
        "<30>[LAN1] PP[01] Connected to 192.0.2.1 via ethernet, got IP address 198.51.100.7",
        "<30>IP Tunnel[1] Up",
        "<30>PP[01] Disconnected, cause [not available]",
        "<30>[DHCPD] LAN1(port1) Allocates 192.168.100.2: 00:a0:de:01:02:03",
        "",
    };
}

} // namespace

int main(int argc, char** argv)
{
    const double seconds = argc > 1 ? std::atof(argv[1]) : 2.0;
    const std::vector<std::string> lines = Lines();
    const std::string host = "192.0.2.10";

    using Clock = std::chrono::steady_clock;
    std::size_t parsed = 0;
    std::size_t checksum = 0;
    const Clock::time_point start = Clock::now();
    Clock::time_point now = start;
    const auto budget = std::chrono::duration<double>(seconds);
    while (now - start < budget) {
        for (int round = 0; round < 1000; ++round) {
            for (const std::string& line : lines) {
                const telvane::TCallReport r = telvane::ParseCallReport(line, host);
                checksum += r.Kind + r.Value.size() + r.PeerNo.size();
            }
        }
        parsed += 1000 * lines.size();
        now = Clock::now();
    }
    const double elapsed = std::chrono::duration<double>(now - start).count();
    std::printf("ParseCallReport: %zu lines (%zu kinds of line) in %.2f s: %.2f million lines/s "
                "(checksum %zu)\n",
                parsed, lines.size(), elapsed, parsed / elapsed / 1e6, checksum);
#ifndef __OPTIMIZE__
    std::printf("note: built without optimisation; configure with -DCMAKE_BUILD_TYPE=Release\n");
#endif
    return 0;
}
