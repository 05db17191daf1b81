#pragma once
// The browser desk's settings: the [Web] section of its settings file (telvane-web.ini),
// whose [Database] and [General] sections are the desk's own (read by the data module).

#include <string>
#include <vector>

namespace telvane::web {

struct WebSettings
{
    std::string Listen = "127.0.0.1"; // address of the HTTPS listener
    int HttpsPort = 8443;
    std::string UdpAddress = "0.0.0.0"; // where the daemon's relayed lines arrive
    int UdpPort = 5141;
    // The daemon's addresses: relayed lines from any other sender are dropped.
    std::vector<std::string> DaemonAddrs{"127.0.0.1"};
    std::string Certificate;    // PEM chain
    std::string Key;            // PEM private key
    std::string Accounts;       // the account file
    std::string State;          // folder of the pushed events' backlog (kept across restarts)
    int IdleSeconds = 8 * 3600; // a session without use ends after this
    int SessionHours = 24 * 7;  // and in any case after this
    int MaxConnectionsPerAddress = 32;
    int MaxConnections = 1024;
    int Backlog = 1000; // pushed events kept for browsers that catch up

    // Reads the file's [Web] section; relative paths are taken from the file's folder.
    // False, with a message, when a value is unusable.
    bool read(const std::string& iniPath, std::string& error);
};

} // namespace telvane::web
