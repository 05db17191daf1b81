// libFuzzer entry for ParseCallReport: any bytes must give a result, and the result must
// keep the parser's promises. A broken promise aborts, which the fuzzer reports.
//
// Build and run (about a minute):
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
//         -DTELVANE_FUZZ=ON -DTELVANE_TESTS=OFF -DTELVANE_BENCH=OFF
//   cmake --build build-fuzz --target fuzz-parser
#include "CallReport.h"

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

using namespace telvane;

namespace {

void Expect(bool promise)
{
    if (!promise)
        std::abort();
}

bool Contains(std::string_view haystack, std::string_view needle)
{
    return haystack.find(needle) != std::string_view::npos;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    const std::string_view line(reinterpret_cast<const char*>(data), size);
    constexpr std::string_view host = "192.0.2.10";

    const TCallReport r = ParseCallReport(line, host);
    Expect(r.SyslogHost == host);
    Expect(ParseCallReport(line, host) == r);
    // The broadcast prefix decides before any call-report words.
    Expect((line.substr(0, 6) == "Speak:") == (r.Kind == rkSpeak));

    switch (r.Kind) {
    case rkNone:
        Expect(r.Value.empty() && r.PeerNo.empty());
        break;
    case rkSpeak:
        Expect(line.substr(0, 6) == "Speak:");
        Expect(r.PeerNo.empty());
        Expect(!Contains(r.Value, "<br>"));
        Expect(r.Value.size() <= line.size() - 6);
        break;
    case rkTelIn:
    case rkTelOut:
    case rkCharge:
        // Values and tags are cut from the line; only the SIP rules supply their own.
        Expect(Contains(line, r.Value) || r.Value == "P");
        Expect(Contains(line, r.PeerNo) || r.PeerNo == "[SIP]");
        break;
    default:
        Expect(false);
    }
    return 0;
}
