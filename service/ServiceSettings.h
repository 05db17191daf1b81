#pragma once
// sr.ini of the daemon: what it reads at start (ServiceCreate) and what OpenDatabase
// reads when it opens the database. Values are the file's bytes; nothing is re-encoded.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace telvane::service {

struct TServiceSettings
{
    // [General]
    std::string PortBegin; // listening port: decimal number or UDP service name
    std::string PortEnd;   // relay port: decimal number or UDP service name
    std::string SendAddr;  // relay host: dotted IPv4 address or host name
    bool LogHost = false;  // only the exact "yes" turns recording on
    std::string SpoolDir;  // where calls wait during a database outage (see Spool.h)
    // Milliseconds a call line waits for its row to be committed before it is spooled
    // and relayed (10 to 60000; anything else gives the default).
    static constexpr int kRecordWaitMs = 200;
    int RecordWait = kRecordWaitMs;
    // [Database]
    int Driver = 0; // 0 Firebird, 1 MySQL/MariaDB
};

// The keys that ServiceCreate reads, with their defaults when the file or a key is absent.
TServiceSettings ReadServiceSettings(const std::string& iniPath);

// [Database] of sr.ini as OpenDatabase reads it. Passwd is still scrambled.
struct TDatabaseSettings
{
    std::string HostName;
    std::string DatabaseName;
    std::string Id;
    std::string Passwd;
    std::uint8_t PasswdKey = 0;
    std::string Tls;       // "required", "no", else TLS when the server offers it
    std::string TlsCaFile; // the authority the server's certificate must verify against
    std::string WireCrypt; // Firebird: "Required", else Enabled
};
TDatabaseSettings ReadDatabaseSettings(const std::string& iniPath);

// A UDP port given as a decimal number (1-65535, optional surrounding blanks) or as a
// UDP service name known to the system (getservbyname). nullopt for anything else.
std::optional<std::uint16_t> ResolveUdpPort(std::string_view text);

// The folder that holds sr.ini ("." for a bare file name).
std::string FolderOf(const std::string& path);

// The spool folder when sr.ini names none: the unit's state folder, which systemd passes
// in STATE_DIRECTORY (the first one when it lists several, ':'-separated), else "spool"
// beside sr.ini. An installed sr.ini sits in a folder the daemon's user cannot write.
std::string DefaultSpoolDir(const std::string& iniPath);

} // namespace telvane::service
