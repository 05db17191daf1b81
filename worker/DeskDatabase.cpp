#include "DeskDatabase.h"

#include "Cp932Qt.h"

#include <QDeadlineTimer>
#include <QThread>
#include <QtDebug>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace telvane {

namespace {

// Linux keeps a niceness per thread: this one alone is made nicer. Only ever lowered,
// which needs no privilege; a failure leaves the thread as it was.
void LowerThisThreadsPriority(int by)
{
    const pid_t self = ::gettid();
    errno = 0;
    const int now = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
    if (errno != 0)
        return;
    if (::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(19, now + by)) != 0)
        qWarning("desk database: the Work worker's priority stays: %s", std::strerror(errno));
}

} // namespace

DeskDatabase::DeskDatabase(const db::ConnectionParams& params,
                           std::vector<std::string> sessionStatements, QObject* parent)
    : QObject(parent)
{
    qRegisterMetaType<DbReplyPtr>();
    for (int lane = 0; lane < 2; ++lane) {
        DbWorker::Config config;
        config.params = params;
        config.params.timeoutSeconds = lane == 0 ? kCallsTimeoutSeconds : kWorkTimeoutSeconds;
        config.params.connectTimeoutSeconds = kConnectTimeoutSeconds;
        config.sessionStatements = sessionStatements;
        config.name = lane == 0 ? QStringLiteral("desk calls:") : QStringLiteral("desk work:");
        auto* thread = new QThread;
        thread->setObjectName(lane == 0 ? QStringLiteral("DeskCalls") : QStringLiteral("DeskWork"));
        auto* worker = new DbWorker(std::move(config));
        worker->moveToThread(thread);
        connect(worker, &DbWorker::finished, this, &DeskDatabase::onFinished);
        connect(worker, &DbWorker::availability, this,
                [this, lane](bool available, const QString& message) {
                    onAvailability(lane, available, message);
                });
        if (lane == 1)
            QMetaObject::invokeMethod(worker, [] { LowerThisThreadsPriority(kWorkNiceness); });
        thread->start();
        m_threads[std::size_t(lane)] = thread;
        m_workers[std::size_t(lane)] = worker;
    }
}

DeskDatabase::~DeskDatabase()
{
    // Requests still queued behind the shut-down would run first (an export, a log
    // refresh against a hung server): they are given up, so only a statement already in
    // flight can delay the end.
    for (Waiting& waiting : m_waiting)
        waiting.cancelled->store(true);
    m_waiting.clear();
    for (std::size_t lane = 0; lane < 2; ++lane) {
        DbWorker* worker = m_workers[lane];
        QThread* thread = m_threads[lane];
        worker->disconnect(this);
        QMetaObject::invokeMethod(worker, [worker, thread] {
            worker->shutDown();
            thread->quit();
        });
    }
    // A worker inside a statement of a hung server finishes at its time-out; the end of
    // the run does not wait that long: both lanes share one bound.
    QDeadlineTimer bound(kShutDownWaitMs);
    for (std::size_t lane = 0; lane < 2; ++lane) {
        QThread* thread = m_threads[lane];
        if (thread->wait(bound)) {
            delete m_workers[lane];
            delete thread;
            continue;
        }
        qWarning("desk database: a worker is still inside a statement; left behind");
        // Freed once its statement ends, if the program still runs then.
        DbWorker* worker = m_workers[lane];
        QObject::connect(thread, &QThread::finished, thread, [worker, thread] {
            delete worker;
            thread->deleteLater();
        });
    }
}

std::uint64_t DeskDatabase::submit(Lane lane, DbRequest request, QObject* context, Done done)
{
    request.id = ++m_nextId;
    if (!request.cancelled)
        request.cancelled = std::make_shared<std::atomic<bool>>(false);
    m_waiting.insert(request.id, Waiting{context, std::move(done), request.cancelled,
                                         lane == Lane::Calls ? 0 : 1});
    DbWorker* worker = m_workers[lane == Lane::Calls ? 0 : 1];
    QMetaObject::invokeMethod(worker,
                              [worker, request = std::move(request)] { worker->run(request); });
    return m_nextId;
}

void DeskDatabase::discard(ShapedResult&& rows)
{
    if (rows.rows.empty())
        return;
    // The only owner travels with the call, so the rows are freed where it runs.
    QMetaObject::invokeMethod(m_workers[1], [doomed = std::make_shared<ShapedResult>(
                                                 std::move(rows))]() mutable { doomed.reset(); });
}

void DeskDatabase::discard(std::shared_ptr<const void> doomed)
{
    if (!doomed)
        return;
    QMetaObject::invokeMethod(m_workers[1],
                              [doomed = std::move(doomed)]() mutable { doomed.reset(); });
}

void DeskDatabase::cancel(std::uint64_t id)
{
    auto it = m_waiting.find(id);
    if (it == m_waiting.end())
        return;
    it->cancelled->store(true);
    m_waiting.erase(it);
}

void DeskDatabase::onFinished(const DbReplyPtr& reply)
{
    auto it = m_waiting.find(reply->id);
    if (it == m_waiting.end())
        return;
    Waiting waiting = std::move(*it);
    m_waiting.erase(it);
    if (reply->cancelled)
        return;
    // Said once per lane that stopped answering, whoever asked; any other answer of the
    // lane (a success, a refusal) clears it.
    const QString before = notAnswering();
    m_slow[std::size_t(waiting.lane)] =
        reply->timedOut ? fromCp932(reply->error)
                        : (reply->connectionLost ? m_slow[std::size_t(waiting.lane)] : QString());
    if (notAnswering() != before)
        emit answeringChanged(notAnswering());
    if (!waiting.context)
        return;
    waiting.done(*reply);
}

void DeskDatabase::onAvailability(int lane, bool available, const QString& message)
{
    const bool before = this->available();
    m_away[std::size_t(lane)] =
        available ? QString() : (message.isEmpty() ? QStringLiteral("?") : message);
    if (before != this->available())
        emit availabilityChanged(this->available(), awayReason());
}

} // namespace telvane
