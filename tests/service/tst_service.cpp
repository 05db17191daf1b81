// The real TelvaneService end to end: real UDP datagrams on 127.0.0.1, real MariaDB,
// Firebird server and embedded Firebird (shared with this test process), the event log
// read back from its file copy.

#include "ServiceDb.h"
#include "ServiceHarness.h"
#include "TestDatabases.h"

#include "Passwd.h"
#include "db/Database.h"

#include <QElapsedTimer>
#include <QRegularExpression>
#include <QtTest>

#include <map>

using namespace telvane;
using telvane::test::countRows;
using telvane::test::databaseSection;
using telvane::test::Engine;
using telvane::test::readRows;
using telvane::test::Row;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

constexpr const char* kOutage = "データベースに接続できません。再接続まで通話記録を保存します。";
constexpr const char* kRecovered = "データベースに再接続しました。";
constexpr const char* kSchemaOutage =
    "通話記録の表または列がありません。直るまで通話記録を保存します。";
// For tests that check each row is committed before its line is relayed: a debug build
// on a busy machine may take longer than the default wait of 200 ms for a burst.
const QByteArray kPatient = "RecordWait=10000\r\n";

void waitForNextSecond()
{
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() % 1000;
    QTest::qSleep(int(1000 - ms) + 20);
}

bool entryStartsWith(const test::EventLogEntry& e, const char* prefix)
{
    return e.text.startsWith(QByteArray(prefix));
}

// Takes a database server away for an outage test and brings it back whatever happens.
class ServerOutage
{
public:
    explicit ServerOutage(QString server) : m_server(std::move(server)) {}
    ~ServerOutage()
    {
        m_process.waitForFinished(60000);
        if (m_needsStart)
            test::controlServers(m_server + "-start");
    }
    // Asynchronous, so that the test keeps sending while the server goes down or up.
    void begin(const QString& action)
    {
        m_process.waitForFinished(60000);
        m_needsStart = true;
        m_starting = action == "start";
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(test::sourceDir() + "/scripts/test-servers", {m_server + "-" + action});
    }
    bool finished()
    {
        return m_process.waitForFinished(0) || m_process.state() == QProcess::NotRunning;
    }
    bool waitDone()
    {
        const bool ok =
            (m_process.state() == QProcess::NotRunning || m_process.waitForFinished(60000)) &&
            m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        if (ok && m_starting)
            m_needsStart = false;
        return ok;
    }

private:
    QString m_server;
    QProcess m_process;
    bool m_needsStart = false;
    bool m_starting = false;
};

} // namespace

class TestService : public QObject
{
    Q_OBJECT

private slots:
    void recordAndRelay_data();
    void recordAndRelay();
    void burstKeepsOrder_data();
    void burstKeepsOrder();
    void logHostOff();
    void relayToBroadcastAddress();
    void callsBeforeOpen();
    void longTagUnderStrictMode();
    void recordsOverTls();
    void eventLogTexts();
    void outageLosesNothing_data();
    void outageLosesNothing();
};

void TestService::recordAndRelay_data()
{
    QTest::addColumn<Engine>("engine");
    for (Engine engine : test::allEngines())
        QTest::newRow(test::engineName(engine).toUtf8().constData()) << engine;
}

void TestService::recordAndRelay()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "relay");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + kPatient +
                    databaseSection(database));
    QVERIFY(daemon.start(true));

    // Sends one datagram and waits for its relay: the same bytes, from the daemon's own
    // socket. The checks that follow run the moment the desk has the line.
    auto relay = [&](const QByteArray& bytes) {
        if (!router.sendTo(daemon.listenPort(), bytes))
            return false;
        quint16 from = 0;
        const auto got = desk.receive(5000, &from);
        if (!got || *got != bytes || from == router.port()) {
            qWarning() << "sent" << bytes.left(60) << "relayed"
                       << (got ? got->left(60) : "nothing");
            return false;
        }
        return true;
    };

    // An outgoing call and its charge.
    waitForNextSecond();
    QVERIFY(relay("<30>TEL1 Calling 0312345678 ok"));
    QCOMPARE(countRows(*c, "TelNo='0312345678' and SR='S' and PeerName='TEL1' and "
                           "SyslogHost='127.0.0.1' and Charge is null"),
             1);
    QVERIFY(relay("<30>TEL1 Charge is 80 yen"));
    QCOMPARE(countRows(*c, "TelNo='0312345678' and Charge=80 and EndDate is not null"), 1);

    // A charge text that is not an integer stores -1.
    waitForNextSecond();
    QVERIFY(relay("<30>TEL3 OutGoing Call for 0399998888 x"));
    QCOMPARE(countRows(*c, "TelNo='0399998888' and SR='S' and PeerName='TEL3'"), 1);
    QVERIFY(relay("<30>TEL3 Charge is 80yen x"));
    QCOMPARE(countRows(*c, "TelNo='0399998888' and Charge=-1"), 1);

    // A charge for a line without an earlier outgoing call changes nothing.
    const auto before = readRows(*c);
    QVERIFY(relay("<30>TEL9 Charge is 50 yen"));
    const auto after = readRows(*c);
    QCOMPARE(after.size(), before.size());
    for (std::size_t i = 0; i < after.size(); ++i)
        QCOMPARE(after[i].Charge, before[i].Charge);

    // Outgoing calls in quick succession each give a row.
    waitForNextSecond();
    const QList<QByteArray> quick = {
        "<30>TEL4 Calling 0600000001 ok", "<30>TEL4 Calling 0600000002 ok",
        "<30>TEL4 Calling 0600000003 ok", "<30>TEL4 Calling 0600000004 ok"};
    for (const QByteArray& line : quick)
        QVERIFY(router.sendTo(daemon.listenPort(), line));
    for (const QByteArray& line : quick) {
        const auto got = desk.receive(5000);
        QVERIFY(got);
        QCOMPARE(*got, line);
    }
    QCOMPARE(countRows(*c, "TelNo like '06000000%' and SR='S' and PeerName='TEL4'"), 4);

    // Incoming calls: one row for two reports 400 ms apart, a new one 1000 ms after the
    // taken one.
    waitForNextSecond();
    QElapsedTimer clock;
    clock.start();
    QVERIFY(relay("<30>TEL2 InComing Call from 0455551234 ring"));
    QCOMPARE(countRows(*c, "SR='R' and TelNo='0455551234' and PeerName='TEL2'"), 1);
    QTest::qSleep(int(400 - clock.elapsed()));
    QVERIFY(relay("<30>Call setup by remote[TEL2:1] number[0455551234]"));
    QCOMPARE(countRows(*c, "SR='R'"), 1);
    QTest::qSleep(int(1100 - clock.elapsed()));
    QVERIFY(relay("<30>TEL2 InComing Call from 0455550000 ring"));
    QCOMPARE(countRows(*c, "SR='R'"), 2);

    // Lines that are relayed and not recorded; all bytes travel, zero bytes included.
    const int rowsBefore = countRows(*c, "1=1");
    QVERIFY(relay(QByteArray("Speak:\x89\xef\x8b\x63<br>B", 15)));
    QVERIFY(relay("<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] connected"));
    QVERIFY(relay(QByteArray("\0unknown\0line\0", 14)));
    QVERIFY(relay(QByteArray(8192, 'z')));
    QCOMPARE(countRows(*c, "1=1"), rowsBefore);
    // The parser sees the bytes behind a zero byte too.
    QVERIFY(relay(QByteArray("<30>TEL5 x\0 Calling 0322223333 ok", 33)));
    QCOMPARE(countRows(*c, "TelNo='0322223333' and PeerName='TEL5' and SR='S'"), 1);

    // An empty datagram and ones over 8192 bytes are dropped; the next line is next. Only
    // the first oversized one is logged: any host could flood the journal with them.
    QVERIFY(router.sendTo(daemon.listenPort(), QByteArray()));
    QVERIFY(router.sendTo(daemon.listenPort(), QByteArray(8193, 'y')));
    QVERIFY(router.sendTo(daemon.listenPort(), QByteArray(9000, 'y')));
    QVERIFY(router.sendTo(daemon.listenPort(), QByteArray(8193, 'y')));
    QVERIFY(relay("<30>marker line"));

    // Every row: the router's address, whole-second times.
    const QRegularExpression wholeSecond("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
    const auto rows = readRows(*c);
    QCOMPARE(rows.size(), std::size_t(2 + 4 + 2 + 1));
    for (const Row& r : rows) {
        QCOMPARE(r.SyslogHost, QByteArray("127.0.0.1"));
        QVERIFY2(wholeSecond.match(QString::fromLatin1(r.LogDate)).hasMatch(),
                 r.LogDate.constData());
        if (!r.endDateNull)
            QVERIFY2(wholeSecond.match(QString::fromLatin1(r.EndDate)).hasMatch(),
                     r.EndDate.constData());
    }
    QVERIFY(daemon.stop());
    const auto log = daemon.eventLog();
    QCOMPARE(log.size(), std::size_t(1));
    QCOMPARE(log[0].source, QString("CTIService"));
    QCOMPARE(log[0].text, QByteArray("REVuzezud Receive ErrorDatagram of 8193 bytes from 127.0.0.1 "
                                     "dropped: more than 8192 bytes"));
}

void TestService::burstKeepsOrder_data()
{
    recordAndRelay_data();
}

// Datagrams that wait in the socket are recorded together; each is relayed after its
// row, all in arrival order, and a charge finds the call inserted just before it.
void TestService::burstKeepsOrder()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "burst");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + kPatient +
                    databaseSection(database));
    QVERIFY(daemon.start(true));

    const int calls = 1500;
    QList<QByteArray> sent;
    for (int i = 0; i < calls; ++i)
        sent << QByteArray("<30>TEL6 Calling 05") + QByteArray::number(i).rightJustified(8, '0') +
                    " ok";
    sent << "<30>TEL7 Calling 0700000000 ok"
         << "<30>TEL7 Charge is 7 yen";
    for (const QByteArray& line : sent)
        QVERIFY(router.sendTo(daemon.listenPort(), line));
    for (int i = 0; i < sent.size(); ++i) {
        const auto got = desk.receive(20000);
        QVERIFY2(got, qPrintable(QString("relay %1 missing").arg(i)));
        QCOMPARE(*got, sent[i]);
    }
    QVERIFY(!desk.receive(200));
    QCOMPARE(countRows(*c, "PeerName='TEL6' and SR='S'"), calls);
    QCOMPARE(countRows(*c, "TelNo='0700000000' and Charge=7"), 1);
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

void TestService::logHostOff()
{
    const auto database = test::createTestDatabase(Engine::MySql, "nolog");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    // "Yes" is not "yes": recording stays off.
    daemon.writeIni("[General]\r\nPortBegin=" + QByteArray::number(daemon.listenPort()) +
                    "\r\nPortEnd=" + QByteArray::number(desk.port()) +
                    "\r\nSendAddr=localhost\r\nLogHost=Yes\r\n" + databaseSection(database));
    QVERIFY(daemon.start(true));
    const QList<QByteArray> lines = {"<30>TEL1 Calling 0312345678 ok", "<30>TEL1 Charge is 80 yen",
                                     "<30>TEL2 InComing Call from 0455551234 ring",
                                     "<30>TEL2 InComing Call from 0455551234 ring"};
    for (const QByteArray& line : lines) {
        QVERIFY(router.sendTo(daemon.listenPort(), line));
        const auto got = desk.receive(5000);
        QVERIFY(got);
        QCOMPARE(*got, line);
    }
    QCOMPARE(countRows(*c, "1=1"), 0);
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

// The desks are usually reached through the office's broadcast address, which the
// kernel refuses to a socket that has not asked for broadcasts.
void TestService::relayToBroadcastAddress()
{
    test::UdpPeer router;
    test::UdpPeer desk(INADDR_ANY);
    test::ServiceProcess daemon;
    QByteArray ini = daemon.generalSection(desk.port(), false);
    ini.replace("SendAddr=127.0.0.1", "SendAddr=127.255.255.255");
    daemon.writeIni(ini);
    QVERIFY(daemon.start(false));
    const QByteArray line =
        QByteArray("<30>TEL2 InComing Call from 0455551234 ring") + QByteArray(1, '\0') + "x";
    QVERIFY(router.sendTo(daemon.listenPort(), line));
    const auto got = desk.receive(5000);
    QVERIFY2(got, "nothing relayed to the broadcast address");
    QCOMPARE(*got, line);
    QVERIFY(daemon.stop());
}

// Any host may send a 40-byte line tag: under the session's strict SQL mode a value too
// long for its column would be refused with the call, so the daemon cuts it to the
// column (20 bytes), never through a double-byte character.
void TestService::longTagUnderStrictMode()
{
    const auto database = test::createTestDatabase(Engine::MySql, "strict");
    auto c = test::connectTo(database);
    // The layer's own sessions are strict, whatever the server's default.
    const db::RowSet mode = c->query("select @@session.sql_mode as M");
    QVERIFY2(QByteArray::fromStdString(mode.at(0, "M").bytes).contains("STRICT_ALL_TABLES"),
             mode.at(0, "M").bytes.c_str());
    QVERIFY_THROWS_EXCEPTION(db::DbError, c->execute("insert into TSyslog (SR) values ('RR')"));

    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + kPatient +
                    databaseSection(database));
    QVERIFY(daemon.start(true));
    // 19 ASCII bytes, then 表 (95 5C) across the column's end, then 19 more: 40 bytes.
    const QByteArray tag = QByteArray(19, 'T') + "\x95\x5C" + QByteArray(19, 'U');
    QCOMPARE(tag.size(), 40);
    const QByteArray calling = "<30>" + tag + " Calling 0312345678 ok";
    QVERIFY(router.sendTo(daemon.listenPort(), calling));
    QCOMPARE(desk.receive(5000), std::optional<QByteArray>(calling));
    // A charge past 16 bits is kept too.
    QVERIFY(router.sendTo(daemon.listenPort(), "<30>" + tag + " Charge is 40000 yen"));
    QVERIFY(desk.receive(5000));
    QDeadlineTimer deadline(5000);
    while (countRows(*c, "Charge is not null") == 0 && !deadline.hasExpired())
        QTest::qSleep(50);
    const auto rows = readRows(*c);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].PeerName, QByteArray(19, 'T'));
    QCOMPARE(rows[0].Charge, QByteArray("40000"));
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

// The daemon on another machine than the database: over TLS, to a server that lets its
// account in over TLS only, its certificate checked against the office's authority.
void TestService::recordsOverTls()
{
    const auto database = test::createTestDatabase(Engine::MySql, "tlsdaemon");
    const test::TlsOnlyAccess access = test::tlsOnlyAccess(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(
        daemon.generalSection(desk.port(), true) + kPatient + databaseSection(access.database) +
        "TLS=required\r\nTLSCAFile=" + QByteArray::fromStdString(access.tlsCaFile) + "\r\n");
    QVERIFY(daemon.start(true));
    const QByteArray said = daemon.stderrText();
    const qsizetype at = said.indexOf("database open (TLS ");
    QVERIFY2(at >= 0, said.constData());
    qInfo("%s", said.mid(at, said.indexOf('\n', at) - at).constData());
    QVERIFY(router.sendTo(daemon.listenPort(), "<30>TEL1 Calling 0312345678 ok"));
    QVERIFY(desk.receive(5000));
    auto c = test::connectTo(database);
    QCOMPARE(countRows(*c, "TelNo = '0312345678'"), 1);
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

// Lines that arrive before the database is opened (Timer2) are relayed at once; their
// calls are written as soon as it is open, with their arrival times.
void TestService::callsBeforeOpen()
{
    const auto database = test::createTestDatabase(Engine::MySql, "early");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    QVERIFY(daemon.start(false, 2000));
    auto now = [] {
        return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toLatin1();
    };
    const QByteArray before = now();
    QVERIFY(router.sendTo(daemon.listenPort(), "<30>TEL1 Calling 0312345678 ok"));
    QCOMPARE(desk.receive(1000), std::optional<QByteArray>("<30>TEL1 Calling 0312345678 ok"));
    const QByteArray after = now();
    QCOMPARE(countRows(*c, "1=1"), 0);
    QVERIFY(daemon.waitForOutput("database open", 10000));
    QDeadlineTimer deadline(5000);
    while (countRows(*c, "1=1") == 0 && !deadline.hasExpired())
        QTest::qSleep(50);
    const auto rows = readRows(*c);
    QCOMPARE(rows.size(), std::size_t(1));
    QCOMPARE(rows[0].TelNo, QByteArray("0312345678"));
    // The arrival time, not the time of writing some 2 s later.
    QVERIFY2(rows[0].LogDate >= before && rows[0].LogDate <= after, rows[0].LogDate.constData());
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

void TestService::eventLogTexts()
{
    test::UdpPeer router;
    test::UdpPeer desk;
    auto waitForEntries = [](test::ServiceProcess& d, std::size_t n) {
        QDeadlineTimer deadline(10000);
        while (d.eventLog().size() < n && !deadline.hasExpired())
            QTest::qSleep(50);
        return d.eventLog();
    };
    auto relayed = [&](test::ServiceProcess& d, const QByteArray& line) {
        return router.sendTo(d.listenPort(), line) && desk.receive(5000) == line;
    };

    // A Passwd group that is not a number: the conversion error, naming the key and the
    // file, under the one event-log name; lines are still relayed.
    {
        test::ServiceProcess daemon;
        daemon.writeIni(daemon.generalSection(desk.port(), true) +
                        "[Database]\r\nDriver=1\r\nDatabaseName=x\r\nPasswd=004612a40460\r\n");
        QVERIFY(daemon.start(false));
        const auto log = waitForEntries(daemon, 1);
        std::string conversion;
        QVERIFY(!TryDecodePasswd("004612a40460", &conversion));
        QCOMPARE(conversion, std::string("'12a4' is not a valid integer value"));
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0].source, QString("CTIService"));
        QCOMPARE(log[0].text, QByteArray("データベースオープンエラー[Database] Passwd in ") +
                                  daemon.iniPath().toUtf8() + " cannot be decoded (" +
                                  QByteArray::fromStdString(conversion) +
                                  "): write it with TelvaneService --set-password");
        QVERIFY(relayed(daemon, "<30>TEL1 Calling 0312345678 ok"));
        QVERIFY(daemon.stop());
    }

    // Driver 0, a database that cannot be opened directly: the second attempt goes to
    // "localhost:" + DatabaseName, and only its failure is reported, once.
    {
        const QByteArray path = "/nonexistent-telvane/none.fdb";
        auto probe = db::Connection::create(0);
        db::ConnectionParams params;
        params.driver = 0;
        params.database = "localhost:" + path.toStdString();
        params.userName = "SYSDBA";
        params.password = qgetenv("TELVANE_TEST_FB_PASSWORD").toStdString();
        std::string message;
        try {
            probe->open(params);
        } catch (const db::DbError& e) {
            message = e.what();
        }
        QVERIFY(!message.empty());
        test::ServiceProcess daemon;
        daemon.writeIni(daemon.generalSection(desk.port(), true) +
                        "[Database]\r\nDriver=0\r\nDatabaseName=" + path +
                        "\r\nId=SYSDBA\r\nPasswd=" +
                        QByteArray::fromStdString(EncodePasswd(params.password)) + "\r\n");
        QVERIFY(daemon.start(false));
        auto log = waitForEntries(daemon, 1);
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0].source, QString("CTIService"));
        QCOMPARE(log[0].text,
                 QByteArray("データベースオープンエラー") + QByteArray::fromStdString(message));
        QVERIFY(relayed(daemon, "<30>TEL1 Calling 0312345678 ok"));
        // The reconnect attempts that follow report nothing more.
        QTest::qSleep(2500);
        QCOMPARE(daemon.eventLog().size(), std::size_t(1));
        QVERIFY(daemon.stop());
    }

    // The table is missing (renamed away): the calls wait in the spool, reported once
    // with the engine's text, and are written once the table is back.
    {
        const auto database = test::createTestDatabase(Engine::MySql, "notable");
        auto c = test::connectTo(database);
        c->execute("rename table TSyslog to TSyslogAway");
        std::string insertError;
        try {
            c->execute("insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) values "
                       "(:LogDate,:TelNo,:SR,:SyslogHost,:PeerName)",
                       {{"LogDate", db::Value::text("2026-01-01 00:00:00")},
                        {"TelNo", db::Value::text("1")},
                        {"SR", db::Value::text("S")},
                        {"SyslogHost", db::Value::text("h")},
                        {"PeerName", db::Value::text("p")}});
        } catch (const db::DbError& e) {
            insertError = e.what();
        }
        QVERIFY(!insertError.empty());

        test::ServiceProcess daemon;
        daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
        QVERIFY(daemon.start(true));
        QVERIFY(relayed(daemon, "<30>TEL1 Calling 0312345678 ok"));
        QVERIFY(relayed(daemon, "<30>TEL2 InComing Call from 0455551234 ring"));
        QVERIFY(relayed(daemon, "<30>TEL1 Charge is 80 yen"));
        auto log = waitForEntries(daemon, 1);
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0].text, QByteArray(kSchemaOutage) + insertError.c_str());
        c->execute("rename table TSyslogAway to TSyslog");
        QDeadlineTimer deadline(10000);
        while (countRows(*c, "Charge is not null") == 0 && !deadline.hasExpired())
            QTest::qSleep(100);
        QCOMPARE(countRows(*c, "TelNo='0312345678' and SR='S' and Charge=80"), 1);
        QCOMPARE(countRows(*c, "TelNo='0455551234' and SR='R'"), 1);
        log = waitForEntries(daemon, 2);
        QCOMPARE(log.size(), std::size_t(2));
        QVERIFY(entryStartsWith(log[1], kRecovered));
        for (const auto& entry : log)
            QCOMPARE(entry.source, QString("CTIService"));
        QVERIFY(daemon.stop());
        QCOMPARE(QFileInfo(daemon.folder() + "/spool/CTIService.spool").size(), qint64(0));
    }

    // A charge beyond the column's range (narrowed by hand): the update fails, reported
    // without the engine's text.
    {
        const auto database = test::createTestDatabase(Engine::MySql, "range");
        auto c = test::connectTo(database);
        c->execute("alter table TSyslog modify Charge smallint");
        test::ServiceProcess daemon;
        daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
        QVERIFY(daemon.start(true));
        QVERIFY(relayed(daemon, "<30>TEL1 Calling 0312345678 ok"));
        QVERIFY(relayed(daemon, "<30>TEL1 Charge is 70000 yen"));
        const auto log = waitForEntries(daemon, 1);
        QCOMPARE(log.size(), std::size_t(1));
        QCOMPARE(log[0].text, QByteArray("料金・終了時間書き込みに失敗しました。"));
        QCOMPARE(countRows(*c, "TelNo='0312345678' and Charge is null"), 1);
        QVERIFY(daemon.stop());
    }
}

// Calls arrive steadily while the database server is away for 20 s, and the daemon is
// restarted in the middle of it: every line is relayed once, and afterwards every call
// and charge is in the database, in arrival order.
void TestService::outageLosesNothing_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("server");
    QTest::newRow("mariadb") << Engine::MySql << "mysql";
    QTest::newRow("firebird-server") << Engine::FirebirdServer << "firebird";
}

void TestService::outageLosesNothing()
{
    QFETCH(Engine, engine);
    QFETCH(QString, server);
    const auto database = test::createTestDatabase(engine, "outage");
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    QVERIFY(daemon.start(true));
    const QString spoolFile = daemon.folder() + "/spool/CTIService.spool";

    ServerOutage outage(server);
    QList<QByteArray> sent;
    QList<QByteArray> received;
    int calls = 0;
    int charges = 0;
    int incoming = 0;
    int lastIncomingTick = -100;
    auto drainDesk = [&] {
        while (auto got = desk.receive(0))
            received << *got;
    };
    // One datagram per 100 ms: an outgoing call every 1.1 s with its charge 0.5 s later
    // (the charge is the call's sequence number), an incoming call every 1.5 s with a
    // second report of it 0.4 s later, noise in between.
    auto tick = [&](int t) {
        QByteArray line;
        if (t % 11 == 0) {
            line =
                "<30>TEL1 Calling 07" + QByteArray::number(++calls).rightJustified(8, '0') + " ok";
        } else if (t % 11 == 5) {
            line = "<30>TEL1 Charge is " + QByteArray::number(calls) + " yen";
            charges = calls;
        } else if (t % 15 == 1) {
            line = "<30>TEL2 InComing Call from 0455" +
                   QByteArray::number(++incoming).rightJustified(6, '0') + " ring";
            lastIncomingTick = t;
        } else if (t % 15 == 5 && lastIncomingTick == t - 4) {
            line = "<30>Call setup by remote[TEL2:1] number[0455]";
        } else {
            line = "<30>noise " + QByteArray::number(t);
        }
        sent << line;
        return router.sendTo(daemon.listenPort(), line);
    };

    QElapsedTimer clock;
    clock.start();
    int t = 0;
    qint64 due = 0;
    auto step = [&] {
        if (!tick(t++))
            return false;
        drainDesk();
        // Never catch up in a burst: the gaps between reports are what the hold-off
        // is measured on.
        due = std::max(due + 100, clock.elapsed());
        QTest::qSleep(int(std::max<qint64>(0, due - clock.elapsed())));
        return true;
    };
    auto runTo = [&](qint64 ms) {
        while (clock.elapsed() < ms) {
            if (!step())
                return false;
        }
        return true;
    };
    auto runUntilDone = [&] {
        const qint64 limit = clock.elapsed() + 60000;
        while (!outage.finished() && clock.elapsed() < limit) {
            if (!step())
                return false;
        }
        return outage.waitDone();
    };

    QVERIFY(runTo(3000));
    outage.begin("stop");
    QVERIFY(runUntilDone());
    const qint64 down = clock.elapsed();
    QVERIFY(runTo(down + 9000));

    // Restart the daemon in the middle of the outage; its spool holds the calls so far.
    // Not between the two reports of an incoming call: the hold-off is not kept over a
    // restart.
    while (t % 15 != 6)
        QVERIFY(step());
    QVERIFY(daemon.stop());
    drainDesk();
    QVERIFY(QFileInfo(spoolFile).size() > 0);
    QVERIFY(daemon.start(false));
    due = clock.elapsed();
    QVERIFY(runTo(down + 20000));
    outage.begin("start");
    QVERIFY(runUntilDone());
    QVERIFY(runTo(clock.elapsed() + 4000));

    auto c = test::connectTo(database);
    QDeadlineTimer deadline(30000);
    while (!deadline.hasExpired() && (countRows(*c, "SR='S'") < calls ||
                                      countRows(*c, "SR='S' and Charge is not null") < charges))
        QTest::qSleep(200);
    QDeadlineTimer relayDeadline(5000);
    while (received.size() < sent.size() && !relayDeadline.hasExpired()) {
        if (auto got = desk.receive(100))
            received << *got;
    }
    drainDesk();

    // Every datagram relayed exactly once, in the order sent.
    QCOMPARE(received.size(), sent.size());
    QCOMPARE(received, sent);

    // Every call, in arrival order, each with its own charge.
    const auto outgoing = readRows(*c, "SR='S'");
    QCOMPARE(int(outgoing.size()), calls);
    for (int i = 0; i < calls; ++i) {
        const Row& r = outgoing[std::size_t(i)];
        QCOMPARE(r.TelNo, "07" + QByteArray::number(i + 1).rightJustified(8, '0'));
        QCOMPARE(r.PeerName, QByteArray("TEL1"));
        if (i < charges) {
            QCOMPARE(r.Charge, QByteArray::number(i + 1));
            QVERIFY(r.EndDate >= r.LogDate);
        }
    }
    QCOMPARE(countRows(*c, "SR='R'"), incoming);
    QCOMPARE(countRows(*c, "SR='R' and TelNo='0455'"), 0);
    QVERIFY(daemon.stop());
    QCOMPARE(QFileInfo(spoolFile).size(), qint64(0));

    // The outage and the recovery each reported once; the second daemon's failed open.
    const auto log = daemon.eventLog();
    int outages = 0;
    int recoveries = 0;
    int openErrors = 0;
    for (const auto& entry : log) {
        QCOMPARE(entry.source, QString("CTIService"));
        outages += entryStartsWith(entry, kOutage);
        recoveries += entryStartsWith(entry, kRecovered);
        openErrors += entryStartsWith(entry, "データベースオープンエラー");
    }
    QCOMPARE(outages, 1);
    QCOMPARE(openErrors, 1);
    QCOMPARE(recoveries, 1);
    QCOMPARE(log.size(), std::size_t(3));
}

QTEST_GUILESS_MAIN(TestService)
#include "tst_service.moc"
