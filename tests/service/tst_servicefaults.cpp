// The real TelvaneService against faults of its database and of itself: a server that
// hangs, a table lock, an address that accepts no connection, a connection cut after
// COMMIT, SIGKILL at random moments. Calls must reach the desks on time and the database
// exactly once, in arrival order.
//
// The frozen and stopped servers are the suite's own (scripts/test-servers): this suite
// runs alone.

#include "ServiceDb.h"
#include "ServiceHarness.h"
#include "TcpGate.h"
#include "TestDatabases.h"

#include <QDateTime>
#include <QElapsedTimer>
#include <QRandomGenerator>
#include <QtTest>

#include <QDir>
#include <QProcess>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QTemporaryDir>

#include <functional>
#include <map>
#include <set>

using namespace telvane;
using telvane::test::countRows;
using telvane::test::databaseSection;
using telvane::test::Engine;
using telvane::test::readRows;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

constexpr const char* kOutage = "データベースに接続できません。再接続まで通話記録を保存します。";
constexpr const char* kRecovered = "データベースに再接続しました。";
constexpr const char* kOpenError = "データベースオープンエラー";

bool startsWith(const test::EventLogEntry& e, const char* prefix)
{
    return e.text.startsWith(QByteArray(prefix));
}

// A server fault through scripts/test-servers, run in the background so that calls keep
// coming while a server stops or starts; undone whatever happens to the test.
class ServerFault
{
public:
    ServerFault(QString on, QString off) : m_off(std::move(off))
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(test::sourceDir() + "/scripts/test-servers", {on});
        m_active = true;
    }
    ~ServerFault()
    {
        m_process.waitForFinished(60000);
        if (m_active)
            test::controlServers(m_off);
    }
    // (waitForFinished(0) lets QProcess notice the end without an event loop.)
    bool running()
    {
        return !m_process.waitForFinished(0) && m_process.state() != QProcess::NotRunning;
    }
    // The last command ended well.
    bool ok()
    {
        return m_process.waitForFinished(60000) || m_process.state() == QProcess::NotRunning
                   ? m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0
                   : false;
    }
    void end()
    {
        m_process.waitForFinished(60000);
        m_active = false;
        m_process.start(test::sourceDir() + "/scripts/test-servers", {m_off});
    }

private:
    QString m_off;
    QProcess m_process;
    bool m_active = false;
};

// Outgoing calls at a steady rate from the router's port, with the time each line was
// sent and relayed.
class SteadyLoad
{
public:
    SteadyLoad(test::UdpPeer& router, test::UdpPeer& desk, quint16 port, QByteArray peer,
               int intervalMs = 20)
        : m_router(router), m_desk(desk), m_port(port), m_peer(std::move(peer)),
          m_interval(intervalMs)
    {
        m_clock.start();
    }

    QByteArray number(int i) const { return "08" + QByteArray::number(i).rightJustified(8, '0'); }
    QByteArray line(int i) const { return "<30>" + m_peer + " Calling " + number(i) + " ok"; }
    int calls() const { return int(m_sentAt.size()); }

    // Goes on until the server command in the background has ended.
    bool runWhile(ServerFault& fault)
    {
        QDeadlineTimer limit(60000);
        while (fault.running() && !limit.hasExpired()) {
            if (!runFor(1))
                return false;
        }
        return fault.ok();
    }

    bool runFor(qint64 ms)
    {
        const qint64 until = m_clock.elapsed() + ms;
        while (m_clock.elapsed() < until) {
            const int i = calls();
            m_wall.push_back(QDateTime::currentDateTime());
            m_sentAt.push_back(m_clock.elapsed());
            if (!m_router.sendTo(m_port, line(i)))
                return false;
            receive(0);
            m_due = std::max(m_due + m_interval, m_clock.elapsed());
            QTest::qSleep(int(std::max<qint64>(0, m_due - m_clock.elapsed())));
        }
        return true;
    }

    // Waits up to ms for the lines still in flight.
    void finish(int ms)
    {
        QDeadlineTimer deadline(ms);
        while (int(m_got.size()) < calls() && !deadline.hasExpired())
            receive(20);
        receive(200);
    }

    // Every line relayed once, in the order sent, none later than maxMs after it was sent.
    QString checkRelays(qint64 maxMs) const
    {
        if (int(m_got.size()) != calls())
            return QString("%1 lines relayed for %2 sent").arg(m_got.size()).arg(calls());
        qint64 worst = 0;
        for (int i = 0; i < calls(); ++i) {
            if (m_got[std::size_t(i)] != line(i))
                return QString("relay %1 is %2").arg(i).arg(QString(m_got[std::size_t(i)]));
            worst = std::max(worst, m_gotAt[std::size_t(i)] - m_sentAt[std::size_t(i)]);
        }
        if (worst > maxMs)
            return QString("a line was relayed %1 ms after it was sent").arg(worst);
        return {};
    }

    // Every call once, in arrival order, each with the time it was sent (to the second).
    QString checkRows(db::Connection& c) const
    {
        const QByteArray where = "PeerName='" + m_peer + "'";
        QDeadlineTimer deadline(30000);
        while (countRows(c, where.constData()) < calls() && !deadline.hasExpired())
            QTest::qSleep(100);
        QTest::qSleep(300); // anything written twice comes now
        const auto rows = readRows(c, where.constData());
        if (int(rows.size()) != calls())
            return QString("%1 rows for %2 calls").arg(rows.size()).arg(calls());
        for (int i = 0; i < calls(); ++i) {
            const auto& r = rows[std::size_t(i)];
            if (r.TelNo != number(i))
                return QString("row %1 is %2").arg(i).arg(QString(r.TelNo));
            const QDateTime at =
                QDateTime::fromString(QString(r.LogDate.left(19)), "yyyy-MM-dd hh:mm:ss");
            const qint64 off = m_wall[std::size_t(i)].msecsTo(at);
            if (off < -1000 || off > 1000)
                return QString("row %1 has LogDate %2, sent at %3")
                    .arg(i)
                    .arg(QString(r.LogDate))
                    .arg(m_wall[std::size_t(i)].toString("hh:mm:ss.zzz"));
        }
        return {};
    }

private:
    void receive(int timeoutMs)
    {
        while (auto got = m_desk.receive(timeoutMs)) {
            m_got.push_back(*got);
            m_gotAt.push_back(m_clock.elapsed());
            timeoutMs = 0;
        }
    }

    test::UdpPeer& m_router;
    test::UdpPeer& m_desk;
    quint16 m_port;
    QByteArray m_peer;
    int m_interval;
    QElapsedTimer m_clock;
    qint64 m_due = 0;
    std::vector<qint64> m_sentAt;
    std::vector<QDateTime> m_wall;
    std::vector<QByteArray> m_got;
    std::vector<qint64> m_gotAt;
};

// The sender and port the daemon sees for the suite's MariaDB over TCP.
quint16 mysqlTcpPort()
{
    const QByteArray tcp = qgetenv("TELVANE_TEST_MYSQL_TCP");
    return quint16(tcp.mid(tcp.lastIndexOf(':') + 1).toUInt());
}

// In clear (TLS=no): the gate reads the protocol to find the COMMIT it cuts or swallows.
QByteArray gatedMysqlSection(const test::TestDatabase& db, quint16 port)
{
    return "[Database]\r\nDriver=1\r\nHostName=127.0.0.1:" + QByteArray::number(port) +
           "\r\nDatabaseName=" + QByteArray::fromStdString(db.databaseName) +
           "\r\nId=" + QByteArray::fromStdString(db.userName) +
           "\r\nPasswd=" + QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\nTLS=no\r\n";
}

} // namespace

class TestServiceFaults : public QObject
{
    Q_OBJECT

private slots:
    void neverWaits_data();
    void neverWaits();
    void exactlyOnce_data();
    void exactlyOnce();
    void chargesFindTheirCall_data();
    void chargesFindTheirCall();
    void conflictRunAgain();
    void deafDaemonExits_data();
    void deafDaemonExits();
    void spoolCannotStore_data();
    void spoolCannotStore();
    void refusedRowsKept_data();
    void refusedRowsKept();
    void damagedSpoolRecord();
    void tableFull();
    void commitSwallowed();
    void spoolRecovers_data();
    void spoolRecovers();
};

void TestServiceFaults::neverWaits_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("fault");
    QTest::newRow("mariadb-frozen") << Engine::MySql << "mysql-freeze";
    QTest::newRow("firebird-server-frozen") << Engine::FirebirdServer << "firebird-freeze";
    QTest::newRow("mariadb-table-locked") << Engine::MySql << "lock";
    QTest::newRow("mariadb-accepts-no-connection") << Engine::MySql << "deaf";
}

// 50 calls/s while the database hangs for 15 s (10 s for the lock): each line reaches the
// desks within a second, and afterwards each call is in the database once, in order,
// with its arrival time. The hang is reported once as an outage, and its end once.
void TestServiceFaults::neverWaits()
{
    QFETCH(Engine, engine);
    QFETCH(QString, fault);
    const auto database = test::createTestDatabase(engine, "hang");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    std::unique_ptr<test::TcpGate> gate;
    if (fault == "deaf") {
        gate = std::make_unique<test::TcpGate>(mysqlTcpPort());
        daemon.writeIni(daemon.generalSection(desk.port(), true) +
                        gatedMysqlSection(database, gate->port()));
        QVERIFY(daemon.start(false));
    } else {
        daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
        QVERIFY(daemon.start(true));
    }
    SteadyLoad load(router, desk, daemon.listenPort(), "TEL3");
    QVERIFY(load.runFor(2000));

    if (fault == "lock") {
        auto locker = test::connectTo(database);
        locker->execute("LOCK TABLES TSyslog READ");
        QVERIFY(load.runFor(10000));
        locker->execute("UNLOCK TABLES");
    } else if (fault == "deaf") {
        QVERIFY(load.runFor(15000));
        gate->setMode(test::TcpGate::Mode::Forward);
    } else {
        ServerFault frozen(fault, QString(fault).replace("freeze", "thaw"));
        QVERIFY(load.runWhile(frozen));
        QVERIFY(load.runFor(15000));
        frozen.end();
        QVERIFY(load.runWhile(frozen));
    }
    QVERIFY(load.runFor(3000));
    load.finish(3000);
    const QString relays = load.checkRelays(1000);
    QVERIFY2(relays.isEmpty(), qPrintable(relays));
    auto check = test::connectTo(database);
    const QString rows = load.checkRows(*check);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY(daemon.stop());

    const auto log = daemon.eventLog();
    int outages = 0;
    int recoveries = 0;
    int openErrors = 0;
    for (const auto& e : log) {
        outages += startsWith(e, kOutage);
        recoveries += startsWith(e, kRecovered);
        openErrors += startsWith(e, kOpenError);
    }
    if (fault == "deaf") {
        // The first open may still be waiting for its connection when the address starts
        // to accept: then there was nothing to report.
        QVERIFY(openErrors <= 1 && outages == 0);
        QCOMPARE(recoveries, openErrors);
    } else {
        QCOMPARE(outages + openErrors, 1);
        QCOMPARE(recoveries, 1);
    }
    QCOMPARE(int(log.size()), 2 * recoveries);
}

void TestServiceFaults::exactlyOnce_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("kill-while-writing") << "kill-writing";
    QTest::newRow("kill-while-draining") << "kill-draining";
    QTest::newRow("cut-after-commit") << "cut";
}

// Each call row once, whatever moment a SIGKILL or a lost connection picks: while a
// batch is written, between its commit and the relay, while the spool is written out
// and between a spool chunk's commit and the position update.
void TestServiceFaults::exactlyOnce()
{
    QFETCH(QString, fault);
    const auto database = test::createTestDatabase(Engine::MySql, "once");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    auto line = [](int i) {
        return "<30>TEL4 Calling 09" + QByteArray::number(i).rightJustified(8, '0') + " ok";
    };
    std::set<QByteArray> relayed;
    auto drainDesk = [&](int timeoutMs) {
        while (auto got = desk.receive(timeoutMs)) {
            relayed.insert(*got);
            timeoutMs = 0;
        }
    };
    int sent = 0;
    QRandomGenerator random(20261213);
    std::unique_ptr<test::TcpGate> gate;

    if (fault == "kill-writing") {
        daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
        for (int round = 0; round < 8; ++round) {
            QVERIFY(daemon.start(true));
            for (int i = 0; i < 3000; ++i)
                QVERIFY(router.sendTo(daemon.listenPort(), line(sent++)));
            // Killed while it writes and relays what waits in its socket.
            QTest::qSleep(int(random.bounded(400)));
            daemon.kill();
            drainDesk(100);
        }
    } else if (fault == "kill-draining") {
        // Everything goes to the spool first: the database opens only after the calls.
        daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
        QVERIFY(daemon.start(false, 600000));
        for (int i = 0; i < 30000; ++i) {
            QVERIFY(router.sendTo(daemon.listenPort(), line(sent++)));
            if (i % 100 == 99) {
                drainDesk(0);
                QTest::qSleep(2);
            }
        }
        QDeadlineTimer relaysDone(30000);
        while (int(relayed.size()) < sent && !relaysDone.hasExpired())
            drainDesk(50);
        QCOMPARE(int(relayed.size()), sent);
        QVERIFY(daemon.stop());
        // Killed again and again while it writes the spool out, at random moments.
        for (int round = 0; round < 12 && countRows(*c, "1=1") < sent; ++round) {
            QVERIFY(daemon.start(false, 0));
            QTest::qSleep(100 + int(random.bounded(700)));
            daemon.kill();
        }
    } else {
        // The first three commits are cut off before their answer comes back.
        gate = std::make_unique<test::TcpGate>(mysqlTcpPort());
        gate->setMode(test::TcpGate::Mode::CutAfterCommit);
        gate->setCutLimit(3);
        daemon.writeIni(daemon.generalSection(desk.port(), true) +
                        gatedMysqlSection(database, gate->port()));
        QVERIFY2(daemon.start(true), daemon.stderrText().constData());
        for (int i = 0; i < 200; ++i) {
            QVERIFY(router.sendTo(daemon.listenPort(), line(sent++)));
            drainDesk(0);
            QTest::qSleep(20);
        }
    }

    // A last start writes out what the spool holds.
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    if (fault != "cut")
        QVERIFY(daemon.start(true));
    const QString spool = daemon.folder() + "/spool/CTIService.spool";
    QDeadlineTimer deadline(60000);
    while (QFileInfo(spool).size() > 0 && !deadline.hasExpired()) {
        drainDesk(0);
        QTest::qSleep(100);
    }
    QTest::qSleep(500);
    drainDesk(200);
    QVERIFY(daemon.stop());
    QCOMPARE(QFileInfo(spool).size(), qint64(0));
    if (gate)
        QCOMPARE(gate->cuts(), 3);

    const db::RowSet dup = c->query("select TelNo, count(*) as N from TSyslog group by TelNo "
                                    "having count(*) > 1");
    QVERIFY2(dup.empty(), dup.empty() ? "" : ("doubled: " + dup.at(0, "TelNo").bytes).c_str());
    // Every relayed call is recorded (a line is relayed only after its row is committed
    // or spooled); calls whose lines died with the daemon may be missing.
    const auto rows = readRows(*c);
    std::set<QByteArray> recorded;
    for (const auto& r : rows)
        recorded.insert(r.TelNo);
    for (const QByteArray& l : relayed)
        QVERIFY2(recorded.count(l.mid(17, 10)), l.constData());
    if (fault != "kill-writing")
        QCOMPARE(int(rows.size()), sent);
    qInfo("%d calls sent, %d relayed, %d recorded", sent, int(relayed.size()), int(rows.size()));
}

void TestServiceFaults::chargesFindTheirCall_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<bool>("spooled");
    for (const Engine engine : test::allEngines()) {
        const QByteArray name = test::engineName(engine).toUtf8();
        QTest::newRow(name.constData()) << engine << false;
        QTest::newRow((name + "-spooled").constData()) << engine << true;
    }
}

// Each charge lands on its own call: three lines start calls in the same second, so do two
// SIP calls and two channels of one port (told apart by the number and the channel their
// lines name); the end of an incoming call leaves the outgoing call's charge alone; a
// SIP callee longer than
// the old 20-character column is kept whole with its charge. Written at once, and written
// from the spool (the database opened only after the lines).
void TestServiceFaults::chargesFindTheirCall()
{
    QFETCH(Engine, engine);
    QFETCH(bool, spooled);
    const auto database = test::createTestDatabase(engine, "charge");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    QVERIFY(spooled ? daemon.start(false, 3000) : daemon.start(true));

    const QByteArray longSip = "1860011441234567890123"; // 22 characters
    const QList<QByteArray> lines = {
        "<30>TEL1 Calling 0311111111 ok",
        "<30>TEL2 Calling 0322222222 ok",
        "<30>TEL3 Calling 0333333333 ok",
        "<30>TEL1 Charge is 10 yen",
        "<30>TEL2 Charge is 20 yen",
        "<30>TEL3 Charge is 30 yen",
        "<30>Call setup by local[TEL5:1] number[0355555555]",
        "<30>[TEL5:1] Call terminate by local charge[80 yen]",
        "<30>Call setup by remote[TEL5:1] number[0699999999]",
        "<30>[TEL5:1] Call terminate by remote",
        "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9]",
        "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] disconnected (50)",
        "<30>[SIP] SIP Call to [sip:" + longSip + "@192.0.2.9]",
        "<30>[SIP] SIP Call to [sip:" + longSip + "@192.0.2.9] disconnected (120)",
        // Two SIP calls and two channels of one port start in the same second and end in
        // the other order: every SIP line has the tag "[SIP]", both channels "[TEL1".
        "<30>[SIP] SIP Call to [sip:0441111111@192.0.2.9]",
        "<30>[SIP] SIP Call to [sip:0442222222@192.0.2.9]",
        "<30>Call setup by local[TEL1:1] number[0451111111]",
        "<30>Call setup by local[TEL1:2] number[0452222222]",
        "<30>[SIP] SIP Call to [sip:0442222222@192.0.2.9] disconnected (222)",
        "<30>[TEL1:2] Call terminate by local charge[402 yen]",
        "<30>[SIP] SIP Call to [sip:0441111111@192.0.2.9] disconnected (111)",
        "<30>[TEL1:1] Call terminate by local charge[401 yen]",
        // A charge beyond the column's range that ends no call is no refused row.
        "<30>[TEL8:1] Call terminate by local charge[70000 yen]",
        // A call, its end and the end again: the copy charges neither the call nor the
        // older, unanswered call of the same number.
        "<30>[SIP] SIP Call to [sip:0461111111@192.0.2.9]",
        "<30>[SIP] SIP Call to [sip:0461111111@192.0.2.9] disconnected (300)",
        "<30>[SIP] SIP Call to [sip:0461111111@192.0.2.9] disconnected (300)",
    };
    c->execute("insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) values "
               "(:d,'0461111111','S','127.0.0.1','[SIP]')",
               {{"d", db::Value::text(QDateTime::currentDateTime()
                                          .addSecs(-600)
                                          .toString("yyyy-MM-dd hh:mm:ss")
                                          .toStdString())}});
    // All in one second: the three calls share their LogDate.
    const qint64 ms = QDateTime::currentMSecsSinceEpoch() % 1000;
    QTest::qSleep(int(1000 - ms) + 20);
    for (const QByteArray& line : lines) {
        QVERIFY(router.sendTo(daemon.listenPort(), line));
        QTest::qSleep(2);
    }
    for (const QByteArray& line : lines)
        QCOMPARE(desk.receive(10000), std::optional<QByteArray>(line));
    QDeadlineTimer deadline(20000);
    while (countRows(*c, "Charge is not null") < 11 && !deadline.hasExpired())
        QTest::qSleep(100);
    QTest::qSleep(300);

    const auto repeated = readRows(*c, "TelNo='0461111111'");
    QCOMPARE(int(repeated.size()), 2);
    QVERIFY(repeated[0].chargeNull);
    QCOMPARE(repeated[1].Charge, QByteArray("300"));
    const auto rows = readRows(*c, "SR='S' and TelNo<>'0461111111'");
    std::map<QByteArray, test::Row> byNumber;
    for (const auto& r : rows)
        byNumber[r.TelNo] = r;
    QCOMPARE(int(rows.size()), 10);
    QCOMPARE(byNumber["0311111111"].LogDate, byNumber["0333333333"].LogDate);
    QCOMPARE(byNumber["0441111111"].LogDate, byNumber["0452222222"].LogDate);
    QCOMPARE(byNumber["0441111111"].Charge, QByteArray("111"));
    QCOMPARE(byNumber["0442222222"].Charge, QByteArray("222"));
    QCOMPARE(byNumber["0451111111"].Charge, QByteArray("401"));
    QCOMPARE(byNumber["0452222222"].Charge, QByteArray("402"));
    QCOMPARE(byNumber["0451111111"].PeerName, QByteArray("[TEL1"));
    QCOMPARE(byNumber["0441111111"].PeerName, QByteArray("[SIP]"));
    QCOMPARE(byNumber["0311111111"].Charge, QByteArray("10"));
    QCOMPARE(byNumber["0322222222"].Charge, QByteArray("20"));
    QCOMPARE(byNumber["0333333333"].Charge, QByteArray("30"));
    QCOMPARE(byNumber["0355555555"].Charge, QByteArray("80"));
    QCOMPARE(byNumber["0312345678"].Charge, QByteArray("50"));
    QCOMPARE(byNumber[longSip].TelNo, longSip);
    QCOMPARE(byNumber[longSip].Charge, QByteArray("120"));
    QCOMPARE(countRows(*c, "SR='R'"), 1);
    QVERIFY(daemon.stop());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

// A transaction that meets another one is run again at once: on Firebird a charge whose
// row a desk's transaction holds waits, and fails as a conflict when that commits. The
// charge lands all the same, and no outage is reported.
void TestServiceFaults::conflictRunAgain()
{
    const auto database = test::createTestDatabase(Engine::FirebirdEmbedded, "conflict");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + "RecordWait=20000\r\n" +
                    databaseSection(database));
    QVERIFY(daemon.start(true));
    QVERIFY(router.sendTo(daemon.listenPort(), "<30>TEL1 Calling 0311111111 ok"));
    QVERIFY(desk.receive(10000));
    auto holder = test::connectTo(database);
    holder->begin();
    QCOMPARE(holder->execute("update TSyslog set Rem='desk' where TelNo='0311111111'"), 1);
    QVERIFY(router.sendTo(daemon.listenPort(), "<30>TEL1 Charge is 10 yen"));
    QTest::qSleep(500);
    holder->commit();
    QVERIFY(desk.receive(10000));
    const auto rows = readRows(*c);
    QCOMPARE(int(rows.size()), 1);
    QCOMPARE(rows[0].Charge, QByteArray("10"));
    QVERIFY(daemon.stop());
    QVERIFY2(daemon.stderrText().contains("1 conflicting transactions run again"),
             daemon.stderrText().constData());
    QCOMPARE(daemon.eventLog().size(), std::size_t(0));
}

void TestServiceFaults::deafDaemonExits_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("port-taken") << "taken";
    QTest::newRow("port-typo") << "typo";
    QTest::newRow("settings-file-missing") << "missing";
}

// A daemon that cannot listen says so in the event log and exits non-zero, so that
// systemd restarts it and the administrator sees why; without its settings file it
// names the file and the reason first.
void TestServiceFaults::deafDaemonExits()
{
    QFETCH(QString, fault);
    test::UdpPeer desk;
    test::UdpPeer holder; // another syslog daemon on the port
    test::ServiceProcess daemon;
    const QByteArray port = fault == "taken" ? QByteArray::number(holder.port()) : "51x4";
    if (fault != "missing")
        daemon.writeIni("[General]\r\nPortBegin=" + port +
                        "\r\nPortEnd=" + QByteArray::number(desk.port()) +
                        "\r\nSendAddr=127.0.0.1\r\nLogHost=yes\r\n[Database]\r\nDriver=1\r\n");
    daemon.start(false);
    QCOMPARE(daemon.waitForExit(10000), 1);
    auto log = daemon.eventLog();
    const QByteArray ini = daemon.iniPath().toUtf8();
    if (fault == "missing") {
        QCOMPARE(log.size(), std::size_t(2));
        QCOMPARE(log[0].source, QString("CTIService"));
        QCOMPARE(log[0].text, "設定ファイルを読めません: " + ini + ": No such file or directory");
        log.erase(log.begin());
    }
    QCOMPARE(log.size(), std::size_t(1));
    QCOMPARE(log[0].source, QString("CTIService"));
    QVERIFY2(log[0].text.startsWith("待ち受けポートを開けません: "), log[0].text.constData());
    const QByteArray cause = fault == "taken"  ? QByteArray("in use")
                             : fault == "typo" ? "[General] PortBegin '51x4' in " + ini
                                               : "[General] PortBegin '' in " + ini;
    QVERIFY2(log[0].text.contains(cause), log[0].text.constData());
}

void TestServiceFaults::spoolCannotStore_data()
{
    QTest::addColumn<QString>("spool");
    QTest::newRow("full-file-system") << "full";
    QTest::newRow("not-a-folder-then-fixed") << "file";
}

// The database away for 15 s and the spool unable to store: no call is lost (kept in
// memory, written when the spool or the database takes them) and the event log holds a
// handful of entries, not one per call.
void TestServiceFaults::spoolCannotStore()
{
    QFETCH(QString, spool);
    const auto database = test::createTestDatabase(Engine::MySql, "nospool");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    QTemporaryDir place;
    QString spoolDir;
    bool mounted = false;
    if (spool == "full") {
        spoolDir = place.path() + "/mnt";
        QDir().mkpath(spoolDir);
        mounted =
            QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=64k", "tmpfs", spoolDir}) == 0;
        if (!mounted)
            QSKIP("cannot mount a small file system here (needs root)");
        // Nearly full before the outage starts.
        QFile filler(spoolDir + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        filler.write(QByteArray(60 * 1024, 'x'));
        filler.close();
    } else {
        QFile blocker(place.path() + "/blocker");
        QVERIFY(blocker.open(QIODevice::WriteOnly));
        blocker.close();
        spoolDir = place.path() + "/blocker/spool";
    }
    auto unmount = qScopeGuard([&] {
        if (mounted)
            QProcess::execute("umount", {spoolDir});
    });
    daemon.writeIni(daemon.generalSection(desk.port(), true) + "SpoolDir=" + spoolDir.toUtf8() +
                    "\r\n" + databaseSection(database));
    QVERIFY(daemon.start(true));
    SteadyLoad load(router, desk, daemon.listenPort(), "TEL3");
    QVERIFY(load.runFor(1000));
    {
        ServerFault outage("mysql-stop", "mysql-start");
        QVERIFY(load.runWhile(outage));
        QVERIFY(load.runFor(8000));
        if (spool == "file") {
            // Somebody fixes the folder; the spool is opened again.
            QVERIFY(QFile::remove(place.path() + "/blocker"));
            QVERIFY(QDir().mkpath(spoolDir));
        }
        QVERIFY(load.runFor(7000));
        outage.end();
        QVERIFY(load.runWhile(outage));
    }
    QVERIFY(load.runFor(3000));
    load.finish(3000);
    const QString relays = load.checkRelays(1000);
    QVERIFY2(relays.isEmpty(), qPrintable(relays));
    auto check = test::connectTo(database);
    const QString rows = load.checkRows(*check);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY(daemon.stop());
    const auto log = daemon.eventLog();
    QByteArray all;
    for (const auto& e : log)
        all += e.text + "\n";
    QVERIFY2(log.size() >= 3 && log.size() <= 6, all.constData());
}

void TestServiceFaults::refusedRowsKept_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("schema");
    QTest::newRow("missing-table") << Engine::MySql << "missing";
    QTest::newRow("narrow-column") << Engine::MySql << "narrow";
    // Firebird writes rows in groups too; a refused row fails its group, then alone.
    QTest::newRow("narrow-column-firebird") << Engine::FirebirdEmbedded << "narrow";
}

// Spooled rows that the database refuses are never dropped: a missing table is waited
// for, and written to once it is back; a row refused for its own values goes to the
// rejects file beside the spool, the others are written.
void TestServiceFaults::refusedRowsKept()
{
    QFETCH(Engine, engine);
    QFETCH(QString, schema);
    const auto database = test::createTestDatabase(engine, "refused");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    if (schema == "missing")
        c->execute("rename table TSyslog to TSyslogAway");
    else if (engine == Engine::MySql)
        c->execute("alter table TSyslog modify PeerName varchar(3)");
    else // Firebird does not shorten a column
        c->execute(
            "alter table TSyslog add constraint CK_Narrow check (char_length(PeerName) <= 3)");
    // The calls go to the spool first; the database opens 2 s later.
    QVERIFY(daemon.start(false, 2000));
    SteadyLoad fits(router, desk, daemon.listenPort(), "T1", 40);
    SteadyLoad tooLong(router, desk, daemon.listenPort(), "TEL9", 40);
    for (int i = 0; i < 50; ++i) {
        QVERIFY(fits.runFor(1));
        QVERIFY(tooLong.runFor(1));
    }
    QVERIFY(daemon.waitForOutput("database open", 10000) || schema == "missing");
    QTest::qSleep(3000);
    if (schema == "missing")
        c->execute("rename table TSyslogAway to TSyslog");
    auto check = test::connectTo(database);
    const QString rows = fits.checkRows(*check);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QFile rejects(daemon.folder() + "/spool/CTIService.rejects");
    if (schema == "missing") {
        const QString more = tooLong.checkRows(*check);
        QVERIFY2(more.isEmpty(), qPrintable(more));
        QVERIFY(!rejects.exists());
    } else {
        QCOMPARE(countRows(*check, "PeerName like 'TE%'"), 0);
        QVERIFY(rejects.open(QIODevice::ReadOnly));
        const QByteArray kept = rejects.readAll();
        for (int i = 0; i < tooLong.calls(); ++i)
            QVERIFY2(kept.count(tooLong.number(i)) == 1, tooLong.number(i).constData());
    }
    QVERIFY(daemon.stop());
    // Missing table: its outage and its end. Narrow column: each refused row reported once
    // (entries count them per written chunk), nothing else.
    const auto log = daemon.eventLog();
    QByteArray all;
    for (const auto& e : log)
        all += e.text + "\n";
    if (schema == "missing") {
        QVERIFY2(log.size() == 2 && startsWith(log[1], kRecovered), all.constData());
    } else {
        const QRegularExpression counted("退避しました: (\\d+) 件");
        int reported = 0;
        for (const auto& e : log) {
            // A line that came after the spool was written out is refused on the way in:
            // reported as a failed send-log write, its row in the rejects file all the same.
            if (e.text.startsWith("送信ログの書き込みに失敗しました。")) {
                ++reported;
                continue;
            }
            const auto m = counted.match(QString::fromUtf8(e.text));
            QVERIFY2(m.hasMatch(), all.constData());
            reported += m.captured(1).toInt();
        }
        QCOMPARE(reported, tooLong.calls());
    }
}

// A damaged spool (a 20 MiB number, a line that is no record) holds up nothing: the
// records behind it are written, the damaged lines kept in the rejects file.
void TestServiceFaults::damagedSpoolRecord()
{
    const auto database = test::createTestDatabase(Engine::MySql, "damaged");
    auto c = test::connectTo(database);
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    QVERIFY(QDir().mkpath(daemon.folder() + "/spool"));
    QFile spool(daemon.folder() + "/spool/CTIService.spool");
    QVERIFY(spool.open(QIODevice::WriteOnly));
    spool.write("S\t2026-01-02 03:04:05\t0311111111\t10.0.0.1\tTEL1\t11\n");
    spool.write("S\t2026-01-02 03:04:06\t" + QByteArray(20 * 1024 * 1024, '7') +
                "\t10.0.0.1\tTEL1\t12\n");
    spool.write("S\t2026-01-02 03:04:07\t0322222222\t10.0.0.1\tTEL1\t13\n");
    spool.write("X\tnot a record\n");
    spool.write("C\t2026-01-02 03:04:08\t40\t10.0.0.1\tTEL1\t14\n");
    spool.close();
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    QVERIFY(daemon.start(true));
    QDeadlineTimer deadline(10000);
    while (countRows(*c, "Charge is not null") < 1 && !deadline.hasExpired())
        QTest::qSleep(100);
    const auto rows = readRows(*c);
    QCOMPARE(rows.size(), std::size_t(2));
    QCOMPARE(rows[0].TelNo, QByteArray("0311111111"));
    QCOMPARE(rows[1].TelNo, QByteArray("0322222222"));
    QCOMPARE(rows[1].Charge, QByteArray("40"));
    QVERIFY(daemon.stop());
    QCOMPARE(QFileInfo(spool.fileName()).size(), qint64(0));
    QFile rejects(daemon.folder() + "/spool/CTIService.rejects");
    QVERIFY(rejects.open(QIODevice::ReadOnly));
    const QByteArray kept = rejects.readAll();
    QVERIFY(kept.contains("77777777"));
    QVERIFY(kept.contains("not a record"));
    QVERIFY(kept.size() < 4096);
    QCOMPARE(daemon.eventLog().size(), std::size_t(1));
}

// The database server's disk fills during a stream (MariaDB: "The table 'TSyslog' is
// full", 1114): an outage, not a refused row. Every call is in the database once space
// returns, nothing in the rejects file, one entry for the outage and one for its end.
void TestServiceFaults::tableFull()
{
    const auto database = test::createTestDatabase(Engine::MySql, "full");
    auto c = test::connectTo(database);
    QTemporaryDir place;
    const QString small = place.path() + "/small";
    QVERIFY(QDir().mkpath(small));
    if (QProcess::execute("mount", {"-t", "tmpfs", "-o", "size=4m", "tmpfs", small}) != 0)
        QSKIP("cannot mount a small file system here (needs root)");
    auto unmount = qScopeGuard([&] {
        try {
            c->execute("drop table if exists TSyslog");
        } catch (const db::DbError&) {
        }
        QProcess::execute("umount", {"-l", small});
    });
    QCOMPARE(QProcess::execute("chown", {"mysql:mysql", small}), 0);
    // The server's own user reaches it through the temporary folder.
    QVERIFY(QFile::setPermissions(place.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                                    QFileDevice::ExeOwner | QFileDevice::ExeOther));
    // TSyslog as it is, but on the small file system.
    const std::string create = c->query("show create table TSyslog").rows.at(0).at(1).bytes;
    c->execute("drop table TSyslog");
    c->execute(create + " DATA DIRECTORY='" + small.toStdString() + "'");
    QFile filler(small + "/filler");
    QVERIFY(filler.open(QIODevice::WriteOnly));
    while (filler.write(QByteArray(65536, 'x')) == 65536 && filler.flush()) {
    }
    filler.close();
    // Rows until the table's last page is full too.
    long lastError = 0;
    for (const int n : {1000, 100, 10, 1, 1}) {
        try {
            c->execute("insert into TSyslog (LogDate, TelNo, SR, Rem) select now(), "
                       "repeat('1', 60), 'S', 'filler' from seq_1_to_" +
                       std::to_string(n));
        } catch (const db::DbError& e) {
            lastError = e.code();
        }
    }
    QCOMPARE(lastError, 1114L);

    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(daemon.generalSection(desk.port(), true) + databaseSection(database));
    QVERIFY(daemon.start(true));
    SteadyLoad load(router, desk, daemon.listenPort(), "TEL6");
    QVERIFY(load.runFor(4000));
    QVERIFY(QFile::remove(small + "/filler"));
    QVERIFY(load.runFor(3000));
    load.finish(3000);
    const QString relays = load.checkRelays(1000);
    QVERIFY2(relays.isEmpty(), qPrintable(relays));
    auto check = test::connectTo(database);
    const QString rows = load.checkRows(*check);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY(daemon.stop());
    QVERIFY(!QFile::exists(daemon.folder() + "/spool/CTIService.rejects"));
    const auto log = daemon.eventLog();
    QByteArray all;
    for (const auto& e : log)
        all += e.text + "\n";
    QVERIFY2(log.size() == 2, all.constData());
    QVERIFY2(log[0].text.contains("The table 'TSyslog' is full") &&
                 log[0].text.startsWith("データベースの容量が足りない"),
             all.constData());
    QVERIFY2(startsWith(log[1], kRecovered), all.constData());
}

// A network path swallows the recorder's COMMIT with no reset: the server keeps that
// session, its transaction open and its locks held. Once the daemon learns its connection
// is gone, it ends that session from the new one, and the call log catches up at once.
void TestServiceFaults::commitSwallowed()
{
    const auto database = test::createTestDatabase(Engine::MySql, "swallow");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    test::TcpGate gate(mysqlTcpPort());
    gate.setMode(test::TcpGate::Mode::Forward);
    daemon.writeIni(daemon.generalSection(desk.port(), true) +
                    gatedMysqlSection(database, gate.port()));
    QVERIFY2(daemon.start(true), daemon.stderrText().constData());
    SteadyLoad load(router, desk, daemon.listenPort(), "TEL2");
    QVERIFY(load.runFor(2000));
    gate.setMode(test::TcpGate::Mode::SwallowCommit);
    QVERIFY(load.runFor(4000));
    QCOMPARE(gate.swallowed(), 1);
    gate.heal();
    QElapsedTimer healed;
    healed.start();
    QVERIFY(load.runFor(1000));
    const QByteArray where = "PeerName='TEL2'";
    while (countRows(*c, where.constData()) < load.calls() && healed.elapsed() < 10000)
        QVERIFY(load.runFor(100));
    QVERIFY2(healed.elapsed() <= 5000,
             qPrintable(QString("caught up %1 ms after the path healed").arg(healed.elapsed())));
    load.finish(3000);
    const QString relays = load.checkRelays(1000);
    QVERIFY2(relays.isEmpty(), qPrintable(relays));
    const QString rows = load.checkRows(*c);
    QVERIFY2(rows.isEmpty(), qPrintable(rows));
    QVERIFY(daemon.stop());
}

void TestServiceFaults::spoolRecovers_data()
{
    QTest::addColumn<QString>("fault");
    QTest::newRow("full-then-failed-write-then-kill") << "full";
    QTest::newRow("unreadable-at-start") << "unreadable";
}

// The spool comes back by itself.
// full: its disk is full and the database refuses the writes (its table renamed away), so
// the calls wait in memory and a write of them has failed; space returns, then SIGKILL:
// nothing is lost, the memory went to the file without a new call or a restart.
// unreadable: at start the spool folder cannot be used (a read-only file system mounted
// over it); once it can, its calls are written without a restart, before the newer calls,
// and each charge stays with its own call.
void TestServiceFaults::spoolRecovers()
{
    QFETCH(QString, fault);
    const auto database = test::createTestDatabase(Engine::MySql, "spoolback");
    auto c = test::connectTo(database);
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    QTemporaryDir place;
    const QString spoolDir = place.path() + "/spool";
    QVERIFY(QDir().mkpath(spoolDir));
    const QString oldTime =
        QDateTime::currentDateTime().addSecs(-120).toString("yyyy-MM-dd hh:mm:ss");
    if (fault == "unreadable") {
        QFile spool(spoolDir + "/CTIService.spool");
        QVERIFY(spool.open(QIODevice::WriteOnly));
        spool.write("S\t" + oldTime.toUtf8() + "\t0366666666\t127.0.0.1\tTEL7\t11\n");
        spool.write("C\t" + oldTime.toUtf8() + "\t60\t127.0.0.1\tTEL7\t12\n");
        spool.close();
    }
    const QStringList options =
        fault == "full" ? QStringList{"-o", "size=64k"} : QStringList{"-o", "ro,size=64k"};
    if (QProcess::execute("mount", QStringList{"-t", "tmpfs"} + options +
                                       QStringList{"tmpfs", spoolDir}) != 0)
        QSKIP("cannot mount a small file system here (needs root)");
    bool mounted = true;
    auto unmount = qScopeGuard([&] {
        if (mounted)
            QProcess::execute("umount", {"-l", spoolDir});
    });
    daemon.writeIni(daemon.generalSection(desk.port(), true) + "SpoolDir=" + spoolDir.toUtf8() +
                    "\r\n" + databaseSection(database));

    if (fault == "full") {
        QFile filler(spoolDir + "/filler");
        QVERIFY(filler.open(QIODevice::WriteOnly));
        while (filler.write(QByteArray(4096, 'x')) == 4096 && filler.flush()) {
        }
        filler.close();
        c->execute("rename table TSyslog to TSyslogAway");
        QVERIFY(daemon.start(true));
        SteadyLoad load(router, desk, daemon.listenPort(), "TEL5");
        QVERIFY(load.runFor(3000));
        QVERIFY(QFile::remove(spoolDir + "/filler"));
        // No call comes now: the records in memory reach the file all the same.
        load.finish(2000);
        QTest::qSleep(2500);
        daemon.kill();
        const QString relays = load.checkRelays(1000);
        QVERIFY2(relays.isEmpty(), qPrintable(relays));
        c->execute("rename table TSyslogAway to TSyslog");
        QVERIFY(daemon.start(true));
        const QString rows = load.checkRows(*c);
        QVERIFY2(rows.isEmpty(), qPrintable(rows));
        QVERIFY(daemon.stop());
        return;
    }

    QVERIFY(daemon.start(true));
    const QList<QByteArray> lines = {"<30>TEL7 Calling 0377777777 ok", "<30>TEL7 Charge is 70 yen"};
    for (const QByteArray& line : lines) {
        QVERIFY(router.sendTo(daemon.listenPort(), line));
        QCOMPARE(desk.receive(5000), std::optional<QByteArray>(line));
    }
    QTest::qSleep(1500);
    QCOMPARE(countRows(*c, "PeerName='TEL7'"), 0); // the newer call waits for the older ones
    QCOMPARE(QProcess::execute("umount", {spoolDir}), 0);
    mounted = false;
    QDeadlineTimer deadline(10000);
    while (countRows(*c, "Charge is not null") < 2 && !deadline.hasExpired())
        QTest::qSleep(100);
    const auto rows = readRows(*c, "PeerName='TEL7'");
    QCOMPARE(int(rows.size()), 2);
    QCOMPARE(rows[0].TelNo, QByteArray("0366666666"));
    QCOMPARE(rows[0].Charge, QByteArray("60"));
    QCOMPARE(rows[1].TelNo, QByteArray("0377777777"));
    QCOMPARE(rows[1].Charge, QByteArray("70"));
    QVERIFY(daemon.stop());
}

QTEST_GUILESS_MAIN(TestServiceFaults)
#include "tst_servicefaults.moc"
