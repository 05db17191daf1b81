#pragma once
// The relay and call-recording daemon: receives the router's syslog datagrams, records
// calls in TSyslog and relays every datagram unchanged to SendAddr:PortEnd.
//
// Three parts, each with its own owner:
//  - this loop (the thread that calls run()): receives, parses, keeps the incoming-call
//    hold-off and relays; it never touches the database;
//  - the recorder (Recorder.h), a thread that owns the connection and writes the calls;
//  - the spool (Spool.h), where calls wait while the database cannot take them.
// They meet in RecordHandOver.h.
//
// Order: the datagrams already waiting in the socket are read together (up to
// kBatchSize); their call records are handed to the recorder as one batch, and the lines
// are relayed in arrival order once the batch is committed, or synced to the spool. A desk
// that re-reads the log when a line arrives finds its row. A batch not committed within
// RecordWait (sr.ini, default 200 ms) is spooled and its lines relayed: a hung or
// unreachable database never holds up the desks' caller pop-ups.

#include "EventLog.h"
#include "RecordHandOver.h"
#include "Recorder.h"
#include "RelayTargets.h"
#include "ServiceSettings.h"
#include "Spool.h"
#include "TCallRecord.h"

#include "CallReport.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvane::service {

struct TServiceOptions
{
    std::string configPath;   // sr.ini
    std::string exeName;      // the source of escaped errors in the event log
    std::string eventLogFile; // optional copy of the event log entries
    int openDelayMs = 5000;   // Timer2: the database is opened this long after start
};

class TCTIService
{
public:
    static constexpr std::size_t kMaxDatagram = 8192; // as the desks accept
    static constexpr std::size_t kBatchSize = 1024;   // datagrams per read
    static constexpr int kHoldOffMs = 1000;           // Timer1

    explicit TCTIService(TServiceOptions options);
    ~TCTIService();
    TCTIService(const TCTIService&) = delete;
    TCTIService& operator=(const TCTIService&) = delete;

    // Reads sr.ini, opens the listener and the relay socket, starts the recorder.
    void ServiceCreate();
    // The event loop; returns when SIGTERM or SIGINT arrives (the caller blocks both
    // before any other thread exists). Returns the process exit code: 1 when there is no
    // listener (the error is in the event log, and systemd restarts the daemon), or
    // kExitSelfRelay when the settings would relay the daemon's lines back to itself.
    int run();
    static constexpr int kExitSelfRelay = 78; // EX_CONFIG: a restart would not help

    bool listening() const { return m_listenFd >= 0; }

private:
    struct Datagram
    {
        const char* data = nullptr; // into m_buffers, valid until the next read
        std::size_t size = 0;
        std::string SyslogHost;
        std::int64_t arrivalNs = 0; // CLOCK_REALTIME, from the kernel's receive stamp
    };

    // One read's lines, relayed once its batch is finished.
    struct PendingRead
    {
        std::uint64_t batchId = 0;
        bool done = false;
        std::int64_t deadlineMs = 0; // monotonic
        std::vector<std::string> lines;
    };

    // Handlers, named as the service object's events.
    void LogError(std::string_view text);
    void ServiceDestroy();
    void UDPServerData();
    void RecordIncoming(const TCallReport& report, const Datagram& datagram);
    void RecordOutgoing(const TCallReport& report, const Datagram& datagram);
    void RecordCharge(const TCallReport& report, const Datagram& datagram);
    TCallRecord& QueueRecord(TCallRecord::Kind kind, const TCallReport& report,
                             const Datagram& datagram);
    void Timer1Timer();
    void RelayLines(const std::vector<std::string>& lines);

    void takeFinished();
    void abandonPending();
    void reportNoAnswer();
    void relayDone();
    std::uint64_t nextBatchId();

    bool resolveRelayTargets();
    bool refuseSelfRelay(std::uint16_t listenPort);
    bool fromRelaySocket(const sockaddr_in& sender) const;
    template <typename Handler> void guarded(Handler&& handler);

    TServiceOptions m_options;
    EventLog m_eventLog;

    // Settings read by ServiceCreate.
    std::string PortBegin;
    std::string PortEnd;
    std::string SendAddr;
    bool LogHost = false;
    int Driver = 0;
    int m_recordWaitMs = TServiceSettings::kRecordWaitMs;
    bool m_recordCalls = false; // LogHost and a driver that can record

    bool FAcceptIncoming = true;
    bool m_timer1Enabled = false;
    std::int64_t m_timer1DueNs = 0; // arrival clock

    int m_listenFd = -1;
    int m_relayFd = -1;
    std::uint16_t m_relayPort = 0; // the relay socket's own port (network order)
    bool m_selfRelay = false;      // refused: a target is the listener itself
    std::uint16_t m_listenPort = 0;
    std::vector<TRelayTarget> m_relayTargets;
    std::vector<std::optional<sockaddr_in>> m_relayAddresses; // per target: the last good one
    LocalAddresses m_localAddresses;
    bool m_relayResolved = false;
    std::int64_t m_relayResolvedAtMs = 0;

    // A notice that may repeat once per datagram is written at most once a minute; the
    // next one says how many were held back.
    struct NoticeLimit
    {
        std::int64_t lastMs = -1;
        std::uint64_t held = 0;
        // The number held back since the last notice when one is due now, else nothing.
        std::optional<std::uint64_t> due(std::int64_t nowMs)
        {
            if (lastMs >= 0 && nowMs - lastMs < 60000) {
                ++held;
                return std::nullopt;
            }
            lastMs = nowMs;
            return std::exchange(held, 0);
        }
    };
    NoticeLimit m_oversizeNotice;
    NoticeLimit m_emptyNotice;
    NoticeLimit m_relayFailNotice;
    NoticeLimit m_resolveNotice;
    NoticeLimit m_echoNotice;

    // Receive buffers of one read.
    std::vector<char> m_buffers;
    std::vector<char> m_control;

    std::unique_ptr<Spool> m_spool;
    std::unique_ptr<RecordHandOver> m_handOver;
    std::unique_ptr<Recorder> m_recorder;
    std::vector<TCallRecord> m_records; // of the read being handled
    std::deque<PendingRead> m_pending;  // in arrival order
    std::uint64_t m_lastBatchId = 0;
    std::uint16_t m_daemonId = 0;        // beside the spool (DaemonId)
    std::int64_t m_noAnswerSinceMs = -1; // monotonic: the loop stopped waiting then
};

// "YYYY-MM-DD hh:nn:ss" of a CLOCK_REALTIME time in local time.
std::string LocalTimeText(std::int64_t realtimeNs);

// The charge as an integer: optional sign and decimal digits within 32 bits; -1 otherwise.
int ChargeValue(std::string_view text);

} // namespace telvane::service
