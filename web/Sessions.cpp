/*
 * Keeps browser sessions and slows down repeated failed logins. SessionStore files each session
 * under the SHA-256 of its id; create, end and endUser write the file at once, while find only
 * marks changes that a later save or sweep writes out. LoginThrottle counts failures separately by
 * name and by address, in memory only. Callers pass in the current time: wall time for sessions,
 * which must outlast a restart, and steady time for locks.
 */
#include "Sessions.h"

#include "Accounts.h"

#include <QtDebug>

#include <algorithm>
#include <fstream>
#include <sstream>

namespace telvane::web {

namespace {

std::int64_t seconds(WallTime t)
{
    return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

} // namespace

SessionStore::SessionStore(std::chrono::seconds idle, std::chrono::seconds maxAge, std::string file)
    : m_idle(idle), m_maxAge(maxAge), m_file(std::move(file))
{
    load();
}

void SessionStore::load()
{
    if (m_file.empty())
        return;
    std::ifstream in(m_file);
    std::string line;
    while (std::getline(in, line)) {
        std::istringstream fields(line);
        Session s;
        std::int64_t created = 0;
        std::int64_t used = 0;
        // A key is the 64 hex characters of a SHA-256. Lines that do not parse are skipped one by
        // one, and expired sessions are still loaded, since find and sweep remove them.
        if (!(fields >> s.key >> s.csrf >> s.user >> created >> used) || s.key.size() != 64 ||
            !ValidAccountName(s.user))
            continue;
        s.created = WallTime(std::chrono::seconds(created));
        s.lastUse = WallTime(std::chrono::seconds(used));
        m_sessions.emplace(s.key, std::move(s));
    }
}

void SessionStore::save()
{
    // Without a change nothing is written, so calling this often costs little. m_dirty is cleared
    // only after a successful write, so a failure is retried by the next save.
    if (!m_dirty || m_file.empty())
        return;
    std::string text;
    // Fields are separated by spaces, which works because the key and token are hex and a valid
    // account name holds no space.
    for (const auto& [key, s] : m_sessions)
        text += key + ' ' + s.csrf + ' ' + s.user + ' ' + std::to_string(seconds(s.created)) + ' ' +
                std::to_string(seconds(s.lastUse)) + '\n';
    std::string error;
    if (WritePrivateFile(m_file, text, error))
        m_dirty = false;
    else
        qWarning("sessions not kept: %s", error.c_str());
}

std::string SessionStore::create(const std::string& user, WallTime now)
{
    std::string id;
    // Draws again if the id's hash is already in use, so a new session cannot share an existing
    // one's entry.
    do
        id = RandomHex(32);
    while (m_sessions.count(Sha256Hex(id)));
    Session s;
    s.key = Sha256Hex(id);
    s.csrf = RandomHex(32);
    s.user = user;
    s.created = now;
    s.lastUse = now;
    m_sessions.emplace(s.key, std::move(s));
    m_dirty = true;
    save();
    // The plain id leaves only here, for the caller to hand on. The map and the file hold its
    // hash, from which the id cannot be read back.
    return id;
}

bool SessionStore::live(const Session& s, WallTime now) const
{
    // Both limits are exclusive: with an idle limit of 1800 seconds, a session is live at 1799
    // seconds after its last use and over at 1800. A clock set back to before the creation time
    // ends the session too.
    return now - s.lastUse < m_idle && now - s.created < m_maxAge && now >= s.created;
}

const Session* SessionStore::find(std::string_view id, WallTime now, bool touch)
{
    // RandomHex(32) gives 64 characters, so any other length cannot be an id and is not worth
    // hashing.
    if (id.size() != 64)
        return nullptr;
    const auto it = m_sessions.find(Sha256Hex(id));
    if (it == m_sessions.end())
        return nullptr;
    // An expired session is removed as soon as it is asked for, without waiting for sweep.
    if (!live(it->second, now)) {
        m_sessions.erase(it);
        m_dirty = true;
        return nullptr;
    }
    // The file keeps the last use to the second; a use within it changes nothing there.
    if (touch && seconds(now) != seconds(it->second.lastUse)) {
        // Only memory changes here, so a request does not cost a file write; the new time reaches
        // the file with the next save.
        it->second.lastUse = now;
        m_dirty = true;
    }
    return &it->second;
}

void SessionStore::end(std::string_view id)
{
    const auto it = m_sessions.find(Sha256Hex(id));
    if (it != m_sessions.end()) {
        m_sessions.erase(it);
        m_dirty = true;
        save();
    }
}

void SessionStore::endUser(std::string_view user)
{
    // erase_if gives the number removed, so the file is written only when the user had a session.
    if (std::erase_if(m_sessions, [&](const auto& kv) { return kv.second.user == user; })) {
        m_dirty = true;
        save();
    }
}

void SessionStore::sweep(WallTime now)
{
    if (std::erase_if(m_sessions, [&](const auto& kv) { return !live(kv.second, now); }))
        m_dirty = true;
    // Called even when nothing expired, because find may have left newer times of last use, or
    // removals, still to be written.
    save();
}

std::optional<SteadyTime> LoginThrottle::lockedUntil(std::string_view name,
                                                     std::string_view address, SteadyTime now) const
{
    // Name and address are looked up in turn and the later lock wins. Locks already over are
    // passed by, so an empty result means a login may be tried now.
    std::optional<SteadyTime> until;
    for (const auto* map : {&m_names, &m_addresses}) {
        const auto it = map->find(map == &m_names ? name : address);
        if (it != map->end() && it->second.until > now)
            until = std::max(until.value_or(now), it->second.until);
    }
    return until;
}

void LoginThrottle::note(std::map<std::string, Entry, std::less<>>& map, std::string_view key,
                         SteadyTime now)
{
    if (map.size() >= kMaxEntries) {
        // Forget the entries whose lock is over and whose last failure is old.
        std::erase_if(map, [&](const auto& kv) {
            return kv.second.until <= now && now - kv.second.last > kMaxLock;
        });
        // If the first pass freed nothing, the entry with the oldest failure makes room, which
        // keeps the map within kMaxEntries after the insertion below.
        if (map.size() >= kMaxEntries)
            map.erase(std::min_element(map.begin(), map.end(), [](const auto& a, const auto& b) {
                return a.second.last < b.second.last;
            }));
    }
    auto it = map.find(key);
    if (it == map.end())
        it = map.emplace(std::string(key), Entry{}).first;
    Entry& e = it->second;
    ++e.failures;
    e.last = now;
    if (e.failures > kFreeFailures) {
        // The lock doubles with each failure past the free ones: the first gives 1 << 0 = 1
        // second, the second 2, the third 4. The exponent stops at 6, so it never exceeds 64
        // seconds, or kMaxLock if that is shorter.
        const int doublings = std::min(e.failures - kFreeFailures - 1, 6);
        const auto lock =
            std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxLock);
        e.until = now + lock;
    }
}

void LoginThrottle::failed(std::string_view name, std::string_view address, SteadyTime now)
{
    // Counting both ways slows many guesses at one name from changing addresses as well as one
    // address trying many names.
    note(m_names, name, now);
    note(m_addresses, address, now);
}

void LoginThrottle::succeeded(std::string_view name, std::string_view address)
{
    // Removing the entry forgets the count along with the lock, so the next failure starts again
    // from the free ones.
    if (const auto it = m_names.find(name); it != m_names.end())
        m_names.erase(it);
    if (const auto it = m_addresses.find(address); it != m_addresses.end())
        m_addresses.erase(it);
}

} // namespace telvane::web
