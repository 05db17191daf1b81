// The call history window against real databases (MariaDB and embedded Firebird) made by
// scripts/create-db with the demo data and a fixture of calls: the rows of a number and of
// a customer with and without its children (their order across pages and the header's
// totals), both MojiCode settings, the print and the CSV export; then the desk's ways in
// (the pop-up's menu and key, a call-log row, the customer list) under the offscreen
// platform with real datagrams.
#include "ClientSession.h"
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "EucSjis.h"
#include "GridPrint.h"
#include "HistorySql.h"
#include "IniFile.h"
#include "ScriptedClientUi.h"
#include "TDM1.h"
#include "TFormCustView.h"
#include "TFormHistory.h"
#include "TFormMain.h"
#include "TFormPop.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QContextMenuEvent>
#include <QFile>
#include <QLabel>
#include <QMenu>
#include <QPushButton>
#include <QSet>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <algorithm>
#include <array>
#include <map>
#include <memory>
#include <optional>
#include <set>

using namespace telvane;
using namespace telvane::test;

// Checks the history window against a list of calls held in memory: fixture() writes the list into
// a database, and expected() and expectedTotals() filter, sort and sum the same list without SQL.
// fixtureDb() makes one database per engine and the tests share it, so a test that needs other
// data makes its own and puts it in m_others for cleanupTestCase(). module() opens the data module
// and the workers. The windows read in the background, so a test waits for waitIdle() or
// Exporting() before it looks at rows. Apart from demoOffice(), which uses the real date, "this
// month" means May 2024.
Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// One log row as addCalls() stores it; sr is "S" for an outgoing call and "R" for an incoming one.
// An empty charge or seconds becomes SQL null, which differs from a charge of -1: that is a stored
// value, counted as a call but not added to the charges.
struct Call
{
    QDateTime when;
    std::string telNo;
    std::string sr;
    std::optional<int> charge;
    std::optional<int> seconds; // to the end
};

constexpr const char* kParentNo = "0312345678"; // customer 1 (1001-01, its own parent)
constexpr const char* kChildNo = "0455551234";  // customer 2, child of 1
constexpr const char* kOtherNo = "0612345678";  // customer 3
// The desk's date for the whole class: it makes May the current month, so the fixture's April
// calls count in the overall charges but not in the month's.
const QDate kToday(2024, 5, 31);

// 131 calls of the parent's number over April and May (two share the newest second), 4
// of the child's in May, 2 of another customer's and 1 of an unregistered number.
std::vector<Call> fixture()
{
    std::vector<Call> calls;
    const QDateTime start(QDate(2024, 4, 25), QTime(8, 0));
    // A call every six hours, so i = 0 is 25 April 08:00, i = 23 the first one in May (1 May
    // 02:00) and i = 129 is 27 May 14:00. Each third call is incoming and has neither a charge nor
    // an end.
    for (int i = 0; i < 130; ++i) {
        Call c{start.addSecs(qint64(i) * 6 * 3600), kParentNo, i % 3 == 0 ? "R" : "S", {}, {}};
        if (c.sr == "S") {
            // Charges repeat in a pattern with gaps: i = 1 and i = 11 get -1, while i = 100 gets
            // 300 % 200 = 100. As i = 100 also divides by 4, it ends after 160 seconds and shows a
            // length of 2:40.
            c.charge = i % 10 == 1 ? -1 : i * 3 % 200;
            if (i % 4 == 0)
                c.seconds = 60 + i;
        }
        calls.push_back(c);
    }
    // Has the same second as i = 129, which is an "R" call, so the two can only be ordered by SR.
    // Its 3725 seconds are the one length in the fixture above an hour.
    calls.push_back({calls.back().when, kParentNo, "S", 10, 3725});
    // The other numbers' calls fall at 09:30, a time none of the six-hourly calls has, so their
    // place in a merged list depends on the date alone.
    const QDateTime may(QDate(2024, 5, 10), QTime(9, 30));
    calls.push_back({may, kChildNo, "S", 100, 30});
    calls.push_back({may.addDays(1), kChildNo, "S", 200, {}});
    calls.push_back({may.addDays(2), kChildNo, "R", {}, {}});
    calls.push_back({may.addDays(3), kChildNo, "R", {}, {}});
    calls.push_back({may.addDays(4), kOtherNo, "S", 70, {}});
    calls.push_back({may.addDays(5), kOtherNo, "R", {}, {}});
    calls.push_back({may.addDays(6), "0120999999", "R", {}, {}});
    return calls;
}

// The calls of some numbers as the history must list them: newest first, then by SR.
std::vector<Call> expected(const std::vector<std::string>& numbers)
{
    std::vector<Call> out;
    for (const Call& c : fixture())
        if (std::find(numbers.begin(), numbers.end(), c.telNo) != numbers.end())
            out.push_back(c);
    // The tie-breaks have to match the ORDER BY of the history's SQL. With time alone the two
    // newest calls could come in either order and the row-by-row comparison would fail at random.
    std::stable_sort(out.begin(), out.end(), [](const Call& a, const Call& b) {
        if (a.when != b.when)
            return a.when > b.when;
        if (a.telNo != b.telNo)
            return a.telNo < b.telNo;
        return a.sr < b.sr;
    });
    return out;
}

// Sums the calls the way the header should. A negative or missing charge still counts as a call,
// but neither adds to the sums nor sets the flags, so a number with only such calls ends with
// charged false rather than with a charge of 0.
HistoryTotals expectedTotals(const std::vector<Call>& calls)
{
    HistoryTotals t;
    for (const Call& c : calls) {
        ++t.calls;
        t.callsOut += c.sr == "S";
        t.callsIn += c.sr == "R";
        if (c.charge && *c.charge >= 0) {
            t.charged = true;
            t.charges += *c.charge;
            // Comparing the month without the year is enough here because the fixture's calls are
            // all of 2024.
            if (c.when.date().month() == kToday.month()) {
                t.chargedMonth = true;
                t.chargesMonth += *c.charge;
            }
        }
    }
    return t;
}

// The one date format of these tests: addCalls() stores dates in it and compareRows() expects the
// window's cells in it, so a change here alters both sides.
QString stamp(const QDateTime& t)
{
    return t.toString(QStringLiteral("yyyy/MM/dd hh:mm:ss"));
}

// Looks the column up by name, so the tests don't depend on the column order of the SELECT, and
// turns the data set's CP932 bytes into a QString for comparing.
QString cell(const DataSet* set, int row, const char* field)
{
    return fromCp932(set->text(row, set->fieldIndex(field)));
}

// Keeps the event loop running while it waits, which lets the workers' answers reach the window.
// Gives false when the window is still busy after 20 seconds, so callers wrap it in QVERIFY.
bool waitIdle(TFormHistory& form)
{
    return QTest::qWaitFor([&] { return !form.Busy(); }, 20000);
}

} // namespace

class TestHistory : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Stands in for the user's runtime directory, see initTestCase().
    QTemporaryDir m_runtime;
    ScriptedClientUi m_ui;
    FixedClock m_clock;
    // The shared databases by engine, filled by fixtureDb() on demand. A std::map keeps references
    // to its elements valid when another engine is added, so fixtureDb() can hand out references.
    std::map<Engine, TestDatabase> m_dbs;
    // Databases made for a single test. They are added as soon as they are ready, so
    // cleanupTestCase() drops them even when a later check of that test fails.
    std::vector<TestDatabase> m_others;
    // Numbers the settings files, so two modules never share one.
    int m_n = 0;

    // Writes a new settings file for the database. An extra line reads "Section/Key=value" and is
    // cut at its first slash and first equals sign: "Database/MojiCode=1" has them at 8 and 17,
    // which gives the section "Database", a key of 17 - 8 - 1 = 8 characters and the value "1".
    // Both signs must be there.
    std::string iniFor(const TestDatabase& db, const QStringList& extra = {})
    {
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(path);
        writeDatabaseSettings(ini, db);
        for (const QString& line : extra) {
            const int slash = line.indexOf('/');
            const int eq = line.indexOf('=');
            ini.writeString(line.left(slash).toStdString(),
                            line.mid(slash + 1, eq - slash - 1).toStdString(),
                            line.mid(eq + 1).toStdString());
        }
        return path;
    }

    // The data module and the desk's workers on a database.
    struct Module
    {
        // Declared before the workers, so it is destroyed after them.
        std::unique_ptr<TDM1> dm;
        std::unique_ptr<DeskDatabase> database;
    };
    // Gives back an empty Module when the settings or the connection fail. QVERIFY can't be used
    // in a function with a return value, so the caller has to check m.dm before using either
    // pointer.
    Module module(const TestDatabase& db, const QStringList& extra = {})
    {
        Module m;
        m.dm = std::make_unique<TDM1>(iniFor(db, extra), m_ui, m_clock);
        if (!m.dm->DataModuleCreate() || !m.dm->isConnected())
            return {};
        // The workers open their own connections with the parameters and session statements of the
        // one that has just succeeded, so this has to follow DataModuleCreate().
        m.database =
            std::make_unique<DeskDatabase>(m.dm->OpenedParams(), m.dm->SessionStatements());
        return m;
    }

    // Inserts the fixture through named parameters, with missing charges and ends as real nulls.
    // Call it once per database: a second run would double the calls and break the counts.
    static void addCalls(const TestDatabase& db)
    {
        auto c = connectTo(db);
        for (const Call& k : fixture()) {
            c->execute(
                "insert into TSyslog (LogDate, TelNo, SR, Charge, EndDate, SyslogHost, "
                "PeerName) values (:d, :t, :sr, :c, :e, '192.168.0.1', '2')",
                {{"d", db::Value::text(stamp(k.when).toStdString())},
                 {"t", db::Value::text(k.telNo)},
                 {"sr", db::Value::text(k.sr)},
                 {"c", k.charge ? db::Value::int16(*k.charge) : db::Value::null()},
                 {"e", k.seconds ? db::Value::text(stamp(k.when.addSecs(*k.seconds)).toStdString())
                                 : db::Value::null()}});
        }
    }

    // Makes the engine's database on the first call and returns the same one afterwards. Tests
    // sharing it must not change its rows, as a later test would compare against the altered data.
    const TestDatabase& fixtureDb(Engine engine)
    {
        auto it = m_dbs.find(engine);
        if (it != m_dbs.end())
            return it->second;
        TestDatabase made;
        QByteArray why;
        // Ends the whole run, because there is no database to return a reference to and a failed
        // check could not leave this function.
        if (!makeDemoDb(engine, "history", made, why))
            qFatal("no test database: %s", why.constData());
        addCalls(made);
        return m_dbs.emplace(engine, made).first->second;
    }

    // Rows of the window against the calls, in order, every row read so far.
    static void compareRows(const TFormHistory& form, const std::vector<Call>& calls, int count)
    {
        // Only the first count entries of calls are compared, so the full expected list also
        // serves for a window that has read one page. A failing QCOMPARE returns from this helper
        // alone; the test goes on but is marked as failed.
        const DataSet* rows = form.Rows();
        QCOMPARE(rows->recordCount(), count);
        for (int r = 0; r < count; ++r) {
            const Call& k = calls[std::size_t(r)];
            QCOMPARE(cell(rows, r, "LogDate"), stamp(k.when));
            QCOMPARE(cell(rows, r, "TelNo"), QString::fromStdString(k.telNo));
            QCOMPARE(cell(rows, r, "CallKind"),
                     k.sr == "S" ? QStringLiteral("発信") : QStringLiteral("着信"));
            // An unknown charge of -1 is expected as the text "-1" in the data; only a null gives
            // an empty cell.
            QCOMPARE(cell(rows, r, "Charge"), k.charge ? QString::number(*k.charge) : QString());
            QCOMPARE(cell(rows, r, "EndDate"),
                     k.seconds ? stamp(k.when.addSecs(*k.seconds)) : QString());
            // The length is worked out from start and end, so a call without an end has an empty
            // length, not 0:00.
            QCOMPARE(cell(rows, r, "CallLength"),
                     k.seconds ? QString::fromStdString(CallLengthText(*k.seconds)) : QString());
        }
    }

    // Compares field by field so that a failure names the total that is wrong.
    static void compareTotals(const HistoryTotals& got, const HistoryTotals& want)
    {
        QCOMPARE(got.calls, want.calls);
        QCOMPARE(got.callsOut, want.callsOut);
        QCOMPARE(got.callsIn, want.callsIn);
        QCOMPARE(got.charged, want.charged);
        QCOMPARE(got.charges, want.charges);
        QCOMPARE(got.chargedMonth, want.chargedMonth);
        QCOMPARE(got.chargesMonth, want.chargesMonth);
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Engine>();
        // Set before any session starts, so code that looks up the XDG directories finds temporary
        // folders and not those of the user running the tests.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        m_clock.current = QDateTime(kToday, QTime(13, 5));
    }

    // Runs after the last test, also when tests have failed, and drops both the shared and the
    // single-test databases from the server.
    void cleanupTestCase()
    {
        for (auto& [engine, made] : m_dbs)
            dropTestDatabase(made);
        for (const TestDatabase& made : m_others)
            dropTestDatabase(made);
    }

    void rules()
    {
        QCOMPARE(CallLengthText(0), std::string("0:00"));
        QCOMPARE(CallLengthText(125), std::string("2:05"));
        // 3725 = 1 x 3600 + 2 x 60 + 5. The hour appears only when there is one, and minutes are
        // padded to two digits only behind an hour.
        QCOMPARE(CallLengthText(3725), std::string("1:02:05"));
        // An end before the start gives no text instead of a negative length.
        QCOMPARE(CallLengthText(-1), std::string());
        // A number longer than the log's column matches nothing instead of failing.
        HistoryTarget longNo;
        longNo.telNo = std::string(65, '1');
        QVERIFY(HistoryParams(longNo)[0].second.isNull());
        // 21 digits still fit the log's parameter but not the customer lookup's, whose limit is
        // shorter. There the value becomes null, which equals nothing in SQL, so the number simply
        // has no customer.
        longNo.telNo = std::string(21, '1');
        QVERIFY(!HistoryParams(longNo)[0].second.isNull());
        QVERIFY(HistoryCustomerParams(longNo)[0].second.isNull());
    }

    // Also supplies the rows of customerHistory and demoOffice, so an engine added here runs
    // through all three.
    void numberHistory_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("mariadb") << Engine::MySql;
        QTest::newRow("firebird-embedded") << Engine::FirebirdEmbedded;
    }

    // Newest first across two pages ("次へ"), the last page saying there is no more; the
    // header's customer, counts, first and last call and charges.
    void numberHistory()
    {
        QFETCH(Engine, engine);
        Module m = module(fixtureDb(engine));
        QVERIFY(m.dm);
        HistoryTarget target;
        target.telNo = kParentNo;
        TFormHistory form(*m.dm, *m.database, target);
        form.show();
        QVERIFY(waitIdle(form));
        QVERIFY2(form.LastError().isEmpty(), qPrintable(form.LastError()));
        const std::vector<Call> calls = expected({kParentNo});
        QCOMPARE(int(calls.size()), 131);
        // The first read stops at one page. For the second click to complete both this list of 131
        // and the family list of 135, kHistoryPageRows has to lie between 68 and 130.
        compareRows(form, calls, kHistoryPageRows);
        QVERIFY(form.HasMore());
        QVERIFY(form.BtnNext()->isEnabled());
        // A window opened for a number has no customer whose children could be added, so the check
        // box is hidden.
        QVERIFY(!form.Children()->isVisible());

        QTest::mouseClick(form.BtnNext(), Qt::LeftButton);
        QVERIFY(waitIdle(form));
        // The second page is appended: the rows of the first must still be there, in order, with
        // no call repeated or skipped at the seam.
        compareRows(form, calls, 131);
        QVERIFY(!form.HasMore());
        QVERIFY(!form.BtnNext()->isEnabled());

        compareTotals(form.Totals(), expectedTotals(calls));
        QCOMPARE(form.HeaderLabel(0)->text(), QStringLiteral("0312345678　1001-01　㈱山田製作所"));
        // With Qt's automatic text format, a customer name that looks like HTML would be rendered
        // as markup instead of being shown as written.
        QCOMPARE(form.HeaderLabel(0)->textFormat(), Qt::PlainText);
        // These are i = 0 and i = 129 of the fixture. The first call is not on the first page, so
        // the header can't take it from the rows read at the start.
        QCOMPARE(form.HeaderLabel(2)->text(),
                 QStringLiteral("最初の通話 2024/04/25 08:00　　最後の通話 2024/05/27 14:00"));
        QVERIFY(form.HeaderLabel(3)->text().startsWith(QStringLiteral("料金　今月 ")));
        QCOMPARE(form.windowTitle(), QStringLiteral("通話履歴 ㈱山田製作所"));

        // A number nobody registered, and one that never called.
        HistoryTarget unknown;
        // This number has a call in the fixture but no customer. The window is never shown, so
        // reading doesn't depend on show().
        unknown.telNo = "0120999999";
        TFormHistory other(*m.dm, *m.database, unknown);
        QVERIFY(waitIdle(other));
        QCOMPARE(other.Rows()->recordCount(), 1);
        QCOMPARE(other.HeaderLabel(0)->text(), QStringLiteral("0120999999　（未登録）"));
        // Its only call is incoming with a null charge, so there is no amount at all, which is not
        // the same as a sum of 0.
        QVERIFY(!other.Totals().charged);
        unknown.telNo = "0000";
        TFormHistory none(*m.dm, *m.database, unknown);
        QVERIFY(waitIdle(none));
        QCOMPARE(none.Rows()->recordCount(), 0);
        QVERIFY(!none.HasMore());
        QCOMPARE(none.Totals().calls, 0);
    }

    void customerHistory_data() { numberHistory_data(); }

    // The customer's own numbers, then with its children ticked; another customer's calls
    // never show.
    void customerHistory()
    {
        QFETCH(Engine, engine);
        Module m = module(fixtureDb(engine));
        QVERIFY(m.dm);
        HistoryTarget target;
        target.tokuiId = 1;
        TFormHistory form(*m.dm, *m.database, target);
        form.show();
        QVERIFY(waitIdle(form));
        QVERIFY(form.Children()->isVisible());
        const std::vector<Call> own = expected({kParentNo});
        compareRows(form, own, kHistoryPageRows);
        compareTotals(form.Totals(), expectedTotals(own));
        QCOMPARE(form.HeaderLabel(0)->text(), QStringLiteral("1001-01　㈱山田製作所"));

        // Ticking the box starts the list again from its first page, now merged with the child's
        // calls; the 4 May calls of the child make 131 + 4 = 135.
        form.Children()->setChecked(true);
        QVERIFY(waitIdle(form));
        const std::vector<Call> family = expected({kParentNo, kChildNo});
        QCOMPARE(int(family.size()), 135);
        compareRows(form, family, kHistoryPageRows);
        form.NextPage();
        QVERIFY(waitIdle(form));
        compareRows(form, family, 135);
        QVERIFY(!form.HasMore());
        compareTotals(form.Totals(), expectedTotals(family));

        // A customer with more numbers than a statement names is read through the join:
        // the same calls in the same order.
        {
            HistoryTarget joined;
            joined.tokuiId = 1;
            joined.children = true;
            auto c = connectTo(fixtureDb(engine));
            // The target names no numbers here, which selects the join. An offset and a count of 0
            // mean no paging, so all 135 rows come back. The driver is passed because MariaDB and
            // Firebird page with different SQL.
            const db::RowSet all = c->query(HistoryRowsSql(joined, m.dm->settings().Driver, 0, 0),
                                            HistoryParams(joined));
            QCOMPARE(int(all.size()), 135);
            for (std::size_t r = 0; r < all.size(); ++r) {
                QCOMPARE(QString::fromStdString(DateTimeText(all.at(r, "LogDate").bytes)),
                         stamp(family[r].when));
                QCOMPARE(all.at(r, "SR").bytes, family[r].sr);
            }
            // Skips 130 rows and asks for 10: only 135 - 130 = 5 are left, so a page past the end
            // is short and not an error.
            const db::RowSet page = c->query(
                HistoryRowsSql(joined, m.dm->settings().Driver, 130, 10), HistoryParams(joined));
            QCOMPARE(int(page.size()), 5);
            compareTotals(ReadHistoryTotals(c->query(HistoryTotalsSql(joined),
                                                     HistoryTotalsParams(joined, kToday))),
                          expectedTotals(family));
        }

        // The child alone.
        HistoryTarget child;
        child.tokuiId = 2;
        TFormHistory childForm(*m.dm, *m.database, child);
        QVERIFY(waitIdle(childForm));
        compareRows(childForm, expected({kChildNo}), 4);
        // 100 + 200 from the two outgoing May calls; the two incoming ones have no charge.
        QCOMPARE(childForm.Totals().chargesMonth, 300);
    }

    // MojiCode 1: the names are EUC-JP in the database and show as they were written.
    void eucNames()
    {
        QByteArray why;
        TestDatabase euc;
        QVERIFY2(makeDemoDb(Engine::MySql, "historyeuc", euc, why), why.constData());
        addCalls(euc);
        {
            auto c = connectTo(euc);
            // Both name columns get the EUC-JP bytes, since the header and the grid are checked
            // separately below. The first character ends in the backslash byte in CP932, and ㈱
            // lies outside plain JIS X 0208, so a conversion that mishandles either changes the
            // name.
            for (const char* column : {"TokuiNameS", "TokuiName"})
                c->execute(
                    std::string("update MTokui set ") + column + " = :n where TokuiID = 1",
                    {{"n", db::Value::text(SjisToEuc(toCp932(QStringLiteral("表計算㈱"))))}});
        }
        m_others.push_back(euc);
        // The setting tells the module that the stored texts are EUC-JP; without it the same bytes
        // would be taken for CP932.
        Module m = module(euc, {"Database/MojiCode=1"});
        QVERIFY(m.dm);
        HistoryTarget target;
        target.tokuiId = 1;
        TFormHistory form(*m.dm, *m.database, target);
        QVERIFY(waitIdle(form));
        QCOMPARE(form.HeaderLabel(0)->text(), QStringLiteral("1001-01　表計算㈱"));
        QCOMPARE(cell(form.Rows(), 0, "TokuiNameS"), QStringLiteral("表計算㈱"));
    }

    // Every call goes to the print (not just the rows read) in the grid's columns, and
    // to the CSV file in the call log export's format.
    void printAndCsv()
    {
        Module m = module(fixtureDb(Engine::MySql));
        QVERIFY(m.dm);
        HistoryTarget target;
        target.telNo = kParentNo;
        TFormHistory form(*m.dm, *m.database, target);
        form.show();
        QVERIFY(waitIdle(form));
        // One page is in the window, so the print and the CSV file can only be complete if they
        // read the remaining calls themselves.
        QCOMPARE(form.Rows()->recordCount(), kHistoryPageRows);

        int pages = 0;
        QStringList titles;
        QString title;
        // Takes the place of the print dialog. The hook is static and captures this test's locals
        // by reference, so it has to be removed before the test returns.
        TFormHistory::SetPrinter([&](GridPrint& print, QWidget*) {
            title = print.title();
            for (const PrintColumn& c : print.columns())
                if (c.visible)
                    titles << c.title;
            pages = print.printToPdf(m_dir.filePath(QStringLiteral("history.pdf")));
            // The page count for the preferred orientation must agree with the PDF's. A4 is 210 by
            // 297 mm, passed here times ten, with the sides swapped for landscape.
            const bool portrait =
                print.preferredOrientation(QPageSize(QPageSize::A4)) == QPageLayout::Portrait;
            QCOMPARE(portrait ? print.pageCount(2100, 2970) : print.pageCount(2970, 2100), pages);
        });
        form.BtnPrintClick();
        // The print reads its calls in the background, so the hook runs during this wait and not
        // inside BtnPrintClick().
        QVERIFY(QTest::qWaitFor([&] { return !form.Exporting(); }, 20000));
        TFormHistory::SetPrinter(nullptr);
        QCOMPARE(title, QStringLiteral("通話履歴　㈱山田製作所"));
        QCOMPARE(titles, (QStringList{"日時", "区分", "電話番号", "ルーター", "回線", "担当者",
                                      "相手先", "料金", "終了", "通話時間"}));
        QVERIFY(pages >= 2);

        const QString path = m_dir.filePath(QStringLiteral("history.csv"));
        // The answer the scripted user interface gives to the save dialog.
        m_ui.savePath = path;
        form.BtnCsvClick();
        QVERIFY(QTest::qWaitFor([&] { return !form.Exporting(); }, 20000));
        QFile file(path);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.size(), 131 + 2); // the captions, the calls, the empty end
        QCOMPARE(fromCp932(lines[0].toStdString()),
                 QStringLiteral("日付,電話番号,区分,相手先,担当者,相手担当,特記,料金,終了,備　考,"
                                "呼出元,発信先,ルーター,ピアNo.,JishaUserID,TokuiID,\r"));
        // The newest second holds an "R" and an "S" call, and the "R" comes first as in the
        // window. The apostrophe before the number makes it text, so a spreadsheet keeps its
        // leading zero.
        QVERIFY2(lines[1].startsWith("2024/05/27 14:00:00,'0312345678,R,"), lines[1].constData());
        QVERIFY(m_ui.proposedNames.back().startsWith(QStringLiteral("TSyslog_0312345678_")));
    }

    void demoOffice_data() { numberHistory_data(); }

    // create-db --demo: a few hundred calls, in and out, over the four weeks up to
    // yesterday, on the demo numbers; the totals the triggers kept agree with the calls.
    void demoOffice()
    {
        QFETCH(Engine, engine);
        TestDatabase demo;
        try {
            demo = createTestDatabase(engine, "historydemo", 0, true, true);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        // Registered before the checks, so a failing one doesn't leave the database behind.
        m_others.push_back(demo);
        auto c = connectTo(demo);
        const db::RowSet calls = c->query("select LogDate, TelNo, SR, Charge from TSyslog");
        QVERIFY2(calls.size() >= 200 && calls.size() <= 400,
                 qPrintable(QString::number(calls.size())));
        // (LogMonth, TelNo) -> Calls, CallsS, CallsR, Charges, Charged
        std::map<std::pair<int, std::string>, std::array<qint64, 5>> want;
        // The real date, not m_clock: create-db dates its calls back from the day it runs.
        const QDate today = QDate::currentDate();
        QSet<QString> kinds;
        std::set<std::string> numbers;
        int unknownCharges = 0;
        for (std::size_t r = 0; r < calls.size(); ++r) {
            const QDate day = QDate::fromString(
                QString::fromStdString(calls.at(r, "LogDate").bytes.substr(0, 10)), Qt::ISODate);
            QVERIFY(day >= today.addDays(-28) && day < today);
            const std::string sr = calls.at(r, "SR").bytes;
            kinds << QString::fromStdString(sr);
            const db::Cell& charge = calls.at(r, "Charge");
            // A null charge is treated like an unknown one from here on: -1 keeps it out of the
            // sums, while the call itself is still counted.
            const qint64 value = charge.null ? -1 : std::stoll(charge.bytes);
            unknownCharges += !charge.null && value < 0;
            // An incoming call never has a charge, and an outgoing one always has a value, even if
            // that is the negative "unknown".
            QCOMPARE(charge.null, sr == "R");
            const std::string telNo = calls.at(r, "TelNo").bytes;
            numbers.insert(telNo);
            // Each call goes into two groups: month 0 is the number's total over all time, the
            // other is its calendar month as year x 100 + month, so May 2024 is 202405.
            for (int month : {0, day.year() * 100 + day.month()}) {
                auto& t = want[{month, telNo}];
                ++t[0];
                t[1] += sr == "S";
                t[2] += sr == "R";
                if (value >= 0) {
                    t[3] += value;
                    ++t[4];
                }
            }
        }
        QCOMPARE(kinds, (QSet<QString>{"S", "R"}));
        QVERIFY(unknownCharges > 0);
        for (const char* no : {kParentNo, kChildNo, kOtherNo, "55559876"})
            QVERIFY2(numbers.count(no) == 1, no);
        const db::RowSet totals = c->query(
            "select LogMonth, TelNo, Calls, CallsS, CallsR, Charges, Charged from TSyslogTotal");
        std::map<std::pair<int, std::string>, std::array<qint64, 5>> got;
        for (std::size_t r = 0; r < totals.size(); ++r) {
            auto& t = got[{std::stoi(totals.at(r, "LogMonth").bytes), totals.at(r, "TelNo").bytes}];
            int i = 0;
            for (const char* column : {"Calls", "CallsS", "CallsR", "Charges", "Charged"})
                t[std::size_t(i++)] = std::stoll(totals.at(r, column).bytes);
        }
        // Comparing whole maps also catches a total row that is missing and one that has no calls
        // behind it, not just wrong sums.
        QVERIFY(got == want);
    }

    // The desk's ways in: the pop-up's menu and key, a call-log row and the customer list.
    void openedFromTheDesk()
    {
        const TestDatabase& made = fixtureDb(Engine::MySql);
        // Port 0 lets the system choose a free UDP port. The probe is closed again so that the
        // session can bind the number written to its settings.
        QUdpSocket probe;
        QVERIFY(probe.bind(QHostAddress::AnyIPv4, 0));
        const int port = probe.localPort();
        probe.close();
        // The call log lists the server's days: back far enough for the fixture's May.
        const QDate serverToday = QDate::fromString(
            QString::fromStdString(db::serverToday(*connectTo(made))), Qt::ISODate);
        // The days from 31 May 2024 to the server's date plus 60 reach back to 1 April 2024,
        // whatever day the test runs. With a server date of 10 June 2024 this would be 10 + 60 =
        // 70.
        const std::string ini = iniFor(
            made, {"General/Port=" + QString::number(port),
                   "General/BeforeDate=" + QString::number(kToday.daysTo(serverToday) + 60)});
        ClientOptions options;
        options.iniPath = QString::fromStdString(ini);
        ScriptedClientUi ui;
        ClientSession session(ui, m_clock, options);
        QCOMPARE(session.Start(), ClientSession::Result::Running);
        TFormMain* main = session.MainWindow();
        // Looked up anew each time, because a closed history window is deleted and a kept pointer
        // to it would dangle.
        auto histories = [&] { return main->findChildren<TFormHistory*>(); };

        QUdpSocket out;
        out.writeDatagram("<30>TEL2 InComing Call from 0312345678 ring", QHostAddress::LocalHost,
                          quint16(port));
        QVERIFY(QTest::qWaitFor([&] { return FormPop() && FormPop()->TokuiID == "1"; }, 10000));
        TFormPop* pop = FormPop();

        // The right-click menu: the history first, the tools after it.
        QString firstItem;
        // The menu runs its own event loop inside sendEvent() below, so the timer has to be
        // started first. It fires in that loop, picks the first entry and closes the menu, which
        // lets sendEvent() return.
        QTimer::singleShot(200, [&] {
            if (auto* menu = qobject_cast<QMenu*>(QApplication::activePopupWidget())) {
                firstItem = menu->actions().value(0)->text();
                menu->actions().value(0)->trigger();
                menu->close();
            }
        });
        QContextMenuEvent event(QContextMenuEvent::Mouse, QPoint(20, 20),
                                pop->mapToGlobal(QPoint(20, 20)));
        QApplication::sendEvent(pop, &event);
        QVERIFY(firstItem.startsWith(QStringLiteral("通話履歴(&H)")));
        QVERIFY(QTest::qWaitFor([&] { return histories().size() == 1; }, 5000));
        TFormHistory* fromMenu = histories().front();
        QCOMPARE(fromMenu->Target().tokuiId, 1);
        QVERIFY(waitIdle(*fromMenu));
        QCOMPARE(fromMenu->Rows()->recordCount(), kHistoryPageRows);
        // Opening the history stops the pop-up's countdown, so the pop-up stays while the user
        // reads.
        QVERIFY(!pop->IsCounting());
        fromMenu->close();
        QVERIFY(QTest::qWaitFor([&] { return histories().isEmpty(); }, 5000));

        // The key, from any window of the desk while a pop-up is open.
        main->show();
        main->activateWindow();
        // Key shortcuts work only in an active window, so the key has to wait for the activation.
        QVERIFY(QTest::qWaitForWindowActive(main));
        QTest::keyClick(main, Qt::Key_H, Qt::ControlModifier | Qt::ShiftModifier);
        QVERIFY(QTest::qWaitFor([&] { return histories().size() == 1; }, 5000));
        QCOMPARE(histories().front()->Target().tokuiId, 1);
        histories().front()->close();
        QVERIFY(QTest::qWaitFor([&] { return histories().isEmpty(); }, 5000));

        // A call-log row: the row's number.
        DataSet* log = session.DataModule()->QSyslog();
        main->RefreshLog();
        QVERIFY(QTest::qWaitFor([&] { return log->recordCount() > 0; }, 10000));
        int row = 0;
        // Finds the first row of the other customer's number; the check below catches the case
        // where the loop ran off the end, before the row is used as an index.
        while (row < log->recordCount() && log->text(row, log->fieldIndex("TelNo")) != kOtherNo)
            ++row;
        QVERIFY(row < log->recordCount());
        main->LogGrid()->setCurrentIndex(log->index(row, 0));
        main->Action(QStringLiteral("CallHistory"))->trigger();
        QVERIFY(QTest::qWaitFor([&] { return histories().size() == 1; }, 5000));
        TFormHistory* fromLog = histories().front();
        // From the log the target is the number and not the customer, unlike the two ways in
        // above.
        QCOMPARE(fromLog->Target().telNo, std::string(kOtherNo));
        QVERIFY(waitIdle(*fromLog));
        compareRows(*fromLog, expected({kOtherNo}), 2);
        fromLog->close();
        QVERIFY(QTest::qWaitFor([&] { return histories().isEmpty(); }, 5000));

        // The customer list: the current customer.
        {
            // The list lives only in this block, yet the history opened from it is still counted
            // after the block: it belongs to the main window and not to the list.
            TFormCustView view(*session.DataModule(), main);
            view.Mode = QStringLiteral("Tokui");
            view.PrepareList("3");
            view.show();
            auto* button = view.findChild<QPushButton*>(QStringLiteral("BtnHistory"));
            QVERIFY(button && button->isVisible());
            QCOMPARE(button->text(), QStringLiteral("通話履歴"));
            button->click();
            QVERIFY(QTest::qWaitFor([&] { return histories().size() == 1; }, 5000));
            QCOMPARE(histories().front()->Target().tokuiId, 3);
            QVERIFY(waitIdle(*histories().front()));
            compareRows(*histories().front(), expected({kOtherNo}), 2);
            // The same window also lists staff, who have no call history, so the button has to
            // disappear with the mode.
            view.Mode = QStringLiteral("User");
            view.PrepareList("");
            QVERIFY(!button->isVisible());
        }
        // Unbinding the workers closes every history window (none may outlive them).
        QCOMPARE(histories().size(), 1);
        // The windows must be gone as soon as this returns, hence no wait before the next check:
        // they use the workers, which may be destroyed right afterwards.
        main->SetDeskDatabase(nullptr);
        QVERIFY(histories().isEmpty());
        // Put back so that the session ends in its normal state, with its own workers bound.
        main->SetDeskDatabase(session.Database());
        closeAll();
    }

private:
    // Closes the pop-ups still open before the session goes; other top-level windows, such as the
    // main one, are left alone.
    static void closeAll()
    {
        for (QWidget* w : QApplication::topLevelWidgets())
            if (qobject_cast<TFormPop*>(w))
                w->close();
    }
};

QTEST_MAIN(TestHistory)
#include "tst_history.moc"
