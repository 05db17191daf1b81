/*
 * Numbers events, keeps the latest ones in memory and in a file, and sends them to the connected
 * browsers. The constructor loads the file first, so numbering carries on from the last id found
 * there. publish stores a kept event, appends it to the file and then pushes one shared frame to
 * every live sink. subscribe replays part of the backlog before adding the sink, whose lifetime
 * stays with its owner because only weak pointers are held.
 */
#include "PushHub.h"

#include "Accounts.h"

#include <QtDebug>

#include <fcntl.h>
#include <fstream>
#include <sys/stat.h>
#include <unistd.h>

namespace telvane::web {

PushHub::PushHub(std::string file, std::size_t limit) : m_file(std::move(file)), m_limit(limit)
{
    load();
}

std::string PushHub::Frame(std::uint64_t id, const std::string& json)
{
    // The blank line ends the event for the browser, so json must hold no line break of its own.
    return "id: " + std::to_string(id) + "\ndata: " + json + "\n\n";
}

void PushHub::load()
{
    if (m_file.empty())
        return;
    std::ifstream in(m_file);
    std::string line;
    while (std::getline(in, line)) {
        ++m_fileLines;
        const auto tab = line.find('\t');
        // The shortest accepted line has an id, a tab and an empty object: in one with a one-digit
        // id, tab is 1 and the size is 4, which is tab + 3.
        if (tab == std::string::npos || tab == 0 || line.size() < tab + 3 || line[tab + 1] != '{' ||
            line.back() != '}')
            continue; // a line cut short by a crash
        std::uint64_t id = 0;
        try {
            id = std::stoull(line.substr(0, tab));
        } catch (...) {
            continue;
        }
        // Ids must rise strictly, since subscribe finds its starting point by scanning in order. A
        // repeated or lower id is dropped.
        if (id < m_nextId)
            continue;
        m_events.push_back({id, line.substr(tab + 1)});
        m_nextId = id + 1;
        if (m_events.size() > m_limit)
            m_events.pop_front();
    }
    // More lines than events means some were skipped or pushed out by the limit; rewriting removes
    // them from the file.
    if (m_fileLines > m_events.size())
        rewrite();
}

void PushHub::append(const Event& e)
{
    if (m_file.empty())
        return;
    // The file may grow to twice the limit before it is compacted, which spares a full rewrite per
    // event. With a limit of 100, the event arriving at 200 lines triggers a rewrite to 100.
    // publish has already put that event in m_events, so the rewrite includes it.
    if (m_fileLines >= 2 * m_limit) {
        rewrite();
        return;
    }
    // The backlog holds callers' names and numbers: the server's user's alone, as the
    // accounts and sessions are.
    const std::string line = std::to_string(e.id) + '\t' + e.json + '\n';
    const int fd =
        ::open(m_file.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    // The mode given to open counts only when the file is created; fchmod also narrows one that
    // already existed.
    bool ok = fd >= 0 && ::fchmod(fd, 0600) == 0;
    ok = ok && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
    if (fd >= 0)
        ::close(fd);
    if (!ok)
        qWarning("push backlog not written: %s", m_file.c_str());
    ++m_fileLines;
}

void PushHub::rewrite()
{
    std::string text;
    for (const Event& e : m_events)
        text += std::to_string(e.id) + '\t' + e.json + '\n';
    std::string error;
    if (!WritePrivateFile(m_file, text, error)) {
        qWarning("push backlog not written: %s", error.c_str());
        return;
    }
    // Set only after success, so a failed compaction leaves the count high and the next kept event
    // tries again.
    m_fileLines = m_events.size();
}

std::uint64_t PushHub::publish(const std::string& json, bool keep)
{
    Event e{keep ? m_nextId++ : 0, json};
    if (keep) {
        m_events.push_back(e);
        if (m_events.size() > m_limit)
            m_events.pop_front();
        append(e);
    }
    const auto frame = std::make_shared<const std::string>(
        keep ? Frame(e.id, e.json) : "event: hint\ndata: " + e.json + "\n\n");
    // Expired sinks are dropped while the others are locked into live. Pushing from that copy
    // keeps each sink alive during the call and lets push subscribe or unsubscribe without
    // disturbing the loop.
    std::vector<std::shared_ptr<EventSink>> live;
    std::erase_if(m_sinks, [&](const std::weak_ptr<EventSink>& w) {
        auto s = w.lock();
        if (!s)
            return true;
        live.push_back(std::move(s));
        return false;
    });
    for (const auto& s : live)
        s->push(frame);
    return e.id;
}

void PushHub::subscribe(const std::shared_ptr<EventSink>& sink, std::optional<std::uint64_t> lastId)
{
    // The comparison keeps the unsigned subtraction from wrapping. With 100 events kept, a new
    // page starts at index 70.
    std::size_t from =
        m_events.size() > kRecentForNewPage ? m_events.size() - kRecentForNewPage : 0;
    if (lastId) {
        from = 0;
        // A lastId at or beyond the newest event moves from to the end, and nothing is replayed.
        while (from < m_events.size() && m_events[from].id <= *lastId)
            ++from;
    }
    std::string frames;
    for (std::size_t i = from; i < m_events.size(); ++i)
        frames += Frame(m_events[i].id, m_events[i].json);
    if (!frames.empty())
        sink->push(std::make_shared<const std::string>(std::move(frames)));
    m_sinks.push_back(sink);
}

void PushHub::unsubscribe(const EventSink* sink)
{
    std::erase_if(m_sinks, [&](const std::weak_ptr<EventSink>& w) {
        const auto s = w.lock();
        // A sink whose destructor is running can no longer be locked, so its entry goes through
        // the first test.
        return !s || s.get() == sink;
    });
}

} // namespace telvane::web
