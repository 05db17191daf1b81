// telvane-parse: shows installers what the system makes of their router's lines.
//
// Reads lines from standard input (split on LF only, every other byte kept), parses each
// as if it had arrived from --host, and prints KIND<TAB>VALUE<TAB>PEER per line.
#include "CallReport.h"
#include "Version.h"

#include <cstdio>
#include <string>
#include <string_view>

namespace {

// Goes to standard output for --help, and to standard error behind the message about an unknown
// argument.
constexpr const char* kUsage =
    "Usage: telvane-parse [--host ADDR]\n"
    "Reads router syslog lines from standard input (one per LF; every other byte, CR\n"
    "included, is part of the line) and prints for each what the system makes of it:\n"
    "  KIND<TAB>VALUE<TAB>PEER\n"
    "KIND is rkNone, rkTelIn, rkTelOut, rkCharge or rkSpeak; VALUE is the number, the\n"
    "charge or the broadcast text, PEER the line tag. In VALUE and PEER a backslash\n"
    "prints as \\\\, TAB as \\t, CR as \\r, LF as \\n and any other control byte or byte\n"
    "of 0x7f and above as \\xNN.\n"
    "  --host ADDR  sender address the lines are taken to come from (default 127.0.0.1)\n"
    "  --help       this text\n"
    "  --version    the version\n";

// Escaping tabs and line feeds keeps each result on one line with exactly two separators; doubling
// the backslash keeps an escape distinct from the same characters in the input.
void AppendEscaped(std::string& out, std::string_view s)
{
    static constexpr char kHex[] = "0123456789abcdef";
    for (const char c : s) {
        // Where char is signed, a byte such as 0x82 would be negative and could not index kHex.
        const auto b = static_cast<unsigned char>(c);
        switch (b) {
        case '\\':
            out += "\\\\";
            break;
        case '\t':
            out += "\\t";
            break;
        case '\r':
            out += "\\r";
            break;
        case '\n':
            out += "\\n";
            break;
        default:
            if (b < 0x20 || b >= 0x7F) {
                out += "\\x";
                // High half first: 0x82 gives digits 8 and 2, printed as \x82.
                out += kHex[b >> 4];
                out += kHex[b & 0x0F];
            } else {
                out += c;
            }
        }
    }
}

void PrintResult(std::string_view line, std::string_view host)
{
    const telvane::TCallReport r = telvane::ParseCallReport(line, host);
    std::string out = telvane::ReportKindName(r.Kind);
    out += '\t';
    AppendEscaped(out, r.Value);
    out += '\t';
    AppendEscaped(out, r.PeerNo);
    out += '\n';
    std::fwrite(out.data(), 1, out.size(), stdout);
}

} // namespace

// Returns 0 after normal input, --help or --version, and 2 for a bad command line. Arguments are
// handled from left to right, so the last --host wins and --help ends the program before later
// arguments are looked at.
int main(int argc, char** argv)
{
    std::string host = "127.0.0.1";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--help" || arg == "-h") {
            std::fputs(kUsage, stdout);
            return 0;
        }
        if (arg == "--version") {
            std::printf("%s\n", telvane::VersionText());
            return 0;
        }
        if (arg == "--host") {
            if (i + 1 == argc) {
                std::fprintf(stderr, "telvane-parse: --host needs an address\n");
                return 2;
            }
            // Takes the next argument whatever it looks like, and steps i past it so that it is
            // not read as an option.
            host = argv[++i];
        } else if (arg.substr(0, 7) == "--host=") {
            host = std::string(arg.substr(7));
        } else {
            std::fprintf(stderr, "telvane-parse: unknown argument '%s'\n\n%s", argv[i], kUsage);
            return 2;
        }
    }

    // Holds the start of a line whose LF has not been read yet, so a line may span any number of
    // chunks.
    std::string pending;
    char chunk[65536];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, stdin)) > 0) {
        pending.append(chunk, n);
        std::size_t start = 0;
        // With "ab\ncd" pending this prints "ab" and leaves start at 3; "cd" waits for the next
        // chunk. Two LFs in a row give an empty line, which is parsed and printed like the others.
        for (std::size_t lf; (lf = pending.find('\n', start)) != std::string::npos; start = lf + 1)
            PrintResult(std::string_view(pending).substr(start, lf - start), host);
        // Erasing once per chunk, after the loop, moves the remainder a single time and keeps
        // start and the views into pending valid while lines are printed.
        pending.erase(0, start);
    }
    // A last line without LF behind it is still a line.
    if (!pending.empty())
        PrintResult(pending, host);
    std::fflush(stdout);
    return 0;
}
