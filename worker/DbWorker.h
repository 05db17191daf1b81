#pragma once
// A database worker: a QObject moved to a QThread of its own, owning one connection that
// is opened, used and closed on that thread only. Requests come in and replies go out as
// plain values (statements, parameters, rows): never a live result set, never a widget.
//
// Lost connections: a statement that fails because the connection is gone (a server
// restart, MariaDB's wait_timeout) is retried once on a new connection. When that cannot
// be opened the worker is offline: it says so once (availability), answers every request
// at once with an error instead of trying again for each, and tries to reconnect in the
// background every few seconds until it can.
//
// Time-outs: a statement the server has not answered within the connection's time-out
// may still be running there, or may have run and changed data, so it is never run
// again: the request fails as timed out, the connection is given up and a new one
// opened at once (a server that does not answer that either is offline as above).

#include "DataSet.h"
#include "db/Database.h"

#include <QObject>
#include <QString>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

class QTimer;

namespace telvane {

struct DbStatement
{
    std::string sql; // a fixed text with :named parameters
    db::Params params;
    bool returnsRows = true; // false: executed, its affected rows counted
};

struct DbReply;

// A request whose connection is lost runs again, whole, on a new connection: its
// statements must be safe to run twice (reads, deletes). A request that timed out does
// not.
struct DbRequest
{
    enum class Chain
    {
        All,       // every statement in turn; the first failure ends the request
        UntilRows, // the next only when the previous gave no row (look-up fallbacks)
        UntilRuns, // the next only when the previous failed (a plan the engine refuses)
    };
    std::uint64_t id = 0;
    std::vector<DbStatement> statements;
    Chain chain = Chain::All;
    // Shapes the last result into a data set's columns on the worker thread.
    std::optional<DataSetShape> shape;
    // Set by the requester to drop a request that has not run yet (or the rest of it).
    std::shared_ptr<std::atomic<bool>> cancelled;
    // Work of its own on the worker's connection, run instead of the statements (an
    // import in one transaction). It leaves no transaction open; a db::DbError it throws
    // counts as a statement's would: a connection lost on the job's first statement (one
    // the server had dropped while idle) runs it again, whole; one lost after the server
    // answered any of its statements fails with LostMidwayText, and one lost after the
    // lane's time-out (timed over the whole job) is a time-out: neither is run again.
    std::function<void(db::Connection&)> job;
    // A read of its own on the worker's connection, run instead of the statements: several
    // reads made into one result (the request's one result, shaped as above). Like the
    // statements it may run again, whole, on a new connection; timed as one statement.
    std::function<db::RowSet(db::Connection&)> read;
    // Runs on the worker's thread when the request succeeded, before the reply leaves:
    // work on the result that is not for the requester's thread (a comparison with the
    // previous read). Must not throw.
    std::function<void(DbReply&)> finish;
    // What a job or a read of its own does, for the log line of its failure.
    std::string what;
};

struct DbReply
{
    std::uint64_t id = 0;
    bool ok = false;
    bool cancelled = false;
    bool connectionLost = false; // the failure was the database being away
    // The server did not answer a statement within the time-out; the request was not run
    // again. error then says so in words the desk shows (CP932 like the engine's).
    bool timedOut = false;
    std::string error;               // the engine's message (bytes as it gave them)
    std::vector<db::RowSet> results; // one per statement run that returns rows, in order
    std::int64_t affected = 0;       // summed over the executed statements
    std::optional<ShapedResult> shaped;
    // What a finish step made of `shaped` (which it then leaves empty), and its count.
    std::optional<ShapedChanges> changes;
    std::uint64_t generation = 0;
};
using DbReplyPtr = std::shared_ptr<DbReply>;

class DbWorker : public QObject
{
    Q_OBJECT

public:
    struct Config
    {
        db::ConnectionParams params;
        // Run on every new connection (session settings); a refusal is only logged.
        std::vector<std::string> sessionStatements;
        int retryMs = 3000; // background reconnect period while offline
        QString name;       // for log lines
    };

    explicit DbWorker(Config config);
    ~DbWorker() override;

    // On the worker's thread.
    void run(const DbRequest& request);
    // Closes the connection and stops trying (the end of the desk's run).
    void shutDown();

    // The error of a request that timed out, as the desk shows it.
    static QString TimedOutText(int seconds, bool mayHaveWritten);
    // The error of a job whose connection was lost after the server had answered some of
    // its statements (it may have committed): it is not run again.
    static QString LostMidwayText();

signals:
    void finished(telvane::DbReplyPtr reply);
    // Emitted on every change: false with the reason when the database cannot be
    // reached, true when it answers again.
    void availability(bool available, const QString& message);

private:
    bool ensureOpen(std::string& error);
    // What the statement that failed had done when it threw.
    struct Progress
    {
        qint64 lastMs = 0;  // how long the server had the failing statement
        bool wrote = false; // a statement that changes data had been sent
        int answered = 0;   // a job's statements the server had answered
        int failing = -1;   // the statement that failed (-1: a job's or a read's own)
    };
    // One log line for a request the server refused: the statement, the engine's
    // message and the parameters' names (their values may be a customer's data).
    void logRefusal(const DbRequest& request, const Progress& progress, const db::DbError& e) const;
    // Throws the first failure that ends the request.
    void runStatements(const DbRequest& request, DbReply& reply, Progress& progress);
    bool timedOut(const db::DbError& e, const Progress& progress) const;
    void setAvailable(bool available, const std::string& message);
    void retry();

    Config m_config;
    std::unique_ptr<db::Connection> m_connection;
    QTimer* m_retryTimer = nullptr;
    bool m_offline = false;
    bool m_stopped = false;
};

} // namespace telvane

Q_DECLARE_METATYPE(telvane::DbReplyPtr)
