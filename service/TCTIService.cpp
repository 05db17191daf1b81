#include "TCTIService.h"

#include "Passwd.h"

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
#include <utility>

namespace telvane::service {
namespace {

constexpr const char* kInsertSql =
    "insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) values "
    "(:LogDate,:TelNo,:SR,:SyslogHost,:PeerName)";
constexpr const char* kMaxDateSql =
    "select Max(LogDate) as MaxDate from TSyslog   where SyslogHost=:SyslogHost   "
    "and PeerName=:PeerName   and SR='S'";
constexpr const char* kChargeSql =
    "update TSyslog set Charge=:Charge, EndDate=:EndDate where LogDate=:LogDate";

// The event log's texts.
constexpr const char* kOpenError = "データベースオープンエラー";
constexpr const char* kIncomingError = "受信ログの書き込みに失敗しました。";
constexpr const char* kOutgoingError = "送信ログの書き込みに失敗しました。";
constexpr const char* kChargeError = "料金・終了時間書き込みに失敗しました。";
constexpr const char* kReceiveError = "REVuzezud Receive Error";
constexpr const char* kOutage = "データベースに接続できません。再接続まで通話記録を保存します。";
constexpr const char* kSpoolError = "通話記録を保存できませんでした。";

// The platform's date-time zero, which a missing latest outgoing call counts as.
constexpr const char* kDateTimeZero = "1899-12-30 00:00:00";

constexpr std::int64_t kRetryMs = 1000;
constexpr std::int64_t kSlowRetryMs = 5000;
constexpr std::int64_t kSlowRetryAfterMs = 60000;
constexpr std::int64_t kRelayResolveMs = 60000;
constexpr int kReceiveBuffer = 16 * 1024 * 1024;
constexpr int kSendBuffer = 4 * 1024 * 1024;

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
    // Errors here leave the daemon without a listener, silently as far as the event log
    // goes; the journal gets a line.
    try {
        const TServiceSettings settings = ReadServiceSettings(m_options.configPath);
        PortBegin = settings.PortBegin;
        PortEnd = settings.PortEnd;
        SendAddr = settings.SendAddr;
        Driver = settings.Driver;
        LogHost = settings.LogHost;

        const std::string spoolDir = settings.SpoolDir.empty()
                                         ? FolderOf(m_options.configPath) + "/spool"
                                         : settings.SpoolDir;
        m_spool = std::make_unique<Spool>(spoolDir);
        std::string error;
        if (!m_spool->open(&error))
            LogError(std::string(kSpoolError) + error);
        else if (!m_spool->empty())
            debug(std::to_string(m_spool->pending()) + " call records wait in " +
                  m_spool->filePath());

        m_relayFd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        if (m_relayFd >= 0)
            ::setsockopt(m_relayFd, SOL_SOCKET, SO_SNDBUF, &kSendBuffer, sizeof kSendBuffer);

        const std::optional<std::uint16_t> port = ResolveUdpPort(PortBegin);
        if (!port) {
            debug("no listener: PortBegin '" + PortBegin + "' is not a port");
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
                debug("no listener on UDP port " + std::to_string(*port) + ": " +
                      std::strerror(errno));
                if (fd >= 0)
                    ::close(fd);
            } else {
                m_listenFd = fd;
            }
        }
    } catch (const std::exception& e) {
        debug(std::string("start: ") + e.what());
    }
    m_buffers.assign(kBatchSize * (kMaxDatagram + 1), 0);
    m_control.assign(kBatchSize * CMSG_SPACE(sizeof(timespec)), 0);
    m_timer2DueMs = monotonicMs() + m_options.openDelayMs;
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
    closeConnection();
    SQLConnection1.reset();
}

void TCTIService::Timer2Timer()
{
    m_timer2DueMs = -1;
    OpenDatabase();
}

void TCTIService::OpenDatabase()
{
    const TDatabaseSettings settings = ReadDatabaseSettings(m_options.configPath);
    // A Passwd group that is not a number ends here with a conversion error, which the
    // loop reports under the executable's name; records wait in the spool until the
    // daemon is restarted with a readable setting.
    m_dbState = DbState::Down;
    m_configured = false;
    const std::string password = DecodePasswd(settings.Passwd, settings.PasswdKey);

    SQLConnection1 = db::Connection::create(Driver);
    if (!SQLConnection1) {
        m_dbState = DbState::Unavailable;
        LogError(std::string(kOpenError) + "Driver " + std::to_string(Driver) +
                 " is not supported (0 InterBase/Firebird, 1 MySQL)");
        return;
    }
    m_params = db::ConnectionParams{};
    m_params.driver = Driver;
    m_params.database = settings.DatabaseName;
    m_params.hostName = Driver == 1 ? settings.HostName : std::string();
    m_params.userName = settings.Id;
    m_params.password = password;
    m_configured = true;
    m_otherDatabase.clear();
    try {
        SQLConnection1->open(m_params);
    } catch (const std::exception&) {
        if (Driver == 0) {
            m_otherDatabase = settings.DatabaseName;
            m_params.database = "localhost:" + settings.DatabaseName;
        }
        try {
            SQLConnection1->open(m_params);
        } catch (const std::exception& e) {
            LogError(std::string(kOpenError) + e.what());
            // Already reported: the retries that follow are the outage's.
            m_outageSinceMs = monotonicMs();
            m_retryDueMs = m_outageSinceMs + kRetryMs;
            return;
        }
    }
    m_dbState = DbState::Up;
    debug("database open");
}

void TCTIService::closeConnection()
{
    m_insert.reset();
    m_maxDate.reset();
    m_charge.reset();
    if (SQLConnection1)
        SQLConnection1->close();
}

void TCTIService::ReconnectDatabase()
{
    closeConnection();
    if (!SQLConnection1 || !m_configured)
        throw db::DbError("The database connection is not configured", true);
    if (m_otherDatabase.empty()) {
        SQLConnection1->open(m_params);
        return;
    }
    // The database string of the last attempt alone would never reach a database whose
    // first open failed only because its server was down at the time ("localhost:" put
    // in front of a server path). Both forms of OpenDatabase are tried, the last one
    // that failed second.
    try {
        SQLConnection1->open(m_params);
        return;
    } catch (const db::DbError&) {
    }
    std::swap(m_params.database, m_otherDatabase);
    SQLConnection1->open(m_params);
}

db::PreparedStatement& TCTIService::statement(std::unique_ptr<db::PreparedStatement>& slot,
                                              const char* sql)
{
    if (!slot)
        slot = SQLConnection1->prepare(sql);
    return *slot;
}

void TCTIService::EnterOutage(const std::string& message)
{
    closeConnection();
    if (m_dbState != DbState::Down) {
        m_dbState = DbState::Down;
        m_outageSinceMs = monotonicMs();
        LogError(std::string(kOutage) + message);
    }
    if (m_retryDueMs < 0)
        m_retryDueMs = monotonicMs() + kRetryMs;
}

void TCTIService::RetryDatabase()
{
    m_retryDueMs = -1;
    if (m_dbState != DbState::Down || !m_configured)
        return;
    try {
        ReconnectDatabase();
    } catch (const std::exception&) {
        const std::int64_t now = monotonicMs();
        m_retryDueMs = now + (now - m_outageSinceMs > kSlowRetryAfterMs ? kSlowRetryMs : kRetryMs);
        return;
    }
    m_dbState = DbState::Up;
    const std::size_t waiting = m_spool ? m_spool->pending() : 0;
    m_eventLog.notice("データベースに再接続しました。保存した通話記録 " + std::to_string(waiting) +
                      " 件を書き込みます。");
}

int TCTIService::run()
{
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
        const std::int64_t now = monotonicMs();
        std::int64_t timeout = -1;
        auto due = [&](std::int64_t at) {
            if (at < 0)
                return;
            const std::int64_t left = at > now ? at - now : 0;
            timeout = timeout < 0 ? left : std::min(timeout, left);
        };
        due(m_timer2DueMs);
        due(m_retryDueMs);
        if (m_dbState == DbState::Up && m_spool && !m_spool->empty())
            timeout = 0;

        pollfd fds[2] = {{signalFd, POLLIN, 0}, {m_listenFd, POLLIN, 0}};
        const int ready = ::poll(fds, m_listenFd >= 0 ? 2 : 1, static_cast<int>(timeout));
        if (ready < 0 && errno != EINTR) {
            debug(std::string("poll: ") + std::strerror(errno));
            break;
        }
        if (fds[0].revents & POLLIN)
            break;

        const std::int64_t after = monotonicMs();
        if (m_timer2DueMs >= 0 && after >= m_timer2DueMs)
            guarded([this] { Timer2Timer(); });
        if (m_retryDueMs >= 0 && after >= m_retryDueMs)
            guarded([this] { RetryDatabase(); });
        if (m_listenFd >= 0 && (fds[1].revents & POLLIN))
            guarded([this] { UDPServerData(); });
        // One chunk per turn, so that datagrams arriving meanwhile are relayed on time.
        if (m_dbState == DbState::Up && m_spool && !m_spool->empty())
            guarded([this] { DrainSpool(); });
    }
    ::close(signalFd);
    ServiceDestroy();
    return 0;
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
    std::vector<const Datagram*> relay;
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

    for (const Datagram& d : datagrams) {
        if (d.size > kMaxDatagram) {
            LogError(std::string(kReceiveError) + "Datagram of " + std::to_string(d.size) +
                     " bytes from " + d.SyslogHost + " dropped: more than " +
                     std::to_string(kMaxDatagram) + " bytes");
            continue;
        }
        if (d.size == 0) {
            debug("empty datagram from " + d.SyslogHost + " dropped");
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
            relay.push_back(&d);
        } catch (const std::exception& e) {
            LogError(std::string(kReceiveError) + e.what());
        }
    }
    try {
        WriteRecords(m_records);
    } catch (const std::exception& e) {
        // Not a statement's failure (those are reported per record): the recording
        // itself broke down. The lines still reach the desks.
        LogError(std::string(kReceiveError) + e.what());
    }
    m_records.clear();
    RelayDatagrams(relay);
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
    if (LogHost)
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
    if (kind != TCallRecord::Kind::Charge)
        record.TelNo = report.Value;
    record.SyslogHost = report.SyslogHost;
    record.PeerNo = report.PeerNo;
    record.Arrival = LocalTimeText(datagram.arrivalNs);
    return record;
}

void TCTIService::RecordOutgoing(const TCallReport& report, const Datagram& datagram)
{
    if (LogHost)
        QueueRecord(TCallRecord::Kind::Outgoing, report, datagram);
}

void TCTIService::RecordCharge(const TCallReport& report, const Datagram& datagram)
{
    const int charge = ChargeValue(report.Value);
    if (!LogHost)
        return;
    QueueRecord(TCallRecord::Kind::Charge, report, datagram).Charge = charge;
}

void TCTIService::WriteRecord(const TCallRecord& record, bool fromSpool,
                              std::vector<std::string>& log)
{
    // Time values: Firebird takes the server's current time from "Now"/"NOW" (whole
    // seconds by the schema's trigger); MySQL the local time of arrival. A record that
    // waited in the spool carries its arrival time on both.
    const bool serverTime = Driver == 0 && !fromSpool;
    const db::Value logDate = db::Value::text(serverTime ? "Now" : record.Arrival);
    const db::Value endDate = db::Value::text(serverTime ? "NOW" : record.Arrival);

    if (record.kind != TCallRecord::Kind::Charge) {
        const bool incoming = record.kind == TCallRecord::Kind::Incoming;
        try {
            statement(m_insert, kInsertSql)
                .execute({{"LogDate", logDate},
                          {"TelNo", db::Value::text(record.TelNo)},
                          {"SR", db::Value::text(incoming ? "R" : "S")},
                          {"SyslogHost", db::Value::text(record.SyslogHost)},
                          {"PeerName", db::Value::text(record.PeerNo)}});
        } catch (const db::DbError& e) {
            if (e.connectionLost())
                throw;
            log.push_back(std::string(incoming ? kIncomingError : kOutgoingError) + e.what());
        }
        return;
    }

    std::string maxDate = kDateTimeZero;
    try {
        const db::RowSet rows = statement(m_maxDate, kMaxDateSql)
                                    .query({{"SyslogHost", db::Value::text(record.SyslogHost)},
                                            {"PeerName", db::Value::text(record.PeerNo)}});
        if (!rows.empty() && !rows.at(0, "MaxDate").null)
            maxDate = rows.at(0, "MaxDate").bytes.substr(0, 19);
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        log.push_back(std::string(kReceiveError) + e.what());
        return;
    }
    try {
        statement(m_charge, kChargeSql)
            .execute({{"Charge", db::Value::int16(record.Charge)},
                      {"EndDate", endDate},
                      {"LogDate", db::Value::text(maxDate)}});
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        log.push_back(kChargeError);
    }
}

void TCTIService::WriteBatch(const std::vector<TCallRecord>& records, bool fromSpool)
{
    // Reports of statements that failed are held back until the batch's fate is known:
    // a batch that is retried on a new connection reports them once.
    std::vector<std::string> log;
    const bool transaction = records.size() > 1;
    try {
        if (transaction)
            SQLConnection1->begin();
        for (const TCallRecord& record : records)
            WriteRecord(record, fromSpool, log);
        if (transaction)
            SQLConnection1->commit();
    } catch (const db::DbError& e) {
        if (transaction)
            SQLConnection1->rollback();
        if (e.connectionLost())
            throw;
        // The commit itself was refused: nothing of the batch is stored.
        log.push_back(std::string(kReceiveError) + e.what());
    }
    for (const std::string& text : log)
        LogError(text);
}

void TCTIService::SpoolRecords(const std::vector<TCallRecord>& records)
{
    std::string error;
    if (!m_spool || !m_spool->append(records, &error))
        LogError(std::string(kSpoolError) + (m_spool ? error : "no spool"));
}

void TCTIService::WriteRecords(std::vector<TCallRecord>& records)
{
    if (records.empty())
        return;
    switch (m_dbState) {
    case DbState::Unavailable:
        if (!m_noticedUnavailable)
            debug("no database driver: call records are not written");
        m_noticedUnavailable = true;
        return;
    case DbState::NotOpened:
    case DbState::Down:
        SpoolRecords(records);
        return;
    case DbState::Up:
        break;
    }
    if (m_spool && !m_spool->empty()) {
        SpoolRecords(records);
        return;
    }
    try {
        WriteBatch(records, false);
        return;
    } catch (const db::DbError&) {
        // Lost: one fresh connection and one more try.
    }
    try {
        ReconnectDatabase();
        WriteBatch(records, false);
        return;
    } catch (const db::DbError& e) {
        if (!e.connectionLost())
            throw;
        EnterOutage(e.what());
    }
    SpoolRecords(records);
}

void TCTIService::DrainSpool()
{
    const std::vector<TCallRecord> records = m_spool->peek(kDrainChunk);
    if (!m_spool->readError().empty())
        LogError(std::string(kSpoolError) + m_spool->readError());
    try {
        try {
            WriteBatch(records, true);
        } catch (const db::DbError&) {
            ReconnectDatabase();
            WriteBatch(records, true);
        }
    } catch (const db::DbError& e) {
        if (!e.connectionLost())
            throw;
        EnterOutage(e.what());
        return;
    }
    std::string error;
    if (!m_spool->consumePeeked(&error))
        LogError(std::string(kSpoolError) + error);
    if (m_spool->empty())
        debug("spooled call records written");
}

bool TCTIService::resolveRelayTarget()
{
    const std::int64_t now = monotonicMs();
    if (m_relayResolved && now - m_relayResolvedAtMs < kRelayResolveMs)
        return true;
    const std::optional<std::uint16_t> port = ResolveUdpPort(PortEnd);
    addrinfo hints{};
    hints.ai_family = AF_INET;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* found = nullptr;
    const int rc =
        SendAddr.empty() ? EAI_NONAME : ::getaddrinfo(SendAddr.c_str(), nullptr, &hints, &found);
    if (!port || rc != 0 || !found) {
        if (found)
            ::freeaddrinfo(found);
        // A target that cannot be resolved raises no error: the line is lost, as a send
        // from the platform's socket component was. Keep the journal from flooding.
        if (m_relayWarnedAtMs < 0 || now - m_relayWarnedAtMs > kRelayResolveMs) {
            m_relayWarnedAtMs = now;
            debug("relay target '" + SendAddr + "':'" + PortEnd +
                  "' cannot be resolved: " + (rc != 0 ? ::gai_strerror(rc) : "not a port"));
        }
        return m_relayResolved; // keep using the last good address
    }
    std::memcpy(&m_relayTarget, found->ai_addr, sizeof m_relayTarget);
    m_relayTarget.sin_port = htons(*port);
    ::freeaddrinfo(found);
    m_relayResolved = true;
    m_relayResolvedAtMs = now;
    return true;
}

// One unconnected socket of the daemon's own, reused for every line: receivers see the
// service machine as the sender, as with a fresh socket per datagram, and each line
// still goes out as one datagram of exactly the received bytes, in arrival order.
void TCTIService::RelayDatagrams(const std::vector<const Datagram*>& datagrams)
{
    if (datagrams.empty() || m_relayFd < 0 || !resolveRelayTarget())
        return;
    std::vector<mmsghdr> messages(datagrams.size());
    std::vector<iovec> vectors(datagrams.size());
    for (std::size_t i = 0; i < datagrams.size(); ++i) {
        vectors[i].iov_base = const_cast<char*>(datagrams[i]->data);
        vectors[i].iov_len = datagrams[i]->size;
        std::memset(&messages[i], 0, sizeof messages[i]);
        messages[i].msg_hdr.msg_name = &m_relayTarget;
        messages[i].msg_hdr.msg_namelen = sizeof m_relayTarget;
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
        // A refused or unreachable send loses this line only (an ICMP error reported
        // on the socket for an earlier one included); go on with the next.
        debug(std::string("relay to ") + SendAddr + ":" + PortEnd +
              " failed: " + std::strerror(errno));
        ++sent;
    }
}

} // namespace telvane::service
