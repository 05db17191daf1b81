#pragma once
// Signed-in browsers and the slowing of failed logins. I/O thread only; the clock is
// passed in so that the rules are plain to test.
//
// Sessions outlive a restart of the server: they are kept in a file readable by the
// server's user alone, under the SHA-256 of their id (the file names no cookie a
// browser could present).

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace telvane::web {

using SteadyTime = std::chrono::steady_clock::time_point;
using WallTime = std::chrono::system_clock::time_point;

struct Session
{
    std::string key;  // SHA-256 of the cookie's value (256 random bits, hex)
    std::string csrf; // the token of the session's forms (logout, password change)
    std::string user; // the account
    WallTime created;
    WallTime lastUse;
};

class SessionStore
{
public:
    // file: where the sessions are kept (empty: memory only).
    SessionStore(std::chrono::seconds idle, std::chrono::seconds maxAge, std::string file = {});

    // A new session with a fresh id (never one a browser brought along): its cookie value.
    std::string create(const std::string& user, WallTime now);
    // The live session of the cookie value, its use noted when touch is set; an idle or
    // too old one ends here.
    const Session* find(std::string_view id, WallTime now, bool touch = true);
    void end(std::string_view id);
    // Ends every session of the account (removed, or its password changed elsewhere).
    void endUser(std::string_view user);
    // Ends idle and too old sessions, and writes the file when something changed.
    void sweep(WallTime now);
    // Writes the file now when something changed.
    void save();
    std::size_t size() const { return m_sessions.size(); }

private:
    bool live(const Session& s, WallTime now) const;
    void load();

    std::chrono::seconds m_idle;
    std::chrono::seconds m_maxAge;
    std::string m_file;
    bool m_dirty = false;
    std::map<std::string, Session, std::less<>> m_sessions; // by key
};

// Failed logins slow further attempts, counted per account name (known or not) and per
// address: after kFreeFailures failures in a row, each further one locks the name or the
// address for twice as long as the last, from 1 s up to kMaxLock. A success clears the
// name's and the address's count.
class LoginThrottle
{
public:
    static constexpr int kFreeFailures = 3;
    static constexpr std::chrono::seconds kMaxLock{60};
    static constexpr std::size_t kMaxEntries = 10000;

    // When attempts for the name or from the address may come again (nullopt: now).
    std::optional<SteadyTime> lockedUntil(std::string_view name, std::string_view address,
                                          SteadyTime now) const;
    void failed(std::string_view name, std::string_view address, SteadyTime now);
    void succeeded(std::string_view name, std::string_view address);

private:
    struct Entry
    {
        int failures = 0;
        SteadyTime until;
        SteadyTime last;
    };
    void note(std::map<std::string, Entry, std::less<>>& map, std::string_view key, SteadyTime now);

    std::map<std::string, Entry, std::less<>> m_names;
    std::map<std::string, Entry, std::less<>> m_addresses;
};

} // namespace telvane::web
