#pragma once
// A TCP forwarder on 127.0.0.1 between the daemon and a database server, for the faults a
// real network gives: an address that accepts no connection (its listen queue full, so
// a connect hangs until its time-out), and a connection cut right after the client sent
// COMMIT, before the server's answer reaches it (the commit's outcome unknown), and a
// path that swallows a COMMIT without a reset to either side (the server's session stays,
// holding its transaction's locks).

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace telvane::test {

class TcpGate
{
public:
    enum class Mode
    {
        Deaf,           // accept nothing: connects hang in the full listen queue
        Forward,        // pass everything through
        CutAfterCommit, // pass through, but cut a connection once it has sent COMMIT
        // Pass through, but swallow the next COMMIT and everything after it on that
        // connection, both ways, without closing either side; then Forward.
        SwallowCommit,
        Frozen // a hung server: connections stay open, nothing passes, none accepted
    };

    explicit TcpGate(quint16 targetPort) : m_target(targetPort)
    {
        m_listen = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in a = loopback(0);
        ::bind(m_listen, reinterpret_cast<sockaddr*>(&a), sizeof a);
        ::listen(m_listen, 0);
        socklen_t length = sizeof a;
        ::getsockname(m_listen, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
        // Fill the queue so that further connects get no answer at all.
        for (int i = 0; i < 3; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            sockaddr_in t = loopback(m_port);
            ::connect(fd, reinterpret_cast<sockaddr*>(&t), sizeof t);
            m_fillers.push_back(fd);
        }
        m_thread = std::thread([this] { run(); });
    }
    ~TcpGate()
    {
        m_stop = true;
        m_thread.join();
        for (auto& [a, b] : m_pairs) {
            ::close(a);
            ::close(b);
        }
        for (auto& [a, b] : m_swallowedPairs) {
            ::close(a);
            ::close(b);
        }
        for (const int fd : m_orphans)
            ::close(fd);
        for (const int fd : m_fillers)
            ::close(fd);
        ::close(m_listen);
    }
    TcpGate(const TcpGate&) = delete;
    TcpGate& operator=(const TcpGate&) = delete;

    quint16 port() const { return m_port; }
    void setMode(Mode mode) { m_mode = mode; }
    // After this many cuts, CutAfterCommit passes everything through.
    void setCutLimit(int limit) { m_cutLimit = limit; }
    int cuts() const { return m_cuts; }
    // Connections whose COMMIT was swallowed.
    int swallowed() const { return m_swallowed; }
    // The path comes back for the swallowed connections: their client side is reset (the
    // client learns the connection is gone); the server's side is left as it is, so the
    // server still sees an idle session.
    void heal() { m_heal = true; }
    // Closes every connection passing now (a server restart as its clients see it).
    void cutAll() { m_cutAll = true; }

private:
    static sockaddr_in loopback(quint16 port)
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return a;
    }

    void run()
    {
        while (!m_stop) {
            if (m_cutAll.exchange(false)) {
                for (auto& [a, b] : m_pairs) {
                    ::close(a);
                    ::close(b);
                }
                m_pairs.clear();
            }
            if (m_mode == Mode::Frozen) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
                continue;
            }
            std::vector<pollfd> fds;
            const bool accepting = m_mode != Mode::Deaf;
            fds.push_back({m_listen, static_cast<short>(accepting ? POLLIN : 0), 0});
            if (m_heal.exchange(false)) {
                for (auto& [client, server] : m_swallowedPairs) {
                    ::close(client);
                    m_orphans.push_back(server);
                }
                m_swallowedPairs.clear();
            }
            for (auto& [client, server] : m_pairs) {
                fds.push_back({client, POLLIN, 0});
                fds.push_back({server, POLLIN, 0});
            }
            if (::poll(fds.data(), fds.size(), 20) <= 0)
                continue;
            if (accepting && (fds[0].revents & POLLIN)) {
                const int client = ::accept4(m_listen, nullptr, nullptr, SOCK_CLOEXEC);
                if (client >= 0) {
                    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
                    sockaddr_in t = loopback(m_target);
                    if (::connect(server, reinterpret_cast<sockaddr*>(&t), sizeof t) == 0) {
                        m_pairs.emplace_back(client, server);
                    } else {
                        ::close(server);
                        ::close(client);
                    }
                }
            }
            std::vector<std::size_t> dead;
            // Only the pairs polled above (one accepted just now waits for the next turn).
            const std::size_t polled = (fds.size() - 1) / 2;
            for (std::size_t i = 0; i < polled; ++i) {
                const auto [client, server] = m_pairs[i];
                bool gone = false;
                if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR)) {
                    char buffer[65536];
                    const ssize_t n = ::read(client, buffer, sizeof buffer);
                    if (n > 0 && m_mode == Mode::SwallowCommit &&
                        std::string(buffer, static_cast<size_t>(n)).find("COMMIT") !=
                            std::string::npos) {
                        m_swallowedPairs.push_back(m_pairs[i]);
                        ++m_swallowed;
                        m_mode = Mode::Forward;
                        dead.push_back(i);
                        continue;
                    }
                    gone = n <= 0 || ::write(server, buffer, static_cast<size_t>(n)) != n;
                    if (!gone && m_mode == Mode::CutAfterCommit && m_cuts < m_cutLimit &&
                        std::string(buffer, static_cast<size_t>(n)).find("COMMIT") !=
                            std::string::npos) {
                        // Give the server time to commit, then lose its answer.
                        std::this_thread::sleep_for(std::chrono::milliseconds(30));
                        ++m_cuts;
                        gone = true;
                    }
                }
                if (!gone && (fds[2 + 2 * i].revents & (POLLIN | POLLHUP | POLLERR))) {
                    char buffer[65536];
                    const ssize_t n = ::read(server, buffer, sizeof buffer);
                    gone = n <= 0 || ::write(client, buffer, static_cast<size_t>(n)) != n;
                }
                if (gone)
                    dead.push_back(i);
            }
            for (auto it = dead.rbegin(); it != dead.rend(); ++it) {
                const bool kept = std::find(m_swallowedPairs.begin(), m_swallowedPairs.end(),
                                            m_pairs[*it]) != m_swallowedPairs.end();
                if (!kept) {
                    ::close(m_pairs[*it].first);
                    ::close(m_pairs[*it].second);
                }
                m_pairs.erase(m_pairs.begin() + static_cast<std::ptrdiff_t>(*it));
            }
        }
    }

    quint16 m_target;
    quint16 m_port = 0;
    int m_listen = -1;
    std::vector<int> m_fillers;
    std::vector<std::pair<int, int>> m_pairs;
    std::atomic<Mode> m_mode{Mode::Deaf};
    std::atomic<int> m_cuts{0};
    std::atomic<int> m_cutLimit{1000000};
    std::vector<std::pair<int, int>> m_swallowedPairs; // (client, server), both open
    std::vector<int> m_orphans;                        // server sides after heal()
    std::atomic<int> m_swallowed{0};
    std::atomic<bool> m_heal{false};
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_cutAll{false};
    std::thread m_thread;
};

} // namespace telvane::test
