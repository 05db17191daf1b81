#include "Spool.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

namespace telvane::service {
namespace {

std::string systemError(const std::string& what)
{
    return what + ": " + std::strerror(errno);
}

void appendEscaped(std::string& out, const std::string& field)
{
    for (const char c : field) {
        switch (c) {
        case '%':
            out.append("%25");
            break;
        case '\t':
            out.append("%09");
            break;
        case '\r':
            out.append("%0D");
            break;
        case '\n':
            out.append("%0A");
            break;
        case '\0':
            out.append("%00");
            break;
        default:
            out.push_back(c);
        }
    }
}

bool unescape(const std::string& field, std::string* out)
{
    out->clear();
    for (std::size_t i = 0; i < field.size(); ++i) {
        if (field[i] != '%') {
            out->push_back(field[i]);
            continue;
        }
        if (i + 2 >= field.size())
            return false;
        const std::string hex = field.substr(i + 1, 2);
        char* end = nullptr;
        const long value = std::strtol(hex.c_str(), &end, 16);
        if (end != hex.c_str() + 2)
            return false;
        out->push_back(static_cast<char>(value));
        i += 2;
    }
    return true;
}

bool writeAll(int fd, const char* data, std::size_t size)
{
    while (size > 0) {
        const ssize_t n = ::write(fd, data, size);
        if (n < 0) {
            if (errno == EINTR)
                continue;
            return false;
        }
        data += n;
        size -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

Spool::Spool(std::string folder)
    : m_folder(std::move(folder)), m_filePath(m_folder + "/" + kFileName),
      m_positionPath(m_filePath + ".pos")
{
}

Spool::~Spool()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

bool Spool::open(std::string* error)
{
    if (::mkdir(m_folder.c_str(), 0750) != 0 && errno != EEXIST) {
        *error = systemError(m_folder);
        return false;
    }
    m_fd = ::open(m_filePath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (m_fd < 0) {
        *error = systemError(m_filePath);
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(m_fd, &st) != 0) {
        *error = systemError(m_filePath);
        return false;
    }
    m_size = st.st_size;

    // The whole file is read once here; a spool holds at most an outage's calls.
    std::string content(static_cast<std::size_t>(m_size), '\0');
    if (m_size > 0 && ::pread(m_fd, content.data(), content.size(), 0) != m_size) {
        *error = systemError(m_filePath);
        return false;
    }
    const std::size_t lastBreak = content.rfind('\n');
    const off_t complete = lastBreak == std::string::npos ? 0 : static_cast<off_t>(lastBreak + 1);
    if (complete != m_size) {
        if (::ftruncate(m_fd, complete) != 0) {
            *error = systemError(m_filePath);
            return false;
        }
        m_size = complete;
    }

    m_readOffset = 0;
    if (FILE* f = std::fopen(m_positionPath.c_str(), "re")) {
        long long position = 0;
        if (std::fscanf(f, "%lld", &position) == 1 && position >= 0 && position <= m_size &&
            (position == 0 || content[static_cast<std::size_t>(position) - 1] == '\n'))
            m_readOffset = static_cast<off_t>(position);
        std::fclose(f);
    }
    m_pending = 0;
    for (std::size_t i = static_cast<std::size_t>(m_readOffset);
         i < static_cast<std::size_t>(m_size); ++i)
        m_pending += content[i] == '\n';
    if (m_pending == 0 && m_size > 0) {
        // Everything in it was written before the last stop.
        if (::ftruncate(m_fd, 0) == 0) {
            m_size = 0;
            m_readOffset = 0;
            ::unlink(m_positionPath.c_str());
        }
    }
    return true;
}

std::string Spool::encode(const TCallRecord& record)
{
    std::string line;
    line.push_back(static_cast<char>(record.kind));
    line.push_back('\t');
    appendEscaped(line, record.Arrival);
    line.push_back('\t');
    if (record.kind == TCallRecord::Kind::Charge)
        line.append(std::to_string(record.Charge));
    else
        appendEscaped(line, record.TelNo);
    line.push_back('\t');
    appendEscaped(line, record.SyslogHost);
    line.push_back('\t');
    appendEscaped(line, record.PeerNo);
    line.push_back('\n');
    return line;
}

bool Spool::decode(const std::string& line, TCallRecord* record)
{
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        const std::size_t tab = line.find('\t', start);
        fields.push_back(
            line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos)
            break;
        start = tab + 1;
    }
    if (fields.size() != 5 || fields[0].size() != 1)
        return false;
    TCallRecord r;
    switch (fields[0][0]) {
    case 'R':
        r.kind = TCallRecord::Kind::Incoming;
        break;
    case 'S':
        r.kind = TCallRecord::Kind::Outgoing;
        break;
    case 'C':
        r.kind = TCallRecord::Kind::Charge;
        break;
    default:
        return false;
    }
    std::string value;
    if (!unescape(fields[1], &r.Arrival) || !unescape(fields[2], &value) ||
        !unescape(fields[3], &r.SyslogHost) || !unescape(fields[4], &r.PeerNo))
        return false;
    if (r.kind == TCallRecord::Kind::Charge) {
        char* end = nullptr;
        errno = 0;
        const long charge = std::strtol(value.c_str(), &end, 10);
        if (value.empty() || *end != '\0' || errno == ERANGE || charge < INT32_MIN ||
            charge > INT32_MAX)
            return false;
        r.Charge = static_cast<int>(charge);
    } else {
        r.TelNo = std::move(value);
    }
    *record = std::move(r);
    return true;
}

bool Spool::append(const std::vector<TCallRecord>& records, std::string* error)
{
    if (m_fd < 0) {
        *error = m_filePath + ": not open";
        return false;
    }
    std::string data;
    for (const TCallRecord& record : records)
        data.append(encode(record));
    if (!writeAll(m_fd, data.data(), data.size()) || ::fdatasync(m_fd) != 0) {
        *error = systemError(m_filePath);
        // Cut off whatever part of the records reached the file.
        if (::ftruncate(m_fd, m_size) != 0) {
            // The next open discards an incomplete last line; a complete but unsynced
            // line may then be written once more than it was reported stored.
        }
        return false;
    }
    m_size += static_cast<off_t>(data.size());
    m_pending += records.size();
    return true;
}

std::vector<TCallRecord> Spool::peek(std::size_t max)
{
    std::vector<TCallRecord> records;
    m_peekEnd = m_readOffset;
    m_peekCount = 0;
    m_readError.clear();
    if (m_fd < 0)
        return records;
    std::string buffer;
    off_t offset = m_readOffset;
    while (m_peekCount < max && offset < m_size) {
        char chunk[65536];
        const std::size_t want = static_cast<std::size_t>(
            std::min<off_t>(static_cast<off_t>(sizeof chunk), m_size - offset));
        const ssize_t n = ::pread(m_fd, chunk, want, offset);
        if (n <= 0) {
            // The rest cannot be read back: give it up rather than retry it forever.
            m_readError = systemError(m_filePath);
            m_peekEnd = m_size;
            m_peekCount = m_pending;
            break;
        }
        offset += n;
        buffer.append(chunk, static_cast<std::size_t>(n));
        std::size_t start = 0;
        while (m_peekCount < max) {
            const std::size_t end = buffer.find('\n', start);
            if (end == std::string::npos)
                break;
            TCallRecord record;
            // A line that does not decode (edited by hand, damaged) is passed over: it
            // can never be written and must not hold up the records behind it.
            if (decode(buffer.substr(start, end - start), &record))
                records.push_back(std::move(record));
            ++m_peekCount;
            m_peekEnd += static_cast<off_t>(end + 1 - start);
            start = end + 1;
        }
        buffer.erase(0, start);
    }
    return records;
}

bool Spool::consumePeeked(std::string* error)
{
    m_readOffset = m_peekEnd;
    m_pending -= m_peekCount < m_pending ? m_peekCount : m_pending;
    m_peekCount = 0;
    if (m_readOffset >= m_size || m_pending == 0) {
        if (::ftruncate(m_fd, 0) != 0) {
            *error = systemError(m_filePath);
            std::string ignored;
            savePosition(&ignored);
            return false;
        }
        m_size = 0;
        m_readOffset = 0;
        m_peekEnd = 0;
        m_pending = 0;
        ::unlink(m_positionPath.c_str());
        return true;
    }
    return savePosition(error);
}

bool Spool::savePosition(std::string* error)
{
    const std::string temporary = m_positionPath + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = systemError(temporary);
        return false;
    }
    const std::string text = std::to_string(static_cast<long long>(m_readOffset)) + "\n";
    const bool ok = writeAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), m_positionPath.c_str()) != 0) {
        *error = systemError(m_positionPath);
        return false;
    }
    return true;
}

} // namespace telvane::service
