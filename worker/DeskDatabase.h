#pragma once
// The desk's side of its database workers, on the GUI thread: requests go to a worker by
// lane and each reply comes back to a callback on the GUI thread, dropped when the object
// that asked is gone first. Two lanes, each a worker with a connection of its own, so
// that a caller look-up never waits behind a summary:
//   Calls - caller look-ups and the call log's names (short statements);
//   Work  - the call-log refresh, the summary, exports and clean-ups.
// Nothing here waits on the database, apart from the end of the run, which gives the
// workers still inside a statement kShutDownWaitMs together and then leaves them behind.

#include "DbWorker.h"

#include <QHash>
#include <QObject>
#include <QPointer>

#include <array>
#include <cstdint>
#include <functional>

class QThread;

namespace telvane {

class DeskDatabase : public QObject
{
    Q_OBJECT

public:
    enum class Lane
    {
        Calls,
        Work
    };

    // Seconds a statement of each lane may take before it fails as a lost connection,
    // and the connect time-out of both.
    static constexpr int kCallsTimeoutSeconds = 5;
    static constexpr int kWorkTimeoutSeconds = 60;
    static constexpr int kConnectTimeoutSeconds = 5;
    // How much nicer than the desk's GUI thread the Work worker runs. A call-log refresh
    // or a summary keeps a processor busy for tens of ms; on a desk with two cores and a
    // local server the GUI thread then waited that long for a processor before it could
    // show a call or repaint. Background work only slows down while something else wants
    // the processor.
    static constexpr int kWorkNiceness = 10;
    // How long the end of the run waits for both workers together before it leaves behind
    // one still inside a statement.
    static constexpr int kShutDownWaitMs = 2500;

    // params: the connection the desk opened at start (its engine, database, login).
    DeskDatabase(const db::ConnectionParams& params, std::vector<std::string> sessionStatements,
                 QObject* parent = nullptr);
    ~DeskDatabase() override;

    using Done = std::function<void(DbReply& reply)>;
    // Queues the request; done runs on the GUI thread with the reply unless context was
    // destroyed (or the request cancelled) before. Gives the request's id.
    std::uint64_t submit(Lane lane, DbRequest request, QObject* context, Done done);
    // The reply of a request that has not been answered yet is dropped; a request not
    // yet started is not run.
    void cancel(std::uint64_t id);
    // Frees the rows on the Work worker's thread instead of the caller's.
    void discard(ShapedResult&& rows);
    // Lets go of an object on the Work worker's thread (freed there when this was its
    // last owner): a large one costs the GUI thread nothing.
    void discard(std::shared_ptr<const void> doomed);
    // Requests sent and not answered yet.
    int pending() const { return int(m_waiting.size()); }
    // False from a lane's failure to reconnect until it answers again.
    bool available() const { return m_away[0].isEmpty() && m_away[1].isEmpty(); }
    QString awayReason() const { return m_away[0].isEmpty() ? m_away[1] : m_away[0]; }
    // The worker's words when a lane's last statement got no answer within the lane's
    // time-out (a server that hangs, long before its connection counts as lost); empty
    // once each lane's last reply came in time.
    QString notAnswering() const { return m_slow[0].isEmpty() ? m_slow[1] : m_slow[0]; }

signals:
    // On every change of available().
    void availabilityChanged(bool available, const QString& reason);
    // On every change of notAnswering().
    void answeringChanged(const QString& notAnswering);

private:
    struct Waiting
    {
        QPointer<QObject> context;
        Done done;
        std::shared_ptr<std::atomic<bool>> cancelled;
        int lane = 0;
    };
    void onFinished(const DbReplyPtr& reply);
    void onAvailability(int lane, bool available, const QString& message);

    std::array<QThread*, 2> m_threads{};
    std::array<DbWorker*, 2> m_workers{};
    std::array<QString, 2> m_away;
    std::array<QString, 2> m_slow;
    QHash<std::uint64_t, Waiting> m_waiting;
    std::uint64_t m_nextId = 0;
};

} // namespace telvane
