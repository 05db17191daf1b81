#include "EventLog.h"

#include <fcntl.h>
#include <syslog.h>
#include <unistd.h>

#include <cstdlib>
#include <mutex>
#include <utility>

namespace telvane::service {

EventLog::EventLog(std::string exeName, std::string filePath)
    : m_exeName(std::move(exeName)), m_filePath(std::move(filePath))
{
}

EventLog::~EventLog()
{
    ::closelog();
}

void EventLog::error(std::string_view text)
{
    write(kSource, LOG_ERR, text);
}

void EventLog::escapedError(std::string_view text)
{
    write(kSource, LOG_ERR, m_exeName + ": " + std::string(text));
}

void EventLog::notice(std::string_view text)
{
    write(kSource, LOG_NOTICE, text);
}

void EventLog::write(const char* source, int priority, std::string_view text)
{
    // The loop and the recorder both write: one entry at a time, under its own source.
    static std::mutex mutex;
    std::lock_guard lock(mutex);
    // openlog keeps the ident pointer: source points at a literal.
    ::openlog(source, LOG_PID | LOG_NDELAY, LOG_DAEMON);
    ::syslog(priority, "%.*s", static_cast<int>(text.size()), text.data());

    // A person who started the daemon by hand reads its terminal, and there may be no
    // syslog daemon at all; under systemd standard error already goes to the journal,
    // next to the entry itself.
    if (const char* journal = std::getenv("JOURNAL_STREAM"); journal == nullptr || !*journal) {
        std::string shown = std::string(source) + ": ";
        shown.append(text);
        shown.push_back('\n');
        const ssize_t written = ::write(STDERR_FILENO, shown.data(), shown.size());
        (void)written;
    }

    if (m_filePath.empty())
        return;
    std::string line(source);
    line.push_back('\t');
    for (const char c : text) {
        switch (c) {
        case '\\':
            line.append("\\\\");
            break;
        case '\n':
            line.append("\\n");
            break;
        case '\r':
            line.append("\\r");
            break;
        default:
            line.push_back(c);
        }
    }
    line.push_back('\n');
    // Opened per entry and written with one append, so a test reading the file never
    // sees half an entry and a rotated file is picked up.
    const int fd = ::open(m_filePath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    const ssize_t written = ::write(fd, line.data(), line.size());
    (void)written;
    ::close(fd);
}

} // namespace telvane::service
