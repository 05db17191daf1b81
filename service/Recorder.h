#pragma once
// The recorder: the one thread that talks to the database. It owns the connection (opened
// Timer2's delay after start, reopened after an outage), writes the batches the loop hands
// over (RecordHandOver.h) and writes out the spool (Spool.h) once the database answers.
//
// Each transaction holds whole batches and, for each, a row of TSyslogBatch with the
// batch's id; a spooled batch whose id is there already is skipped. Nothing is written
// twice, whatever moment a crash, a lost connection or a hung server picks.
//
// Errors:
//  - the connection lost, a full disk or table, a read-only server, a missing privilege,
//    a lock wait that timed out, an error the engine's list does not name: the batches in
//    hand and queued go to the spool; the connection is retried every second (every 5 s
//    after a minute). The session of a lost connection is ended from the next one, so
//    that no orphan keeps its locks;
//  - a missing table or column: the same, retried on the same schedule, so nothing is
//    dropped while somebody repairs the schema;
//  - a conflict with another transaction (a deadlock; on a Galera cluster, another
//    node's transaction certified first): the transaction is run again at once, after a
//    short random pause, up to kConflictRetries times; only then is it an outage like
//    the above. Retries are counted, not reported as outages;
//  - a row refused for its own values (too long, out of range, a constraint): the row
//    goes to the rejects file beside the spool with the engine's message in the event
//    log; the rest of its batch is written.
// Outage and recovery are logged once each (RecordHandOver keeps the state shared with
// the loop, which reports a database that does not answer in time).

#include "EventLog.h"
#include "RecordHandOver.h"
#include "Spool.h"

#include "db/Database.h"

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

namespace telvane::service {

class Recorder
{
public:
    static constexpr std::size_t kMaxTransaction = 4096; // records per transaction (MySQL)
    static constexpr std::size_t kDrainChunk = 5000;     // spooled records per transaction
    static constexpr int kConflictRetries = 5;

    Recorder(std::string configPath, int driver, int openDelayMs, RecordHandOver& handOver,
             Spool& spool, EventLog& eventLog);
    ~Recorder();
    Recorder(const Recorder&) = delete;
    Recorder& operator=(const Recorder&) = delete;

    void start();
    // From the loop's thread: with several servers listed, ends the database call the
    // recorder is blocked in (it fails as a lost connection, and the recorder moves on
    // to another server). A node that died without its connections being closed (a
    // machine gone, a process that takes long to end) answers nothing until the
    // statement time-out; the cluster dropped it long before. False with one server.
    bool cutCall();
    // Asks the thread to end and waits up to timeoutMs; false when it is still inside a
    // database call (the caller may then end the process: what it held is spooled).
    bool stop(int timeoutMs);

private:
    enum class State
    {
        NotOpened,
        Up,
        Down
    };
    // How a statement's failure is treated.
    enum class Failure
    {
        Connection, // retry later on a new connection
        Schema,     // missing table or column: retry later
        Value       // this row only: rejects file
    };

    void run();
    bool waitIdle(int timeoutMs);
    void OpenDatabase();
    void ReconnectDatabase();
    void closeConnection();
    void prepareSchema();
    void retry();
    void beginBatch();
    void startNextTransaction();
    void writeLive(const std::vector<BatchPtr>& batches);
    // Runs one transaction's work; a conflict undoes it and runs it again (bounded).
    // The work begins and commits the transaction itself.
    template <typename Work> void runTransaction(Work&& work);
    // Writes out a chunk of the spool; the number of records it held.
    std::size_t drainSpool();
    // Writes the records inside the open transaction; rows refused for their values are
    // added to refused with the message. Throws DbError for connection and schema errors.
    void writeRecords(const std::vector<const TCallRecord*>& records,
                      std::vector<std::pair<TCallRecord, std::string>>& refused);
    void insertRows(const std::vector<const TCallRecord*>& rows,
                    std::vector<std::pair<TCallRecord, std::string>>& refused,
                    bool oneByOne = false);
    void writeCharge(const TCallRecord& record,
                     std::vector<std::pair<TCallRecord, std::string>>& refused);
    void writeMarkers(const std::vector<std::uint64_t>& ids);
    void pruneMarkers();
    void failed(const db::DbError& e);
    void recovered();
    Failure classify(const db::DbError& e) const;
    static const char* outageText(const db::DbError& e);
    void endOrphanSession();
    // Remembers the call a channel's setup line started, for its charge line.
    void noteCall(const TCallRecord& record);
    db::PreparedStatement& statement(const std::string& sql);
    std::string cutTelNo(const std::string& telNo) const;

    std::string m_configPath;
    int Driver;
    int m_openDelayMs;
    RecordHandOver& m_handOver;
    Spool& m_spool;
    EventLog& m_eventLog;

    std::thread m_thread;
    std::atomic<bool> m_running{false};

    std::unique_ptr<db::Connection> SQLConnection1;
    std::mutex m_connectionMutex; // SQLConnection1 as cutCall() sees it
    std::atomic<bool> m_severalServers{false};
    db::ConnectionParams m_params; // of the last attempt to open
    std::string m_otherDatabase;   // Driver 0 after a failed first open: the other form
    bool m_configured = false;
    State m_state = State::NotOpened;
    std::int64_t m_retryDueMs = -1;
    std::int64_t m_outageSinceMs = 0;
    // Since a lost connection whose outage entry is held back while another server of the
    // list may still take over (-1: none), and that entry.
    std::int64_t m_movingOnSinceMs = -1;
    std::string m_movingOnText;
    std::int64_t m_pruneDueMs = 0;
    std::int64_t m_nextTransactionSinceMs = 0;           // the transaction started ahead
    std::size_t m_telNoWidth = TCallRecord::kTelNoWidth; // of the database's column
    std::map<std::string, std::unique_ptr<db::PreparedStatement>> m_statements;
    // The session of a connection that failed, ended from the next one.
    std::string m_orphanSession;
    std::uint64_t m_conflictsRetried = 0;
    std::int64_t m_conflictNoticeDueMs = 0;
    std::mt19937 m_random{std::random_device{}()};
    struct ChannelCall
    {
        bool outgoing = false;
        std::string TelNo;
    };
    // (SyslogHost, channel) -> the channel's latest call, in the order calls are written.
    std::map<std::pair<std::string, std::string>, ChannelCall> m_channels;
};

} // namespace telvane::service
