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

#include <functional>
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

// Undoes a server fault whatever happens to the test.
class ServerFault
{
public:
    ServerFault(QString on, QString off) : m_off(std::move(off))
    {
        m_active = test::controlServers(on);
    }
    ~ServerFault() { end(); }
    bool active() const { return m_active; }
    bool end()
    {
        if (!m_active)
            return true;
        m_active = false;
        return test::controlServers(m_off);
    }

private:
    QString m_off;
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

QByteArray gatedMysqlSection(const test::TestDatabase& db, quint16 port)
{
    return "[Database]\r\nDriver=1\r\nHostName=127.0.0.1:" + QByteArray::number(port) +
           "\r\nDatabaseName=" + QByteArray::fromStdString(db.databaseName) +
           "\r\nId=" + QByteArray::fromStdString(db.userName) +
           "\r\nPasswd=" + QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\n";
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
        QVERIFY(frozen.active());
        QVERIFY(load.runFor(15000));
        QVERIFY(frozen.end());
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
    QCOMPARE(outages + openErrors, 1);
    QCOMPARE(recoveries, 1);
    QCOMPARE(int(log.size()), 2);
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
            const int killAt = 200 + int(random.bounded(2600));
            for (int i = 0; i < 3000; ++i) {
                QVERIFY(router.sendTo(daemon.listenPort(), line(sent++)));
                if (i % 50 == 0)
                    drainDesk(0);
                if (i == killAt)
                    daemon.kill();
            }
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
        QVERIFY(daemon.start(true));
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

QTEST_GUILESS_MAIN(TestServiceFaults)
#include "tst_servicefaults.moc"
