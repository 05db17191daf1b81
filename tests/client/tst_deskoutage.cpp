// The desk while its database goes away: connections the server drops (MariaDB's
// wait_timeout, a server restart, a Firebird restart) and hung servers (stopped with
// SIGSTOP). Real servers, real datagrams on 127.0.0.1, the desk in-process under the
// offscreen platform. The Firebird server is shared by every test run of the machine:
// where this run did not start it, its restart and hang are made by a TCP gate in front
// of it, which the desk cannot tell from the real thing.
#include "CallIn.h"
#include "ClientSession.h"
#include "Cp932Qt.h"
#include "DbStep.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "IniFile.h"
#include "ScriptedClientUi.h"
#include "StallMeter.h"
#include "TDM1.h"
#include "TFormCust.h"
#include "TFormCustView.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSum.h"
#include "TTelvane.h"
#include "TcpGate.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QSignalSpy>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>
#include <optional>

using namespace telvane;
using namespace telvane::test;

namespace {

// scripts/test-servers with a command and its arguments ("galera-kill", "1").
bool controlServersWith(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(sourceDir() + "/scripts/test-servers", arguments);
    return process.waitForFinished(180000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

int freePort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

QByteArray incoming(const char* number)
{
    return QByteArray("<30>TEL2 InComing Call from ") + number + " ring";
}

QList<TFormPop*> openPops()
{
    QList<TFormPop*> pops;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<TFormPop*>(w); p && p->isVisible())
            pops << p;
    }
    return pops;
}

QString labelText(QWidget* pop, const char* name)
{
    auto* l = pop->findChild<QLabel*>(QLatin1String(name));
    return l ? l->text() : QString();
}

// The open pop-up of a number, if any.
TFormPop* popOf(const char* number)
{
    for (TFormPop* p : openPops()) {
        if (labelText(p, "TelNo") == QLatin1String(number))
            return p;
    }
    return nullptr;
}

// The 中止 button of the step that waits, once its note shows.
QPushButton* stepCancel()
{
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String("StepCancel") && w->isVisible())
            return qobject_cast<QPushButton*>(w);
    }
    return nullptr;
}

// The server faults a test makes, by engine: the test servers' own commands for the
// private MariaDB and for a Firebird server this run started; a gate otherwise.
class Faults
{
public:
    explicit Faults(Engine engine) : m_engine(engine)
    {
        const QByteArray fbDir = qgetenv("TELVANE_TEST_FB_SERVER_DIR");
        m_ownFirebird = QFile::exists(QString::fromLocal8Bit(fbDir) + "/pid");
        if (m_engine == Engine::FirebirdServer && !m_ownFirebird) {
            m_gate = std::make_unique<TcpGate>(firebirdServerPort());
            m_gate->setMode(TcpGate::Mode::Forward);
        }
    }
    // The database string the desk is to use.
    std::string databaseName(const TestDatabase& db) const
    {
        if (!m_gate)
            return db.databaseName;
        return "127.0.0.1/" + std::to_string(m_gate->port()) +
               db.databaseName.substr(db.databaseName.find(':'));
    }
    bool restart()
    {
        if (m_gate) {
            m_gate->cutAll();
            return true;
        }
        const QString server = m_engine == Engine::MySql ? "mysql" : "firebird";
        return controlServers(server + "-stop") && controlServers(server + "-start");
    }
    bool freeze(bool on)
    {
        if (m_gate) {
            m_gate->setMode(on ? TcpGate::Mode::Frozen : TcpGate::Mode::Forward);
            return true;
        }
        const QString server = m_engine == Engine::MySql ? "mysql" : "firebird";
        return controlServers(server + (on ? "-freeze" : "-thaw"));
    }

private:
    Engine m_engine;
    bool m_ownFirebird = false;
    std::unique_ptr<TcpGate> m_gate;
};

struct Desk
{
    ScriptedClientUi ui;
    SteppedClock clock;
    std::string ini;
    int port = 0;
    std::unique_ptr<ClientSession> session;

    TFormMain* main() const { return session->MainWindow(); }
    TDM1* dm() const { return session->DataModule(); }

    void send(const QByteArray& datagram)
    {
        QUdpSocket out;
        out.writeDatagram(datagram, QHostAddress::LocalHost, quint16(port));
    }
    // A call from the number, 10 s after the one before (clear of the repeat gate).
    void call(const char* number)
    {
        clock.current = clock.current.addSecs(10);
        send(incoming(number));
    }
};

} // namespace

Q_DECLARE_METATYPE(telvane::test::Engine)

class TestDeskOutage : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;
    int m_n = 0;

    std::unique_ptr<Desk> startDesk(const TestDatabase& db, const std::string& databaseName)
    {
        auto d = std::make_unique<Desk>();
        d->ini = m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(d->ini);
        writeDatabaseSettings(ini, db);
        ini.writeString("Database", "DatabaseName", databaseName);
        d->port = freePort();
        ini.writeInteger("General", "Port", d->port);
        ini.writeInteger("General", "Pop", 0); // pop-ups stay until closed
        ClientOptions o;
        o.iniPath = QString::fromStdString(d->ini);
        o.hide = true;
        d->session = std::make_unique<ClientSession>(d->ui, d->clock, o);
        if (d->session->Start() != ClientSession::Result::Running || !d->session->Database())
            return nullptr;
        // The connection opens, and the first call log comes, in the background.
        TDM1* dm = d->session->DataModule();
        (void)QTest::qWaitFor([dm] { return dm->isConnected() && dm->QSyslog()->isOpen(); }, 20000);
        return d;
    }

    static void closePops()
    {
        for (TFormPop* p : openPops())
            p->close();
        QTRY_VERIFY(openPops().isEmpty());
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Engine>();
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }

    // The server drops the desk's connections: the next call pops up its customer as the
    // database has it (renamed on another desk after the desk read its caller index).
    void droppedConnectionNextCallShowsCustomer_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<QString>("fault");
        QTest::newRow("MariaDB wait_timeout") << Engine::MySql << "wait_timeout";
        QTest::newRow("MariaDB restart") << Engine::MySql << "restart";
        QTest::newRow("Firebird server restart") << Engine::FirebirdServer << "restart";
    }
    void droppedConnectionNextCallShowsCustomer()
    {
        QFETCH(Engine, engine);
        QFETCH(QString, fault);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "deskdrop", db, why), why.constData());
        Faults faults(engine);
        std::unique_ptr<db::Connection> admin;
        std::string oldWaitTimeout;
        if (fault == "wait_timeout") {
            // Sessions opened from now on (the desk's) are dropped after 2 idle seconds.
            admin = connectTo(db);
            oldWaitTimeout = admin->query("select @@global.wait_timeout as W").at(0, "W").bytes;
            admin->execute("set global wait_timeout = 2");
        }
        auto desk = startDesk(db, faults.databaseName(db));
        if (admin)
            admin->execute("set global wait_timeout = " + oldWaitTimeout);
        QVERIFY(desk);
        QSignalSpy availability(desk->session->Database(), &DeskDatabase::availabilityChanged);

        desk->call("0312345678");
        QTRY_VERIFY(popOf("0312345678"));
        QCOMPARE(labelText(popOf("0312345678"), "CustName"), QStringLiteral("㈱山田製作所"));
        closePops();
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);
        connectTo(db)->execute("update MTokui set TokuiNameS = :n where TokuiID = 2",
                               {{"n", db::Value::text(toCp932(QStringLiteral("改名工場")))}});

        if (fault == "wait_timeout")
            QTest::qWait(3500);
        else
            QVERIFY(faults.restart());

        desk->call("0455551234");
        QTRY_VERIFY_WITH_TIMEOUT(popOf("0455551234"), 20000);
        // On a loaded machine a new Firebird attachment can take longer than the pop-up's
        // 0.6 s: the record then fills the pop-up in when it comes.
        QTRY_COMPARE_WITH_TIMEOUT(labelText(popOf("0455551234"), "CustName"),
                                  QStringLiteral("改名工場"), 20000);
        // Noticed on the failing statement and retried: no outage was said. (Behind the
        // gate a Firebird reconnect is now and then refused by the server at once; the
        // desk then says so and is back 3 s later, which the look-up above does not see.)
        if (engine == Engine::MySql)
            QCOMPARE(availability.count(), 0);
        dropTestDatabase(db);
    }

    // The server stopped for a while: calls pop up at once, the regular callers with
    // their names from the desk's caller index and, once the desk knows the server is
    // away, a number the index does not hold with the note; the outage is said once in
    // the status bar (no message box, however many calls and refreshes), and the desk
    // comes back by itself when the server does.
    void outageSaidOnceAndLeft()
    {
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "deskaway", db, why), why.constData());
        auto desk = startDesk(db, db.databaseName);
        QVERIFY(desk);
        auto* status = desk->main()->findChild<QLabel*>(QStringLiteral("DbStatus"));
        QVERIFY(status);
        QVERIFY(status->text().isEmpty());
        QSignalSpy availability(desk->session->Database(), &DeskDatabase::availabilityChanged);
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);

        QVERIFY(controlServers(QStringLiteral("mysql-stop")));
        bool started = false;
        auto restart = qScopeGuard([&] {
            if (!started)
                controlServers(QStringLiteral("mysql-start"));
        });
        const std::pair<const char*, QString> calls[] = {
            {"0312345678", QStringLiteral("㈱山田製作所")},
            {"0455551234", QStringLiteral("山田製作所 横浜工場")},
            {"0612345678", QStringLiteral("ソフト表計算")},
        };
        for (const auto& [number, name] : calls) {
            desk->call(number);
            QTRY_VERIFY(popOf(number));
            QCOMPARE(labelText(popOf(number), "CustName"), name);
        }
        QTRY_COMPARE(status->text(), TFormMain::DatabaseAwayText());
        closePops(); // three slots
        desk->call("0399990000");
        QTRY_VERIFY(popOf("0399990000"));
        QCOMPARE(labelText(popOf("0399990000"), "CustName"), UnknownCallerNote());
        QCOMPARE(availability.count(), 1);
        QVERIFY(desk->ui.errors.isEmpty());
        QVERIFY(desk->ui.boxes.empty());
        closePops();

        QVERIFY(controlServers(QStringLiteral("mysql-start")));
        started = true;
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), TFormMain::DatabaseBackText(), 30000);
        QCOMPARE(availability.count(), 2);
        desk->call("55559876");
        QTRY_VERIFY_WITH_TIMEOUT(popOf("55559876"), 10000);
        QCOMPARE(labelText(popOf("55559876"), "CustName"), QStringLiteral("ｶﾌｪ ﾐﾄﾞﾘ"));
        dropTestDatabase(db);
    }

    // A hung server: calls pop up within a second from the desk's caller index (a number
    // registered on another desk since the index was read as unregistered), the menus
    // open, and after the thaw that pop-up gets its customer and the desk works on.
    void hungServerCallStillShown_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("MariaDB") << Engine::MySql;
        QTest::newRow("Firebird server") << Engine::FirebirdServer;
    }
    void hungServerCallStillShown()
    {
        QFETCH(Engine, engine);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "deskhang", db, why), why.constData());
        Faults faults(engine);
        auto desk = startDesk(db, faults.databaseName(db));
        QVERIFY(desk);
        desk->call("0312345678");
        QTRY_VERIFY(popOf("0312345678"));
        closePops();
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);
        QTRY_VERIFY(desk->dm()->SummaryMasterCache()->kept());
        connectTo(db)->execute(
            "insert into TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki) "
            "values ('0399990000', 2, '002', '', '')");

        QVERIFY(faults.freeze(true));
        bool thawed = false;
        auto thaw = qScopeGuard([&] {
            if (!thawed)
                faults.freeze(false);
        });
        StallMeter stalls;
        // The summary's master tables are read again (the number above changed them): that
        // read waits on the hung server, the desk's next look at them does not.
        desk->main()->RefreshSummaryMasters();
        QTest::qWait(300);
        desk->main()->RefreshSummaryMasters();
        QElapsedTimer sent;
        sent.start();
        desk->call("0455551234");
        QVERIFY(QTest::qWaitFor([] { return popOf("0455551234") != nullptr; }, 5000));
        const qint64 popMs = sent.elapsed();
        // 1 s is the promise; the bound leaves room for a loaded machine.
        QVERIFY2(popMs < 2000, QByteArray::number(popMs).constData());
        QCOMPARE(labelText(popOf("0455551234"), "CustName"), QStringLiteral("山田製作所 横浜工場"));
        sent.start();
        desk->call("0399990000");
        QVERIFY(QTest::qWaitFor([] { return popOf("0399990000") != nullptr; }, 5000));
        QVERIFY2(sent.elapsed() < 2000, QByteArray::number(sent.elapsed()).constData());
        TFormPop* pop = popOf("0399990000");
        QCOMPARE(labelText(pop, "CustName"), QStringLiteral("未登録"));

        // The desk's menus open while the server hangs.
        QMenu* file = desk->main()->menuBar()->actions().first()->menu();
        QVERIFY(file);
        file->popup(QPoint(10, 10));
        QTRY_VERIFY(file->isVisible());
        file->close();
        QVERIFY2(stalls.longest() < 500, QByteArray::number(stalls.longest()).constData());

        QTest::qWait(1500);
        QVERIFY(faults.freeze(false));
        thawed = true;
        // The late answer fills the pop-up in.
        QTRY_COMPARE_WITH_TIMEOUT(labelText(pop, "CustName"), QStringLiteral("山田製作所 横浜工場"),
                                  30000);
        QCOMPARE(pop->TokuiID, std::string("2"));

        desk->call("0612345678");
        QTRY_VERIFY_WITH_TIMEOUT(popOf("0612345678"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(popOf("0612345678"), "CustName"),
                                  QStringLiteral("ソフト表計算"), 30000);
        dropTestDatabase(db);
    }

    // A hung server under the master windows: the customer list being opened and a
    // customer's save wait on the desk's worker while calls pop up and the GUI thread
    // goes on; 中止 gives each window back (the dialog with what was typed), and after
    // the thaw the same OK stores the change without a restart.
    void hungServerMasterWindows_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("MariaDB") << Engine::MySql;
        QTest::newRow("Firebird server") << Engine::FirebirdServer;
    }
    void hungServerMasterWindows()
    {
        QFETCH(Engine, engine);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "deskmasters", db, why), why.constData());
        Faults faults(engine);
        auto desk = startDesk(db, faults.databaseName(db));
        QVERIFY(desk);
        TDM1& dm = *desk->dm();

        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("修正");
        dialog.TargetTokuiID = 1;
        dialog.OnSave = [&] {
            SaveTokui(dm, dialog.Record(), false, dialog.UserListChanged, dialog.LinkedUserIDs());
        };
        dialog.FormShow();
        dialog.show();
        auto* name = dialog.findChild<QLineEdit*>(QStringLiteral("EditTokuiName"));
        QVERIFY(name);
        const QString typed = QStringLiteral("山田製作所 本社");
        name->setText(typed);

        QVERIFY(faults.freeze(true));
        bool thawed = false;
        auto thaw = qScopeGuard([&] {
            if (!thawed)
                faults.freeze(false);
        });
        StallMeter stalls;
        // Once the waiting step's note shows: a call pops up within the bound, then 中止.
        qint64 popMs = -1;
        auto whileWaiting = [&](const char* number) {
            popMs = -1;
            QTimer::singleShot(0, [&, number] {
                if (!QTest::qWaitFor([] { return stepCancel() != nullptr; }, 10000))
                    return;
                QElapsedTimer sent;
                sent.start();
                desk->call(number);
                if (QTest::qWaitFor([number] { return popOf(number) != nullptr; }, 5000))
                    popMs = sent.elapsed();
                stepCancel()->click();
            });
        };

        whileWaiting("0312345678");
        {
            TFormCustView view(dm, desk->main());
            view.Mode = QStringLiteral("Tokui");
            view.PrepareList("1");
            QVERIFY(!view.List()->isOpen()); // cancelled: nothing read, nothing more asked
        }
        QVERIFY2(popMs >= 0 && popMs < 2000, QByteArray::number(popMs).constData());

        whileWaiting("0455551234");
        dialog.accept();
        QVERIFY2(popMs >= 0 && popMs < 2000, QByteArray::number(popMs).constData());
        QVERIFY(dialog.isVisible());
        QCOMPARE(name->text(), typed);
        QVERIFY(!StepWaiting());
        // 1 s is the promise; the bound leaves room for a loaded machine.
        QVERIFY2(stalls.longest() < 1000, QByteArray::number(stalls.longest()).constData());
        // The outage is the status bar's, not a stack of boxes.
        QVERIFY(desk->ui.errors.isEmpty());
        for (const QString& text : desk->ui.boxTexts())
            QCOMPARE(text, StepWriteCancelledText());
        closePops();

        QVERIFY(faults.freeze(false));
        thawed = true;
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        QVERIFY(!dialog.isVisible());
        QVERIFY(desk->ui.confirms.empty());
        std::unique_ptr<db::Connection> check = connectTo(db);
        QCOMPARE(fromCp932(check->query("select TokuiName from MTokui where TokuiID = 1")
                               .at(0, "TokuiName")
                               .bytes)
                     .trimmed(),
                 typed);
        check.reset();
        desk.reset();
        dropTestDatabase(db);
    }

    // A hung server is said in the status bar and the tray's tip at the first statement
    // it leaves unanswered (a caller look-up, within the Calls worker's time-out), with no
    // box, and the word goes once it answers again.
    void hungServerSaidWithinTheTimeOut()
    {
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "deskslow", db, why), why.constData());
        Faults faults(Engine::MySql);
        auto desk = startDesk(db, faults.databaseName(db));
        QVERIFY(desk);
        auto* status = desk->main()->findChild<QLabel*>(QStringLiteral("DbStatus"));
        QVERIFY(status);
        // A look-up first, so that the Calls worker holds a connection when the server hangs
        // (opening one to a hung server says the database away instead).
        bool connected = false;
        DbRequest probe;
        probe.statements.push_back({"select 1 as One", {}});
        desk->session->Database()->submit(DeskDatabase::Lane::Calls, std::move(probe), desk->main(),
                                          [&](DbReply& r) { connected = r.ok; });
        QTRY_VERIFY_WITH_TIMEOUT(connected, 10000);
        QVERIFY(faults.freeze(true));
        bool thawed = false;
        auto thaw = qScopeGuard([&] {
            if (!thawed)
                faults.freeze(false);
        });
        const QString word = QStringLiteral("応答しませんでした");
        QElapsedTimer called;
        called.start();
        desk->call("0499990000"); // not in the caller index: looked up
        QTRY_VERIFY_WITH_TIMEOUT(status->text().contains(word), 15000);
        // The Calls worker's time-out and the 2 s its connection's reads may take more.
        const qint64 ms = called.elapsed();
        QVERIFY2(ms < (DeskDatabase::kCallsTimeoutSeconds + 3) * 1000,
                 QByteArray::number(ms).constData());
        QVERIFY(desk->main()->IconTray1()->toolTip().contains(word));
        QVERIFY(desk->ui.boxes.empty());
        QVERIFY(desk->ui.errors.isEmpty());

        QVERIFY(faults.freeze(false));
        thawed = true;
        desk->call("0499990001");
        QTRY_VERIFY_WITH_TIMEOUT(!status->text().contains(word), 30000);
        QVERIFY(!desk->main()->IconTray1()->toolTip().contains(word));
        desk.reset();
        dropTestDatabase(db);
    }

    // 終了 while something waits on a hung server (a customer's save, the pop-up's 顧客
    // read, the summary): the wait gives up at once, the windows go, nothing more is
    // asked, the desk ends within 5 s, and a new start is accepted.
    void endWhileWaiting_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<QString>("what");
        for (const char* what : {"save", "popup", "summary"}) {
            QTest::newRow(qPrintable(QStringLiteral("MariaDB %1").arg(what)))
                << Engine::MySql << QString::fromLatin1(what);
            QTest::newRow(qPrintable(QStringLiteral("Firebird server %1").arg(what)))
                << Engine::FirebirdServer << QString::fromLatin1(what);
        }
    }
    void endWhileWaiting()
    {
        QFETCH(Engine, engine);
        QFETCH(QString, what);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "deskend", db, why), why.constData());
        Faults faults(engine);
        auto desk = startDesk(db, faults.databaseName(db));
        QVERIFY(desk);
        TDM1& dm = *desk->dm();
        if (what == "popup") {
            desk->call("0312345678");
            QVERIFY(QTest::qWaitFor([] { return popOf("0312345678") != nullptr; }, 5000));
        }
        std::optional<TFormCust> dialog;
        if (what == "save") {
            dialog.emplace(dm);
            dialog->EditMode = QStringLiteral("修正");
            dialog->TargetTokuiID = 1;
            dialog->OnSave = [&] {
                SaveTokui(dm, dialog->Record(), false, dialog->UserListChanged,
                          dialog->LinkedUserIDs());
            };
            dialog->FormShow();
            dialog->show();
            dialog->findChild<QLineEdit*>(QStringLiteral("EditTokuiName"))
                ->setText(QStringLiteral("山田製作所 本社"));
        }

        QVERIFY(faults.freeze(true));
        bool thawed = false;
        auto thaw = qScopeGuard([&] {
            if (!thawed)
                faults.freeze(false);
        });
        // Once the desk waits: 終了 from the tray.
        QElapsedTimer ended;
        QTimer::singleShot(0, [&] {
            const auto waiting = [&] {
                if (what == "summary")
                    return qobject_cast<TFormSum*>(QApplication::activeModalWidget()) != nullptr;
                return stepCancel() != nullptr;
            };
            if (!QTest::qWaitFor(waiting, 10000))
                return;
            QTest::qWait(300);
            ended.start();
            desk->main()->PopupMenu1()->findChild<QAction*>(QStringLiteral("TrayClose"))->trigger();
        });
        if (what == "save")
            dialog->accept();
        else if (what == "popup")
            popOf("0312345678")->findChild<QPushButton*>(QStringLiteral("btnCust"))->click();
        else
            desk->main()->Action(QStringLiteral("Sum"))->trigger();
        QVERIFY2(ended.isValid(), "the desk never waited");
        QVERIFY2(ended.elapsed() < 5000, QByteArray::number(ended.elapsed()).constData());
        QVERIFY(desk->session->Ended());
        QVERIFY(desk->ui.calls.contains(QStringLiteral("quit")));
        QVERIFY(!desk->main()->Telvane1()->Active());
        QVERIFY(!StepWaiting());
        QVERIFY(openPops().isEmpty());
        QVERIFY(!QApplication::activeModalWidget() ||
                !QApplication::activeModalWidget()->isVisible());
        // Nothing asked on the way out: the person said 終了.
        QVERIFY2(desk->ui.boxes.empty(), qPrintable(desk->ui.boxTexts().join('|')));
        QVERIFY(desk->ui.errors.isEmpty());
        dialog.reset();
        desk.reset();
        QVERIFY2(ended.elapsed() < 5000, QByteArray::number(ended.elapsed()).constData());

        QVERIFY(faults.freeze(false));
        thawed = true;
        auto again = startDesk(db, faults.databaseName(db));
        QVERIFY(again); // the single-instance lock went with the desk
        again.reset();
        dropTestDatabase(db);
    }

    // OnTelvane itself, told to end (SIGTERM: the way 終了 goes) while its workers wait on
    // a hung server: gone within 5 s, and a new start is accepted.
    void programEndsWithServerHung_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("MariaDB") << Engine::MySql;
        QTest::newRow("Firebird server") << Engine::FirebirdServer;
    }
    void programEndsWithServerHung()
    {
        QFETCH(Engine, engine);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "deskendproc", db, why), why.constData());
        Faults faults(engine);
        const std::string iniPath =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        const int port = freePort();
        {
            IniFile ini(iniPath);
            writeDatabaseSettings(ini, db);
            ini.writeString("Database", "DatabaseName", faults.databaseName(db));
            ini.writeInteger("General", "Port", port);
        }
        const auto start = [&](QProcess& program) {
            program.setProgram(qEnvironmentVariable("TELVANE_BINARY_DIR") + "/bin/OnTelvane");
            program.setArguments({"/hide", "--config", QString::fromStdString(iniPath)});
            program.setProcessChannelMode(QProcess::ForwardedChannels);
            program.start();
            // Up once its receiver holds the port (after the single-instance check).
            return program.waitForStarted(10000) &&
                   QTest::qWaitFor(
                       [&] {
                           return !QUdpSocket().bind(QHostAddress::AnyIPv4, quint16(port),
                                                     QAbstractSocket::DontShareAddress);
                       },
                       20000);
        };
        QProcess program;
        QVERIFY(start(program));
        QTest::qWait(1500); // its first call log read
        QVERIFY(faults.freeze(true));
        bool thawed = false;
        auto thaw = qScopeGuard([&] {
            if (!thawed)
                faults.freeze(false);
        });
        // A call: its look-up and the log's refresh wait on the hung server.
        QUdpSocket().writeDatagram(incoming("0312345678"), QHostAddress::LocalHost, quint16(port));
        QTest::qWait(1500);
        QElapsedTimer ending;
        ending.start();
        program.terminate();
        QVERIFY2(program.waitForFinished(5000), "still running 5 s after SIGTERM");
        QVERIFY2(ending.elapsed() < 5000, QByteArray::number(ending.elapsed()).constData());
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);

        QVERIFY(faults.freeze(false));
        thawed = true;
        QProcess again;
        QVERIFY(start(again)); // not 「既に起動しています。」
        again.terminate();
        QVERIFY(again.waitForFinished(10000));
        dropTestDatabase(db);
    }

    // The desk starts while MariaDB is stopped or hung: the window is up at once, the GUI
    // thread never waits, the status bar says the database cannot be reached, a call pops
    // up with its number and the note, the menus open; once the server is back the desk
    // connects by itself and reads its log, without a restart.
    void startWithServerAway_data()
    {
        QTest::addColumn<QString>("away");
        QTest::addColumn<QString>("back");
        QTest::newRow("stopped") << "mysql-stop"
                                 << "mysql-start";
        QTest::newRow("hung") << "mysql-freeze"
                              << "mysql-thaw";
    }
    void startWithServerAway()
    {
        QFETCH(QString, away);
        QFETCH(QString, back);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "deskstart", db, why), why.constData());
        QVERIFY(controlServers(away));
        bool restored = false;
        auto restore = qScopeGuard([&] {
            if (!restored)
                controlServers(back);
        });

        auto desk = std::make_unique<Desk>();
        desk->ini = m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        {
            IniFile ini(desk->ini);
            writeDatabaseSettings(ini, db);
            desk->port = freePort();
            ini.writeInteger("General", "Port", desk->port);
            ini.writeInteger("General", "Pop", 0);
        }
        ClientOptions o;
        o.iniPath = QString::fromStdString(desk->ini);
        o.hide = true;
        desk->session = std::make_unique<ClientSession>(desk->ui, desk->clock, o);
        StallMeter stalls;
        QElapsedTimer started;
        started.start();
        QCOMPARE(desk->session->Start(), ClientSession::Result::Running);
        const qint64 startMs = started.elapsed();
        QVERIFY2(startMs < 2000, QByteArray::number(startMs).constData());
        QVERIFY(!desk->dm()->isConnected());
        auto* status = desk->main()->findChild<QLabel*>(QStringLiteral("DbStatus"));
        QVERIFY(status);
        QTRY_COMPARE_WITH_TIMEOUT(status->text(), TFormMain::DatabaseAwayText(), 30000);

        desk->call("0455551234");
        QVERIFY(QTest::qWaitFor([] { return popOf("0455551234") != nullptr; }, 5000));
        QCOMPARE(labelText(popOf("0455551234"), "CustName"), UnknownCallerNote());
        QMenu* file = desk->main()->menuBar()->actions().first()->menu();
        QVERIFY(file);
        file->popup(QPoint(10, 10));
        QTRY_VERIFY(file->isVisible());
        file->close();
        QVERIFY2(stalls.longest() < 500, QByteArray::number(stalls.longest()).constData());
        QVERIFY(desk->ui.boxes.empty());
        closePops();

        QVERIFY(controlServers(back));
        restored = true;
        QTRY_VERIFY_WITH_TIMEOUT(desk->dm()->isConnected(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(desk->dm()->QSyslog()->isOpen(), 60000);
        QTRY_VERIFY_WITH_TIMEOUT(status->text() != TFormMain::DatabaseAwayText(), 30000);
        // The caller index it could not read at start, read now (not 5 minutes later).
        QTRY_COMPARE_WITH_TIMEOUT(desk->main()->Calls()->IndexedNumbers(), 4, 30000);
        desk->call("0612345678");
        QTRY_VERIFY_WITH_TIMEOUT(popOf("0612345678"), 30000);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(popOf("0612345678"), "CustName"),
                                  QStringLiteral("ソフト表計算"), 30000);
        QVERIFY(desk->ui.boxes.empty());
        desk.reset();
        dropTestDatabase(db);
    }

    // A Galera cluster (scripts/test-servers galera-start) named in HostName as a list:
    // the desk's node killed, the next call pops up its customer through another node.
    // The node is started again for the tests after this one.
    void galeraNodeKilledNextCallShowsCustomer()
    {
        const QStringList hosts =
            qEnvironmentVariable("TELVANE_TEST_GALERA_HOSTS").split(',', Qt::SkipEmptyParts);
        QVERIFY2(hosts.size() == 3, "no Galera cluster configured (TELVANE_TEST_GALERA_HOSTS)");
        const QByteArray plainHost = qgetenv("TELVANE_TEST_MYSQL_HOST");
        qputenv("TELVANE_TEST_MYSQL_HOST",
                qgetenv("TELVANE_TEST_DIR") + "/galera/node1/mysqld.sock");
        TestDatabase db;
        QByteArray why;
        const bool made = makeDemoDb(Engine::MySql, "deskgalera", db, why);
        qputenv("TELVANE_TEST_MYSQL_HOST", plainHost);
        QVERIFY2(made, why.constData());
        db.hostName = hosts.join(',').toStdString();
        auto desk = startDesk(db, db.databaseName);
        QVERIFY(desk);

        desk->call("0312345678");
        QTRY_VERIFY(popOf("0312345678"));
        QCOMPARE(labelText(popOf("0312345678"), "CustName"), QStringLiteral("㈱山田製作所"));
        closePops();
        // Renamed after the desk read its caller index: only the look-up shows the new name.
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);
        connectTo(db)->execute("update MTokui set TokuiNameS = :n where TokuiID = 2",
                               {{"n", db::Value::text(toCp932(QStringLiteral("改名工場")))}});

        QVERIFY(controlServersWith({"galera-kill", "1"}));
        struct Restart
        {
            ~Restart() { controlServersWith({"galera-restart", "1"}); }
        } restartAtEnd;
        desk->call("0455551234");
        QTRY_VERIFY_WITH_TIMEOUT(popOf("0455551234"), 20000);
        QTRY_COMPARE_WITH_TIMEOUT(labelText(popOf("0455551234"), "CustName"),
                                  QStringLiteral("改名工場"), 20000);
    }
};

QTEST_MAIN(TestDeskOutage)
#include "tst_deskoutage.moc"
