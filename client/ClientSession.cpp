#include "ClientSession.h"

#include "ClientUi.h"
#include "DeskDatabase.h"
#include "Desktop.h"
#include "SingleInstance.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TSyslogMessage.h"

#include <QDir>
#include <QFile>
#include <QStandardPaths>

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

ClientSession::~ClientSession()
{
    // The workers first (no reply arrives for what goes next), then the pop-ups with the
    // data module, then the window with the receiver.
    if (m_main)
        m_main->SetDeskDatabase(nullptr);
    m_database.reset();
    m_dm.reset();
    m_main.reset();
}

ClientSession::Result ClientSession::Start()
{
    InstallFontSubstitutions();
    m_guard = std::make_unique<SingleInstance>(QString::fromLatin1(kInstanceName));
    if (!m_guard->tryAcquire()) {
        m_ui.messageBox(QString(), QStringLiteral("既に起動しています。"), UiSeam::Icon::None);
        return Result::AlreadyRunning;
    }

    const std::string iniPath = m_options.iniPath.toStdString();
    m_main = std::make_unique<TFormMain>(m_ui, iniPath);
    QObject::connect(m_main.get(), &TFormMain::closed, [this] { m_ui.quit(); });
    m_main->FormCreate();

    m_dm = std::make_unique<TDM1>(iniPath, m_ui, m_clock);
    m_main->SetDataModule(m_dm.get());
    if (!m_dm->DataModuleCreate())
        return Result::Ended;
    TSyslogMessage::SetPop(m_dm->settings().Pop);
    if (m_dm->connection()) {
        m_database =
            std::make_unique<DeskDatabase>(m_dm->OpenedParams(), m_dm->SessionStatements());
        m_main->SetDeskDatabase(m_database.get());
    }

    if (!m_options.hide)
        m_main->show();
    else if (!m_main->HasTray())
        m_main->showMinimized(); // no tray to come back through: keep it reachable
    return Result::Running;
}

} // namespace telvane
