#include "Recorder.h"

#include "Cp932.h"
#include "Passwd.h"
#include "ServiceSettings.h"
#include "ServiceText.h"
#include "db/SqlDialect.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <ctime>
#include <iostream>
#include <optional>
#include <set>
#include <span>
#include <stdexcept>
#include <utility>

namespace telvane::service {
namespace {

constexpr const char* kInsertColumns =
    "insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) ";
// A charge goes to one call only: the latest outgoing call of its sender and line tag
// that has no charge yet and did not start after the charge came, and of those the one
// of the number the lines name when they name one. Within a second two such calls are
// told apart by their numbers; two calls of the same number and second take one charge
// each, in turn (the update touches one row).
constexpr const char* kMaxDateSql =
    "select Max(LogDate) as MaxDate from TSyslog   where SyslogHost=:SyslogHost   "
    "and PeerName=:PeerName   and SR='S' and LogDate<=:Arrival";
// A call of the number is charged only while no later call of that number on the same
// sender and line has its charge: a charge is the end of the latest call, so a repeated
// end line (the router's or the network's duplicate) finds every call of the number
// before the one it ended closed and charges none of them. An unanswered call without
// an end line, or one whose end line was lost, keeps its empty charge instead of taking
// a later call's. (A limit in time could not tell a duplicate seconds later from a
// redial minutes later, which is common.)
constexpr const char* kMaxDateOfNumberSql =
    "select Max(LogDate) as MaxDate from TSyslog   where SyslogHost=:SyslogHost   "
    "and PeerName=:PeerName   and SR='S' and LogDate<=:Arrival and TelNo=:TelNo "
    "and Charge is null and not exists (select 1 from TSyslog Later where "
    "Later.SyslogHost=:SyslogHost and Later.PeerName=:PeerName and Later.SR='S' and "
    "Later.TelNo=:TelNo and Later.Charge is not null and Later.LogDate>TSyslog.LogDate "
    "and Later.LogDate<=:Arrival)";
constexpr const char* kChargeSql =
    "update TSyslog set Charge=:Charge, EndDate=:EndDate where LogDate=:LogDate "
    "and SyslogHost=:SyslogHost and PeerName=:PeerName and SR='S' and Charge is null";
constexpr const char* kChargeOfNumberSql =
    "update TSyslog set Charge=:Charge, EndDate=:EndDate where LogDate=:LogDate "
    "and SyslogHost=:SyslogHost and PeerName=:PeerName and SR='S' and Charge is null "
    "and TelNo=:TelNo";
// The channels whose latest call is remembered; past that the memory starts afresh (a
// sender making up channel names) and charges go by the line tag until calls come again.
constexpr std::size_t kMaxChannels = 4096;
constexpr const char* kMarkerSql = "insert into TSyslogBatch (BatchId) values (:BatchId)";
constexpr const char* kMarkersSql =
    "select BatchId from TSyslogBatch where BatchId >= :Lo and BatchId <= :Hi";
constexpr const char* kPruneSql = "delete from TSyslogBatch where BatchId < :Old";

constexpr std::int64_t kRetryMs = 1000;
constexpr std::int64_t kSlowRetryMs = 5000;
constexpr std::int64_t kSlowRetryAfterMs = 60000;
// A conflict is retried after a random pause of up to this long times the attempt, so
// that two daemons whose transactions met do not meet again in step.
constexpr int kConflictPauseMs = 20;
constexpr std::int64_t kConflictAfterWaitMs = 2000;
// A debug line about retried conflicts at most this often.
constexpr std::int64_t kConflictNoticeEveryMs = 60000;
constexpr std::int64_t kPruneEveryMs = 3600 * 1000;
constexpr std::int64_t kKeepMarkersNs = 31LL * 24 * 3600 * 1000000000LL;
constexpr int kStatementTimeoutSeconds = 30;
// The recorder's session is never idle this long (it renews its waiting transaction every
// few seconds): a session of ours that is, lost its client, and the server ends it.
constexpr int kIdleTimeoutSeconds = 60;
constexpr int kKeepAliveSeconds = 60;
// A transaction started ahead is renewed after this long without calls.
constexpr std::int64_t kNextTransactionRenewMs = 5000;
// Multi-row inserts go in statements of these sizes: MySQL's VALUES lists, Firebird's
// UNION ALL of one-row selects (its statements are limited to 64 KB).
constexpr std::size_t kRowGroups[] = {256, 32, 4, 1};
constexpr std::size_t kFirebirdRowGroups[] = {32, 4, 1};

std::int64_t monotonicMs()
{
    timespec ts{};
    ::clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<std::int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

void debug(const std::string& text)
{
    std::cerr << "TelvaneService: " << text << std::endl;
}

} // namespace

Recorder::Recorder(std::string configPath, int driver, int openDelayMs, RecordHandOver& handOver,
                   Spool& spool, EventLog& eventLog)
    : m_configPath(std::move(configPath)), Driver(driver), m_openDelayMs(openDelayMs),
      m_handOver(handOver), m_spool(spool), m_eventLog(eventLog)
{
}

Recorder::~Recorder()
{
    // The loop ends the process without waiting when the thread hangs in a database call;
    // here it is done or about to be.
    m_handOver.stop();
    if (m_thread.joinable())
        m_thread.join();
}

void Recorder::start()
{
    m_running = true;
    m_thread = std::thread([this] {
        run();
        m_running = false;
    });
}

bool Recorder::stop(int timeoutMs)
{
    m_handOver.stop();
    if (!m_thread.joinable())
        return true;
    const std::int64_t until = monotonicMs() + timeoutMs;
    while (m_running && monotonicMs() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (m_running)
        return false;
    m_thread.join();
    return true;
}

void Recorder::run()
{
    // Timer2: the database is opened this long after start.
    const std::int64_t openAt = monotonicMs() + std::max(0, m_openDelayMs);
    while (monotonicMs() < openAt) {
        if (!m_handOver.waitForWork(
                static_cast<int>(std::min<std::int64_t>(100, openAt - monotonicMs() + 1))))
            return;
    }
    try {
        OpenDatabase();
    } catch (const std::exception& e) {
        // A Passwd group that is not a number (the message names the key and the file):
        // records wait in the spool until a restart with a readable one.
        m_eventLog.error(std::string(kOpenError) + e.what());
        m_state = State::Down;
        m_configured = false;
        m_handOver.markOutage();
    }

    bool drainedSpool = false;
    while (!m_handOver.stopping()) {
        try {
            m_spool.retry();
            if (m_state != State::Up) {
                const std::int64_t now = monotonicMs();
                if (m_retryDueMs >= 0 && now >= m_retryDueMs)
                    retry();
                if (m_state != State::Up) {
                    const std::int64_t wait =
                        m_retryDueMs < 0 ? 1000 : std::max<std::int64_t>(1, m_retryDueMs - now);
                    m_handOver.waitForWork(static_cast<int>(std::min<std::int64_t>(wait, 1000)));
                    continue;
                }
            }
            if (monotonicMs() >= m_pruneDueMs)
                pruneMarkers();
            if (m_spool.holdsBack()) {
                // The calls of a spool that could not be read at start come first; the
                // newer ones wait in memory (the loop spools them) until it can be.
                startNextTransaction();
                m_handOver.waitForWork(200);
                continue;
            }
            if (!m_spool.empty()) {
                drainSpool();
                drainedSpool = true;
                continue;
            }
            if (m_handOver.spooling()) {
                // (Every start leaves a spooling period, mostly with nothing spooled.)
                if (m_handOver.leaveSpooling() && std::exchange(drainedSpool, false))
                    debug("spooled call records written");
                continue;
            }
            startNextTransaction();
            if (!m_handOver.waitForWork(1000))
                break;
            const std::vector<BatchPtr> batches =
                m_handOver.take(Driver == 1 ? kMaxTransaction : kMaxTransaction / 4);
            if (!batches.empty())
                writeLive(batches);
        } catch (const db::DbError& e) {
            failed(e);
        } catch (const std::exception& e) {
            m_eventLog.escapedError(e.what());
            m_handOver.spoolAll();
            m_handOver.waitForWork(1000);
        }
    }
    closeConnection();
    if (m_conflictsRetried > 0)
        debug(std::to_string(m_conflictsRetried) + " conflicting transactions run again");
}

void Recorder::OpenDatabase()
{
    const TDatabaseSettings settings = ReadDatabaseSettings(m_configPath);
    m_state = State::Down;
    m_configured = false;
    std::string password;
    try {
        password = DecodePasswd(settings.Passwd, settings.PasswdKey);
    } catch (const ConversionError& e) {
        throw std::runtime_error("[Database] Passwd in " + m_configPath + " cannot be decoded (" +
                                 e.what() + "): write it with TelvaneService --set-password");
    }

    SQLConnection1 = db::Connection::create(Driver);
    if (!SQLConnection1) {
        m_eventLog.error(std::string(kOpenError) + "Driver " + std::to_string(Driver) +
                         " is not supported (0 InterBase/Firebird, 1 MySQL)");
        return;
    }
    m_params = db::ConnectionParams{};
    m_params.driver = Driver;
    m_params.database = settings.DatabaseName;
    m_params.hostName = Driver == 1 ? settings.HostName : std::string();
    m_params.userName = settings.Id;
    m_params.password = password;
    m_params.timeoutSeconds = kStatementTimeoutSeconds;
    m_params.idleTimeoutSeconds = kIdleTimeoutSeconds;
    m_params.keepAliveSeconds = kKeepAliveSeconds;
    db::SetTransportSecurity(m_params, settings.Tls, settings.TlsCaFile, settings.WireCrypt);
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
            m_eventLog.error(std::string(kOpenError) + e.what());
            // Already reported: the retries that follow are the outage's.
            m_handOver.markOutage();
            m_outageSinceMs = monotonicMs();
            m_retryDueMs = m_outageSinceMs + kRetryMs;
            return;
        }
    }
    try {
        prepareSchema();
    } catch (const db::DbError& e) {
        failed(e);
        return;
    }
    m_state = State::Up;
    const std::string cipher = SQLConnection1->transportCipher();
    debug(cipher.empty() ? std::string("database open") : "database open (TLS " + cipher + ")");
}

void Recorder::closeConnection()
{
    m_statements.clear();
    if (SQLConnection1)
        SQLConnection1->close();
}

void Recorder::ReconnectDatabase()
{
    closeConnection();
    if (!SQLConnection1 || !m_configured)
        throw db::DbError("The database connection is not configured", true);
    if (m_otherDatabase.empty()) {
        SQLConnection1->open(m_params);
    } else {
        // The database string of the last attempt alone would never reach a database
        // whose first open failed only because its server was down at the time
        // ("localhost:" put in front of a server path). Both forms are tried.
        try {
            SQLConnection1->open(m_params);
        } catch (const db::DbError&) {
            std::swap(m_params.database, m_otherDatabase);
            SQLConnection1->open(m_params);
        }
    }
    endOrphanSession();
    prepareSchema();
}

void Recorder::endOrphanSession()
{
    const std::string id = std::exchange(m_orphanSession, {});
    if (id.empty())
        return;
    try {
        SQLConnection1->endSession(id);
    } catch (const db::DbError& e) {
        // Then the server's own time-outs end it (wait_timeout, keepalive).
        debug("the lost session " + id + " could not be ended: " + e.what());
    }
}

// The daemon's own table of written batches, made when an older database lacks it; and
// the width of TSyslog.TelNo, so a number longer than an unwidened column is cut to it
// rather than lost.
void Recorder::prepareSchema()
{
    db::Connection& c = *SQLConnection1;
    const bool firebird = Driver == 0;
    const db::RowSet table =
        firebird ? c.query("select count(*) as N from RDB$RELATIONS where "
                           "RDB$RELATION_NAME = 'TSYSLOGBATCH'")
                 : c.query("select count(*) as N from information_schema.tables where "
                           "table_schema = database() and lower(table_name) = 'tsyslogbatch'");
    if (table.at(0, "N").bytes == "0") {
        c.execute(firebird ? "CREATE TABLE TSyslogBatch (BatchId BIGINT NOT NULL PRIMARY KEY)"
                           : "CREATE TABLE TSyslogBatch (BatchId BIGINT NOT NULL PRIMARY KEY) "
                             "ENGINE=InnoDB");
        debug("table TSyslogBatch created");
    }
    const db::RowSet width =
        firebird ? c.query("select F.RDB$FIELD_LENGTH as W from RDB$RELATION_FIELDS R "
                           "join RDB$FIELDS F on F.RDB$FIELD_NAME = R.RDB$FIELD_SOURCE "
                           "where R.RDB$RELATION_NAME = 'TSYSLOG' and "
                           "R.RDB$FIELD_NAME = 'TELNO'")
                 : c.query("select character_maximum_length as W from "
                           "information_schema.columns where table_schema = database() "
                           "and lower(table_name) = 'tsyslog' and lower(column_name) = 'telno'");
    m_telNoWidth = TCallRecord::kTelNoWidth;
    if (!width.empty() && !width.at(0, "W").null) {
        const long w = std::strtol(width.at(0, "W").bytes.c_str(), nullptr, 10);
        if (w > 0 && static_cast<std::size_t>(w) < m_telNoWidth)
            m_telNoWidth = static_cast<std::size_t>(w);
    }
}

std::string Recorder::cutTelNo(const std::string& telNo) const
{
    return std::string(Cp932Prefix(telNo, m_telNoWidth));
}

db::PreparedStatement& Recorder::statement(const std::string& sql)
{
    std::unique_ptr<db::PreparedStatement>& slot = m_statements[sql];
    if (!slot)
        slot = SQLConnection1->prepare(sql);
    return *slot;
}

// Only a row the engine refuses for its own values is set aside; every other failure is
// a state of the server that passes (a full disk, a read-only server, a missing privilege
// or table, a lock, an error nobody listed), and the calls wait in the spool meanwhile.
Recorder::Failure Recorder::classify(const db::DbError& e) const
{
    switch (e.kind()) {
    case db::ErrorKind::RefusedValue:
        return Failure::Value;
    case db::ErrorKind::MissingObject:
        return Failure::Schema;
    default:
        return Failure::Connection;
    }
}

const char* Recorder::outageText(const db::DbError& e)
{
    switch (e.kind()) {
    case db::ErrorKind::ConnectionLost:
        return kOutage;
    case db::ErrorKind::ServerFull:
        return kFullOutage;
    case db::ErrorKind::ReadOnly:
        return kReadOnlyOutage;
    case db::ErrorKind::NoPrivilege:
        return kPrivilegeOutage;
    case db::ErrorKind::LockWait:
    case db::ErrorKind::Conflict: // still after every retry
        return kLockOutage;
    case db::ErrorKind::MissingObject:
        return kSchemaOutage;
    case db::ErrorKind::RefusedValue: // a statement of the daemon's own, not a call row
    case db::ErrorKind::Unknown:
        break;
    }
    return kUnknownOutage;
}

// The connection or the schema failed the work in hand: everything open goes to the
// spool, and the database is tried again later.
void Recorder::failed(const db::DbError& e)
{
    try {
        if (SQLConnection1 && SQLConnection1->inTransaction())
            SQLConnection1->rollback();
    } catch (const db::DbError&) {
    }
    m_handOver.spoolAll();
    // A session the server may not have seen end (a hung or swallowed connection) keeps
    // its transaction's locks: the next connection ends it first.
    if (SQLConnection1 && m_orphanSession.empty())
        m_orphanSession = SQLConnection1->sessionId();
    closeConnection();
    const bool wasUp = m_state == State::Up;
    if (m_state == State::Up || m_state == State::NotOpened)
        m_outageSinceMs = monotonicMs();
    m_state = State::Down;
    if (m_handOver.markOutage())
        m_eventLog.error(std::string(outageText(e)) + e.what());
    // With several servers listed, a connection lost to one is followed at once by a
    // connection to the next (one server: retried after the usual pause).
    const bool moveOn = wasUp && e.kind() == db::ErrorKind::ConnectionLost &&
                        m_params.hostName.find(',') != std::string::npos;
    if (m_retryDueMs < 0 || m_retryDueMs <= monotonicMs())
        m_retryDueMs = monotonicMs() + (moveOn ? 0 : kRetryMs);
}

void Recorder::recovered()
{
    if (m_handOver.markRecovered())
        m_eventLog.notice("データベースに再接続しました。保存した通話記録 " +
                          std::to_string(m_spool.pending()) + " 件を書き込みます。");
}

void Recorder::retry()
{
    m_retryDueMs = -1;
    if (!m_configured)
        return;
    try {
        ReconnectDatabase();
    } catch (const std::exception&) {
        closeConnection();
        const std::int64_t now = monotonicMs();
        m_retryDueMs = now + (now - m_outageSinceMs > kSlowRetryAfterMs ? kSlowRetryMs : kRetryMs);
        return;
    }
    m_state = State::Up;
}

// Starting a transaction costs a round trip to the server, and on Firebird a synced write
// of its header page (with forced writes about a quarter of a one-call batch's commit).
// The next batch's transaction is therefore started while the recorder waits, and renewed
// while no call comes, so that it never holds back the garbage collection of the desks'
// deletes for long. It has done nothing, so committing it writes nothing but its state.
void Recorder::startNextTransaction()
{
    if (m_state != State::Up)
        return;
    const std::int64_t now = monotonicMs();
    if (SQLConnection1->inTransaction()) {
        if (now - m_nextTransactionSinceMs < kNextTransactionRenewMs)
            return;
        SQLConnection1->commit();
    }
    SQLConnection1->begin();
    m_nextTransactionSinceMs = now;
}

void Recorder::beginBatch()
{
    if (!SQLConnection1->inTransaction())
        SQLConnection1->begin();
}

void Recorder::pruneMarkers()
{
    m_pruneDueMs = monotonicMs() + kPruneEveryMs;
    // The delete commits on its own, not inside the next batch's transaction.
    if (SQLConnection1->inTransaction())
        SQLConnection1->commit();
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    const std::int64_t old =
        static_cast<std::int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec - kKeepMarkersNs;
    statement(kPruneSql).execute({{"Old", db::Value::text(std::to_string(old))}});
}

void Recorder::writeMarkers(const std::vector<std::uint64_t>& ids)
{
    db::PreparedStatement& insert = statement(kMarkerSql);
    for (const std::uint64_t id : ids) {
        if (id != 0)
            insert.execute({{"BatchId", db::Value::text(std::to_string(id))}});
    }
}

template <typename Work> void Recorder::runTransaction(Work&& work)
{
    for (int attempt = 1;; ++attempt) {
        const std::int64_t started = monotonicMs();
        try {
            work();
            return;
        } catch (const db::DbError& e) {
            // One that failed only after a long wait waited for a lock in vain (Firebird
            // words that as a conflict too): waiting again would hold the calls longer.
            if (e.kind() != db::ErrorKind::Conflict || attempt > kConflictRetries ||
                monotonicMs() - started > kConflictAfterWaitMs)
                throw;
            try {
                if (SQLConnection1->inTransaction())
                    SQLConnection1->rollback();
            } catch (const db::DbError&) {
            }
            ++m_conflictsRetried;
            if (const std::int64_t now = monotonicMs(); now >= m_conflictNoticeDueMs) {
                m_conflictNoticeDueMs = now + kConflictNoticeEveryMs;
                debug("a transaction met another one and was run again (" +
                      std::to_string(m_conflictsRetried) + " so far): " + e.what());
            }
            std::uniform_int_distribution<int> pause(1, kConflictPauseMs * attempt);
            std::this_thread::sleep_for(std::chrono::milliseconds(pause(m_random)));
        }
    }
}

void Recorder::writeLive(const std::vector<BatchPtr>& batches)
{
    std::vector<const TCallRecord*> records;
    std::vector<std::uint64_t> ids;
    for (const BatchPtr& b : batches) {
        ids.push_back(b->id);
        for (const TCallRecord& r : b->records)
            records.push_back(&r);
    }
    std::vector<std::pair<TCallRecord, std::string>> refused;
    runTransaction([&] {
        refused.clear();
        beginBatch();
        writeRecords(records, refused);
        writeMarkers(ids);
        SQLConnection1->commit();
    });
    m_handOver.finished(batches);
    recovered();
    // Reported as the service always did (a charge without the engine's text); the row
    // itself is kept in the rejects file.
    for (const auto& [record, message] : refused) {
        m_spool.reject({record}, message);
        switch (record.kind) {
        case TCallRecord::Kind::Incoming:
            m_eventLog.error(kIncomingError + message);
            break;
        case TCallRecord::Kind::Outgoing:
            m_eventLog.error(kOutgoingError + message);
            break;
        case TCallRecord::Kind::Charge:
            m_eventLog.error(kChargeError);
            break;
        }
    }
}

void Recorder::drainSpool()
{
    const std::vector<TCallRecord> records = m_spool.peek(kDrainChunk);
    std::set<std::uint64_t> done;
    std::uint64_t lo = UINT64_MAX;
    std::uint64_t hi = 0;
    for (const TCallRecord& r : records) {
        if (r.BatchId != 0) {
            lo = std::min(lo, r.BatchId);
            hi = std::max(hi, r.BatchId);
        }
    }
    if (hi != 0) {
        const db::RowSet rows = statement(kMarkersSql)
                                    .query({{"Lo", db::Value::text(std::to_string(lo))},
                                            {"Hi", db::Value::text(std::to_string(hi))}});
        for (std::size_t i = 0; i < rows.size(); ++i)
            done.insert(std::strtoull(rows.at(i, "BatchId").bytes.c_str(), nullptr, 10));
    }
    std::vector<const TCallRecord*> todo;
    std::vector<std::uint64_t> ids;
    for (const TCallRecord& r : records) {
        if (r.BatchId != 0 && done.count(r.BatchId))
            continue;
        todo.push_back(&r);
        if (r.BatchId != 0 && (ids.empty() || ids.back() != r.BatchId))
            ids.push_back(r.BatchId);
    }
    std::vector<std::pair<TCallRecord, std::string>> refused;
    if (!todo.empty()) {
        runTransaction([&] {
            refused.clear();
            beginBatch();
            writeRecords(todo, refused);
            writeMarkers(ids);
            SQLConnection1->commit();
        });
    }
    recovered();
    // Refused rows are set aside before the spool lets go of them; a crash in between
    // may list a row there twice but never loses it.
    if (!refused.empty()) {
        for (const auto& [record, message] : refused)
            m_spool.reject({record}, message);
        m_eventLog.error(std::string(kRejected) + std::to_string(refused.size()) + " 件 (" +
                         m_spool.rejectsPath() + "): " + refused.front().second);
    }
    std::string error;
    if (!m_spool.consumePeeked(&error) && !error.empty())
        m_eventLog.error(std::string(kSpoolError) + error);
}

void Recorder::writeRecords(const std::vector<const TCallRecord*>& records,
                            std::vector<std::pair<TCallRecord, std::string>>& refused)
{
    std::vector<const TCallRecord*> rows;
    for (const TCallRecord* r : records) {
        if (r->kind != TCallRecord::Kind::Charge) {
            rows.push_back(r);
            noteCall(*r);
            continue;
        }
        // A charge finds its call among the rows before it.
        insertRows(rows, refused);
        rows.clear();
        writeCharge(*r, refused);
    }
    insertRows(rows, refused);
}

void Recorder::insertRows(const std::vector<const TCallRecord*>& rows,
                          std::vector<std::pair<TCallRecord, std::string>>& refused, bool oneByOne)
{
    // Every row carries the time its line arrived, on both engines, whether it was written
    // at once, late (a commit that came after the loop stopped waiting) or from the spool:
    // the log then keeps arrival order whatever path a row took.
    std::size_t at = 0;
    while (at < rows.size()) {
        std::size_t group = 1;
        if (!oneByOne) {
            for (const std::size_t g : Driver == 1
                                           ? std::span<const std::size_t>(kRowGroups)
                                           : std::span<const std::size_t>(kFirebirdRowGroups)) {
                if (rows.size() - at >= g) {
                    group = g;
                    break;
                }
            }
        }
        // Firebird 3 has no VALUES list: a group is a union of one-row selects, each value
        // cast to its column's type (a value too long for its column fails the group as it
        // would fail its own row).
        const bool firebirdGroup = Driver == 0 && group > 1;
        std::string sql = std::string(kInsertColumns) + (firebirdGroup ? "" : "values ");
        db::Params params;
        params.reserve(group * 5);
        for (std::size_t i = 0; i < group; ++i) {
            const TCallRecord& r = *rows[at + i];
            const std::string n = std::to_string(i);
            if (firebirdGroup)
                sql += std::string(i ? " union all " : "") + "select cast(:LogDate" + n +
                       " as timestamp),cast(:TelNo" + n + " as varchar(" +
                       std::to_string(m_telNoWidth) + ")),cast(:SR" + n +
                       " as varchar(1)),cast(:SyslogHost" + n + " as varchar(20)),cast(:PeerName" +
                       n + " as varchar(20)) from rdb$database";
            else
                sql += (i ? ",(:LogDate" : "(:LogDate") + n + ",:TelNo" + n + ",:SR" + n +
                       ",:SyslogHost" + n + ",:PeerName" + n + ")";
            params.emplace_back("LogDate" + n, db::Value::text(r.Arrival));
            params.emplace_back("TelNo" + n, db::Value::text(cutTelNo(r.TelNo)));
            params.emplace_back("SR" + n,
                                db::Value::text(r.kind == TCallRecord::Kind::Incoming ? "R" : "S"));
            params.emplace_back("SyslogHost" + n, db::Value::text(r.SyslogHost));
            params.emplace_back("PeerName" + n, db::Value::text(r.PeerNo));
        }
        try {
            statement(sql).execute(params);
        } catch (const db::DbError& e) {
            if (classify(e) != Failure::Value)
                throw;
            if (group == 1) {
                refused.emplace_back(*rows[at], e.what());
            } else {
                // One row of the group refused the statement: find it row by row.
                insertRows(std::vector<const TCallRecord*>(
                               rows.begin() + static_cast<std::ptrdiff_t>(at),
                               rows.begin() + static_cast<std::ptrdiff_t>(at + group)),
                           refused, true);
            }
        }
        at += group;
    }
}

void Recorder::noteCall(const TCallRecord& record)
{
    if (record.Channel.empty() || record.PeerNo == "[SIP]")
        return;
    if (m_channels.size() >= kMaxChannels)
        m_channels.clear();
    ChannelCall& call = m_channels[{record.SyslogHost, record.Channel}];
    call.outgoing = record.kind == TCallRecord::Kind::Outgoing;
    call.TelNo = cutTelNo(record.TelNo);
}

void Recorder::writeCharge(const TCallRecord& record,
                           std::vector<std::pair<TCallRecord, std::string>>& refused)
{
    // The number of the call the line names: a SIP line names it itself, a channel's
    // terminate line through the channel's latest setup line. A channel whose latest call
    // was incoming ends no outgoing call.
    std::optional<std::string> telNo;
    if (!record.Channel.empty()) {
        if (record.PeerNo == "[SIP]") {
            telNo = cutTelNo(record.Channel);
        } else if (const auto it = m_channels.find({record.SyslogHost, record.Channel});
                   it != m_channels.end()) {
            if (!it->second.outgoing)
                return;
            telNo = it->second.TelNo;
        }
    }
    db::Params where = {{"SyslogHost", db::Value::text(record.SyslogHost)},
                        {"PeerName", db::Value::text(record.PeerNo)},
                        {"Arrival", db::Value::text(record.Arrival)}};
    if (telNo)
        where.emplace_back("TelNo", db::Value::text(*telNo));
    const db::RowSet rows = statement(telNo ? kMaxDateOfNumberSql : kMaxDateSql).query(where);
    // No call to charge: nothing is written, so a charge out of the column's range is no
    // refused row either.
    if (rows.empty() || rows.at(0, "MaxDate").null)
        return;
    where.erase(where.begin() + 2); // Arrival
    where.emplace_back("LogDate", db::Value::text(rows.at(0, "MaxDate").bytes.substr(0, 19)));
    where.emplace_back("Charge", db::Value::int32(record.Charge));
    where.emplace_back("EndDate", db::Value::text(record.Arrival));
    std::string sql = telNo ? kChargeOfNumberSql : kChargeSql;
    sql += db::RowLimit(db::Driver(Driver), 1);
    try {
        statement(sql).execute(where);
    } catch (const db::DbError& e) {
        if (classify(e) != Failure::Value)
            throw;
        refused.emplace_back(record, e.what());
    }
}

} // namespace telvane::service
