// What formatting the numbers of a call log costs: 19,000 rows with 2,000 distinct
// numbers (fixed lines of every area length, mobiles, toll-free, IP, abroad, extensions),
// formatted and described once each as a grid paints them.
//
//   cmake -S . -B build-bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DTELVANE_TESTS=OFF
//   cmake --build build-bench --target TelNoFormatBench && build-bench/bin/TelNoFormatBench
//
// Prints the first pass (every distinct number read by the library once, then cached)
// and a second pass (all from the cache), in ms for the 19,000 rows and µs per row.
#include "TelNoFormat.h"

#include <chrono>
#include <cstdio>
#include <iterator>
#include <string>
#include <vector>

namespace {

std::vector<std::string> LogNumbers(int rows, int distinct)
{
    struct Kind
    {
        const char* prefix;
        std::size_t length; // digits in all
    };
    const Kind kinds[] = {{"03", 10},    {"06", 10},   {"045", 10},     {"0476", 10},
                          {"04992", 10}, {"090", 11},  {"080", 11},     {"050", 11},
                          {"0120", 10},  {"0570", 10}, {"0101212", 14}, {"201", 3}};
    std::vector<std::string> numbers;
    for (int i = 0; i < distinct; ++i) {
        const Kind& kind = kinds[std::size_t(i) % std::size(kinds)];
        std::string n = kind.prefix;
        const std::string tail = std::to_string(55500000 + i * 37);
        n += tail.substr(tail.size() - (kind.length - n.size()));
        numbers.push_back(n);
    }
    std::vector<std::string> log;
    for (int r = 0; r < rows; ++r)
        log.push_back(numbers[std::size_t((r * 7919) % distinct)]);
    return log;
}

double Pass(const std::vector<std::string>& log, std::size_t& checksum)
{
    const auto start = std::chrono::steady_clock::now();
    for (const std::string& n : log)
        checksum += telvane::FormatTelNo(n).size() + telvane::DescribeTelNo(n).size();
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
        .count();
}

} // namespace

int main()
{
    const std::vector<std::string> log = LogNumbers(19000, 2000);
    std::size_t checksum = 0;
    const double first = Pass(log, checksum);
    const double second = Pass(log, checksum);
    std::printf("rows %zu, distinct 2000\n", log.size());
    std::printf("first pass  %.1f ms (%.2f us per row)\n", first,
                first * 1000 / double(log.size()));
    std::printf("cached pass %.1f ms (%.2f us per row)\n", second,
                second * 1000 / double(log.size()));
    std::size_t shown = 0;
    for (const std::string& n : log)
        shown += telvane::FormatTelNo(n) != n;
    std::printf("rows shown formatted %zu; checksum %zu\n", shown, checksum);
    return 0;
}
