// The call-log feed without a window, on the real servers: the day window counted from
// the server's date (whatever the desk's clock says) and moved at the server's midnight,
// requests coalesced into one more read, a bound model that keeps its cursor's record
// through a read of changes, the clean-ups with the log read again, a failure said once
// per failing read; and the table exports, read and made on the Work worker.
#include "CallLogFeed.h"
#include "DeskDatabase.h"
#include "DeskExports.h"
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

QDate ServerDay(db::Connection& c)
{
    return QDate::fromString(QString::fromStdString(db::serverToday(c)), Qt::ISODate);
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

// A fresh database of the engine, the desk's data module (for the call log's columns only:
// it never connects, and its clock is years away from the servers'), the desk's workers
// and a feed whose window reaches back beforeDate days.
struct Fixture
{
    TestDatabase db;
    ScriptedUi ui;
    FixedClock clock;
    TDM1 dm{"/nonexistent/tsyslog.ini", ui, clock};
    DeskDatabase database;
    CallLogFeed feed;

    Fixture(Engine engine, const std::string& tag, int beforeDate = 10)
        : db(createTestDatabase(engine, tag)), database(db.params, dm.SessionStatements()),
          feed(database, dm.QSyslog()->shape(), beforeDate)
    {
    }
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
        Fixture f(engine, "feedwindow", 3);
        auto c = connectTo(f.db);
        const QDate today = ServerDay(*c);
        QVERIFY(today.isValid());
        addCall(*c, Day(today.addDays(-4)) + " 23:59:59", "before");
        addCall(*c, Day(today.addDays(-3)) + " 00:00:00", "first");
        addCall(*c, Day(today) + " 00:00:01", "today");
        addCall(*c, Day(today.addDays(1)) + " 00:00:00", "tomorrow");
        const CallLogRowsPtr rows = readOnce(f.feed);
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
        Fixture f(Engine::MySql, "feedmidnight", 3);
        auto c = connectTo(f.db);
        addCall(*c, "2030-06-12 00:00:00", "oldest");
        addCall(*c, "2030-06-15 12:00:00", "noon");
        addCall(*c, "2030-06-15 23:59:40", "late");
        addCall(*c, "2030-06-16 00:00:05", "after");
        DataSet* model = f.dm.QSyslog();
        f.feed.setModel(model);
        QSignalSpy placed(&f.feed, &CallLogFeed::placeKept);
        const auto serverTime = [](const char* t) {
            return "set timestamp = unix_timestamp('" + std::string(t) + "')";
        };

        QVERIFY(onWorkLane(f.database, serverTime("2030-06-15 23:59:50")));
        CallLogRowsPtr rows = readOnce(f.feed);
        QVERIFY(rows);
        QCOMPARE(telNos(*rows), QStringList({"late", "noon", "oldest"}));
        QCOMPARE(telNos(*model), telNos(*rows));
        model->setCurrentRow(1); // "noon"

        QVERIFY(onWorkLane(f.database, serverTime("2030-06-16 00:00:10")));
        rows = readOnce(f.feed);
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
        Fixture f(Engine::MySql, "feedcoalesce");
        QSignalSpy updated(&f.feed, &CallLogFeed::updated);
        for (int i = 0; i < 5; ++i)
            f.feed.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(updated.count(), 2, 30000);
        QVERIFY(!f.feed.reading());
        QTest::qWait(200);
        QCOMPARE(updated.count(), 2);
        QCOMPARE(f.feed.rows()->generation, 2u);
        QCOMPARE(updated.at(1).at(0).value<CallLogRowsPtr>(), f.feed.rows());
    }

    // A clean-up deletes and the log is read again, busy until that read is in; a refused
    // one says why once and reads nothing.
    void cleanUps()
    {
        Fixture f(Engine::FirebirdServer, "feedclean");
        auto c = connectTo(f.db);
        const QDate today = ServerDay(*c);
        addCall(*c, Day(today) + " 00:00:01", "kept");
        addCall(*c, Day(today) + " 00:00:02", "gone");
        f.feed.setModel(f.dm.QSyslog());
        QVERIFY(readOnce(f.feed));
        QCOMPARE(telNos(*f.dm.QSyslog()), QStringList({"gone", "kept"}));

        QSignalSpy failed(&f.feed, &CallLogFeed::cleanFailed);
        f.feed.clean("delete from TSyslog where TelNo = :TelNo",
                     {{"TelNo", db::Value::text("gone")}});
        QCOMPARE(f.feed.busy(), 1);
        QTRY_COMPARE_WITH_TIMEOUT(f.feed.busy(), 0, 30000);
        QCOMPARE(telNos(*f.dm.QSyslog()), QStringList({"kept"}));
        QCOMPARE(telNos(*f.feed.rows()), QStringList({"kept"}));

        QSignalSpy updated(&f.feed, &CallLogFeed::updated);
        f.feed.clean("delete from NoSuchTable", {});
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QCOMPARE(f.feed.busy(), 0);
        QTest::qWait(200);
        QCOMPARE(updated.count(), 0);
        QCOMPARE(failed.count(), 1);
    }

    // A read the server refuses is said once per read, and its recovery once, so that a
    // window can show it in its status bar until the log reads again.
    void failingReadSaidOnce()
    {
        Fixture f(Engine::MySql, "feedfail");
        QSignalSpy failed(&f.feed, &CallLogFeed::readFailed);
        QSignalSpy recovered(&f.feed, &CallLogFeed::readRecovered);
        auto c = connectTo(f.db);
        c->execute("rename table MUser to MUserAway");
        f.feed.refresh();
        QTRY_COMPARE_WITH_TIMEOUT(failed.count(), 1, 30000);
        QVERIFY(!failed.at(0).at(1).toBool()); // refused, not slow
        QVERIFY(!f.feed.rows());
        c->execute("rename table MUserAway to MUser");
        QVERIFY(readOnce(f.feed));
        QCOMPARE(recovered.count(), 1);
        QVERIFY(readOnce(f.feed));
        QCOMPARE(recovered.count(), 1);
        QCOMPARE(failed.count(), 1);
    }

    // The exports' lines come made from the worker; a refused read says why.
    void exports()
    {
        Fixture f(Engine::FirebirdEmbedded, "feedexports");
        connectTo(f.db)->execute("insert into TTelNo (TelNo, TokuiID) values ('0399998888', 5)");
        const auto exported = [&](ExportKind kind, QString* error = nullptr) {
            std::optional<ExportFile> got;
            bool answered = false;
            QObject context;
            ReadExport(f.database, f.dm, kind, &context, [&](ExportFile* file, const QString& e) {
                answered = true;
                if (file)
                    got = *file;
                if (error)
                    *error = e;
            });
            (void)QTest::qWaitFor([&] { return answered; }, 30000);
            return got;
        };
        const std::optional<ExportFile> numbers = exported(ExportKind::TelNoSql);
        QVERIFY(numbers);
        QCOMPARE(numbers->proposed, QStringLiteral("TelNo.sql"));
        QCOMPARE(numbers->lines.size(), std::size_t(1));
        QVERIFY(numbers->lines[0].find("'0399998888'") != std::string::npos);
        const std::optional<ExportFile> customers = exported(ExportKind::TokuiCsv);
        QVERIFY(customers);
        QCOMPARE(customers->proposed, QStringLiteral("Tokui.csv"));
        QVERIFY(!customers->lines.empty() && customers->lines[0].rfind("TokuiId,", 0) == 0);

        connectTo(f.db)->execute("drop table TTelNo");
        QString error;
        QVERIFY(!exported(ExportKind::TelNoSql, &error));
        QVERIFY(!error.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCallLogFeed)
#include "tst_calllogfeed.moc"
