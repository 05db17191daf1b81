#pragma once
// One run of the desk client, in the order the program starts: the single-instance
// guard, the main window and its creation handler (port, receiver), the data module and
// the database workers, then the main window shown unless started with "/hide"; the
// start-up connection opens in the background. main.cpp runs the event loop
// over it; tests drive it in-process.

#include "db/Database.h"

#include <QObject>
#include <QString>
#include <QStringList>

#include <memory>
#include <optional>

namespace telvane {

class Clock;
class ClientUi;
class DeskDatabase;
class SingleInstance;
class TDM1;
class TFormMain;

struct ClientOptions
{
    QString iniPath;   // tsyslog.ini: next to the program unless --config FILE
    bool hide = false; // the first argument is exactly "/hide"
    QString error;     // a command line that cannot be used
};

// arguments: as QCoreApplication::arguments() (the program first).
ClientOptions ParseClientArguments(const QStringList& arguments, const QString& programDir);

// The settings folder of an installed desk for the current user: $XDG_CONFIG_HOME/telvane
// (made, private to the user). When it holds no tsyslog.ini yet, the machine's
// machineDir/tsyslog.ini is copied there (owner-only: it may hold Passwd) as the start.
// Falls back to machineDir when the user has no writable configuration folder.
QString UserConfigDir(const QString& machineDir);

// The folder UserConfigDir gives, without making it or copying anything there.
QString UserConfigFolder(const QString& machineDir);

// One attempt at the start-up connection, run on a thread of its own.
struct StartupAttempt;

class ClientSession
{
public:
    static constexpr const char* kInstanceName = "Ident8150";

    enum class Result
    {
        Running,        // started; run the event loop
        AlreadyRunning, // another copy holds the guard; the message has been shown
        Ended,          // the data module ended the start (no database); quit was asked
    };

    ClientSession(ClientUi& ui, Clock& clock, ClientOptions options);
    ~ClientSession();

    // Shows the window at once: the database is reached in the background (the status
    // bar says so while it cannot be), so Database() and the first call log follow.
    Result Start();

    TFormMain* MainWindow() const { return m_main.get(); }
    // 終了 (the main window closed): whatever waits gives up — the database step (its
    // write's outcome logged as unknown), a modal window or box, the pop-ups — and the
    // program is told to end (ClientUi::quit). True once called.
    void End();
    bool Ended() const { return m_ended; }
    TDM1* DataModule() const { return m_dm.get(); }
    // The desk's database workers; nullptr while the desk has no database.
    DeskDatabase* Database() const { return m_database.get(); }

private:
    // Tries the login off the GUI thread (a connection opened and closed at once); the
    // answer comes to Connected.
    void Connect(const db::ConnectionParams& params);
    void Connected(const db::ConnectionParams& params, const std::optional<db::DbError>& failure);
    void StartWorkers(const db::ConnectionParams& params);

    ClientUi& m_ui;
    Clock& m_clock;
    ClientOptions m_options;
    std::unique_ptr<SingleInstance> m_guard;
    std::unique_ptr<TFormMain> m_main;
    std::unique_ptr<TDM1> m_dm;
    std::unique_ptr<DeskDatabase> m_database;
    db::ConnectionParams m_workersParams; // what m_database connects with
    std::unique_ptr<QObject> m_context;   // receives the attempts' answers; gone first
    std::shared_ptr<StartupAttempt> m_attempt;
    bool m_ended = false;
};

} // namespace telvane
