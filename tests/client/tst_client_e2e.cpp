// The whole road of a call: a router line sent to the real TelvaneService is recorded,
// relayed to the desk's port, pops up on the desk and shows as a new row in its grid.
#include "ClientSession.h"
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "IniFile.h"
#include "Passwd.h"
#include "ScriptedClientUi.h"
#include "ServiceDb.h"
#include "ServiceHarness.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSpeak.h"
#include "TSyslogMessage.h"
#include "TTelvane.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace telvane;
using namespace telvane::test;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// The real time (the daemon stamps rows with it), a short refresh delay.
class QuickRefreshClock : public Clock
{
public:
    int random(int) override { return 20; }
};

QList<TFormPop*> openPops()
{
    QList<TFormPop*> pops;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<TFormPop*>(w); p && p->isVisible())
            pops << p;
    }
    return pops;
}

} // namespace

class TestClientEndToEnd : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;

private:
    // The desk's tsyslog.ini for a database, listening on port, pop-ups without a time limit.
    QString writeDeskIni(const QString& name, const TestDatabase& db, quint16 port)
    {
        const QString ini = m_dir.filePath(name);
        IniFile f(ini.toStdString());
        f.writeString("Database", "DatabaseName", db.databaseName);
        f.writeString("Database", "HostName", db.hostName);
        f.writeString("Database", "Id", db.userName);
        f.writeString("Database", "Passwd", EncodePasswd(db.password));
        f.writeInteger("Database", "Driver", db.driver);
        f.writeInteger("General", "Port", port);
        f.writeInteger("General", "Pop", 0);
        return ini;
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Engine>();
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
    }

    void routerLineReachesDesk_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("firebird-embedded") << Engine::FirebirdEmbedded;
        QTest::newRow("mariadb") << Engine::MySql;
    }
    void routerLineReachesDesk()
    {
        QFETCH(Engine, engine);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "e2e", db, why), why.constData());

        // The desk.
        const quint16 deskPort = freeUdpPort();
        const QString ini =
            writeDeskIni(QStringLiteral("tsyslog-%1.ini").arg(engineName(engine)), db, deskPort);
        ScriptedClientUi ui;
        QuickRefreshClock clock;
        ClientOptions options;
        options.iniPath = ini;
        ClientSession desk(ui, clock, options);
        QCOMPARE(desk.Start(), ClientSession::Result::Running);
        QVERIFY(ui.errors.isEmpty());
        QTRY_VERIFY_WITH_TIMEOUT(
            desk.DataModule()->isConnected() && desk.DataModule()->QSyslog()->isOpen(), 20000);
        QCOMPARE(desk.DataModule()->QSyslog()->recordCount(), 0);

        // The daemon, relaying to the desk.
        ServiceProcess service;
        // A loaded test machine may take longer than the default RecordWait to commit;
        // this test checks that the row is there when the line arrives, so it waits.
        service.writeIni(service.generalSection(deskPort, true) + "RecordWait=10000\r\n" +
                         "[Database]\r\nDriver=" + QByteArray::number(db.driver) +
                         "\r\nHostName=" + QByteArray::fromStdString(db.hostName) +
                         "\r\nDatabaseName=" + QByteArray::fromStdString(db.databaseName) +
                         "\r\nId=" + QByteArray::fromStdString(db.userName) + "\r\nPasswd=" +
                         QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\n");
        QVERIFY2(service.start(true), service.stderrText().constData());

        // The router.
        UdpPeer router;
        const QByteArray line = "<30>TEL2 InComing Call from 0312345678 ring";
        QVERIFY(router.sendTo(service.listenPort(), line));

        QTRY_COMPARE_WITH_TIMEOUT(openPops().size(), 1, 10000);
        TFormPop* pop = openPops().first();
        QCOMPARE(pop->findChild<QLabel*>("CustName")->text(), QStringLiteral("㈱山田製作所"));
        QCOMPARE(pop->findChild<QLabel*>("TelNo")->text(), QStringLiteral("0312345678"));
        // The raw-text panel takes the line just after the pop-up.
        QTRY_VERIFY(desk.MainWindow()->Memo1()->toPlainText().contains(QString::fromLatin1(line)));

        // The row the daemon wrote before relaying shows after the refresh delay.
        DataSet* log = desk.DataModule()->QSyslog();
        QTRY_COMPARE_WITH_TIMEOUT(log->recordCount(), 1, 5000);
        QCOMPARE(log->text(0, log->fieldIndex("TelNo")), std::string("0312345678"));
        QCOMPARE(log->text(0, log->fieldIndex("SR")), std::string("R"));
        QCOMPARE(fromCp932(log->text(0, log->fieldIndex("TokuiNameS"))),
                 QStringLiteral("㈱山田製作所"));
        QCOMPARE(log->text(0, log->fieldIndex("SyslogHost")), std::string("127.0.0.1"));
        QCOMPARE(desk.MainWindow()->LogGrid()->model()->rowCount(), 1);

        // An outgoing call: no pop-up, a second row.
        QVERIFY(router.sendTo(service.listenPort(), "<30>TEL1 Calling 0612345678 ok"));
        QTRY_COMPARE_WITH_TIMEOUT(log->recordCount(), 2, 10000);
        // Both rows may carry the same second; the order between them is the engine's.
        const int outRow = log->text(0, log->fieldIndex("SR")) == "S" ? 0 : 1;
        QCOMPARE(log->text(outRow, log->fieldIndex("TelNo")), std::string("0612345678"));
        QCOMPARE(log->text(outRow, log->fieldIndex("SR")), std::string("S"));
        QCOMPARE(openPops().size(), 1);

        QVERIFY(service.stop());
    }

    // A broadcast is never a call report, whatever words its text holds: the daemon
    // records no row for it, and the desk opens a message window with the literal text.
    void broadcastIsNeverACall_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("firebird-embedded") << Engine::FirebirdEmbedded;
        QTest::newRow("mariadb") << Engine::MySql;
    }
    void broadcastIsNeverACall()
    {
        QFETCH(Engine, engine);
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(engine, "e2espeak", db, why), why.constData());
        const quint16 deskPort = freeUdpPort();
        const QString ini = writeDeskIni(
            QStringLiteral("tsyslog-speak-%1.ini").arg(engineName(engine)), db, deskPort);
        ScriptedClientUi ui;
        QuickRefreshClock clock;
        ClientOptions options;
        options.iniPath = ini;
        ClientSession desk(ui, clock, options);
        QCOMPARE(desk.Start(), ClientSession::Result::Running);

        ServiceProcess service;
        service.writeIni(service.generalSection(deskPort, true) + "RecordWait=10000\r\n" +
                         "[Database]\r\nDriver=" + QByteArray::number(db.driver) +
                         "\r\nHostName=" + QByteArray::fromStdString(db.hostName) +
                         "\r\nDatabaseName=" + QByteArray::fromStdString(db.databaseName) +
                         "\r\nId=" + QByteArray::fromStdString(db.userName) + "\r\nPasswd=" +
                         QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\n");
        QVERIFY2(service.start(true), service.stderrText().constData());

        UdpPeer router;
        const QList<QByteArray> broadcasts = {"Speak:Calling all staff",
                                              "Speak:TEL1 InComing Call from 0312345678"};
        for (const QByteArray& line : broadcasts)
            QVERIFY(router.sendTo(service.listenPort(), line));
        // A real call behind them: once its row is there, the daemon has judged them all.
        QVERIFY(router.sendTo(service.listenPort(), "<30>TEL1 Calling 0399998888 x"));
        TTelvane* telvane = desk.MainWindow()->Telvane1();
        QTRY_COMPARE_WITH_TIMEOUT(telvane->MessageWindows().size(), 2, 10000);
        auto connection = connectTo(db);
        QTRY_COMPARE_WITH_TIMEOUT(countRows(*connection, "1 = 1"), 1, 10000);
        QCOMPARE(countRows(*connection, "TelNo = '0399998888'"), 1);

        const QList<TSyslogMessage*> windows = telvane->MessageWindows();
        QCOMPARE(windows[0]->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
                 QStringLiteral("Calling all staff"));
        QCOMPARE(windows[1]->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
                 QStringLiteral("TEL1 InComing Call from 0312345678"));
        QVERIFY(openPops().isEmpty());
        for (TSyslogMessage* w : windows)
            w->close();
        QVERIFY(service.stop());
    }

    // A broadcast typed on one desk goes through the real daemon to another desk's
    // broadcast window, line breaks and Japanese intact.
    void broadcastReachesOtherDesk()
    {
        const quint16 deskPort = freeUdpPort();
        const QString receiverIni = m_dir.filePath(QStringLiteral("tsyslog-receiver.ini"));
        {
            IniFile f(receiverIni.toStdString());
            f.writeInteger("General", "Port", deskPort);
            f.writeInteger("General", "Pop", 0);
        }
        ScriptedClientUi ui;
        QuickRefreshClock clock;
        ClientOptions options;
        options.iniPath = receiverIni;
        ClientSession desk(ui, clock, options);
        QCOMPARE(desk.Start(), ClientSession::Result::Running);
        QVERIFY(desk.MainWindow()->Telvane1()->Active());

        ServiceProcess service;
        service.writeIni(service.generalSection(deskPort, false));
        QVERIFY2(service.start(false), service.stderrText().constData());

        // The sending desk: its own settings and data module, no database.
        const QString senderIni = m_dir.filePath(QStringLiteral("tsyslog-sender.ini"));
        {
            IniFile f(senderIni.toStdString());
            f.writeString("General", "Speak", "127.0.0.1");
            f.writeString("General", "Name", toCp932(QStringLiteral("佐藤")));
        }
        ScriptedClientUi senderUi;
        QuickRefreshClock senderClock;
        TDM1 sender(senderIni.toStdString(), senderUi, senderClock);
        QVERIFY(sender.DataModuleCreate());
        TFormSpeak speak(sender);
        speak.SpeakPort = service.listenPort();
        QTimer::singleShot(0, [&speak] {
            QVERIFY(QTest::qWaitFor([&] { return speak.isVisible(); }));
            speak.findChild<QPlainTextEdit*>("Memo1")->setPlainText(
                QStringLiteral("㈱山田製作所さんから\n折り返しお願いします"));
            speak.findChild<QPushButton*>("btnSend")->click();
        });
        speak.ShowSpeak({});

        QTRY_VERIFY_WITH_TIMEOUT(TSyslogMessage::Current() != nullptr, 10000);
        QCOMPARE(TSyslogMessage::Current()->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
                 QStringLiteral("㈱山田製作所さんから\n折り返しお願いします"));
        TSyslogMessage::Current()->close();
        QVERIFY(service.stop());
    }
};

QTEST_MAIN(TestClientEndToEnd)
#include "tst_client_e2e.moc"
