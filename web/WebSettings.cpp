/*
 * Reads the [Web] section into the settings, resolves its file paths and then checks the numbers.
 * The values already held serve as fallbacks for most keys, while the four paths fall back to
 * fixed names. Fields are assigned before the checks run, so after a false return the object holds
 * a partly accepted mix and only the message is of use.
 */
#include "WebSettings.h"

#include "IniFile.h"

#include <filesystem>
#include <sstream>

namespace telvane::web {

namespace {

// With "/etc/desk/telvane-web.ini", the value "telvane-web.crt" becomes
// "/etc/desk/telvane-web.crt". An absolute or empty value comes back unchanged.
std::string beside(const std::string& iniPath, const std::string& value)
{
    if (value.empty())
        return value;
    const std::filesystem::path p(value);
    if (p.is_absolute())
        return value;
    // absolute() comes first because a bare file name has an empty parent path.
    return (std::filesystem::absolute(iniPath).parent_path() / p).string();
}

} // namespace

bool WebSettings::read(const std::string& iniPath, std::string& error)
{
    const IniFile ini(iniPath);
    if (!ini.exists()) {
        error = iniPath + ": no such settings file";
        return false;
    }
    const char* s = "Web";
    Listen = ini.readString(s, "Listen", Listen);
    HttpsPort = ini.readInteger(s, "HttpsPort", HttpsPort);
    UdpAddress = ini.readString(s, "UdpAddress", UdpAddress);
    UdpPort = ini.readInteger(s, "UdpPort", UdpPort);
    // The built-in address is dropped only when the key is present, so a present but blank list
    // ends in the error below.
    if (const auto list = ini.readStringOpt(s, "DaemonAddrs")) {
        DaemonAddrs.clear();
        std::istringstream in(*list);
        std::string one;
        while (std::getline(in, one, ',')) {
            const auto b = one.find_first_not_of(" \t");
            const auto e = one.find_last_not_of(" \t");
            if (b != std::string::npos)
                DaemonAddrs.push_back(one.substr(b, e - b + 1));
        }
    }
    Certificate = beside(iniPath, ini.readString(s, "Certificate", "telvane-web.crt"));
    Key = beside(iniPath, ini.readString(s, "Key", "telvane-web.key"));
    Accounts = beside(iniPath, ini.readString(s, "Accounts", "telvane-web.users"));
    State = beside(iniPath, ini.readString(s, "State", "."));
    IdleSeconds = ini.readInteger(s, "IdleSeconds", IdleSeconds);
    SessionHours = ini.readInteger(s, "SessionHours", SessionHours);
    MaxConnectionsPerAddress =
        ini.readInteger(s, "MaxConnectionsPerAddress", MaxConnectionsPerAddress);
    MaxConnections = ini.readInteger(s, "MaxConnections", MaxConnections);
    Backlog = ini.readInteger(s, "Backlog", Backlog);
    if (HttpsPort <= 0 || HttpsPort > 65535 || UdpPort <= 0 || UdpPort > 65535) {
        error = "[Web] HttpsPort and UdpPort must be ports (1-65535)";
        return false;
    }
    if (IdleSeconds <= 0 || SessionHours <= 0 || MaxConnectionsPerAddress <= 0 ||
        MaxConnections <= 0 || Backlog <= 0 || Backlog > 100000) {
        error = "[Web] IdleSeconds, SessionHours, MaxConnections(PerAddress) and Backlog "
                "must be positive (Backlog at most 100000)";
        return false;
    }
    if (DaemonAddrs.empty()) {
        error = "[Web] DaemonAddrs names no address";
        return false;
    }
    return true;
}

} // namespace telvane::web
