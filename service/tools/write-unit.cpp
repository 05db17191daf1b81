// write-unit EXE CONFIG OUT: writes the systemd unit that -INSTALL would write for the
// daemon at EXE reading CONFIG, for installing with the package (never installed itself).
#include "ServiceUnit.h"

#include <cstdio>
#include <fstream>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fputs("usage: write-unit EXE CONFIG OUT\n", stderr);
        return 2;
    }
    std::ofstream out(argv[3], std::ios::binary | std::ios::trunc);
    out << telvane::service::ServiceUnitText(argv[1], argv[2]);
    out.close();
    if (!out) {
        std::fprintf(stderr, "write-unit: cannot write %s\n", argv[3]);
        return 1;
    }
    return 0;
}
