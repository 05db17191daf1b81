#pragma once
// The push channel's events: each gets the next id, is kept in a bounded backlog that a
// browser coming back catches up from (its Last-Event-ID), and goes to every connected
// browser. The backlog is also written to a file so that a restart of the server keeps
// it (and its ids), bounded as in memory. I/O thread only.

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace telvane::web {

// One connected browser.
class EventSink
{
public:
    virtual ~EventSink() = default;
    // An event frame (or a comment) as it goes on the wire, shared by every sink (one
    // copy per event however many browsers are connected).
    virtual void push(const std::shared_ptr<const std::string>& frame) = 0;
};

class PushHub
{
public:
    // Events a browser without a Last-Event-ID (a page just opened) is given first.
    static constexpr std::size_t kRecentForNewPage = 30;

    // file: the backlog's file (empty: memory only); limit: events kept.
    PushHub(std::string file, std::size_t limit);

    // json: one JSON object on one line (Json.h); gives the event's id. An event not
    // kept (a hint that is stale once sent) goes to the browsers connected now as an
    // event of type "hint" without an id, so their Last-Event-ID stays on the last kept
    // event; it gives 0.
    std::uint64_t publish(const std::string& json, bool keep = true);
    // Sends the events after lastId (all kept when it is older than the backlog, the
    // most recent when absent), then every new one until the sink is gone.
    void subscribe(const std::shared_ptr<EventSink>& sink, std::optional<std::uint64_t> lastId);
    void unsubscribe(const EventSink* sink);
    std::size_t subscribers() const { return m_sinks.size(); }
    std::uint64_t lastId() const { return m_nextId - 1; }
    std::size_t kept() const { return m_events.size(); }

    // "id: N\ndata: JSON\n\n".
    static std::string Frame(std::uint64_t id, const std::string& json);

private:
    struct Event
    {
        std::uint64_t id;
        std::string json;
    };
    void load();
    void append(const Event& e);
    void rewrite();

    std::string m_file;
    std::size_t m_limit;
    std::deque<Event> m_events;
    std::uint64_t m_nextId = 1;
    std::size_t m_fileLines = 0;
    std::vector<std::weak_ptr<EventSink>> m_sinks;
};

} // namespace telvane::web
