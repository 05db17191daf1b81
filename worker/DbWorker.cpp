/*
 * Runs database requests on one connection and answers them through the finished signal. run()
 * makes sure the connection is open, lets runStatements() do the work, then shapes the last result
 * and calls the request's finish step. When something throws, Progress holds what was known at
 * that moment, and run() uses it to tell a refusal, a time-out, a loss in the middle of a job and
 * an early loss apart; only the early loss leads to a second attempt. setAvailable() keeps the
 * offline flag and the retry timer in step, and while offline, requests are answered without
 * touching the connection.
 */
#include "DbWorker.h"

#include "Cp932Qt.h"

#include <QElapsedTimer>
#include <QTimer>
#include <QtDebug>

namespace telvane {

namespace {

bool isCancelled(const DbRequest& request)
{
    // The flag may be unset, which means the request cannot be cancelled. It is atomic because the
    // requester sets it from another thread.
    return request.cancelled && request.cancelled->load();
}

} // namespace

QString DbWorker::TimedOutText(int seconds, bool mayHaveWritten)
{
    const QString text =
        QStringLiteral("データベースが%1秒待っても応答しませんでした。").arg(seconds);
    return mayHaveWritten ? text + QStringLiteral("変更が保存されたかどうかは分かりません。")
                          : text;
}

QString DbWorker::LostMidwayText()
{
    return QStringLiteral(
        "データベースとの接続が途中で切れました。変更が保存されたかどうかは分かりません。");
}

namespace {

// The worker's connection as a job sees it, counting the statements the server answered.
class AnsweredCount : public db::Connection
{
public:
    // The connection is borrowed, not owned, and the wrapper lives only as long as the job's call,
    // so a job must not keep a reference to it.
    explicit AnsweredCount(db::Connection& c) : m_c(c) {}
    int answered() const { return m_answered; }

    void open(const db::ConnectionParams& params) override { m_c.open(params); }
    void close() override { m_c.close(); }
    bool isOpen() const override { return m_c.isOpen(); }
    db::Driver driver() const override { return m_c.driver(); }
    db::RowSet query(std::string_view sql, const db::Params& params) override
    {
        db::RowSet rows = m_c.query(sql, params);
        // Counted only after the call has returned, so a statement that throws is not included. A
        // count of 0 is what lets run() repeat a job whose connection was lost.
        ++m_answered;
        return rows;
    }
    std::int64_t execute(std::string_view sql, const db::Params& params) override
    {
        const std::int64_t n = m_c.execute(sql, params);
        ++m_answered;
        return n;
    }
    std::unique_ptr<db::PreparedStatement> prepare(std::string_view sql) override
    {
        auto st = m_c.prepare(sql);
        // Statements run through the returned object bypass this wrapper, but the prepare has
        // already made the count non-zero.
        ++m_answered;
        return st;
    }
    std::string sessionId() const override { return m_c.sessionId(); }
    void endSession(const std::string& id) override { m_c.endSession(id); }
    void begin() override
    {
        m_c.begin();
        ++m_answered;
    }
    void commit() override
    {
        m_c.commit();
        ++m_answered;
    }
    void rollback() override { m_c.rollback(); }
    bool inTransaction() const override { return m_c.inTransaction(); }

private:
    db::Connection& m_c;
    int m_answered = 0;
};

} // namespace

bool DbWorker::timedOut(const db::DbError& e, const Progress& progress) const
{
    // A lock wait ends at the time-out with an error of its own; a connection that fails
    // after the server has had the statement that long ran into the read time-out (or
    // Firebird's watchdog), or was lost while the statement may have been running.
    const int seconds = m_config.params.timeoutSeconds;
    // With a time-out of 5 seconds, a connection lost after 5000 ms is a time-out and one lost
    // after 4999 ms is an early loss. A setting of 0 turns the test off.
    return e.connectionLost() && seconds > 0 && progress.lastMs >= qint64(seconds) * 1000;
}

DbWorker::DbWorker(Config config) : m_config(std::move(config))
{
    // As a child of the worker, the timer moves with it in moveToThread(), so it ticks on the
    // worker's thread.
    m_retryTimer = new QTimer(this);
    m_retryTimer->setInterval(m_config.retryMs);
    connect(m_retryTimer, &QTimer::timeout, this, &DbWorker::retry);
}

DbWorker::~DbWorker()
{
    shutDown();
}

void DbWorker::shutDown()
{
    // From here on a queued run() answers as cancelled and retry() does nothing, so neither
    // reopens the connection.
    m_stopped = true;
    m_retryTimer->stop();
    if (m_connection)
        m_connection->close();
}

bool DbWorker::ensureOpen(std::string& error)
{
    if (m_connection && m_connection->isOpen())
        return true;
    if (!m_connection)
        m_connection = db::Connection::create(m_config.params.driver);
    if (!m_connection) {
        error = "unknown database driver " + std::to_string(m_config.params.driver);
        return false;
    }
    try {
        m_connection->open(m_config.params);
    } catch (const db::DbError& e) {
        error = e.what();
        return false;
    }
    // Reached only after a fresh open(), so a reopened connection gets its settings again. One
    // refused statement does not keep the later ones from running.
    for (const std::string& sql : m_config.sessionStatements) {
        try {
            m_connection->execute(sql);
        } catch (const db::DbError& e) {
            qWarning().noquote() << m_config.name
                                 << "session settings refused:" << fromCp932(e.what());
        }
    }
    return true;
}

void DbWorker::setAvailable(bool available, const std::string& message)
{
    // run() reports success after every request that gets through, so an unchanged state must end
    // here without a signal or log line.
    if (m_offline == !available)
        return;
    m_offline = !available;
    if (m_offline) {
        qWarning().noquote() << m_config.name << "database away:" << fromCp932(message);
        if (!m_stopped)
            m_retryTimer->start();
    } else {
        m_retryTimer->stop();
    }
    emit availability(available, fromCp932(message));
}

void DbWorker::retry()
{
    if (m_stopped)
        return;
    std::string error;
    // A failed try stays silent and the timer keeps running; the first success stops it through
    // setAvailable().
    if (ensureOpen(error))
        setAvailable(true, {});
}

void DbWorker::runStatements(const DbRequest& request, DbReply& reply, Progress& progress)
{
    // A second attempt fills the same reply. If the third of three reads lost the connection, the
    // two results already there would otherwise be joined by three more.
    reply.results.clear();
    reply.affected = 0;
    QElapsedTimer clock;
    if (request.job) {
        // A job writes, and its statements are its own: the whole job is timed as one.
        progress.wrote = true;
        clock.start();
        AnsweredCount counted(*m_connection);
        try {
            request.job(counted);
        } catch (const db::DbError&) {
            progress.lastMs = clock.elapsed();
            progress.answered = counted.answered();
            throw;
        }
        return;
    }
    if (request.read) {
        clock.start();
        try {
            reply.results.push_back(request.read(*m_connection));
        } catch (const db::DbError&) {
            progress.lastMs = clock.elapsed();
            throw;
        }
        return;
    }
    for (std::size_t i = 0; i < request.statements.size(); ++i) {
        if (isCancelled(request)) {
            reply.cancelled = true;
            return;
        }
        const DbStatement& st = request.statements[i];
        const bool last = i + 1 == request.statements.size();
        // Set before the statement is sent, so a write that gets no answer is included. It stays
        // set: a read timing out after an earlier write still warns that changes may have been
        // saved.
        progress.wrote = progress.wrote || !st.returnsRows;
        clock.start();
        try {
            if (st.returnsRows) {
                reply.results.push_back(m_connection->query(st.sql, st.params));
                if (request.chain == DbRequest::Chain::UntilRows && !reply.results.back().empty())
                    return;
            } else {
                reply.affected += m_connection->execute(st.sql, st.params);
            }
            if (request.chain == DbRequest::Chain::UntilRuns)
                return;
        } catch (const db::DbError& e) {
            // With UntilRuns and two statements, a refusal of the first moves on to the second,
            // while a refusal of the second is thrown because nothing is left to try.
            progress.lastMs = clock.elapsed();
            progress.failing = int(i);
            // A lost connection is never a reason to try the next alternative.
            if (request.chain != DbRequest::Chain::UntilRuns || last || e.connectionLost())
                throw;
        }
    }
}

void DbWorker::logRefusal(const DbRequest& request, const Progress& progress,
                          const db::DbError& e) const
{
    QString what = request.what.empty() ? QStringLiteral("(its own work)")
                                        : QString::fromStdString(request.what);
    QStringList names;
    // failing stays -1 for a job or a read, so the request's own description is logged instead of
    // a statement.
    if (progress.failing >= 0 && std::size_t(progress.failing) < request.statements.size()) {
        const DbStatement& st = request.statements[std::size_t(progress.failing)];
        what = fromCp932(st.sql).simplified();
        for (const auto& param : st.params)
            names << QString::fromStdString(param.first);
    }
    qWarning().noquote() << m_config.name << "statement refused:" << what << "| parameters:"
                         << (names.isEmpty() ? QStringLiteral("none") : names.join(',')) << "|"
                         << fromCp932(e.what());
}

void DbWorker::run(const DbRequest& request)
{
    auto reply = std::make_shared<DbReply>();
    reply->id = request.id;
    if (m_stopped || isCancelled(request)) {
        reply->cancelled = true;
        emit finished(reply);
        return;
    }
    if (m_offline) {
        // The background retry brings the worker back; one attempt per request would
        // hold every later request for a connect time-out.
        reply->connectionLost = true;
        reply->error = "the database cannot be reached";
        emit finished(reply);
        return;
    }

    bool renew = false;
    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        if (!ensureOpen(error)) {
            reply->connectionLost = true;
            reply->error = error;
            setAvailable(false, error);
            break;
        }
        Progress progress;
        try {
            runStatements(request, *reply, progress);
            // The last result is moved into shaped, so its entry in results no longer holds usable
            // rows.
            if (!reply->cancelled && request.shape && !reply->results.empty())
                reply->shaped = ShapeResult(*request.shape, std::move(reply->results.back()));
            reply->ok = !reply->cancelled;
            // ok is set first, so finish sees a successful reply, and no other thread has the
            // reply yet.
            if (reply->ok && request.finish)
                request.finish(*reply);
            setAvailable(true, {});
            break;
        } catch (const db::DbError& e) {
            reply->error = e.what();
            reply->connectionLost = e.connectionLost();
            if (!e.connectionLost()) {
                logRefusal(request, progress, e);
                break;
            }
            // Without the close, ensureOpen() could find the connection still marked open and hand
            // the dead one to the next attempt.
            m_connection->close();
            // Tested before the job's count, because a job that ran past the limit may have
            // answered statements too and should be reported as a time-out.
            if (timedOut(e, progress)) {
                qWarning().noquote()
                    << m_config.name << "no answer within" << m_config.params.timeoutSeconds
                    << "s:" << fromCp932(e.what());
                reply->connectionLost = false;
                reply->timedOut = true;
                reply->results.clear();
                // The text shows the measured wait in whole seconds, not the configured limit:
                // 5230 ms gives 5.
                reply->error = toCp932(TimedOutText(int(progress.lastMs / 1000), progress.wrote));
                renew = true;
                break;
            }
            if (request.job && progress.answered > 0) {
                // Lost in the middle of its work, which may have been committed.
                qWarning().noquote()
                    << m_config.name << "lost in the middle of a job:" << fromCp932(e.what());
                reply->connectionLost = false;
                reply->error = toCp932(LostMidwayText());
                renew = true;
                break;
            }
            // Lost sooner (a connection the server had dropped, a restart): once more on a
            // new connection.
            if (attempt == 1)
                setAvailable(false, e.what());
        }
    }
    emit finished(reply);
    // After a time-out the next request finds a new connection, or the worker offline
    // when the server does not take one either.
    std::string error;
    // Reconnecting comes after the reply has left, so the requester does not also wait for a
    // connect that may itself run into its time-out.
    if (renew && !m_stopped && !ensureOpen(error))
        setAvailable(false, error);
}

} // namespace telvane
