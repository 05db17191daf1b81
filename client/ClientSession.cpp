#include "ClientSession.h"

#include "ClientUi.h"
#include "DbStep.h"
#include "DeskDatabase.h"
#include "Desktop.h"
#include "SingleInstance.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TSyslogMessage.h"

#include <QApplication>
#include <QDialog>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTimer>
#include <QtDebug>

#include <mutex>
#include <thread>

namespace telvane {
namespace {

// The copy is created owner-only, so that no other user can open it (it may come to hold
// Passwd) even for a moment. A copy that could not be written whole is removed, so the
// next start tries again.
void CopyPrivately(const QString& from, const QString& to)
{
    QFile source(from);
    if (!source.open(QIODevice::ReadOnly))
        return;
    const QByteArray content = source.readAll();
    QFile target(to);
    if (!target.open(QIODevice::WriteOnly | QIODevice::NewOnly,
                     QFile::ReadOwner | QFile::WriteOwner))
        return;
    if (source.error() != QFileDevice::NoError || target.write(content) != content.size() ||
        !target.flush()) {
        target.close();
        target.remove();
    }
}

} // namespace

QString UserConfigFolder(const QString& machineDir)
{
    const QString base = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
    if (base.isEmpty())
        return machineDir;
    return QDir(base).filePath(QStringLiteral("telvane"));
}

QString UserConfigDir(const QString& machineDir)
{
    const QString dir = UserConfigFolder(machineDir);
    if (dir == machineDir || !QDir().mkpath(dir))
        return machineDir;
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    const QString own = QDir(dir).filePath(QStringLiteral("tsyslog.ini"));
    const QString machine = QDir(machineDir).filePath(QStringLiteral("tsyslog.ini"));
    if (!QFile::exists(own) && QFile::exists(machine))
        CopyPrivately(machine, own);
    return dir;
}

ClientOptions ParseClientArguments(const QStringList& arguments, const QString& programDir)
{
    ClientOptions o;
    o.iniPath = QDir(programDir).filePath(QStringLiteral("tsyslog.ini"));
    QStringList rest;
    for (int i = 1; i < arguments.size(); ++i) {
        const QString& a = arguments[i];
        if (a == QLatin1String("--config")) {
            if (i + 1 >= arguments.size()) {
                o.error = QStringLiteral("--config needs a file name");
                return o;
            }
            o.iniPath = QDir::current().absoluteFilePath(arguments[++i]);
        } else if (a.startsWith(QLatin1String("--config="))) {
            o.iniPath = QDir::current().absoluteFilePath(a.mid(9));
        } else {
            rest << a;
        }
    }
    o.hide = !rest.isEmpty() && rest.first() == QLatin1String("/hide");
    return o;
}

ClientSession::ClientSession(ClientUi& ui, Clock& clock, ClientOptions options)
    : m_ui(ui), m_clock(clock), m_options(std::move(options))
{
}

struct StartupAttempt
{
    std::mutex mutex;
    QObject* target = nullptr; // null once the session no longer listens
};

namespace {

// The server cannot be reached (down, hung, no route, too busy) rather than refusing the
// login or the database: the desk keeps trying instead of asking.
bool ServerAway(const db::DbError& e, int driver)
{
    if (driver == int(db::Driver::MySql)) {
        const long code = e.code();
        // Client-side failures (CR_*: no connection, no answer, lost in the handshake),
        // too many connections, a server shutting down.
        return code == 0 || code >= 2000 || code == 1040 || code == 1053;
    }
    return db::firebirdErrorKind({e.code()}) == db::ErrorKind::ConnectionLost;
}

constexpr int kConnectRetryMs = 5000;

} // namespace

ClientSession::~ClientSession()
{
    // An attempt still under way answers nobody; it ends with its connect time-out.
    if (m_attempt) {
        const std::lock_guard lock(m_attempt->mutex);
        m_attempt->target = nullptr;
    }
    m_context.reset();
    // The workers first (no reply arrives for what goes next), then the pop-ups with the
    // data module, then the window with the receiver.
    if (m_main)
        m_main->SetDeskDatabase(nullptr);
    m_database.reset();
    m_dm.reset();
    m_main.reset();
}

void ClientSession::End()
{
    if (std::exchange(m_ended, true))
        return;
    EndSteps();
    // Every window but the main one (closed already): a modal window's or a box's own
    // loop ends with it; the others (pop-ups, broadcast windows, histories) are only hidden,
    // since a window a step waits in refuses to close.
    const QList<QWidget*> windows = QApplication::topLevelWidgets();
    for (QWidget* w : windows) {
        if (w == m_main.get() || !w->isVisible())
            continue;
        if (auto* dialog = qobject_cast<QDialog*>(w))
            dialog->done(QDialog::Rejected);
        else
            w->hide();
    }
    m_ui.quit();
}

ClientSession::Result ClientSession::Start()
{
    ResumeSteps();
    InstallFontSubstitutions();
    m_guard = std::make_unique<SingleInstance>(QString::fromLatin1(kInstanceName));
    if (!m_guard->tryAcquire()) {
        m_ui.messageBox(QString(), QStringLiteral("既に起動しています。"), UiSeam::Icon::None);
        return Result::AlreadyRunning;
    }

    const std::string iniPath = m_options.iniPath.toStdString();
    m_main = std::make_unique<TFormMain>(m_ui, iniPath);
    QObject::connect(m_main.get(), &TFormMain::closed, [this] { End(); });
    m_main->FormCreate();

    m_dm = std::make_unique<TDM1>(iniPath, m_ui, m_clock);
    m_main->SetDataModule(m_dm.get());
    m_dm->ConnectLater = true;
    if (!m_dm->DataModuleCreate())
        return Result::Ended;
    TSyslogMessage::SetPop(m_dm->settings().Pop);
    if (m_dm->ConnectionWanted()) {
        m_context = std::make_unique<QObject>();
        const db::ConnectionParams params = m_dm->StartupParams();
        // Callers are looked up (and the log read) by the workers from the start: while
        // the server cannot be reached they say so and keep trying by themselves.
        StartWorkers(params);
        m_main->DatabaseConnecting(true);
        Connect(params);
    }

    if (!m_options.hide)
        m_main->show();
    else if (!m_main->HasTray())
        m_main->showMinimized(); // no tray to come back through: keep it reachable
    return Result::Running;
}

void ClientSession::StartWorkers(const db::ConnectionParams& params)
{
    const bool wasAway = m_database && !m_database->available();
    m_main->SetDeskDatabase(nullptr);
    m_database = std::make_unique<DeskDatabase>(params, m_dm->SessionStatements());
    m_workersParams = params;
    m_main->SetDeskDatabase(m_database.get());
    if (wasAway)
        m_main->DatabaseAvailability(true, {}); // reads the log again
    else
        m_main->RefreshLogInBackground();
}

void ClientSession::Connect(const db::ConnectionParams& params)
{
    auto attempt = std::make_shared<StartupAttempt>();
    attempt->target = m_context.get();
    m_attempt = attempt;
    // Only asks whether the server takes this login (the login prompt's fallback hangs on
    // the answer): the connection closes at once, the workers are the desk's connections.
    std::thread([this, attempt, params] {
        std::optional<db::DbError> failure;
        try {
            std::unique_ptr<db::Connection> probe = db::Connection::create(params.driver);
            if (!probe)
                throw db::DbError("unknown database driver " + std::to_string(params.driver),
                                  false);
            probe->open(params);
            probe->close();
        } catch (const db::DbError& e) {
            failure = e;
        }
        const std::lock_guard lock(attempt->mutex);
        if (!attempt->target)
            return; // the session is gone
        QMetaObject::invokeMethod(
            attempt->target, [this, params, failure] { Connected(params, failure); },
            Qt::QueuedConnection);
    }).detach();
}

void ClientSession::Connected(const db::ConnectionParams& params,
                              const std::optional<db::DbError>& failure)
{
    if (!failure) {
        m_dm->ConnectionOpened(params);
        m_main->DatabaseConnecting(false);
        // A login given at the prompt: the workers take it too.
        if (params.userName != m_workersParams.userName ||
            params.password != m_workersParams.password ||
            params.database != m_workersParams.database)
            StartWorkers(params);
        return;
    }
    if (ServerAway(*failure, params.driver)) {
        // The workers say the outage once and notice the server's return; this one tries
        // again meanwhile, off the GUI thread.
        qWarning("the database cannot be reached yet: %s", failure->what());
        QTimer::singleShot(kConnectRetryMs, m_context.get(), [this, params] { Connect(params); });
        return;
    }
    const std::optional<db::ConnectionParams> next = m_dm->ConnectionRefused(failure->what());
    if (next)
        Connect(*next);
}

} // namespace telvane
