// The call history window on a heavy office's database (bench/HeavyOffice: 50,000
// customers, 100,000 registered numbers, 1.5 million call rows over two years) where one
// customer, 000001 (the parent of 000002..000010), has 10,000 more calls on its two
// numbers.
//
//   HistoryBench [--rows N] [--calls N] [--runs N] [--engines mariadb,firebird-embedded]
//                [--keep] [--reuse DATABASE]
//
// Measured exactly as the desk opens a history (TFormHistory on the desk's Work worker,
// offscreen): from the window's creation until its first page is in the grid and painted,
// and until its header (customer, totals, first and last call) is in; for the customer,
// the customer with its children, and one of its numbers. The first run of each is the
// cold one (pages not in the engine's cache yet), reported apart. Needs the test servers
// (scripts/test-servers start; source their env file).
#include "DeskDatabase.h"
#include "HeavyOffice.h"
#include "IniFile.h"
#include "TDM1.h"
#include "TFormHistory.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QTableView>
#include <QTemporaryDir>
#include <QTimer>

#include <cstdio>

using namespace telvane;
using namespace telvane::bench;
using telvane::test::Engine;

namespace {

class BenchClock : public Clock
{
public:
    QDateTime now() const override { return QDateTime::currentDateTime(); }
    int random(int bound) override { return bound - 1; }
};

// The customer's `calls` calls spread over the two years, half on each of its numbers,
// half of them outgoing with a charge; before loadCalls, which drops Seq.
void addCustomerCalls(db::Connection& c, bool firebird, int calls, QDate today)
{
    const QDate start = today.addDays(-729);
    const int step = int(730LL * 86400 / std::max(calls, 1));
    const std::string from = start.toString("yyyy-MM-dd").toStdString() + " 00:00:30";
    const std::string n = "(a.N * 1000 + b.N)";
    const std::string logDate =
        firebird
            ? "dateadd(second, " + n + " * " + std::to_string(step) + ", timestamp '" + from + "')"
            : "timestamp '" + from + "' + interval " + n + " * " + std::to_string(step) + " second";
    const std::string telNo =
        firebird ? "'031000000' || mod(" + n + ", 2)" : "concat('031000000', mod(" + n + ", 2))";
    c.execute("insert into TSyslog (LogDate, TelNo, SR, Charge, SyslogHost, PeerName) select " +
              logDate + ", " + telNo + ", case when mod(" + n +
              ", 4) < 2 then 'S' else 'R' end, case when mod(" + n + ", 4) < 2 then mod(" + n +
              ", 300) end, '192.168.100.1', mod(" + n + ", 4) + 1 from Seq a, Seq b where " + n +
              " < " + std::to_string(calls) + " and b.N < 1000");
}

struct Figures
{
    double firstPage = 0; // ms to the first page painted
    double header = 0;    // ms to the header in
    int rows = 0;
};

Figures openOnce(TDM1& dm, DeskDatabase& database, const HistoryTarget& target)
{
    Figures f;
    QElapsedTimer t;
    t.start();
    TFormHistory form(dm, database, target);
    form.show();
    bool paged = false;
    bool headed = false;
    QEventLoop loop;
    QObject::connect(&form, &TFormHistory::pageRead, [&] {
        form.Grid()->repaint();
        f.firstPage = ms(t);
        f.rows = form.Rows()->recordCount();
        paged = true;
        if (headed)
            loop.quit();
    });
    QObject::connect(&form, &TFormHistory::headerRead, [&] {
        f.header = ms(t);
        headed = true;
        if (paged)
            loop.quit();
    });
    QTimer::singleShot(60000, &loop, &QEventLoop::quit);
    loop.exec();
    if (!form.LastError().isEmpty())
        std::fprintf(stderr, "error: %s\n", qPrintable(form.LastError()));
    return f;
}

void measure(const telvane::test::TestDatabase& database, int runs)
{
    QTemporaryDir dir;
    const std::string iniPath = dir.filePath("tsyslog.ini").toStdString();
    IniFile ini(iniPath);
    telvane::test::writeDatabaseSettings(ini, database);
    PrintingUi<UiSeam> ui;
    BenchClock clock;
    TDM1 dm(iniPath, ui, clock);
    if (!dm.DataModuleCreate() || !dm.isConnected()) {
        std::fprintf(stderr, "HistoryBench: cannot open the database\n");
        return;
    }
    DeskDatabase desk(dm.OpenedParams(), dm.SessionStatements());

    struct Case
    {
        const char* name;
        HistoryTarget target;
    };
    HistoryTarget customer;
    customer.tokuiId = 1;
    HistoryTarget family = customer;
    family.children = true;
    HistoryTarget number;
    number.telNo = "0310000000";
    const Case cases[] = {{"customer 000001", customer},
                          {"customer 000001 + children", family},
                          {"number 0310000000", number}};
    for (const Case& c : cases) {
        std::vector<double> page;
        std::vector<double> header;
        Figures cold;
        for (int i = 0; i <= runs; ++i) {
            const Figures f = openOnce(dm, desk, c.target);
            if (i == 0) {
                cold = f;
                continue;
            }
            page.push_back(f.firstPage);
            header.push_back(f.header);
        }
        std::printf("  %-28s first page: cold %7.1f  p50 %6.1f  p90 %6.1f  max %6.1f ms (%d rows)"
                    " | header: cold %7.1f  p50 %6.1f  max %6.1f ms\n",
                    c.name, cold.firstPage, percentile(page, 0.5), percentile(page, 0.9),
                    percentile(page, 1.0), cold.rows, cold.header, percentile(header, 0.5),
                    percentile(header, 1.0));
        std::fflush(stdout);
    }
}

void run(Engine engine, int rows, int calls, int runs, bool keep, const std::string& reuse)
{
    const QString name = telvane::test::engineName(engine);
    std::printf("%s\n", qPrintable(name));
    std::fflush(stdout);
    if (!reuse.empty()) {
        measure(telvane::test::existingTestDatabase(engine, reuse), runs);
        return;
    }
    const auto database = telvane::test::createTestDatabase(engine, "bench_history");
    const bool firebird = database.driver == 0;
    QElapsedTimer load;
    load.start();
    {
        auto c = telvane::test::connectTo(database);
        HeavyOfficeShape shape;
        shape.parentGroups = true;
        shape.staffAndNotes = true;
        shape.outgoingCharges = true;
        loadDirectory(*c, firebird, shape);
        addCustomerCalls(*c, firebird, calls, QDate::currentDate());
        loadCalls(*c, firebird, rows, QDate::currentDate(), shape);
    }
    std::printf("  loaded %d + %d calls in %.0f s\n", rows, calls, ms(load) / 1000);
    measure(database, runs);
    if (keep)
        std::printf("  kept: --engines %s --reuse %s\n", qPrintable(name),
                    database.databaseName.c_str());
    else
        test::dropTestDatabase(database);
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    int rows = 1500000;
    int calls = 10000;
    int runs = 20;
    QStringList engines = {"mariadb", "firebird-embedded"};
    bool keep = false;
    std::string reuse;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == "--calls" && i + 1 < args.size())
            calls = std::min(args[++i].toInt(), 2000000);
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = std::max(1, args[++i].toInt());
        else if (args[i] == "--engines" && i + 1 < args.size())
            engines = args[++i].split(',');
        else if (args[i] == "--keep")
            keep = true;
        else if (args[i] == "--reuse" && i + 1 < args.size())
            reuse = args[++i].toStdString();
    }
    if (!reuse.empty() && engines.size() != 1) {
        std::fprintf(stderr, "HistoryBench: --reuse needs exactly one engine in --engines\n");
        return 2;
    }
    try {
        for (Engine engine : telvane::test::allEngines())
            if (engines.contains(telvane::test::engineName(engine)))
                run(engine, rows, calls, runs, keep, reuse);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "HistoryBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
