// The call-log feed without a window, on the real servers: the day window counted from
// the server's date (whatever the desk's clock says) and moved at the server's midnight,
// requests coalesced into one more read, a bound model that keeps its cursor's record
// through a read of changes, the clean-ups with the log read again, and a failure said
// once per failing read.
#include "CallLogFeed.h"
#include "DeskDatabase.h"
#include "ScriptedUi.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QDate>
#include <QSignalSpy>
#include <QTest>

#include <optional>

using namespace telvane;
using namespace telvane::test;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

void addCall(db::Connection& c, const std::string& logDate, const std::string& telNo)
{
    c.execute("insert into TSyslog (LogDate, TelNo, SR, SyslogHost, PeerName) values "
              "(:LogDate, :TelNo, 'R', '10.0.0.1', '1')",
              {{"LogDate", db::Value::text(logDate)}, {"TelNo", db::Value::text(telNo)}});
}

std::string Day(const QDate& d)
{
    return d.toString(Qt::ISODate).toStdString();
}

QStringList telNos(const CallLogRows& rows)
{
    int f = -1;
    for (std::size_t i = 0; i < rows.fields.size(); ++i) {
        if (rows.fields[i].name == "TelNo")
            f = int(i);
    }
    QStringList out;
    for (const auto& row : rows.rows)
        out << QString::fromStdString(row[std::size_t(f)].bytes);
    return out;
}

QStringList telNos(const DataSet& set)
{
    QStringList out;
    for (int row = 0; row < set.recordCount(); ++row)
        out << QString::fromStdString(set.text(row, set.fieldIndex("TelNo")));
    return out;
}

// Runs a statement on the Work lane (the feed's connection) and waits for it.
bool onWorkLane(DeskDatabase& database, const std::string& sql)
{
    std::optional<bool> ok;
    QObject context;
    DbRequest request;
    request.statements.push_back({sql, {}, false});
    database.submit(DeskDatabase::Lane::Work, std::move(request), &context,
                    [&](DbReply& r) { ok = r.ok; });
    (void)QTest::qWaitFor([&] { return ok.has_value(); }, 30000);
    return ok.value_or(false);
}

// The feed's next read, waited for.
CallLogRowsPtr readOnce(CallLogFeed& feed)
{
    QSignalSpy updated(&feed, &CallLogFeed::updated);
    feed.refresh();
    if (!updated.wait(30000))
        return nullptr;
    return feed.rows();
}

// The desk's data module, for the call log's columns only: it never connects here. Its
// clock is years away from the servers'.
struct Module
{
    ScriptedUi ui;
    FixedClock clock;
    TDM1 dm{"/nonexistent/tsyslog.ini", ui, clock};
};

} // namespace

class TestCallLogFeed : public QObject
{
    Q_OBJECT

private slots:
    // The window runs from the server's today minus BeforeDate days to the end of the
    // server's today; the desk's clock (2024 here) plays no part.
    void windowIsTheServersDays_data()
    {
        QTest::addColumn<Engine>("engine");
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }
    void windowIsTheServersDays()
    {
        QFETCH(Engine, engine);
        TestDatabase db = createTestDatabase(engine, "feedwindow");
        auto c = connectTo(db);
        const QDate today =
            QDate::fromString(QString::fromStdString(db::serverToday(*c)), Qt::ISODate);
        QVERIFY(today.isValid());
        addCall(*c, Day(today.addDays(-4)) + " 23:59:59", "before");
        addCall(*c, Day(today.addDays(-3)) + " 00:00:00", "first");
        addCall(*c, Day(today) + " 00:00:01", "today");
        addCall(*c, Day(today.addDays(1)) + " 00:00:00", "tomorrow");

        Module m;
        DeskDatabase database(db.params, m.dm.SessionStatements());
        CallLogFeed feed(database, m.dm.QSyslog()->shape(), 3);
        const CallLogRowsPtr rows = readOnce(feed);
        QVERIFY(rows);
        if (db::serverToday(*c) != Day(today))
            QSKIP("the server's midnight passed during the test");
        QCOMPARE(telNos(*rows), QStringList({"today", "first"}));
        QCOMPARE(rows->firstDay, Day(today.addDays(-3)));
        QCOMPARE(rows->endDay, Day(today.addDays(1)));
        QCOMPARE(rows->generation, 1u);
    }

    // A feed running past the server's midnight lists the new day's calls and drops the
    // day that left the window, read as changes into a bound model whose cursor stays on
    // its record. MariaDB's session time stands in for the server's clock.
    void midnightMovesTheWindow()
    {
        TestDatabase db = createTestDatabase(Engine::MySql, "feedmidnight");
        auto c = connectTo(db);
        addCall(*c, "2030-06-12 00:00:00", "oldest");
        addCall(*c, "2030-06-15 12:00:00", "noon");
        addCall(*c, "2030-06-15 23:59:40", "late");
        addCall(*c, "2030-06-16 00:00:05", "after");

        Module m;
        DeskDatabase database(db.params, m.dm.SessionStatements());
        CallLogFeed feed(database, m.dm.QSyslog()->shape(), 3);
        DataSet* model = m.dm.QSyslog();
        feed.setModel(model);
        QSignalSpy placed(&feed, &CallLogFeed::placeKept);
        const auto serverTime = [](const char* t) {
            return "set timestamp = unix_timestamp('" + std::string(t) + "')";
        };

        QVERIFY(onWorkLane(database, serverTime("2030-06-15 23:59:50")));
        CallLogRowsPtr rows = readOnce(feed);
        QVERIFY(rows);
        QCOMPARE(telNos(*rows), QStringList({"late", "noon", "oldest"}));
        QCOMPARE(telNos(*model), telNos(*rows));
        model->setCurrentRow(1); // "noon"

        QVERIFY(onWorkLane(database, serverTime("2030-06-16 00:00:10")));
        rows = readOnce(feed);
        QVERIFY(rows);
        QCOMPARE(rows->firstDay, std::string("2030-06-13"));
        QCOMPARE(rows->endDay, std::string("2030-06-17"));
        QCOMPARE(telNos(*rows), QStringList({"after", "late", "noon"}));
        QCOMPARE(telNos(*model), telNos(*rows));
        QCOMPARE(model->text(model->currentRow(), model->fieldIndex("TelNo")), "noon");
        QCOMPARE(placed.count(), 2);
    }

    // Requests while a read runs are served by one more read, however many they were;
    // every consumer gets the same rows.
    void requestsCoalesce()
    {
        TestDatabase db = createTestDatabase(Engine::MySql, "feedcoalesce");
        Module m;
        DeskDatabase database(db.params, m.dm.SessionStatements());
        CallLogFeed feed(database, m.dm.QSyslog()->shape(), 10);
        QSignalSpy updated(&feed, &CallLogFeed::updated);
        for (int i = 0; i < 5; ++i)
            feed.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 30000);
        QVERIFY(!feed.reading());
        QTest::qWait(200);
        QCOMPARE(updated.count(), 2);
        QCOMPARE(feed.rows()->generation, 2u);
        QCOMPARE(updated.at(1).at(0).value<CallLogRowsPtr>(), feed.rows());
    }

    // A clean-up deletes and the log is read again, busy until that read is in; a refused
    // one says why once and reads nothing.
    void cleanUps()
    {
        TestDatabase db = createTestDatabase(Engine::FirebirdServer, "feedclean");
        auto c = connectTo(db);
        const QDate today =
            QDate::fromString(QString::fromStdString(db::serverToday(*c)), Qt::ISODate);
        addCall(*c, Day(today) + " 00:00:01", "kept");
        addCall(*c, Day(today) + " 00:00:02", "gone");
        Module m;
        DeskDatabase database(db.params, m.dm.SessionStatements());
        CallLogFeed feed(database, m.dm.QSyslog()->shape(), 10);
        feed.setModel(m.dm.QSyslog());
        QVERIFY(readOnce(feed));
        QCOMPARE(telNos(*m.dm.QSyslog()), QStringList({"gone", "kept"}));

        QSignalSpy failed(&feed, &CallLogFeed::cleanFailed);
        feed.clean("delete from TSyslog where TelNo = :TelNo",
                   {{"TelNo", db::Value::text("gone")}});
        QCOMPARE(feed.busy(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(feed.busy(), 0, 30000);
        QCOMPARE(telNos(*m.dm.QSyslog()), QStringList({"kept"}));
        QCOMPARE(telNos(*feed.rows()), QStringList({"kept"}));

        QSignalSpy updated(&feed, &CallLogFeed::updated);
        feed.clean("delete from NoSuchTable", {});
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QCOMPARE(feed.busy(), 0);
        QTest::qWait(200);
        QCOMPARE(updated.count(), 0);
        QCOMPARE(failed.count(), 1);
    }

    // A read the server refuses is said once per read, and its recovery once, so that a
    // window can show it in its status bar until the log reads again.
    void failingReadSaidOnce()
    {
        TestDatabase db = createTestDatabase(Engine::MySql, "feedfail");
        Module m;
        DeskDatabase database(db.params, m.dm.SessionStatements());
        CallLogFeed feed(database, m.dm.QSyslog()->shape(), 10);
        QSignalSpy failed(&feed, &CallLogFeed::readFailed);
        QSignalSpy recovered(&feed, &CallLogFeed::readRecovered);
        auto c = connectTo(db);
        c->execute("rename table MUser to MUserAway");
        feed.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QVERIFY(!failed.at(0).at(1).toBool()); // refused, not slow
        QVERIFY(!feed.rows());
        c->execute("rename table MUserAway to MUser");
        QVERIFY(readOnce(feed));
        QCOMPARE(recovered.count(), 1);
        QVERIFY(readOnce(feed));
        QCOMPARE(recovered.count(), 1);
        QCOMPARE(failed.count(), 1);
    }
};

QTEST_GUILESS_MAIN(TestCallLogFeed)
#include "tst_calllogfeed.moc"
