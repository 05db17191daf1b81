#include "Sessions.h"

#include "Accounts.h"

#include <algorithm>

namespace telvane::web {

const Session& SessionStore::create(const std::string& user, SteadyTime now)
{
    Session s;
    do
        s.id = RandomHex(32);
    while (m_sessions.count(s.id));
    s.csrf = RandomHex(32);
    s.user = user;
    s.created = now;
    s.lastUse = now;
    auto [it, inserted] = m_sessions.emplace(s.id, std::move(s));
    return it->second;
}

bool SessionStore::live(const Session& s, SteadyTime now) const
{
    return now - s.lastUse < m_idle && now - s.created < m_maxAge;
}

const Session* SessionStore::find(std::string_view id, SteadyTime now, bool touch)
{
    const auto it = m_sessions.find(id);
    if (it == m_sessions.end())
        return nullptr;
    if (!live(it->second, now)) {
        m_sessions.erase(it);
        return nullptr;
    }
    if (touch)
        it->second.lastUse = now;
    return &it->second;
}

void SessionStore::end(std::string_view id)
{
    const auto it = m_sessions.find(id);
    if (it != m_sessions.end())
        m_sessions.erase(it);
}

void SessionStore::endUser(std::string_view user)
{
    std::erase_if(m_sessions, [&](const auto& kv) { return kv.second.user == user; });
}

void SessionStore::sweep(SteadyTime now)
{
    std::erase_if(m_sessions, [&](const auto& kv) { return !live(kv.second, now); });
}

std::optional<SteadyTime> LoginThrottle::lockedUntil(std::string_view name,
                                                     std::string_view address, SteadyTime now) const
{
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
        const int doublings = std::min(e.failures - kFreeFailures - 1, 6);
        const auto lock =
            std::min<std::chrono::seconds>(std::chrono::seconds(1 << doublings), kMaxLock);
        e.until = now + lock;
    }
}

void LoginThrottle::failed(std::string_view name, std::string_view address, SteadyTime now)
{
    note(m_names, name, now);
    note(m_addresses, address, now);
}

void LoginThrottle::succeeded(std::string_view name, std::string_view address)
{
    if (const auto it = m_names.find(name); it != m_names.end())
        m_names.erase(it);
    if (const auto it = m_addresses.find(address); it != m_addresses.end())
        m_addresses.erase(it);
}

} // namespace telvane::web
