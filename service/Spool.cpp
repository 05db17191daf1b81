#include "Spool.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <random>
#include <string_view>
#include <utility>

namespace telvane::service {
namespace {

// The user's name, or the number where it has none (reentrant: both threads open the spool).
std::string userName(uid_t uid)
{
    passwd entry{};
    passwd* found = nullptr;
    char buffer[1024];
    if (::getpwuid_r(uid, &entry, buffer, sizeof buffer, &found) == 0 && found)
        return found->pw_name;
    return std::to_string(uid);
}

std::string systemError(const std::string& what)
{
    const int code = errno;
    std::string text = what + ": " + std::strerror(code);
    // A spool left behind by a daemon started as another user (root, by hand): name the
    // owner and the fix, since the reason alone reads like a broken disk.
    struct stat st
    {
    };
    if ((code == EACCES || code == EPERM) && ::stat(what.c_str(), &st) == 0 &&
        st.st_uid != ::geteuid()) {
        const std::string folder = S_ISDIR(st.st_mode) ? what : what.substr(0, what.rfind('/'));
        text += " (owned by " + userName(st.st_uid) + "; as root: chown -R " +
                userName(::geteuid()) + ": " + folder + ")";
    }
    errno = code;
    return text;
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

std::int64_t monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// "YYYY-MM-DD hh:nn:ss", digits where digits belong.
bool isTimeText(const std::string& t)
{
    static const char pattern[] = "dddd-dd-dd dd:dd:dd";
    if (t.size() != sizeof pattern - 1)
        return false;
    for (std::size_t i = 0; i < t.size(); ++i) {
        if (pattern[i] == 'd' ? (t[i] < '0' || t[i] > '9') : t[i] != pattern[i])
            return false;
    }
    return true;
}

constexpr std::int64_t kRetryFileMs = 1000;

// Identifies a spool file's content by its first line (FNV-1a), so a position saved for
// one content is never applied to another.
std::uint64_t headHash(std::string_view text)
{
    const std::size_t end = text.find('\n');
    std::uint64_t h = 1469598103934665603ULL;
    for (const char c : text.substr(0, end == std::string_view::npos ? 0 : end + 1)) {
        h ^= static_cast<unsigned char>(c);
        h *= 1099511628211ULL;
    }
    return h;
}

} // namespace

Spool::Spool(std::string folder, std::function<void(const std::string&)> report)
    : m_report(std::move(report)), m_folder(std::move(folder)),
      m_filePath(m_folder + "/" + kFileName), m_positionPath(m_filePath + ".pos")
{
}

Spool::~Spool()
{
    if (m_fd >= 0)
        ::close(m_fd);
}

void Spool::report(const std::string& text)
{
    if (m_report)
        m_report(text);
}

bool Spool::isOpen() const
{
    std::lock_guard lock(m_mutex);
    return m_fd >= 0;
}

bool Spool::empty() const
{
    std::lock_guard lock(m_mutex);
    return m_pending == 0 && m_memory.empty();
}

std::size_t Spool::pending() const
{
    std::lock_guard lock(m_mutex);
    return m_pending + m_memory.size();
}

bool Spool::open(std::string* error)
{
    std::lock_guard lock(m_mutex);
    if (openLocked(error)) {
        m_unread = false;
        return true;
    }
    // What the file holds is unknown until it can be read: newer records wait behind it
    // (holdsBack()), and retry() tries it every second.
    m_unread = true;
    m_nextTryMs = monotonicMs() + kRetryFileMs;
    return false;
}

bool Spool::openLocked(std::string* error)
{
    if (m_fd >= 0) {
        ::close(m_fd);
        m_fd = -1;
    }
    if (::mkdir(m_folder.c_str(), 0750) != 0 && errno != EEXIST) {
        *error = systemError(m_folder);
        return false;
    }
    const int fd = ::open(m_filePath.c_str(), O_RDWR | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = systemError(m_filePath);
        return false;
    }
    struct stat st
    {
    };
    if (::fstat(fd, &st) != 0) {
        *error = systemError(m_filePath);
        ::close(fd);
        return false;
    }
    off_t size = st.st_size;

    // The whole file is read once here; a spool holds at most an outage's calls.
    std::string content(static_cast<std::size_t>(size), '\0');
    if (size > 0 && ::pread(fd, content.data(), content.size(), 0) != size) {
        *error = systemError(m_filePath);
        ::close(fd);
        return false;
    }
    const std::size_t lastBreak = content.rfind('\n');
    const off_t complete = lastBreak == std::string::npos ? 0 : static_cast<off_t>(lastBreak + 1);
    if (complete != size) {
        if (::ftruncate(fd, complete) != 0) {
            *error = systemError(m_filePath);
            ::close(fd);
            return false;
        }
        size = complete;
    }
    m_fd = fd;
    m_size = size;

    // The position file is removed before the spool is emptied, so a position found here
    // always belongs to this file's content.
    m_readOffset = 0;
    m_headHash = headHash(content);
    if (FILE* f = std::fopen(m_positionPath.c_str(), "re")) {
        long long position = 0;
        unsigned long long head = 0;
        // A position whose head does not match belongs to an earlier content (a crash
        // between emptying the spool and removing the position): reading from the start
        // is safe, the batches already written are skipped by their ids.
        if (std::fscanf(f, "%lld %llu", &position, &head) == 2 && position >= 0 &&
            position <= m_size && head == m_headHash &&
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
        ::unlink(m_positionPath.c_str());
        if (::ftruncate(m_fd, 0) == 0) {
            m_size = 0;
            m_readOffset = 0;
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
    line.push_back('\t');
    line.append(std::to_string(record.BatchId));
    if (!record.Channel.empty()) {
        line.push_back('\t');
        appendEscaped(line, record.Channel);
    }
    line.push_back('\n');
    return line;
}

bool Spool::decode(const std::string& line, TCallRecord* record)
{
    if (line.size() > kMaxLine)
        return false;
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
    if (fields.size() < 5 || fields.size() > 7 || fields[0].size() != 1)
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
    // Within what the columns take: a record that cannot be written is no record.
    if (!isTimeText(r.Arrival) || r.SyslogHost.size() > TCallRecord::kSyslogHostWidth ||
        r.PeerNo.size() > TCallRecord::kPeerNameWidth)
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
        if (value.size() > TCallRecord::kTelNoWidth)
            return false;
        r.TelNo = std::move(value);
    }
    if (fields.size() == 7 &&
        (!unescape(fields[6], &r.Channel) || r.Channel.size() > TCallRecord::kChannelWidth))
        return false;
    if (fields.size() >= 6) {
        const std::string& id = fields[5];
        if (id.empty() || id.size() > 20 || id.find_first_not_of("0123456789") != std::string::npos)
            return false;
        r.BatchId = std::strtoull(id.c_str(), nullptr, 10);
    }
    *record = std::move(r);
    return true;
}

bool Spool::writeFileLocked(const std::vector<TCallRecord>& records, std::string* error)
{
    if (m_fd < 0) {
        *error = m_filePath + ": not open";
        return false;
    }
    std::string data;
    for (const TCallRecord& record : records)
        data.append(encode(record));
    if (m_size == 0)
        m_headHash = headHash(data);
    if (!writeAll(m_fd, data.data(), data.size()) || ::fdatasync(m_fd) != 0) {
        *error = systemError(m_filePath);
        // Cut off whatever part of the records reached the file.
        if (::ftruncate(m_fd, m_size) != 0) {
            // The next open discards an incomplete last line; a complete line of a batch
            // whose rows were kept in memory as well is skipped by its batch id.
        }
        return false;
    }
    m_size += static_cast<off_t>(data.size());
    m_pending += records.size();
    return true;
}

bool Spool::append(const std::vector<TCallRecord>& records, std::string* error)
{
    std::lock_guard lock(m_mutex);
    std::string reason;
    if (!m_failing) {
        if (writeFileLocked(records, &reason))
            return true;
        m_failing = true;
        m_nextTryMs = monotonicMs() + kRetryFileMs;
        report("通話記録を保存できませんでした。保存できるようになるまで記憶しておきます: " +
               reason);
    } else if (monotonicMs() >= m_nextTryMs) {
        if (recoverLocked(records, &reason))
            return true;
    } else {
        reason = "the spool is not usable at the moment";
    }
    if (error)
        *error = reason;
    for (const TCallRecord& record : records) {
        if (m_memory.size() >= kMaxMemoryRecords) {
            if (m_lost++ == 0)
                report("通話記録を保存できませんでした。記憶できる件数 (" +
                       std::to_string(kMaxMemoryRecords) + ") を超えました。");
            continue;
        }
        m_memory.push_back(record);
    }
    if (m_unread && !m_holdGivenUp && m_memory.size() >= kMaxMemoryRecords / 2) {
        // The records behind an unreadable spool cannot wait for it without bound.
        m_holdGivenUp = true;
        report("保存した通話記録を読めないまま、新しい通話記録を書き込みます: " + m_filePath);
    }
    return false;
}

void Spool::retry()
{
    std::lock_guard lock(m_mutex);
    if ((!m_failing && !m_unread) || monotonicMs() < m_nextTryMs)
        return;
    std::string reason;
    recoverLocked({}, &reason);
}

bool Spool::holdsBack() const
{
    std::lock_guard lock(m_mutex);
    return m_unread && !m_holdGivenUp;
}

// Tries the file again: reopened when it was never opened or its folder was unusable,
// then the records kept in memory first, so the file keeps arrival order. A peek of
// memory records that the recorder has not consumed yet (its write may have failed, or
// may still commit) moves with them: it then names their lines in the file.
bool Spool::recoverLocked(const std::vector<TCallRecord>& records, std::string* reason)
{
    if (m_fd < 0) {
        m_nextTryMs = monotonicMs() + kRetryFileMs;
        if (!openLocked(reason))
            return false;
    }
    const bool wasUnread = std::exchange(m_unread, false);
    m_holdGivenUp = false;
    std::vector<TCallRecord> held(m_memory.begin(), m_memory.end());
    held.insert(held.end(), records.begin(), records.end());
    if (held.empty() && !wasUnread) {
        // Nothing to try the file with: the next append does, so that a file that still
        // cannot take records is not reported as recovered and failed again every second.
        return false;
    }
    m_nextTryMs = monotonicMs() + kRetryFileMs;
    const off_t start = m_size;
    const bool nothingBefore = m_readOffset == m_size;
    if (!held.empty() && !writeFileLocked(held, reason)) {
        m_failing = true;
        return false;
    }
    if (m_peekMemory > 0) {
        if (nothingBefore) {
            off_t end = start;
            for (std::size_t i = 0; i < m_peekMemory; ++i)
                end += static_cast<off_t>(encode(held[i]).size());
            m_peekEnd = end;
            m_peekCount = m_peekMemory;
        } else {
            // Cannot happen (a peek takes memory only behind an empty file); if it did,
            // the records are read again and their batches skipped by their ids.
            m_peekEnd = m_readOffset;
            m_peekCount = 0;
        }
        m_peekMemory = 0;
    }
    m_memory.clear();
    const bool wasFailing = std::exchange(m_failing, false);
    if (wasFailing || wasUnread || m_lost > 0) {
        std::string text = "通話記録をまた保存できるようになりました。";
        if (m_lost > 0)
            text += "保存できなかった通話記録: " + std::to_string(m_lost) + " 件";
        m_lost = 0;
        report(text);
    }
    return true;
}

std::vector<TCallRecord> Spool::peek(std::size_t max)
{
    std::lock_guard lock(m_mutex);
    std::vector<TCallRecord> records;
    m_peekEnd = m_readOffset;
    m_peekCount = 0;
    m_peekMemory = 0;
    m_unreadable.clear();
    auto batchEnds = [&](std::uint64_t next) {
        return records.empty() || next == 0 || records.back().BatchId != next;
    };
    if (m_fd >= 0 && m_pending > 0) {
        std::string buffer;
        off_t offset = m_readOffset;
        bool skipping = false; // inside an overlong line
        bool done = false;
        while (!done && offset < m_size) {
            char chunk[65536];
            const std::size_t want = static_cast<std::size_t>(
                std::min<off_t>(static_cast<off_t>(sizeof chunk), m_size - offset));
            const ssize_t n = ::pread(m_fd, chunk, want, offset);
            if (n <= 0) {
                // The rest cannot be read back: give it up rather than retry it forever.
                m_unreadable.push_back(systemError(m_filePath));
                m_peekEnd = m_size;
                m_peekCount = m_pending;
                break;
            }
            offset += n;
            buffer.append(chunk, static_cast<std::size_t>(n));
            std::size_t start = 0;
            for (;;) {
                const std::size_t end = buffer.find('\n', start);
                if (end == std::string::npos) {
                    if (buffer.size() - start > kMaxLine) {
                        // A damaged line: remember its beginning, drop the rest as it comes.
                        if (!skipping)
                            m_unreadable.push_back(buffer.substr(start, 200) + "...");
                        skipping = true;
                        m_peekEnd += static_cast<off_t>(buffer.size() - start);
                        start = buffer.size();
                    }
                    break;
                }
                std::string line = buffer.substr(start, end - start);
                TCallRecord record;
                const bool ok = !skipping && decode(line, &record);
                if (ok && m_peekCount >= max && batchEnds(record.BatchId)) {
                    done = true;
                    break;
                }
                // A line that does not decode can never be written and must not hold up
                // the records behind it: it goes to the rejects file.
                if (ok)
                    records.push_back(std::move(record));
                else if (!skipping)
                    m_unreadable.push_back(line.substr(0, 200));
                skipping = false;
                ++m_peekCount;
                m_peekEnd += static_cast<off_t>(end + 1 - start);
                start = end + 1;
            }
            buffer.erase(0, start);
        }
        if (m_peekCount > 0 || !m_unreadable.empty())
            return records;
    }
    for (const TCallRecord& record : m_memory) {
        if (m_peekMemory >= max && batchEnds(record.BatchId))
            break;
        records.push_back(record);
        ++m_peekMemory;
    }
    return records;
}

bool Spool::consumePeeked(std::string* error)
{
    std::lock_guard lock(m_mutex);
    if (!m_unreadable.empty()) {
        std::string text;
        for (const std::string& line : m_unreadable)
            text += "unreadable spool record: " + line + "\n";
        appendRejects(text);
        report("読めない通話記録を " + rejectsPath() + " に移しました (" +
               std::to_string(m_unreadable.size()) + " 件)");
        m_unreadable.clear();
    }
    if (m_peekMemory > 0) {
        m_memory.erase(m_memory.begin(),
                       m_memory.begin() + static_cast<std::ptrdiff_t>(m_peekMemory));
        m_peekMemory = 0;
        // The database took what memory held: the calls lost past its bound are counted
        // now, whether or not the file ever recovers.
        if (m_lost > 0 && m_memory.size() < kMaxMemoryRecords) {
            report("記憶できる件数を超えて保存できなかった通話記録: " + std::to_string(m_lost) +
                   " 件");
            m_lost = 0;
        }
        return true;
    }
    m_readOffset = m_peekEnd;
    m_pending -= m_peekCount < m_pending ? m_peekCount : m_pending;
    m_peekCount = 0;
    bool ok = true;
    std::string reason;
    if (m_readOffset >= m_size || m_pending == 0) {
        // The position goes first: a position must never outlive the content it points
        // into. A crash between the two leaves a spool whose batches are all in the
        // database already; the drain skips them by their ids.
        if (::unlink(m_positionPath.c_str()) != 0 && errno != ENOENT) {
            reason = systemError(m_positionPath);
            ok = savePosition(&reason);
        } else if (::ftruncate(m_fd, 0) != 0) {
            reason = systemError(m_filePath);
            ok = false;
        } else {
            m_size = 0;
            m_readOffset = 0;
            m_peekEnd = 0;
            m_pending = 0;
        }
    } else {
        ok = savePosition(&reason);
    }
    // A failed position update costs nothing but a second look at the same batches.
    if (!ok && !m_consumeFailing)
        *error = reason;
    m_consumeFailing = !ok;
    return ok || !error->empty() ? ok : true;
}

void Spool::appendRejects(const std::string& text)
{
    const int fd = ::open(rejectsPath().c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0640);
    if (fd < 0)
        return;
    writeAll(fd, text.data(), text.size());
    ::fdatasync(fd);
    ::close(fd);
}

void Spool::reject(const std::vector<TCallRecord>& records, const std::string& reason)
{
    std::lock_guard lock(m_mutex);
    std::string text;
    for (const TCallRecord& record : records)
        text += encode(record);
    text.insert(0, "# " + reason + "\n");
    appendRejects(text);
}

bool Spool::savePosition(std::string* error)
{
    const std::string temporary = m_positionPath + ".tmp";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    if (fd < 0) {
        *error = systemError(temporary);
        return false;
    }
    const std::string text = std::to_string(static_cast<long long>(m_readOffset)) + " " +
                             std::to_string(m_headHash) + "\n";
    const bool ok = writeAll(fd, text.data(), text.size()) && ::fdatasync(fd) == 0;
    ::close(fd);
    if (!ok || ::rename(temporary.c_str(), m_positionPath.c_str()) != 0) {
        *error = systemError(m_positionPath);
        return false;
    }
    return true;
}

std::uint64_t NextBatchId(std::uint64_t last, std::int64_t nowNs, std::uint16_t daemonId)
{
    constexpr std::uint64_t slot = std::uint64_t(1) << kDaemonIdBits;
    const std::uint64_t now = (static_cast<std::uint64_t>(nowNs) & ~(slot - 1)) | daemonId;
    // (last carries the same low bits, so the next slot does too.)
    return last >= now ? last + slot : now;
}

std::uint16_t DaemonId(const std::string& folder, std::string* error)
{
    const std::string path = folder + "/" + kDaemonIdName;
    if (FILE* f = std::fopen(path.c_str(), "re")) {
        char text[16] = {};
        const std::size_t n = std::fread(text, 1, sizeof text - 1, f);
        std::fclose(f);
        char* end = nullptr;
        const unsigned long id = std::strtoul(text, &end, 10);
        if (n > 0 && end != text && (*end == '\n' || *end == '\0') && id <= 0xFFFF)
            return static_cast<std::uint16_t>(id);
    }
    std::random_device random;
    const auto id = static_cast<std::uint16_t>(random() & 0xFFFF);
    // Written whole or not at all: a half-written number would give another one later.
    ::mkdir(folder.c_str(), 0750);
    const std::string temporary = path + ".new";
    const std::string text = std::to_string(id) + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0640);
    bool written = fd >= 0 &&
                   ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                   ::fsync(fd) == 0;
    if (fd >= 0 && ::close(fd) != 0)
        written = false;
    if (!written || ::rename(temporary.c_str(), path.c_str()) != 0) {
        const std::string reason = systemError(written ? path : temporary);
        ::unlink(temporary.c_str());
        if (error)
            *error = reason;
    }
    return id;
}

} // namespace telvane::service
