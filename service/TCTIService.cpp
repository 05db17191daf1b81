#include "TCTIService.h"

#include "CallChannel.h"
#include "Cp932.h"
#include "ServiceText.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <signal.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <iostream>
#include <sys/eventfd.h>
#include <utility>

namespace telvane::service {
namespace {

constexpr std::int64_t kRelayResolveMs = 60000;
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr int kSendBuffer = 4 * 1024 * 1024;
constexpr int kRecorderStopMs = 3000;
constexpr std::int64_t kNoAnswerReportMs = 2000;

std::int64_t monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

std::int64_t realtimeNs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void debug(const std::string& text)
{
    std::cerr << "TelvaneService: " << text << std::endl;
}

// " (and N more since the last notice)" when notices were held back.
std::string moreText(std::uint64_t more)
{
    return more ? " (and " + std::to_string(more) + " more since the last notice)" : "";
}

} // namespace

std::string LocalTimeText(std::int64_t ns)
{
    const time_t seconds = static_cast<time_t>(ns / 1000000000);
    tm local{};
    ::localtime_r(&seconds, &local);
    char buffer[32];
    std::strftime(buffer, sizeof buffer, "%Y-%m-%d %H:%M:%S", &local);
    return buffer;
}

int ChargeValue(std::string_view text)
{
    std::size_t i = 0;
    bool negative = false;
    if (i < text.size() && (text[i] == '-' || text[i] == '+'))
        negative = text[i++] == '-';
    if (i == text.size())
        return -1;
    long long value = 0;
    for (; i < text.size(); ++i) {
        const char c = text[i];
        if (c < '0' || c > '9')
            return -1;
        value = value * 10 + (c - '0');
        if (value > 2147483648LL)
            return -1;
    }
    if (negative)
        value = -value;
    if (value > 2147483647LL)
        return -1;
    return static_cast<int>(value);
}

TCTIService::TCTIService(TServiceOptions options)
    : m_options(std::move(options)), m_eventLog(m_options.exeName, m_options.eventLogFile)
{
}

TCTIService::~TCTIService()
{
    ServiceDestroy();
}

void TCTIService::LogError(std::string_view text)
{
    m_eventLog.error(text);
}

// An error escaping one of the loop's handlers is reported under the executable's name,
// as the service framework did, and the daemon goes on.
template <typename Handler> void TCTIService::guarded(Handler&& handler)
{
    try {
        handler();
    } catch (const std::exception& e) {
        m_eventLog.escapedError(e.what());
    } catch (...) {
        m_eventLog.escapedError("Unknown error");
    }
}

void TCTIService::ServiceCreate()
{
    FAcceptIncoming = true;
    // Errors here leave the daemon without a listener; each is in the event log.
    try {
        // Without its file every key reads empty: say which file and why, rather than
        // only that the empty PortBegin is no port.
        if (const int fd = ::open(m_options.configPath.c_str(), O_RDONLY | O_CLOEXEC); fd < 0)
            LogError(std::string(kConfigError) + m_options.configPath + ": " +
                     std::strerror(errno));
        else
            ::close(fd);
        const TServiceSettings settings = ReadServiceSettings(m_options.configPath);
        PortBegin = settings.PortBegin;
        PortEnd = settings.PortEnd;
        SendAddr = settings.SendAddr;
        Driver = settings.Driver;
        LogHost = settings.LogHost;
        m_recordWaitMs = settings.RecordWait;
        m_recordCalls = LogHost && (Driver == 0 || Driver == 1);
        if (LogHost && !m_recordCalls)
            debug("no database driver " + std::to_string(Driver) +
                  ": call records are not written");

        const std::string spoolDir =
            settings.SpoolDir.empty() ? DefaultSpoolDir(m_options.configPath) : settings.SpoolDir;
        m_spool =
            std::make_unique<Spool>(spoolDir, [this](const std::string& text) { LogError(text); });
        std::string error;
        m_daemonId = DaemonId(spoolDir, &error);
        if (!error.empty())
            LogError(std::string(kSpoolError) + error);
        error.clear();
        // A spool that cannot be opened now is tried again when calls arrive; until then
        // they are kept in memory.
        if (!m_spool->open(&error))
            LogError(std::string(kSpoolError) + error);
        else if (!m_spool->empty())
            debug(std::to_string(m_spool->pending()) + " call records wait in " +
                  m_spool->filePath());

        m_relayFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_relayFd >= 0) {
            ::setsockopt(m_relayFd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);
            // SendAddr is usually the office's broadcast address, which the kernel refuses
            // (EACCES) to a socket that has not asked for it.
            const int on = 1;
            ::setsockopt(m_relayFd, SOL_SOCKET, SO_BROADCAST, &on, sizeof on);
            // Bound now, so that its port is known and its own lines are told when they
            // come back to the listener.
            sockaddr_in own{};
            own.sin_family = AF_INET;
            socklen_t length = sizeof own;
            if (::bind(m_relayFd, reinterpret_cast<sockaddr*>(&own), sizeof own) == 0 &&
                ::getsockname(m_relayFd, reinterpret_cast<sockaddr*>(&own), &length) == 0)
                m_relayPort = own.sin_port;
        }
        m_relayTargets = ParseRelayTargets(SendAddr, PortEnd);
        m_relayAddresses.assign(m_relayTargets.size(), std::nullopt);

        const std::optional<std::uint16_t> port = ResolveUdpPort(PortBegin);
        if (!port) {
            LogError(std::string(kListenError) + "[General] PortBegin '" + PortBegin + "' in " +
                     m_options.configPath + " is not a port");
        } else {
            const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(*port);
            address.sin_addr.s_addr = htonl(INADDR_ANY);
            // Every loss the load tests showed was a kernel drop at a full receive
            // buffer: ask for a large one, past rmem_max where the daemon may.
            if (fd >= 0 && ::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &kReceiveBuffer,
                                        sizeof kReceiveBuffer) != 0)
                ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &kReceiveBuffer, sizeof kReceiveBuffer);
            const int on = 1;
            if (fd >= 0)
                ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
            if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
                LogError(std::string(kListenError) + "UDP " + std::to_string(*port) + ": " +
                         std::strerror(errno));
                if (fd >= 0)
                    ::close(fd);
            } else if (refuseSelfRelay(*port)) {
                ::close(fd);
            } else {
                m_listenFd = fd;
            }
        }
    } catch (const std::exception& e) {
        LogError(std::string(kListenError) + e.what());
    }
    m_buffers.assign(kBatchSize * (kMaxDatagram + 1), 0);
    m_control.assign(kBatchSize * CMSG_SPACE(sizeof(timespec)), 0);
    if (!m_spool) {
        m_spool = std::make_unique<Spool>(DefaultSpoolDir(m_options.configPath));
        m_daemonId = DaemonId(DefaultSpoolDir(m_options.configPath), nullptr);
    }
    m_handOver = std::make_unique<RecordHandOver>(*m_spool);
    // The database is opened (Timer2) also with LogHost off, as the service always did.
    if ((Driver == 0 || Driver == 1) && m_listenFd >= 0) {
        m_recorder = std::make_unique<Recorder>(m_options.configPath, Driver, m_options.openDelayMs,
                                                *m_handOver, *m_spool, m_eventLog);
        m_recorder->start();
    }
}

void TCTIService::ServiceDestroy()
{
    if (m_listenFd >= 0) {
        ::close(m_listenFd);
        m_listenFd = -1;
    }
    if (m_relayFd >= 0) {
        ::close(m_relayFd);
        m_relayFd = -1;
    }
    if (m_recorder && m_recorder->stop(kRecorderStopMs))
        m_recorder.reset();
}

int TCTIService::run()
{
    if (m_listenFd < 0) {
        ServiceDestroy();
        return m_selfRelay ? kExitSelfRelay : 1;
    }
    sigset_t signals;
    sigemptyset(&signals);
    sigaddset(&signals, SIGTERM);
    sigaddset(&signals, SIGINT);
    ::sigprocmask(SIG_BLOCK, &signals, nullptr);
    const int signalFd = ::signalfd(-1, &signals, SFD_CLOEXEC | SFD_NONBLOCK);
    if (signalFd < 0) {
        debug(std::string("signalfd: ") + std::strerror(errno));
        return 1;
    }
    for (;;) {
        int timeout = -1;
        for (const PendingRead& p : m_pending) {
            if (!p.done) {
                timeout = static_cast<int>(std::max<std::int64_t>(0, p.deadlineMs - monotonicMs()));
                break;
            }
        }
        if (m_noAnswerSinceMs >= 0 && (timeout < 0 || timeout > 100))
            timeout = 100;
        pollfd fds[3] = {
            {signalFd, POLLIN, 0}, {m_handOver->wakeFd(), POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        const int ready = ::poll(fds, 3, timeout);
        if (ready < 0 && errno != EINTR) {
            debug(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN)
            break;
        if (fds[1].revents & POLLIN)
            guarded([this] { takeFinished(); });
        if (fds[2].revents & POLLIN)
            guarded([this] { UDPServerData(); });
        if (!m_pending.empty() && !m_pending.front().done &&
            monotonicMs() >= m_pending.front().deadlineMs)
            guarded([this] { abandonPending(); });
        relayDone();
        reportNoAnswer();
    }
    ::close(signalFd);
    // Lines still waiting for the recorder go to the spool and out to the desks.
    if (!m_pending.empty()) {
        m_handOver->abandon();
        for (PendingRead& p : m_pending)
            p.done = true;
        relayDone();
    }
    const bool recorderStopped = !m_recorder || m_recorder->stop(kRecorderStopMs);
    if (!recorderStopped) {
        // Inside a database call that does not return (a hung server): what it held is
        // in the spool, and its commit, if it comes, is recognised by the batch id.
        debug("the recorder did not stop; ending without it");
        std::fflush(nullptr);
        std::_Exit(0);
    }
    ServiceDestroy();
    return 0;
}

std::uint64_t TCTIService::nextBatchId()
{
    m_lastBatchId = NextBatchId(m_lastBatchId, realtimeNs(), m_daemonId);
    return m_lastBatchId;
}

void TCTIService::takeFinished()
{
    const std::vector<std::uint64_t> ids = m_handOver->takeFinished();
    for (const std::uint64_t id : ids) {
        for (PendingRead& p : m_pending) {
            if (p.batchId == id) {
                p.done = true;
                break;
            }
        }
    }
}

// The recorder did not finish a batch in time: the database hangs, cannot be reached or
// is too slow. The open batches go to the spool and their lines out.
void TCTIService::abandonPending()
{
    if (m_handOver->abandon() && m_noAnswerSinceMs < 0)
        m_noAnswerSinceMs = monotonicMs();
    for (PendingRead& p : m_pending)
        p.done = true;
}

// A database that stays silent for kNoAnswerReportMs is an outage; a moment of slowness,
// covered by the spool all the same, is not worth an entry.
void TCTIService::reportNoAnswer()
{
    if (m_noAnswerSinceMs < 0)
        return;
    if (!m_handOver->spooling()) {
        m_noAnswerSinceMs = -1;
        return;
    }
    if (monotonicMs() - m_noAnswerSinceMs < kNoAnswerReportMs)
        return;
    m_noAnswerSinceMs = -1;
    if (m_handOver->markOutage())
        LogError(std::string(kOutage) + kNoAnswer + std::to_string(m_recordWaitMs) + " ms)");
}

void TCTIService::relayDone()
{
    std::vector<std::string> lines;
    while (!m_pending.empty() && m_pending.front().done) {
        for (std::string& line : m_pending.front().lines)
            lines.push_back(std::move(line));
        m_pending.pop_front();
    }
    if (!lines.empty())
        RelayLines(lines);
}

void TCTIService::UDPServerData()
{
    constexpr std::size_t stride = kMaxDatagram + 1;
    const std::size_t controlStride = CMSG_SPACE(sizeof(timespec));
    mmsghdr messages[kBatchSize];
    iovec vectors[kBatchSize];
    sockaddr_in senders[kBatchSize];
    std::memset(messages, 0, sizeof messages);
    for (std::size_t i = 0; i < kBatchSize; ++i) {
        vectors[i].iov_base = m_buffers.data() + i * stride;
        vectors[i].iov_len = stride;
        messages[i].msg_hdr.msg_name = &senders[i];
        messages[i].msg_hdr.msg_namelen = sizeof senders[i];
        messages[i].msg_hdr.msg_iov = &vectors[i];
        messages[i].msg_hdr.msg_iovlen = 1;
        messages[i].msg_hdr.msg_control = m_control.data() + i * controlStride;
        messages[i].msg_hdr.msg_controllen = controlStride;
    }
    // MSG_TRUNC: msg_len is the datagram's real length, so an oversized one is told by
    // its size rather than silently cut.
    const int count =
        ::recvmmsg(m_listenFd, messages, kBatchSize, MSG_DONTWAIT | MSG_TRUNC, nullptr);
    if (count <= 0)
        return;
    const std::int64_t readNs = realtimeNs();

    std::vector<Datagram> datagrams;
    datagrams.reserve(static_cast<std::size_t>(count));
    std::vector<std::string> relay;
    relay.reserve(static_cast<std::size_t>(count));
    m_records.clear();
    for (int i = 0; i < count; ++i) {
        const msghdr& header = messages[i].msg_hdr;
        Datagram d;
        d.data = m_buffers.data() + static_cast<std::size_t>(i) * stride;
        d.size = messages[i].msg_len;
        char host[INET_ADDRSTRLEN] = "";
        ::inet_ntop(AF_INET, &senders[i].sin_addr, host, sizeof host);
        d.SyslogHost = host;
        d.arrivalNs = readNs;
        for (cmsghdr* c = CMSG_FIRSTHDR(&header); c;
             c = CMSG_NXTHDR(const_cast<msghdr*>(&header), c)) {
            if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SCM_TIMESTAMPNS) {
                timespec ts{};
                std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
                d.arrivalNs = static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
            }
        }
        datagrams.push_back(std::move(d));
    }

    for (int i = 0; i < count; ++i) {
        const Datagram& d = datagrams[static_cast<std::size_t>(i)];
        // A line the daemon relayed itself (a target that has come to be one of its own
        // addresses since start): relaying it again would make a storm.
        if (fromRelaySocket(senders[i])) {
            if (const auto more = m_echoNotice.due(monotonicMs()))
                debug("a relayed line came back from the relay socket (" + d.SyslogHost +
                      "): dropped" + moreText(*more));
            continue;
        }
        if (d.size > kMaxDatagram) {
            // Any host can send these as fast as it likes: one entry a minute at most, so
            // they cannot crowd the outage reports out of the journal.
            if (const auto more = m_oversizeNotice.due(monotonicMs()))
                LogError(std::string(kReceiveError) + "Datagram of " + std::to_string(d.size) +
                         " bytes from " + d.SyslogHost + " dropped: more than " +
                         std::to_string(kMaxDatagram) + " bytes" + moreText(*more));
            continue;
        }
        if (d.size == 0) {
            if (const auto more = m_emptyNotice.due(monotonicMs()))
                debug("empty datagram from " + d.SyslogHost + " dropped" + moreText(*more));
            continue;
        }
        try {
            const TCallReport report =
                ParseCallReport(std::string_view(d.data, d.size), d.SyslogHost);
            switch (report.Kind) {
            case rkTelIn:
                RecordIncoming(report, d);
                break;
            case rkTelOut:
                RecordOutgoing(report, d);
                break;
            case rkCharge:
                RecordCharge(report, d);
                break;
            case rkSpeak:
            case rkNone:
                break;
            }
            relay.emplace_back(d.data, d.size);
        } catch (const std::exception& e) {
            LogError(std::string(kReceiveError) + e.what());
        }
    }
    if (relay.empty())
        return;
    PendingRead read;
    read.lines = std::move(relay);
    read.done = true;
    if (!m_records.empty()) {
        auto batch = std::make_shared<TRecordBatch>();
        batch->id = nextBatchId();
        for (TCallRecord& r : m_records)
            r.BatchId = batch->id;
        batch->records = std::move(m_records);
        read.batchId = batch->id;
        read.deadlineMs = monotonicMs() + m_recordWaitMs;
        read.done = m_handOver->submit(std::move(batch)) == RecordHandOver::Route::Spooled;
    }
    m_records.clear();
    m_pending.push_back(std::move(read));
    relayDone();
}

void TCTIService::Timer1Timer()
{
    m_timer1Enabled = false;
    FAcceptIncoming = true;
}

void TCTIService::RecordIncoming(const TCallReport& report, const Datagram& datagram)
{
    // Timer1 runs on the arrival clock: when datagrams have waited in the socket, the
    // hold-off is still measured between their arrivals. A clock set back past the
    // taken call ends the hold-off too.
    if (m_timer1Enabled &&
        (datagram.arrivalNs >= m_timer1DueNs ||
         datagram.arrivalNs < m_timer1DueNs - std::int64_t{kHoldOffMs} * 1000000))
        Timer1Timer();
    if (!FAcceptIncoming)
        return;
    FAcceptIncoming = false;
    if (m_recordCalls)
        QueueRecord(TCallRecord::Kind::Incoming, report, datagram);
    m_timer1Enabled = true;
    m_timer1DueNs = datagram.arrivalNs + std::int64_t{kHoldOffMs} * 1000000;
}

// A call of this datagram, to be written with the batch it arrived in.
TCallRecord& TCTIService::QueueRecord(TCallRecord::Kind kind, const TCallReport& report,
                                      const Datagram& datagram)
{
    TCallRecord& record = m_records.emplace_back();
    record.kind = kind;
    // Values longer than their columns are cut to them at a character boundary (a strict
    // server refuses a part of a character as it refuses a value too long), never lost
    // with the call: a charge report's tag is cut the same way, so it still finds its call.
    if (kind != TCallRecord::Kind::Charge)
        record.TelNo = Cp932Prefix(report.Value, TCallRecord::kTelNoWidth);
    record.SyslogHost = Cp932Prefix(report.SyslogHost, TCallRecord::kSyslogHostWidth);
    record.PeerNo = Cp932Prefix(report.PeerNo, TCallRecord::kPeerNameWidth);
    record.Channel = CallChannel(std::string_view(datagram.data, datagram.size), report);
    record.Arrival = LocalTimeText(datagram.arrivalNs);
    return record;
}

void TCTIService::RecordOutgoing(const TCallReport& report, const Datagram& datagram)
{
    if (m_recordCalls)
        QueueRecord(TCallRecord::Kind::Outgoing, report, datagram);
}

void TCTIService::RecordCharge(const TCallReport& report, const Datagram& datagram)
{
    const int charge = ChargeValue(report.Value);
    if (!m_recordCalls)
        return;
    QueueRecord(TCallRecord::Kind::Charge, report, datagram).Charge = charge;
}

// Refuses the settings when a target reaches this daemon's own listener: each relayed
// line would come back and be relayed again, as fast as the machine can.
bool TCTIService::refuseSelfRelay(std::uint16_t listenPort)
{
    m_listenPort = listenPort;
    m_localAddresses = LocalAddresses::read();
    for (const TRelayTarget& target : m_relayTargets) {
        const std::optional<sockaddr_in> resolved = ResolveRelayTarget(target);
        if (!resolved)
            continue;
        const std::string error = SelfRelayError(target, *resolved, listenPort, m_localAddresses);
        if (!error.empty()) {
            LogError(std::string(kListenError) + error);
            m_selfRelay = true;
            return true;
        }
    }
    return false;
}

bool TCTIService::fromRelaySocket(const sockaddr_in& sender) const
{
    return m_relayPort != 0 && sender.sin_port == m_relayPort &&
           m_localAddresses.contains(sender.sin_addr.s_addr);
}

bool TCTIService::resolveRelayTargets()
{
    const std::int64_t now = monotonicMs();
    if (m_relayResolved && now - m_relayResolvedAtMs < kRelayResolveMs)
        return true;
    m_localAddresses = LocalAddresses::read();
    bool any = false;
    for (std::size_t i = 0; i < m_relayTargets.size(); ++i) {
        const TRelayTarget& target = m_relayTargets[i];
        const std::optional<sockaddr_in> resolved = ResolveRelayTarget(target);
        if (!resolved) {
            // A target that cannot be resolved raises no error: the line is lost, as a
            // send from the platform's socket component was. Keep the journal from
            // flooding, and keep using the last good address.
            if (m_resolveNotice.due(now))
                debug("relay target '" + target.host + "':'" + target.port +
                      "' cannot be resolved");
        } else if (const std::string error =
                       SelfRelayError(target, *resolved, m_listenPort, m_localAddresses);
                   !error.empty()) {
            // The name has come to mean this host since start: that target gets nothing.
            if (m_resolveNotice.due(now))
                debug(error);
            m_relayAddresses[i].reset();
        } else {
            m_relayAddresses[i] = resolved;
        }
        any = any || m_relayAddresses[i].has_value();
    }
    m_relayResolved = any;
    if (any)
        m_relayResolvedAtMs = now;
    return any;
}

// One unconnected socket of the daemon's own, reused for every line: receivers see the
// service machine as the sender, as with a fresh socket per datagram, and each line
// still goes out to every target as one datagram of exactly the received bytes, in
// arrival order.
void TCTIService::RelayLines(const std::vector<std::string>& datagrams)
{
    if (datagrams.empty() || m_relayFd < 0 || !resolveRelayTargets())
        return;
    std::vector<mmsghdr> messages(datagrams.size());
    std::vector<iovec> vectors(datagrams.size());
    for (std::size_t t = 0; t < m_relayTargets.size(); ++t) {
        if (!m_relayAddresses[t])
            continue;
        sockaddr_in& target = *m_relayAddresses[t];
        for (std::size_t i = 0; i < datagrams.size(); ++i) {
            vectors[i].iov_base = const_cast<char*>(datagrams[i].data());
            vectors[i].iov_len = datagrams[i].size();
            std::memset(&messages[i], 0, sizeof messages[i]);
            messages[i].msg_hdr.msg_name = &target;
            messages[i].msg_hdr.msg_namelen = sizeof target;
            messages[i].msg_hdr.msg_iov = &vectors[i];
            messages[i].msg_hdr.msg_iovlen = 1;
        }
        std::size_t sent = 0;
        while (sent < messages.size()) {
            const int n = ::sendmmsg(m_relayFd, messages.data() + sent,
                                     static_cast<unsigned>(messages.size() - sent), 0);
            if (n > 0) {
                sent += static_cast<std::size_t>(n);
                continue;
            }
            if (n < 0 && errno == EINTR)
                continue;
            // A refused or unreachable send loses this line to this target only (an
            // ICMP error reported on the socket for an earlier one included); go on.
            const int error = errno;
            if (const auto more = m_relayFailNotice.due(monotonicMs()))
                debug("relay to " + m_relayTargets[t].host + ":" + m_relayTargets[t].port +
                      " failed: " + std::strerror(error) + moreText(*more));
            ++sent;
        }
    }
}

} // namespace telvane::service
