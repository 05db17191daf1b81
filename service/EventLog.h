#pragma once
// The daemon's event log: error entries through syslog(3), facility daemon, priority
// error, under the source CTIService. Errors that escape a handler, which the service
// framework wrote under the executable's file name, carry that name at the start of the
// text instead: every entry is found under the one name (journalctl -t CTIService).
//
// Every entry also goes to standard error, unless standard error is systemd's journal
// (JOURNAL_STREAM set), where it would show twice.
//
// For tests and packaging the entries can also be appended to a file (--event-log FILE
// or TELVANE_EVENT_LOG). One entry per line: the source, a tab, the text with "\" and
// line breaks written as "\\", "\n" and "\r", so a reader gets the exact texts back.

#include <string>
#include <string_view>

namespace telvane::service {

class EventLog
{
public:
    static constexpr const char* kSource = "CTIService";

    // exeName: the executable's file name, the source of escaped errors.
    // filePath: optional copy of every entry; empty for none.
    EventLog(std::string exeName, std::string filePath);
    ~EventLog();
    EventLog(const EventLog&) = delete;
    EventLog& operator=(const EventLog&) = delete;

    // LogError: one error entry under CTIService.
    void error(std::string_view text);
    // An error that escaped a handler: "<executable's name>: text".
    void escapedError(std::string_view text);
    // A notice under CTIService (the end of a database outage).
    void notice(std::string_view text);

private:
    void write(const char* source, int priority, std::string_view text);

    std::string m_exeName;
    std::string m_filePath;
};

} // namespace telvane::service
