#include "DbWorker.h"

#include "Cp932Qt.h"

#include <QTimer>
#include <QtDebug>

namespace telvane {

namespace {

bool isCancelled(const DbRequest& request)
{
    return request.cancelled && request.cancelled->load();
}

} // namespace

DbWorker::DbWorker(Config config) : m_config(std::move(config))
{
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
    for (const std::string& sql : m_config.sessionStatements) {
        try {
            m_connection->execute(sql);
        } catch (const db::DbError& e) {
            qWarning().noquote() << m_config.name << "session settings refused:"
                                 << fromCp932(e.what());
        }
    }
    return true;
}

void DbWorker::setAvailable(bool available, const std::string& message)
{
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
    if (ensureOpen(error))
        setAvailable(true, {});
}

void DbWorker::runStatements(const DbRequest& request, DbReply& reply)
{
    reply.results.clear();
    reply.affected = 0;
    if (request.job) {
        request.job(*m_connection);
        return;
    }
    for (std::size_t i = 0; i < request.statements.size(); ++i) {
        if (isCancelled(request)) {
            reply.cancelled = true;
            return;
        }
        const DbStatement& st = request.statements[i];
        const bool last = i + 1 == request.statements.size();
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
            // A lost connection is never a reason to try the next alternative.
            if (request.chain != DbRequest::Chain::UntilRuns || last || e.connectionLost())
                throw;
        }
    }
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

    for (int attempt = 0; attempt < 2; ++attempt) {
        std::string error;
        if (!ensureOpen(error)) {
            reply->connectionLost = true;
            reply->error = error;
            setAvailable(false, error);
            break;
        }
        try {
            runStatements(request, *reply);
            if (!reply->cancelled && request.shape && !reply->results.empty())
                reply->shaped = ShapeResult(*request.shape, std::move(reply->results.back()));
            reply->ok = !reply->cancelled;
            setAvailable(true, {});
            break;
        } catch (const db::DbError& e) {
            reply->error = e.what();
            reply->connectionLost = e.connectionLost();
            if (!e.connectionLost())
                break;
            // Gone (or timed out, which leaves the connection unusable): once more on a
            // new connection.
            m_connection->close();
            if (attempt == 1)
                setAvailable(false, e.what());
        }
    }
    emit finished(reply);
}

} // namespace telvane
