// Two daemons writing through two nodes of a three-node MariaDB Galera cluster
// (scripts/test-servers galera-start), one node killed with SIGKILL and started again:
// every call in the log exactly once, the nodes equal, conflicts between the daemons'
// transactions run again without an outage entry, the dead node's daemon writing
// through another node at once, and the rejoining node making no outage.
//
// The cluster is the suite's own; the test kills and restarts its nodes, so it runs alone.
// A cluster that does not run fails the test.

#include "ServiceDb.h"
#include "ServiceHarness.h"
#include "TestDatabases.h"

#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <map>
#include <set>

using namespace telvane;
using telvane::test::countRows;
using telvane::test::Engine;

namespace {

constexpr const char* kOutage = "データベースに接続できません。";
constexpr const char* kRecovered = "データベースに再接続しました。";

QStringList galeraHosts()
{
    return qEnvironmentVariable("TELVANE_TEST_GALERA_HOSTS").split(',', Qt::SkipEmptyParts);
}

QString nodeSocket(int node)
{
    return qEnvironmentVariable("TELVANE_TEST_DIR") + "/galera/node" + QString::number(node) +
           "/mysqld.sock";
}

// The [Database] section of a daemon or desk that tries the nodes in this order.
QByteArray clusterSection(const test::TestDatabase& db, const QList<int>& order)
{
    const QStringList hosts = galeraHosts();
    QStringList list;
    for (const int node : order)
        list << hosts.value(node - 1);
    return "[Database]\r\nDriver=1\r\nHostName=" + list.join(',').toUtf8() +
           "\r\nDatabaseName=" + QByteArray::fromStdString(db.databaseName) +
           "\r\nId=" + QByteArray::fromStdString(db.userName) +
           "\r\nPasswd=" + QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\n";
}

std::unique_ptr<db::Connection> connectToNode(const test::TestDatabase& db, int node)
{
    db::ConnectionParams params = db.params;
    params.hostName = galeraHosts().value(node - 1).toStdString();
    auto c = db::Connection::create(1);
    c->open(params);
    return c;
}

// scripts/test-servers with a node's command, in the background.
class NodeCommand
{
public:
    NodeCommand(const QString& command, int node)
    {
        m_process.setProcessChannelMode(QProcess::ForwardedChannels);
        m_process.start(test::sourceDir() + "/scripts/test-servers",
                        {command, QString::number(node)});
    }
    ~NodeCommand() { m_process.waitForFinished(180000); }
    bool running()
    {
        return !m_process.waitForFinished(0) && m_process.state() != QProcess::NotRunning;
    }
    bool ok()
    {
        return (m_process.waitForFinished(180000) || m_process.state() == QProcess::NotRunning) &&
               m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

private:
    QProcess m_process;
};

QByteArray tableChecksum(db::Connection& c, const char* table)
{
    const db::RowSet rows = c.query(std::string("checksum table ") + table);
    return QByteArray::fromStdString(rows.at(0, "Checksum").bytes);
}

} // namespace

class TestGalera : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void twoDaemonsOneNodeKilled();
};

// No cluster is a failure, not a reason to skip: the test command starts it.
void TestGalera::initTestCase()
{
    QVERIFY2(galeraHosts().size() == 3,
             "no Galera cluster configured (TELVANE_TEST_GALERA_HOSTS; scripts/test-servers "
             "galera-start)");
    for (int node = 1; node <= 3; ++node) {
        db::ConnectionParams params;
        params.driver = 1;
        params.hostName = galeraHosts().value(node - 1).toStdString();
        params.userName = qEnvironmentVariable("TELVANE_TEST_MYSQL_USER").toStdString();
        params.password = qEnvironmentVariable("TELVANE_TEST_MYSQL_PASSWORD").toStdString();
        params.connectTimeoutSeconds = 5;
        auto c = db::Connection::create(1);
        try {
            c->open(params);
            const auto size = c->query("show status like 'wsrep_cluster_size'");
            QCOMPARE(size.at(0, "Value").bytes, std::string("3"));
        } catch (const db::DbError& e) {
            QFAIL(qPrintable(QString("Galera node %1 does not answer (scripts/test-servers "
                                     "galera-start): %2")
                                 .arg(node)
                                 .arg(e.what())));
        }
    }
}

void TestGalera::twoDaemonsOneNodeKilled()
{
    // The schema is made through node 1 and reaches the others with the cluster.
    qputenv("TELVANE_TEST_MYSQL_HOST", nodeSocket(1).toLocal8Bit());
    test::TestDatabase database;
    try {
        database = test::createTestDatabase(Engine::MySql, "galera");
    } catch (const std::exception& e) {
        QFAIL(e.what());
    }
    auto node2 = connectToNode(database, 2);

    // Daemon A writes through node 1, B through node 2; each has the others to go to.
    test::UdpPeer router;
    test::UdpPeer deskA;
    test::UdpPeer deskB;
    test::ServiceProcess a;
    test::ServiceProcess b;
    a.writeIni(a.generalSection(deskA.port(), true) + clusterSection(database, {1, 2, 3}));
    b.writeIni(b.generalSection(deskB.port(), true) + clusterSection(database, {2, 3, 1}));
    QVERIFY(a.start(true));
    QVERIFY(b.start(true));

    // Every tick both daemons receive the same call line (identical rows: their
    // transactions meet in certification) and each its own one (to tell who wrote).
    QElapsedTimer clock;
    clock.start();
    int sent = 0;
    std::map<int, qint64> sentAt;
    auto number = [](const char* prefix, int i) {
        return QByteArray(prefix) + QByteArray::number(i).rightJustified(6, '0');
    };
    std::vector<QByteArray> gotA, gotB;
    auto tick = [&] {
        const QByteArray shared = "<30>TEL1 Calling " + number("0300", sent) + " ok";
        QVERIFY(router.sendTo(a.listenPort(), shared));
        QVERIFY(router.sendTo(b.listenPort(), shared));
        QVERIFY(router.sendTo(a.listenPort(), "<30>TELA Calling " + number("0400", sent) + " ok"));
        QVERIFY(router.sendTo(b.listenPort(), "<30>TELB Calling " + number("0500", sent) + " ok"));
        sentAt[sent] = clock.elapsed();
        ++sent;
        while (auto got = deskA.receive(0))
            gotA.push_back(*got);
        while (auto got = deskB.receive(0))
            gotB.push_back(*got);
    };
    auto runFor = [&](qint64 ms) {
        const qint64 until = clock.elapsed() + ms;
        while (clock.elapsed() < until) {
            tick();
            QTest::qSleep(20);
        }
    };

    runFor(3000);
    const int firstAfterKill = sent;
    {
        NodeCommand kill("galera-kill", 1);
        QVERIFY(kill.ok());
    }
    // A check that fails below must not leave the node down for the tests after this one.
    bool restarted = false;
    auto restartOnFailure = qScopeGuard([&] {
        if (!restarted)
            NodeCommand("galera-restart", 1).ok();
    });
    const qint64 killedAt = clock.elapsed();
    // A's first call after the kill reaches the cluster through another node.
    const std::string firstA = "TelNo='" + number("0400", firstAfterKill).toStdString() + "'";
    qint64 movedAt = -1;
    while (clock.elapsed() - killedAt < 30000) {
        tick();
        QTest::qSleep(20);
        if (movedAt < 0 && countRows(*node2, firstA.c_str()) == 1)
            movedAt = clock.elapsed();
        if (movedAt >= 0 && clock.elapsed() - killedAt > 3000)
            break;
    }
    // (What the daemon said meanwhile goes with a failure: why it did not move on.)
    QVERIFY2(movedAt >= 0, ("daemon A wrote nothing through another node within 30 s; it said:\n" +
                            a.stderrText().right(4000))
                               .constData());
    const qint64 moved = movedAt - sentAt[firstAfterKill];
    qInfo("daemon A wrote through another node %lld ms after its node was killed", moved);
    // The cluster drops the dead node in about a second (its failure detector), and the
    // daemon writes through another node right after (bench/service/failover-bench.sh:
    // within 2 s in every kill). The bound leaves room for a loaded machine and still
    // fails a daemon that waits for its dead node or a back-off.
    QVERIFY2(moved <= 5000, qPrintable(QString("%1 ms; it said:\n").arg(moved).toUtf8() +
                                       a.stderrText().right(4000)));

    // Node 1 comes back (a state transfer) while the calls go on.
    {
        NodeCommand restart("galera-restart", 1);
        QDeadlineTimer limit(150000);
        while (restart.running() && !limit.hasExpired())
            runFor(200);
        restarted = restart.ok();
        QVERIFY(restarted);
    }
    runFor(2000);

    // Every line relayed once to each daemon's desk.
    QDeadlineTimer relayed(20000);
    while ((int(gotA.size()) < 2 * sent || int(gotB.size()) < 2 * sent) && !relayed.hasExpired()) {
        while (auto got = deskA.receive(20))
            gotA.push_back(*got);
        while (auto got = deskB.receive(20))
            gotB.push_back(*got);
    }
    QCOMPARE(int(gotA.size()), 2 * sent);
    QCOMPARE(int(gotB.size()), 2 * sent);

    // Every call exactly once: each daemon's own, and the shared ones once from each.
    QDeadlineTimer written(60000);
    while (countRows(*node2, "1=1") < 4 * sent && !written.hasExpired())
        QTest::qSleep(200);
    QTest::qSleep(500);
    const db::RowSet counts =
        node2->query("select PeerName, TelNo, count(*) as N from TSyslog group by PeerName, TelNo");
    std::map<QByteArray, int> perLine;
    for (std::size_t i = 0; i < counts.size(); ++i) {
        const QByteArray key = QByteArray::fromStdString(counts.at(i, "PeerName").bytes) + " " +
                               QByteArray::fromStdString(counts.at(i, "TelNo").bytes);
        perLine[key] = std::stoi(counts.at(i, "N").bytes);
    }
    QCOMPARE(int(perLine.size()), 3 * sent);
    for (int i = 0; i < sent; ++i) {
        QCOMPARE(perLine["TEL1 " + number("0300", i)], 2);
        QCOMPARE(perLine["TELA " + number("0400", i)], 1);
        QCOMPARE(perLine["TELB " + number("0500", i)], 1);
    }

    // The three nodes hold the same rows.
    QVERIFY(a.stop());
    QVERIFY(b.stop());
    std::vector<std::unique_ptr<db::Connection>> nodes;
    for (int node = 1; node <= 3; ++node)
        nodes.push_back(connectToNode(database, node));
    QDeadlineTimer equal(20000);
    auto sums = [&](const char* table) {
        std::set<QByteArray> distinct;
        for (auto& c : nodes)
            distinct.insert(tableChecksum(*c, table));
        return distinct.size();
    };
    while ((sums("TSyslog") != 1 || sums("TSyslogBatch") != 1) && !equal.hasExpired())
        QTest::qSleep(200);
    QCOMPARE(sums("TSyslog"), std::size_t{1});
    QCOMPARE(sums("TSyslogBatch"), std::size_t{1});

    // Conflicts were run again and the rejoining node made no outage: B has no entry at
    // all. A moved to another node at once: no entry either, unless a loaded machine held
    // the move past its grace of 2 s (then one outage and its recovery).
    const QRegularExpression retried("(\\d+) conflicting transactions run again");
    int conflicts = 0;
    for (test::ServiceProcess* daemon : {&a, &b}) {
        const auto match = retried.match(QString::fromUtf8(daemon->stderrText()));
        if (match.hasMatch())
            conflicts += match.captured(1).toInt();
    }
    QByteArray entries;
    for (const auto& entry : b.eventLog())
        entries += "B: " + entry.text + "\n";
    const auto logA = a.eventLog();
    for (const auto& entry : logA)
        entries += "A: " + entry.text + "\n";
    entries += "A said:\n" + a.stderrText().right(3000) + "B said:\n" + b.stderrText().right(3000);
    QVERIFY2(b.eventLog().empty(), entries.constData());
    QVERIFY2(logA.empty() || (logA.size() == 2 && logA[0].text.startsWith(kOutage) &&
                              logA[1].text.startsWith(kRecovered) && moved > 1500),
             entries.constData());
    qInfo("%d calls per daemon and line kind, %d conflicts run again", sent, conflicts);
}

QTEST_GUILESS_MAIN(TestGalera)
#include "tst_galera.moc"
