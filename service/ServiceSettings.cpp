/*
 * Reads the ini file into plain settings structs and works out the values that need more than a
 * lookup: a UDP port from a number or service name, and the default spool folder. Each reader
 * builds its own IniFile and keeps no state between calls. Ports stay text in the settings until
 * ResolveUdpPort turns them into numbers, with an empty optional as its sign of failure.
 */
#include "ServiceSettings.h"

#include "IniFile.h"
#include "Passwd.h"

#include <netdb.h>
#include <netinet/in.h>

#include <cctype>
#include <cstdlib>

namespace telvane::service {

TServiceSettings ReadServiceSettings(const std::string& iniPath)
{
    const IniFile ini(iniPath);
    TServiceSettings s;
    s.PortBegin = ini.readString("General", "PortBegin");
    s.PortEnd = ini.readString("General", "PortEnd");
    s.SendAddr = ini.readString("General", "SendAddr");
    s.Driver = ini.readInteger("Database", "Driver", 0);
    s.LogHost = ini.readFlag("General", "LogHost");
    s.SpoolDir = ini.readString("General", "SpoolDir");
    const int wait = ini.readInteger("General", "RecordWait", TServiceSettings::kRecordWaitMs);
    // A value outside 10 to 60000 is replaced by the default, not clamped: 5 and 70000 both give
    // kRecordWaitMs.
    s.RecordWait = wait >= 10 && wait <= 60000 ? wait : TServiceSettings::kRecordWaitMs;
    return s;
}

TDatabaseSettings ReadDatabaseSettings(const std::string& iniPath)
{
    const IniFile ini(iniPath);
    TDatabaseSettings d;
    d.HostName = ini.readString("Database", "HostName");
    d.DatabaseName = ini.readString("Database", "DatabaseName");
    d.Id = ini.readString("Database", "Id");
    d.Passwd = ini.readString("Database", "Passwd");
    d.PasswdKey = PasswdKeyFromIni(ini);
    d.Tls = ini.readString("Database", "TLS");
    d.TlsCaFile = ini.readString("Database", "TLSCAFile");
    d.WireCrypt = ini.readString("Database", "WireCrypt");
    return d;
}

std::optional<std::uint16_t> ResolveUdpPort(std::string_view text)
{
    std::size_t begin = 0;
    std::size_t end = text.size();
    while (begin < end && (text[begin] == ' ' || text[begin] == '\t'))
        ++begin;
    while (end > begin && (text[end - 1] == ' ' || text[end - 1] == '\t'))
        --end;
    const std::string_view word = text.substr(begin, end - begin);
    if (word.empty())
        return std::nullopt;

    bool digits = true;
    for (const char c : word)
        digits = digits && std::isdigit(static_cast<unsigned char>(c));
    if (digits) {
        // The length limit keeps the sum below from overflowing and counts leading zeros: "00514"
        // gives 514, "000514" is refused.
        if (word.size() > 5)
            return std::nullopt;
        unsigned long value = 0;
        for (const char c : word)
            value = value * 10 + static_cast<unsigned long>(c - '0');
        if (value < 1 || value > 65535)
            return std::nullopt;
        return static_cast<std::uint16_t>(value);
    }
    // getservbyname is not reentrant; the daemon resolves ports on its one thread.
    const std::string name(word);
    // s_port holds the port in network byte order, hence ntohs.
    if (const servent* entry = ::getservbyname(name.c_str(), "udp"))
        return ntohs(static_cast<std::uint16_t>(entry->s_port));
    return std::nullopt;
}

std::string DefaultSpoolDir(const std::string& iniPath)
{
    // systemd separates several state directories with colons; the first is used, so
    // "/var/lib/a:/var/lib/b" gives "/var/lib/a". An unset variable or an empty first entry falls
    // through to the folder beside the ini file.
    if (const char* state = std::getenv("STATE_DIRECTORY")) {
        const std::string_view all(state);
        const std::string_view first = all.substr(0, all.find(':'));
        if (!first.empty())
            return std::string(first);
    }
    return FolderOf(iniPath) + "/spool";
}

// "sr.ini" gives ".", "/sr.ini" gives "/", and "/etc/x/sr.ini" gives "/etc/x".
std::string FolderOf(const std::string& path)
{
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos)
        return ".";
    if (slash == 0)
        return "/";
    return path.substr(0, slash);
}

} // namespace telvane::service
