#include "DbStep.h"

#include "Cp932Qt.h"
#include "DataSet.h"
#include "DeskDatabase.h"
#include "TDM1.h"

#include <QApplication>
#include <QEvent>
#include <QEventLoop>
#include <QFrame>
#include <QHBoxLayout>
#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QTimer>

#include <memory>
#include <utility>
#include <vector>

namespace telvane {
namespace {

bool g_waiting = false;
bool g_ended = false;
QPointer<QEventLoop> g_loop; // the waiting step's

// The shown window a step of window waits in.
QWidget* hostOf(QWidget* window)
{
    for (QWidget* w = window; w; w = w->parentWidget()) {
        if (w->isVisible())
            return w->window();
    }
    return nullptr;
}

bool isInput(QEvent::Type type)
{
    switch (type) {
    case QEvent::MouseButtonPress:
    case QEvent::MouseButtonRelease:
    case QEvent::MouseButtonDblClick:
    case QEvent::Wheel:
    case QEvent::KeyPress:
    case QEvent::KeyRelease:
    case QEvent::ShortcutOverride:
    case QEvent::ContextMenu:
    case QEvent::InputMethod:
    case QEvent::TouchBegin:
    case QEvent::TouchUpdate:
    case QEvent::TouchEnd:
    case QEvent::TabletPress:
    case QEvent::TabletRelease:
    case QEvent::DragEnter:
    case QEvent::DragMove:
    case QEvent::Drop:
        return true;
    default:
        return false;
    }
}

// The window's state while a step waits: its input held back (the note's button
// excepted), a close turned into 中止, the busy cursor, the note after a moment.
class Waiting : public QObject
{
public:
    Waiting(QWidget* host, QEventLoop& loop) : m_host(host), m_loop(loop)
    {
        if (m_host) {
            m_hadCursor = m_host->testAttribute(Qt::WA_SetCursor);
            m_cursor = m_host->cursor();
            m_host->setCursor(Qt::BusyCursor);
        }
        qApp->installEventFilter(this);
        m_noteTimer.setSingleShot(true);
        m_noteTimer.setInterval(kStepNoteAfterMs);
        connect(&m_noteTimer, &QTimer::timeout, this, [this] { showNote(); });
        m_noteTimer.start();
    }
    ~Waiting() override
    {
        qApp->removeEventFilter(this);
        for (auto& [widget, release] : m_releases) {
            if (widget)
                QCoreApplication::postEvent(widget, release.release());
        }
        delete m_note.data();
        if (m_host) {
            if (m_hadCursor)
                m_host->setCursor(m_cursor);
            else
                m_host->unsetCursor();
        }
    }

    bool cancelled() const { return m_cancelled; }
    bool closeWanted() const { return m_closeWanted; }
    QWidget* host() const { return m_host; }

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        auto* w = qobject_cast<QWidget*>(watched);
        if (!w || !m_host)
            return false;
        if (event->type() == QEvent::Close && w == m_host) {
            m_closeWanted = true;
            cancel();
            event->ignore();
            return true;
        }
        if (!isInput(event->type()) || (w != m_host && !m_host->isAncestorOf(w)))
            return false;
        if (m_note && (w == m_note || m_note->isAncestorOf(w)))
            return false;
        if (event->type() == QEvent::ShortcutOverride)
            event->accept(); // taken here, so no shortcut of the window fires
        if (event->type() == QEvent::MouseButtonRelease) {
            // A press that started the step (a code field's look-up as the focus leaves
            // it for a button) ends with this release: it is handed on once the step is
            // over, so the button is clicked as the person meant. A release whose press
            // was held back here clicks nothing.
            m_releases.push_back({w, std::unique_ptr<QEvent>(event->clone())});
        }
        return true;
    }

private:
    void cancel()
    {
        m_cancelled = true;
        m_loop.quit();
    }

    void showNote()
    {
        auto* note =
            m_host ? new QFrame(m_host) : new QFrame(nullptr, Qt::Tool | Qt::WindowStaysOnTopHint);
        note->setObjectName(QStringLiteral("StepNote"));
        note->setFrameShape(QFrame::Box);
        note->setAutoFillBackground(true);
        note->setCursor(Qt::BusyCursor);
        if (!m_host)
            note->setWindowTitle(QStringLiteral("OnTelvane"));
        auto* layout = new QHBoxLayout(note);
        auto* label = new QLabel(StepWaitingText(), note);
        label->setTextFormat(Qt::PlainText);
        layout->addWidget(label);
        auto* button = new QPushButton(QStringLiteral("中止"), note);
        button->setObjectName(QStringLiteral("StepCancel"));
        // The focus stays where the person left it: a code field that lost it would
        // start a look-up of its own.
        button->setFocusPolicy(Qt::NoFocus);
        button->setCursor(Qt::ArrowCursor);
        layout->addWidget(button);
        connect(button, &QPushButton::clicked, this, [this] { cancel(); });
        note->adjustSize();
        if (m_host)
            note->move((m_host->width() - note->width()) / 2,
                       (m_host->height() - note->height()) / 2);
        note->show();
        note->raise();
        m_note = note;
    }

    QPointer<QWidget> m_host;
    QEventLoop& m_loop;
    std::vector<std::pair<QPointer<QWidget>, std::unique_ptr<QEvent>>> m_releases;
    QPointer<QFrame> m_note;
    QTimer m_noteTimer;
    QCursor m_cursor;
    bool m_hadCursor = false;
    bool m_cancelled = false;
    bool m_closeWanted = false;
};

[[noreturn]] void failed(const DbReply& reply, StepKind kind)
{
    if (reply.timedOut) {
        // The worker's words assume a write.
        const std::string text =
            kind == StepKind::Write
                ? reply.error
                : toCp932(DbWorker::TimedOutText(DeskDatabase::kWorkTimeoutSeconds, false));
        throw db::DbError(text, false);
    }
    if (reply.connectionLost)
        throw db::DbError(toCp932(QStringLiteral("データベースに接続できません。\n")) + reply.error,
                          true);
    throw db::DbError(reply.error, false);
}

} // namespace

QString StepWaitingText()
{
    return QStringLiteral("データベースの応答を待っています…");
}

QString StepWriteCancelledText()
{
    return QStringLiteral("中止しました。変更が保存されたかどうかは分かりません。");
}

QString StepBusyText()
{
    return QStringLiteral(
        "データベースの応答を待っている処理があります。終わってから、もう一度操作して下さい。");
}

bool StepWaiting()
{
    return g_waiting;
}

void ResumeSteps()
{
    g_ended = false;
}

void EndSteps()
{
    g_ended = true;
    if (g_loop)
        g_loop->quit();
}

bool RefuseWhileStepWaits(TDM1& dm)
{
    if (!g_waiting)
        return false;
    dm.ui().messageBox(QString(), StepBusyText(), UiSeam::Icon::Information);
    return true;
}

// GCC 12 at -O2 takes the request's empty optional shape, moved into the queue, for one
// that may be read uninitialized (a false alarm, an error under -Werror).
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
void RunStep(TDM1& dm, QWidget* window, StepKind kind, StepJob job)
{
    QPointer<DeskDatabase> workers = dm.Workers;
    if (!workers)
        throw db::DbError("the database is not connected", true);
    if (g_ended)
        throw StepCancelled();
    if (g_waiting)
        throw db::DbError(toCp932(StepBusyText()), false);
    if (!window)
        window = QApplication::activeModalWidget() ? QApplication::activeModalWidget()
                                                   : QApplication::activeWindow();

    QEventLoop loop;
    std::optional<DbReply> reply;
    DbRequest request;
    request.job = std::move(job);
    const std::uint64_t id = workers->submit(DeskDatabase::Lane::Work, std::move(request), &loop,
                                             [&reply, &loop](DbReply& r) {
                                                 reply = std::move(r);
                                                 loop.quit();
                                             });
    // The desk's workers replaced (a new login) or ended: the step's answer never comes.
    bool workersGone = false;
    QObject::connect(workers.data(), &QObject::destroyed, &loop, [&workersGone, &loop] {
        workersGone = true;
        loop.quit();
    });
    bool cancelled = false;
    bool closeWanted = false;
    QPointer<QWidget> host;
    {
        g_waiting = true;
        g_loop = &loop;
        Waiting waiting(hostOf(window), loop);
        loop.exec(QEventLoop::AllEvents);
        g_waiting = false;
        g_loop = nullptr;
        cancelled = waiting.cancelled();
        closeWanted = waiting.closeWanted();
        host = waiting.host();
    }
    if (closeWanted && host && !g_ended) {
        // After the caller has unwound: the window closes as the person asked.
        QTimer::singleShot(0, host, [host] {
            if (host)
                host->close();
        });
    }
    if (reply) {
        if (!reply->ok)
            failed(*reply, kind);
        return;
    }
    if (workersGone)
        throw db::DbError("the database is not connected", true);
    workers->cancel(id);
    if (g_ended && kind == StepKind::Write)
        qWarning("desk: ended while a write waited for the database; whether it was saved is "
                 "not known");
    else if (cancelled && kind == StepKind::Write)
        dm.ui().messageBox(QString(), StepWriteCancelledText(), UiSeam::Icon::Warning);
    // Cancelled, or every event loop told to end (the desk quits): nothing more to say.
    throw StepCancelled();
}
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

db::RowSet QueryStep(TDM1& dm, QWidget* window, std::string sql, db::Params params)
{
    return RunStepFor<db::RowSet>(dm, window, StepKind::Read,
                                  [sql = std::move(sql), params = std::move(params)](
                                      db::Connection& c) { return c.query(sql, params); });
}

void OpenStep(TDM1& dm, QWidget* window, DataSet& set)
{
    set.close();
    ShapedResult rows = RunStepFor<ShapedResult>(
        dm, window, StepKind::Read,
        [shape = set.shape(), sql = set.sql(), params = set.params()](db::Connection& c) {
            return ShapeResult(shape, c.query(sql, params));
        });
    set.adopt(std::move(rows));
}

} // namespace telvane
