#pragma once
// The browser desk's HTTPS server (Boost.Beast over OpenSSL): logins, sessions, the
// pages, the push channel and the data requests. Everything of it runs on one I/O
// thread of its own; password hashing runs on a small pool beside it; data requests
// are handed to the owner (the desk, on the Qt thread) and answered from there.
//
// Bounds: request head and body sizes, connections in all and per address, the TLS
// handshake's time, a keep-alive connection's idle time, a push stream's unsent bytes.

#include "Accounts.h"
#include "WebSettings.h"

#include <functional>
#include <map>
#include <memory>
#include <string>

namespace telvane::web {

struct StaticFile
{
    std::string contentType;
    std::string body;
};
// Path ("/app.js") to file; "/login.html" and the pages are templates of this server.
using StaticFiles = std::map<std::string, StaticFile>;

// A data request of a signed-in browser: its path below /api/, its query's fields
// (decoded, UTF-8) and the account. reply may be called on any thread, once.
using DataReply = std::function<void(int status, std::string json)>;
using DataHandler =
    std::function<void(const std::string& path, const std::map<std::string, std::string>& query,
                       const std::string& user, DataReply reply)>;

class WebServer
{
public:
    static constexpr std::size_t kHeaderLimit = 8 * 1024;
    static constexpr std::size_t kBodyLimit = 4 * 1024;
    static constexpr int kHandshakeSeconds = 10;
    static constexpr int kKeepAliveSeconds = 60;
    static constexpr int kHeartbeatSeconds = 20;
    static constexpr std::size_t kStreamUnsentLimit = 512 * 1024;
    static constexpr int kMaxHashing = 2;  // Argon2id runs at once
    static constexpr int kMaxWaiting = 16; // logins waiting for a hashing slot

    WebServer(WebSettings settings, StaticFiles files);
    ~WebServer();
    WebServer(const WebServer&) = delete;
    WebServer& operator=(const WebServer&) = delete;

    // Set before start.
    void setDataHandler(DataHandler handler);
    // Loads the accounts, the certificate and key, binds the port and starts the I/O
    // thread. False with a message.
    bool start(std::string& error);
    void stop();

    // Any thread: one event (a JSON object on one line) to every browser; kept for
    // browsers that catch up unless keep is false (PushHub::publish).
    void publish(std::string json, bool keep = true);
    // The port bound (the setting, or the one the system gave for 0).
    int port() const;

private:
    class Impl;
    std::unique_ptr<Impl> m_impl;
};

} // namespace telvane::web
