#pragma once
// The relay and call-recording daemon: receives the router's syslog datagrams, records
// calls in TSyslog and relays every datagram unchanged to SendAddr:PortEnd.
//
// Threads: everything here runs on the thread that calls run(): datagrams, the timers and
// the database work, one after the other, so nothing is locked. The database client
// libraries may start threads of their own; they never call back into this object.
//
// Order: the datagrams already waiting in the socket are read together (up to
// kBatchSize), their call records are written in one transaction (a failing statement
// undoes only itself), committed, and only then are the datagrams relayed, in arrival
// order. A desk that re-reads the log when a line arrives finds its row.
//
// Outages: one connection is kept open. When a statement finds it broken the batch is
// retried once on a fresh connection; when that fails too, the records go to the spool
// (Spool.h) and the datagrams are relayed all the same. While the spool holds records,
// new records queue behind them, so the database receives them in arrival order.

#include "EventLog.h"
#include "ServiceSettings.h"
#include "Spool.h"
#include "TCallRecord.h"

#include "CallReport.h"
#include "db/Database.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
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
    static constexpr std::size_t kBatchSize = 256;    // datagrams per transaction
    static constexpr std::size_t kDrainChunk = 500;   // spooled records per transaction
    static constexpr int kHoldOffMs = 1000;           // Timer1

    explicit TCTIService(TServiceOptions options);
    ~TCTIService();
    TCTIService(const TCTIService&) = delete;
    TCTIService& operator=(const TCTIService&) = delete;

    // Reads sr.ini, opens the listener and the relay socket, arms Timer2.
    void ServiceCreate();
    // The event loop; returns when SIGTERM or SIGINT arrives (the caller blocks both
    // before any other thread exists). Returns the process exit code.
    int run();

    bool listening() const { return m_listenFd >= 0; }

private:
    enum class DbState
    {
        NotOpened,
        Up,
        Down,
        Unavailable
    };

    struct Datagram
    {
        const char* data = nullptr; // into m_buffers, valid until the next read
        std::size_t size = 0;
        std::string SyslogHost;
        std::int64_t arrivalNs = 0; // CLOCK_REALTIME, from the kernel's receive stamp
    };

    // Handlers, named as the service object's events.
    void Timer2Timer();
    void OpenDatabase();
    void ReconnectDatabase();
    void LogError(std::string_view text);
    void ServiceDestroy();
    void UDPServerData();
    void RecordIncoming(const TCallReport& report, const Datagram& datagram);
    void RecordOutgoing(const TCallReport& report, const Datagram& datagram);
    void RecordCharge(const TCallReport& report, const Datagram& datagram);
    TCallRecord& QueueRecord(TCallRecord::Kind kind, const TCallReport& report,
                             const Datagram& datagram);
    void Timer1Timer();
    void RelayDatagrams(const std::vector<const Datagram*>& datagrams);

    // Writing records: to the database, or to the spool when it cannot be reached.
    void WriteRecords(std::vector<TCallRecord>& records);
    void WriteBatch(const std::vector<TCallRecord>& records, bool fromSpool);
    void WriteRecord(const TCallRecord& record, bool fromSpool, std::vector<std::string>& log);
    void SpoolRecords(const std::vector<TCallRecord>& records);
    void DrainSpool();
    void EnterOutage(const std::string& message);
    void RetryDatabase();
    db::PreparedStatement& statement(std::unique_ptr<db::PreparedStatement>& slot, const char* sql);
    void closeConnection();

    bool resolveRelayTarget();
    template <typename Handler> void guarded(Handler&& handler);

    TServiceOptions m_options;
    EventLog m_eventLog;

    // Settings read by ServiceCreate.
    std::string PortBegin;
    std::string PortEnd;
    std::string SendAddr;
    bool LogHost = false;
    int Driver = 0;

    bool FAcceptIncoming = true;
    bool m_timer1Enabled = false;
    std::int64_t m_timer1DueNs = 0;  // arrival clock
    std::int64_t m_timer2DueMs = -1; // monotonic; -1 disabled
    std::int64_t m_retryDueMs = -1;  // monotonic; -1 disabled
    std::int64_t m_outageSinceMs = 0;

    int m_listenFd = -1;
    int m_relayFd = -1;
    sockaddr_in m_relayTarget{};
    bool m_relayResolved = false;
    std::int64_t m_relayResolvedAtMs = 0;
    std::int64_t m_relayWarnedAtMs = -1;

    // Receive buffers of one batch.
    std::vector<char> m_buffers;
    std::vector<char> m_control;

    std::unique_ptr<db::Connection> SQLConnection1;
    db::ConnectionParams m_params; // of the last attempt to open
    std::string m_otherDatabase;   // Driver 0 after a failed first open: the other form
    bool m_configured = false;     // OpenDatabase got as far as configuring
    DbState m_dbState = DbState::NotOpened;
    std::unique_ptr<db::PreparedStatement> m_insert;
    std::unique_ptr<db::PreparedStatement> m_maxDate;
    std::unique_ptr<db::PreparedStatement> m_charge;

    std::unique_ptr<Spool> m_spool;
    std::vector<TCallRecord> m_records; // of the batch being handled
    bool m_noticedUnavailable = false;
};

// "YYYY-MM-DD hh:nn:ss" of a CLOCK_REALTIME time in local time.
std::string LocalTimeText(std::int64_t realtimeNs);

// The charge as an integer: optional sign and decimal digits within 32 bits; -1 otherwise.
int ChargeValue(std::string_view text);

} // namespace telvane::service
