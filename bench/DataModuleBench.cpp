// The desk's data module on a heavy office's database: 1.5 million call rows over two
// years, 100,000 registered numbers, 50,000 customers.
//
//   DataModuleBench [--rows N] [--engines mariadb,firebird-server,firebird-embedded]
//                   [--lookups N] [--keep] [--reuse DATABASE]
//
// --keep leaves each generated database in place and prints its name; --reuse measures
// such a database again without generating it (one engine in --engines).
//
// Measures, through TDM1 exactly as the desk uses it: opening the ten-day call log, the
// caller look-up pair of CallIn (the number as received, then normalised), the name
// look-up of the call-log grid, and each summary grouping for all time and for this
// month. Needs the test servers (scripts/test-servers start; source their env file).

#include "HeavyOffice.h"
#include "IniFile.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <cstdio>
#include <random>

using namespace telvane;
using namespace telvane::bench;
using telvane::test::Engine;

namespace {

void measure(const telvane::test::TestDatabase& database, int lookups);

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// Loads the office: customers, numbers, then the call rows.
void load(db::Connection& c, bool firebird, int rows, QDate today)
{
    HeavyOfficeShape shape;
    shape.parentGroups = true;
    shape.outgoingCharges = true;
    QElapsedTimer t;
    t.start();
    loadDirectory(c, firebird, shape);
    std::printf("  customers and numbers loaded in %.1f s\n", ms(t) / 1000);
    std::fflush(stdout);
    loadCalls(c, firebird, rows, today, shape);
    std::printf("  %d call rows loaded in %.1f s\n", rows, ms(t) / 1000);
    std::fflush(stdout);
}

void run(Engine engine, int rows, int lookups, bool keep, const std::string& reuse)
{
    const QString name = telvane::test::engineName(engine);
    std::printf("%s\n", qPrintable(name));
    std::fflush(stdout);
    if (!reuse.empty()) {
        measure(telvane::test::existingTestDatabase(engine, reuse), lookups);
        return;
    }
    const auto database = telvane::test::createTestDatabase(engine, "bench_dm");
    const bool firebird = database.driver == 0;
    {
        auto c = telvane::test::connectTo(database);
        load(*c, firebird, rows, QDate::currentDate());
    }

    measure(database, lookups);
    if (keep)
        std::printf("  kept: --engines %s --reuse %s\n", qPrintable(name),
                    database.databaseName.c_str());
    else
        test::dropTestDatabase(database);
}

void measure(const telvane::test::TestDatabase& database, int lookups)
{
    QTemporaryDir dir;
    const std::string iniPath = dir.filePath("tsyslog.ini").toStdString();
    IniFile ini(iniPath);
    telvane::test::writeDatabaseSettings(ini, database);

    PrintingUi<UiSeam> ui;
    Clock clock;
    TDM1 dm(iniPath, ui, clock);
    QElapsedTimer t;
    t.start();
    if (!dm.DataModuleCreate() || !dm.isConnected())
        throw std::runtime_error("the data module did not connect");
    std::printf("  start-up (connect + call log)      %8.1f ms, %d rows in the window\n", ms(t),
                dm.QSyslog()->recordCount());

    std::vector<double> logTimes;
    for (int i = 0; i < 7; ++i) {
        t.restart();
        dm.OpenTimerTimer();
        logTimes.push_back(ms(t));
    }
    std::printf("  ten-day call log reopen  p50 %8.1f ms  max %8.1f ms\n", median(logTimes),
                percentile(logTimes, 1.0));

    // Callers: registered numbers with a call prefix (the first look-up misses, the
    // normalised one finds them), plain registered ones and unregistered ones.
    std::mt19937 rng(42);
    std::vector<double> pair, names;
    int found = 0;
    for (int i = 0; i < lookups; ++i) {
        const int idx = int(rng() % 120000);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", 10000000 + idx);
        std::string received;
        switch (i % 3) {
        case 0:
            received = std::string("184") + "03" + digits;
            break;
        case 1:
            received = std::string("03") + digits;
            break;
        default:
            received = digits;
            break; // local: the area code goes in front
        }
        t.restart();
        dm.OpenCustomer(received);
        if (dm.QCustomer()->isEmpty())
            dm.OpenCustomer(dm.NormalizeTelNo(received));
        pair.push_back(ms(t));
        found += dm.QCustomer()->isEmpty() ? 0 : 1;

        t.restart();
        const std::string nameS = dm.TokuiNameByTelNo("03" + std::string(digits));
        names.push_back(ms(t));
    }
    std::printf("  CallIn look-up pair      p50 %8.2f ms  p99 %8.2f ms  (%d of %d found)\n",
                percentile(pair, 0.5), percentile(pair, 0.99), found, lookups);
    std::printf("  TokuiNameByTelNo         p50 %8.2f ms  p99 %8.2f ms\n", percentile(names, 0.5),
                percentile(names, 0.99));

    const char* groupings[] = {"number", "party", "parent"};
    for (int rg1 : {0, 1}) {
        for (int rg4 = 0; rg4 < 3; ++rg4) {
            std::vector<double> times;
            for (int i = 0; i < 3; ++i) {
                t.restart();
                dm.RefreshSummary(rg1, 0, 0, rg4);
                times.push_back(ms(t));
                if (!dm.QAccount()->isOpen())
                    throw std::runtime_error("the summary did not open");
            }
            std::printf("  summary %-10s by %-6s p50 %8.1f ms  (%d groups)\n",
                        rg1 == 0 ? "all time" : "this month", groupings[rg4], median(times),
                        dm.QAccount()->recordCount());
        }
    }
    std::fflush(stdout);
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 1500000;
    int lookups = 2000;
    QStringList engines = {"mariadb", "firebird-server"};
    bool keep = false;
    std::string reuse;
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == "--lookups" && i + 1 < args.size())
            lookups = args[++i].toInt();
        else if (args[i] == "--engines" && i + 1 < args.size())
            engines = args[++i].split(',');
        else if (args[i] == "--keep")
            keep = true;
        else if (args[i] == "--reuse" && i + 1 < args.size())
            reuse = args[++i].toStdString();
    }
    if (!reuse.empty() && engines.size() != 1) {
        std::fprintf(stderr, "DataModuleBench: --reuse needs exactly one engine in --engines\n");
        return 2;
    }
    try {
        for (Engine engine : telvane::test::allEngines()) {
            if (engines.contains(telvane::test::engineName(engine)))
                run(engine, rows, lookups, keep, reuse);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DataModuleBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
