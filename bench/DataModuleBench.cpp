// The desk's data module on a heavy office's database: 1.5 million call rows over two
// years, 100,000 registered numbers, 50,000 customers.
//
//   DataModuleBench [--rows N] [--engines mariadb,firebird-server,firebird-embedded]
//                   [--lookups N] [--keep] [--reuse DATABASE] [--summaries-only]
//                   [--statement | --desk-join]
//
// --summaries-only measures the summaries alone; --statement measures every summary as the
// engine's one statement over the totals joined to the numbers and customers, --desk-join
// every one joined in the desk (by default each range is read as the desk reads it).
// --keep leaves each generated database in place and prints its name; --reuse measures
// such a database again without generating it (one engine in --engines).
//
// Measures, through TDM1 exactly as the desk uses it: opening the ten-day call log, the
// caller look-up pair of CallIn (the number as received, then normalised), the name
// look-up of the call-log grid, and every summary (each order, kind and grouping) for
// all time, for this month on today's date and for a full month (this month on the last
// day of the month before today's: the month an office closes its books, at the heavy
// office's density). Beside each summary's wall time stands the CPU time the engine spent
// meanwhile: the MariaDB server's, the Firebird server's (every process named firebird:
// other users of a shared server count too) or, embedded, this process's own; then this
// process's CPU time (the desk's side: fetching the rows; embedded, the engine's too).
// Needs the test servers (scripts/test-servers start; source their env file).

#include "HeavyOffice.h"
#include "IniFile.h"
#include "SummaryRead.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>
#include <QTemporaryDir>

#include <QDir>
#include <QFile>

#include <algorithm>
#include <array>
#include <cstdio>
#include <ctime>
#include <random>
#include <unistd.h>

using namespace telvane;
using namespace telvane::bench;
using telvane::test::Engine;

namespace {

void measure(const telvane::test::TestDatabase& database, int lookups);

bool g_summariesOnly = false;
SummaryJoin g_join = SummaryJoin::Best;

class BenchClock;
void measureDesk(TDM1& dm, int lookups);
void measureSummaries(TDM1& dm, const telvane::test::TestDatabase& database, BenchClock& clock);

double median(std::vector<double> v)
{
    return percentile(std::move(v), 0.5);
}

// Today, or a fixed day (at noon) for the full-month summaries.
class BenchClock : public Clock
{
public:
    QDate day;
    QDateTime now() const override
    {
        return day.isValid() ? QDateTime(day, QTime(12, 0)) : QDateTime::currentDateTime();
    }
};

// User + system CPU seconds of a process from /proc; 0 when it is gone.
double processCpu(const QString& pid)
{
    QFile file("/proc/" + pid + "/stat");
    if (!file.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray stat = file.readAll();
    // The fields after the command name, which may hold blanks: state, ppid, ... then
    // utime and stime as the 12th and 13th.
    const QList<QByteArray> fields = stat.mid(stat.lastIndexOf(')') + 2).split(' ');
    if (fields.size() < 13)
        return 0;
    return double(fields[11].toLongLong() + fields[12].toLongLong()) /
           double(::sysconf(_SC_CLK_TCK));
}

// The CPU seconds the engine has used so far (see the head of this file).
class EngineCpu
{
public:
    explicit EngineCpu(Engine engine) : m_engine(engine)
    {
        if (engine == Engine::MySql) {
            QFile pid(qEnvironmentVariable("TELVANE_TEST_DIR") + "/mysql/pid");
            if (pid.open(QIODevice::ReadOnly))
                m_mysqlPid = QString::fromLatin1(pid.readAll().trimmed());
        }
    }

    double seconds() const
    {
        switch (m_engine) {
        case Engine::MySql:
            return processCpu(m_mysqlPid);
        case Engine::FirebirdServer: {
            double sum = 0;
            const QStringList pids = QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot);
            for (const QString& pid : pids) {
                QFile comm("/proc/" + pid + "/comm");
                if (comm.open(QIODevice::ReadOnly) && comm.readAll().trimmed() == "firebird")
                    sum += processCpu(pid);
            }
            return sum;
        }
        case Engine::FirebirdEmbedded:
            return ownSeconds();
        }
        return 0;
    }

    static double ownSeconds()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
        return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
    }

private:
    Engine m_engine;
    QString m_mysqlPid;
};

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
    BenchClock clock;
    TDM1 dm(iniPath, ui, clock);
    QElapsedTimer t;
    t.start();
    if (!dm.DataModuleCreate() || !dm.isConnected())
        throw std::runtime_error("the data module did not connect");
    std::printf("  start-up (connect + call log)      %8.1f ms, %d rows in the window\n", ms(t),
                dm.QSyslog()->recordCount());
    if (!g_summariesOnly)
        measureDesk(dm, lookups);
    measureSummaries(dm, database, clock);
}

void measureDesk(TDM1& dm, int lookups)
{
    QElapsedTimer t;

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
        const std::string nameS = dm.TokuiNameByTelNo(*dm.connection(), "03" + std::string(digits));
        names.push_back(ms(t));
    }
    std::printf("  CallIn look-up pair      p50 %8.2f ms  p99 %8.2f ms  (%d of %d found)\n",
                percentile(pair, 0.5), percentile(pair, 0.99), found, lookups);
    std::printf("  TokuiNameByTelNo         p50 %8.2f ms  p99 %8.2f ms\n", percentile(names, 0.5),
                percentile(names, 0.99));

    std::fflush(stdout);
}

// Every summary, three runs each: the median run's wall and engine CPU time per line
// (orders customer | charge | count side by side), then the worst of each range.
void measureSummaries(TDM1& dm, const telvane::test::TestDatabase& database, BenchClock& clock)
{
    QElapsedTimer t;
    std::printf("  summaries %s\n", g_join == SummaryJoin::Engine ? "joined by the engine"
                                    : g_join == SummaryJoin::Desk ? "joined in the desk"
                                                                  : "as the desk reads them");
    const EngineCpu cpu(database.engine);
    const char* groupings[] = {"number", "party", "parent"};
    const char* kinds[] = {"all", "out", "in"};
    const QDate today = QDate::currentDate();
    struct Range
    {
        const char* name;
        int rg1;
        QDate day; // invalid: today
    };
    const Range ranges[] = {{"all time", 0, {}},
                            {"this month", 1, {}},
                            {"full month", 1, QDate(today.year(), today.month(), 1).addDays(-1)}};
    for (const Range& range : ranges) {
        clock.day = range.day;
        std::printf("  summary %s%s (wall / engine CPU / desk CPU ms, median run of 3; order "
                    "customer | charge | count)\n",
                    range.name,
                    range.day.isValid() ? qPrintable(" on " + range.day.toString(Qt::ISODate))
                                        : "");
        double worstWall = 0, worstCpu = 0;
        std::string worstAt;
        for (int rg4 = 0; rg4 < 3; ++rg4) {
            for (int rg3 = 0; rg3 < 3; ++rg3) {
                std::printf("    by %-6s %-3s", groupings[rg4], kinds[rg3]);
                int groups = 0;
                for (int rg2 = 0; rg2 < 3; ++rg2) {
                    std::vector<std::array<double, 3>> runs; // wall, engine, desk
                    for (int i = 0; i < 3; ++i) {
                        const double cpuBefore = cpu.seconds();
                        const double ownBefore = EngineCpu::ownSeconds();
                        t.restart();
                        if (g_join == SummaryJoin::Best) {
                            dm.RefreshSummary(range.rg1, rg2, rg3, rg4);
                        } else {
                            DataSet* account = dm.QAccount();
                            account->adopt(ShapeResult(account->shape(),
                                                       ReadSummary(*dm.connection(), range.rg1, rg2,
                                                                   rg3, rg4, database.driver,
                                                                   clock.now().date(), g_join)));
                        }
                        runs.push_back({ms(t), (cpu.seconds() - cpuBefore) * 1000,
                                        (EngineCpu::ownSeconds() - ownBefore) * 1000});
                        if (!dm.QAccount()->isOpen())
                            throw std::runtime_error("the summary did not open");
                    }
                    std::sort(runs.begin(), runs.end());
                    const auto [wall, engineMs, deskMs] = runs[1];
                    std::printf(" | %6.0f / %5.0f / %5.0f", wall, engineMs, deskMs);
                    groups = dm.QAccount()->recordCount();
                    if (wall > worstWall) {
                        worstWall = wall;
                        worstCpu = engineMs;
                        worstAt = std::string("by ") + groupings[rg4] + " " + kinds[rg3] +
                                  ", order " + std::to_string(rg2);
                    }
                }
                std::printf("  (%d groups)\n", groups);
                std::fflush(stdout);
            }
        }
        std::printf("  worst %-10s summary %8.1f ms wall, %8.1f ms engine CPU (%s)\n", range.name,
                    worstWall, worstCpu, worstAt.c_str());
    }
    if (g_join == SummaryJoin::Best) {
        // The desk keeps the master tables between summaries: the first summary after
        // another desk changed a customer reads them again (as the desk's background
        // refresh does).
        const std::shared_ptr<SummaryMasters>& masters = dm.SummaryMasterCache();
        std::vector<double> walls;
        for (int i = 0; i < 3; ++i) {
            dm.connection()->execute("update MTokui set TokuiNameS = TokuiNameS where TokuiID = "
                                     "(select min(TokuiID) from MTokui)");
            const int before = masters->reads();
            t.restart();
            dm.RefreshSummary(1, 0, 0, 1);
            walls.push_back(ms(t));
            if (masters->reads() != before + 1)
                throw std::runtime_error("the summary did not read the changed masters");
        }
        std::sort(walls.begin(), walls.end());
        std::printf("  full month by party after a customer changed elsewhere (masters read "
                    "again): %.1f ms wall (median of 3)\n",
                    walls[1]);
    }
    clock.day = {};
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
        else if (args[i] == "--summaries-only")
            g_summariesOnly = true;
        else if (args[i] == "--statement")
            g_join = SummaryJoin::Engine;
        else if (args[i] == "--desk-join")
            g_join = SummaryJoin::Desk;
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
