// The desk's database workers against the real servers: what a request chain runs, a
// connection the server drops (wait_timeout, a restart) noticed and retried once, an
// outage said once and left by itself, a statement that outlasts its time-out never run
// twice, a hung server that does not hold the GUI thread, background work that gives way
// to it.
#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "StallMeter.h"
#include "TcpGate.h"
#include "TestDatabases.h"

#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>
#include <QTimer>

#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

using namespace telvane;
using namespace telvane::test;

namespace {

DbStatement Q(const std::string& sql, db::Params params = {})
{
    return DbStatement{sql, std::move(params), true};
}

// Runs the request and waits for its reply (none: the time ran out).
std::optional<DbReply> ask(DeskDatabase& database, DbRequest request, int ms = 30000,
                           DeskDatabase::Lane lane = DeskDatabase::Lane::Calls)
{
    std::optional<DbReply> got;
    QObject context;
    database.submit(lane, std::move(request), &context, [&](DbReply& r) { got = std::move(r); });
    (void)QTest::qWaitFor([&] { return got.has_value(); }, ms);
    return got;
}

DbRequest one(const std::string& sql)
{
    DbRequest r;
    r.statements.push_back(Q(sql));
    return r;
}

} // namespace

class TestDbWorker : public QObject
{
    Q_OBJECT

    TestDatabase m_mysql;

private slots:
    void initTestCase()
    {
        try {
            m_mysql = createTestDatabase(Engine::MySql, "dbworker");
            auto c = connectTo(m_mysql);
            c->execute("insert into TTelNo (TelNo, TokuiID) values ('0311112222', 7)");
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // What each chain runs: the rows of the statements it ran, or its failure.
    void chains_data()
    {
        QTest::addColumn<int>("chain");
        QTest::addColumn<QStringList>("statements");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<QList<int>>("rowsPerResult");
        const QString none = QStringLiteral("select TokuiID from TTelNo where TelNo = 'none'");
        const QString found =
            QStringLiteral("select TokuiID from TTelNo where TelNo = '0311112222'");
        const QString bad = QStringLiteral("select NoSuchColumn from TTelNo");
        QTest::newRow("until rows: the fallback after an empty result")
            << int(DbRequest::Chain::UntilRows) << QStringList{none, found} << true
            << QList<int>{0, 1};
        QTest::newRow("until rows: no fallback after a row")
            << int(DbRequest::Chain::UntilRows) << QStringList{found, none} << true
            << QList<int>{1};
        QTest::newRow("until runs: the alternative after a refusal")
            << int(DbRequest::Chain::UntilRuns) << QStringList{bad, found} << true << QList<int>{1};
        QTest::newRow("until runs: the last refusal is the answer")
            << int(DbRequest::Chain::UntilRuns) << QStringList{bad, bad} << false << QList<int>{};
        QTest::newRow("all: a refusal ends it")
            << int(DbRequest::Chain::All) << QStringList{bad, found} << false << QList<int>{};
    }
    void chains()
    {
        QFETCH(int, chain);
        QFETCH(QStringList, statements);
        QFETCH(bool, ok);
        QFETCH(QList<int>, rowsPerResult);
        DeskDatabase database(m_mysql.params, {});
        DbRequest request;
        request.chain = DbRequest::Chain(chain);
        for (const QString& s : statements)
            request.statements.push_back(Q(s.toStdString()));
        auto reply = ask(database, std::move(request));
        QVERIFY(reply);
        QCOMPARE(reply->ok, ok);
        QVERIFY(!reply->connectionLost);
        if (!ok) {
            QVERIFY(QByteArray::fromStdString(reply->error).contains("NoSuchColumn"));
            return;
        }
        QList<int> rows;
        for (const db::RowSet& rs : reply->results)
            rows << int(rs.size());
        QCOMPARE(rows, rowsPerResult);
        QVERIFY(database.available());
    }

    // Background work gives way to the GUI thread: the Work worker runs nicer, the Calls
    // worker (caller look-ups) and the thread that made the workers as they were.
    void workLaneRunsNicer()
    {
        const auto niceness = [] { return ::getpriority(PRIO_PROCESS, id_t(::gettid())); };
        const int gui = niceness();
        DeskDatabase database(m_mysql.params, {});
        int lanes[2] = {-100, -100};
        for (int lane = 0; lane < 2; ++lane) {
            DbRequest request;
            request.job = [&lanes, lane, niceness](db::Connection&) { lanes[lane] = niceness(); };
            auto reply = ask(database, std::move(request), 30000,
                             lane == 0 ? DeskDatabase::Lane::Calls : DeskDatabase::Lane::Work);
            QVERIFY(reply);
            QVERIFY2(reply->ok, reply->error.c_str());
        }
        QCOMPARE(niceness(), gui);
        QCOMPARE(lanes[0], gui);
        QCOMPARE(lanes[1], std::min(19, gui + DeskDatabase::kWorkNiceness));
    }

    // The server drops an idle connection (wait_timeout): the next statement fails on it,
    // runs again on a new one, and nobody is told of an outage.
    void waitTimeoutIsRetriedQuietly()
    {
        DeskDatabase database(m_mysql.params, {"set session wait_timeout = 1"});
        QSignalSpy away(&database, &DeskDatabase::availabilityChanged);
        const std::string sql = "select TokuiID from TTelNo where TelNo = '0311112222'";
        for (int i = 0; i < 2; ++i) {
            auto reply = ask(database, one(sql));
            QVERIFY(reply);
            QVERIFY2(reply->ok, reply->error.c_str());
            QCOMPARE(reply->results.back().at(0, "TokuiID").bytes, std::string("7"));
            QTest::qWait(2500);
        }
        QCOMPARE(away.count(), 0);
    }

    // A job (a save, an import) whose connection the server had dropped while idle runs
    // again on a new one; one whose connection is lost after the server answered part of
    // it may have committed that part and is not run again.
    void jobLostMidwayNotRunAgain()
    {
        auto raw = connectTo(m_mysql);
        DeskDatabase database(m_mysql.params, {"set session wait_timeout = 1"});
        const auto rows = [&](const char* telNo) {
            return raw
                ->query(std::string("select count(*) N from TSyslog where TelNo = '") + telNo + "'")
                .at(0, "N")
                .bytes;
        };
        auto warmUp = ask(database, one("select 1 X"), 30000, DeskDatabase::Lane::Work);
        QVERIFY(warmUp && warmUp->ok);
        QTest::qWait(2500); // the server drops the idle connection

        DbRequest idle;
        idle.job = [](db::Connection& c) {
            c.execute("insert into TSyslog (TelNo, SR) values ('0399990001', 'S')");
        };
        auto reply = ask(database, std::move(idle), 30000, DeskDatabase::Lane::Work);
        QVERIFY(reply);
        QVERIFY2(reply->ok, reply->error.c_str());
        QCOMPARE(rows("0399990001"), std::string("1"));

        DbRequest midway;
        midway.job = [&raw](db::Connection& c) {
            c.execute("insert into TSyslog (TelNo, SR) values ('0399990002', 'S')");
            raw->endSession(c.sessionId());
            c.query("select 1 X");
        };
        reply = ask(database, std::move(midway), 30000, DeskDatabase::Lane::Work);
        QVERIFY(reply);
        QVERIFY(!reply->ok);
        QVERIFY(!reply->timedOut);
        QCOMPARE(fromCp932(reply->error), DbWorker::LostMidwayText());
        QCOMPARE(rows("0399990002"), std::string("1"));
        // The lane goes on with a new connection.
        reply = ask(database, one("select 1 X"), 30000, DeskDatabase::Lane::Work);
        QVERIFY(reply && reply->ok);
    }

    // A restart: while the server is down every request is answered at once as lost, the
    // outage is said once, and the worker comes back by itself when the server does.
    void restartSaidOnceAndLeftBehind()
    {
        DeskDatabase database(m_mysql.params, {});
        const std::string sql = "select TokuiID from TTelNo where TelNo = '0311112222'";
        QVERIFY(ask(database, one(sql))->ok);
        QSignalSpy changes(&database, &DeskDatabase::availabilityChanged);
        QVERIFY(controlServers(QStringLiteral("mysql-stop")));
        for (int i = 0; i < 3; ++i) {
            QElapsedTimer t;
            t.start();
            auto reply = ask(database, one(sql));
            QVERIFY(reply);
            QVERIFY(!reply->ok);
            QVERIFY(reply->connectionLost);
            QVERIFY2(t.elapsed() < 15000, QByteArray::number(t.elapsed()).constData());
        }
        QCOMPARE(changes.count(), 1);
        QCOMPARE(changes[0][0].toBool(), false);
        QVERIFY(!database.available());

        QVERIFY(controlServers(QStringLiteral("mysql-start")));
        QTRY_VERIFY_WITH_TIMEOUT(database.available(), 30000);
        QCOMPARE(changes.count(), 2);
        QCOMPARE(changes[1][0].toBool(), true);
        auto reply = ask(database, one(sql));
        QVERIFY(reply && reply->ok);
    }

    // A statement the server has not answered within the time-out fails as timed out,
    // once: not run again on a new connection (a write may have happened; a read would
    // only hold the server twice as long), not taken for an outage, and the worker
    // answers the next request on a new connection.
    void timeOutNotRunAgain_data()
    {
        QTest::addColumn<bool>("write");
        QTest::newRow("read") << false;
        QTest::newRow("write") << true;
    }
    void timeOutNotRunAgain()
    {
        QFETCH(bool, write);
        auto admin = connectTo(m_mysql);
        admin->execute("create table if not exists SlowProbe (N int)");
        admin->execute("delete from SlowProbe");
        DbWorker::Config config;
        config.params = m_mysql.params;
        config.params.timeoutSeconds = 1; // the read time-out is 2 s more
        config.name = QStringLiteral("slow:");
        DbWorker worker(config);
        QSignalSpy away(&worker, &DbWorker::availability);
        std::optional<DbReply> got;
        connect(&worker, &DbWorker::finished, this, [&](const DbReplyPtr& r) { got = *r; });

        // The server takes 6 s; the client gives up after 3.
        DbRequest request;
        request.statements.push_back(
            write ? DbStatement{"insert into SlowProbe (N) select 1 from dual where sleep(6) = 0",
                                {},
                                false}
                  : Q("select sleep(6) as S"));
        QElapsedTimer t;
        t.start();
        worker.run(request);
        const qint64 ms = t.elapsed();
        QVERIFY(got);
        QVERIFY(!got->ok);
        QVERIFY(got->timedOut);
        QVERIFY(!got->connectionLost);
        QVERIFY2(ms < 5500, QByteArray::number(ms).constData()); // one wait, not two
        const QString error = fromCp932(got->error);
        QVERIFY2(error.contains(QStringLiteral("応答しませんでした")), qPrintable(error));
        QCOMPARE(error.contains(QStringLiteral("変更が保存されたかどうかは分かりません")), write);
        QCOMPARE(away.count(), 0);

        got.reset();
        worker.run(one("select 2 as N"));
        QVERIFY(got && got->ok);
        if (write) {
            // The first run finishes on the server at 6 s; a second would at 9 s or later.
            QTest::qWait(int(std::max<qint64>(0, 10000 - t.elapsed())));
            QCOMPARE(admin->query("select count(*) as C from SlowProbe").at(0, "C").bytes,
                     std::string("1"));
        }
    }

    // A request dropped before its reply: its callback never runs, and the worker answers
    // the next one.
    void cancelDropsTheReply()
    {
        DeskDatabase database(m_mysql.params, {});
        bool called = false;
        QObject context;
        const auto id = database.submit(DeskDatabase::Lane::Work, one("select sleep(1) as S"),
                                        &context, [&](DbReply&) { called = true; });
        database.cancel(id);
        auto reply = ask(database, one("select 2 as N"), 30000, DeskDatabase::Lane::Work);
        QVERIFY(reply && reply->ok);
        QTest::qWait(200);
        QVERIFY(!called);
        QCOMPARE(database.pending(), 0);
    }

    // Firebird behind a gate: a dropped connection is retried on a new one; a hung
    // server fails the request within its time-outs while the GUI thread runs on, and
    // the worker is back once the server answers.
    void firebirdDroppedAndHung()
    {
        TestDatabase fb;
        try {
            fb = createTestDatabase(Engine::FirebirdServer, "dbworkerfb");
            connectTo(fb)->execute("insert into TTelNo (TelNo, TokuiID) values ('0311112222', 7)");
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        TcpGate gate(firebirdServerPort());
        gate.setMode(TcpGate::Mode::Forward);
        db::ConnectionParams params = fb.params;
        const auto colon = params.database.find(':');
        QVERIFY(colon != std::string::npos);
        params.database =
            "127.0.0.1/" + std::to_string(gate.port()) + params.database.substr(colon);
        DeskDatabase database(params, {});
        const std::string sql = "select TokuiID from TTelNo where TelNo = '0311112222'";
        QVERIFY(ask(database, one(sql))->ok);

        gate.cutAll();
        QTest::qWait(100);
        auto reply = ask(database, one(sql));
        QVERIFY(reply);
        QVERIFY2(reply->ok, reply->error.c_str());
        QVERIFY(database.available());

        gate.setMode(TcpGate::Mode::Frozen);
        StallMeter stalls;
        std::optional<DbReply> hung;
        QObject context;
        database.submit(DeskDatabase::Lane::Calls, one(sql), &context,
                        [&](DbReply& r) { hung = std::move(r); });
        // The statement's watchdog fails it after its time-out; the new attachment then
        // waits for the server (Firebird bounds only its TCP connect), on the worker's
        // thread alone.
        QTest::qWait(1000 * (DeskDatabase::kCallsTimeoutSeconds + 2));
        QVERIFY(!hung || (!hung->ok && hung->timedOut));
        QVERIFY2(stalls.longest() < 500, QByteArray::number(stalls.longest()).constData());

        gate.setMode(TcpGate::Mode::Forward);
        QTRY_VERIFY_WITH_TIMEOUT(hung.has_value(), 60000);
        QVERIFY2(!hung->ok && hung->timedOut, hung->error.c_str());
        QTRY_VERIFY_WITH_TIMEOUT(database.available(), 40000);
        reply = ask(database, one(sql));
        QVERIFY(reply);
        QVERIFY2(reply->ok, reply->error.c_str());
        dropTestDatabase(fb);
    }
};

QTEST_GUILESS_MAIN(TestDbWorker)
#include "tst_dbworker.moc"
