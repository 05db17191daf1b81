#pragma once
// Shared set-up of the master-window tests: a data module over a demo database of one
// engine, a scripted person, and a way to act on the modal dialog that comes up next.

#include "Cp932Qt.h"
#include "DbStep.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "IniFile.h"
#include "Passwd.h"
#include "ScriptedClientUi.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QFile>
#include <QTemporaryDir>
#include <QTimer>
#include <QWidget>

#include <functional>
#include <map>
#include <memory>

namespace telvane::test {

inline std::string sj(const char* utf8)
{
    return toCp932(QString::fromUtf8(utf8));
}

// Empties every table and loads schema/demo-data.sql (UTF-8 there, Shift_JIS here).
inline void loadDemo(db::Connection& c)
{
    for (const char* t :
         {"TSyslog", "TTelNo", "MTokuiUser", "MTokui", "MUser", "MRank", "MGyoushu"})
        c.execute(std::string("delete from ") + t);
    runDemoStatements(c);
}

// One database per engine for the whole run; every desk() starts from the demo data.
class MasterDbs
{
public:
    TestDatabase& get(Engine engine, int mojiCode = 0)
    {
        const int key = int(engine) * 2 + mojiCode;
        auto it = m_dbs.find(key);
        if (it == m_dbs.end())
            it = m_dbs.emplace(key, createTestDatabase(engine, "masters", mojiCode)).first;
        return it->second;
    }

private:
    std::map<int, TestDatabase> m_dbs;
};

// A desk: settings file, scripted person, connected data module with the desk's workers:
// the master windows run their statements as steps on the Work worker, as in the running
// desk.
struct MasterDesk
{
    ScriptedClientUi ui;
    FixedClock clock;
    QTemporaryDir dir;
    std::unique_ptr<TDM1> dm;
    std::unique_ptr<DeskDatabase> workers;
    std::unique_ptr<db::Connection> raw;

    // The master windows' steps on the desk's workers, as in the running desk.
    void useWorkers()
    {
        workers = std::make_unique<DeskDatabase>(dm->OpenedParams(), dm->SessionStatements());
        dm->Workers = workers.get();
    }

    // extra: "Section/Key=value" lines.
    bool start(const TestDatabase& db, int mojiCode, const QStringList& extra = {},
               bool demo = true)
    {
        raw = connectTo(db);
        if (demo)
            loadDemo(*raw);
        const std::string path = dir.filePath(QStringLiteral("tsyslog.ini")).toStdString();
        IniFile ini(path);
        writeDatabaseSettings(ini, db);
        ini.writeInteger("Database", "MojiCode", mojiCode);
        for (const QString& line : extra) {
            const QStringList parts = line.split('=');
            const QStringList sk = parts[0].split('/');
            ini.writeString(sk[0].toStdString(), sk[1].toStdString(), toCp932(parts[1]));
        }
        dm = std::make_unique<TDM1>(path, ui, clock);
        // The windows' steps on the desk's workers, as in the running desk.
        const bool ok = dm->DataModuleCreate() && dm->isConnected();
        if (ok)
            useWorkers();
        return ok;
    }
};

// Runs fn on the next modal window other than `after` once it is shown (polling; the
// modal loop of the code under test keeps the events flowing).
inline void whenModal(std::function<void(QWidget*)> fn, QWidget* after = nullptr)
{
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn, after] {
        QWidget* w = QApplication::activeModalWidget();
        // A window whose database step still waits takes no input yet.
        if (!w || w == after || !w->isVisible() || StepWaiting())
            return;
        timer->stop();
        timer->deleteLater();
        fn(w);
    });
    timer->start();
}

} // namespace telvane::test
