// The customer import (顧客データ取込) of a big address book: a Shift_JIS CSV of N
// customers with two numbers each, read, checked and imported in one transaction, as the
// window's worker does it. Prints each phase and the machine's load.
//
//   ImportBench [--customers N] [--engines mariadb,firebird-embedded] [--runs R]
//
// Needs the test servers (scripts/test-servers start; source their env file).

#include "Cp932Qt.h"
#include "CustomerImport.h"
#include "TestDatabases.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QStringList>

#include <cstdio>

using namespace telvane;
using telvane::test::Engine;

namespace {

// Each record differs from the next only in the digits of i; the Japanese parts are converted to
// Shift_JIS once, before the loop. The address holds a comma and the remark a line break, so both
// are quoted and one record spans two physical lines: a reader that splits on commas or line ends
// alone would break it.
std::string addressBook(int customers)
{
    std::string out =
        toCp932(QStringLiteral("会社名,フリガナ,郵便番号,住所,電話番号,携帯電話,メール,備考\r\n"));
    const std::string name = toCp932(QStringLiteral("株式会社表計算サービス 第"));
    const std::string kana = toCp932(QStringLiteral("ﾋｮｳｹｲｻﾝｻｰﾋﾞｽ"));
    const std::string addr = toCp932(QStringLiteral("東京都千代田区丸の内1-1, 表ビル"));
    const std::string rem = toCp932(QStringLiteral("月末締め\r\n翌月払い"));
    for (int i = 0; i < customers; ++i) {
        const std::string n = std::to_string(i);
        // Starting at 10000000 keeps eight digits for any i below 90,000,000, so the split after
        // four fits: i = 42 gives 10000042, written as 03-1000-0042 and 090-1000-0042.
        const std::string tel = std::to_string(10000000 + i);
        out += name + n + "," + kana + ",100-0001,\"" + addr + "\",03-" + tel.substr(0, 4) + "-" +
               tel.substr(4) + ",090-" + tel.substr(0, 4) + "-" + tel.substr(4) + ",info" + n +
               "@example.jp,\"" + rem + "\"\r\n";
    }
    return out;
}

QString load()
{
    QFile f(QStringLiteral("/proc/loadavg"));
    // Fields 0 to 2 are the 1, 5 and 15 minute averages; the process counts after them are cut
    // off.
    return f.open(QIODevice::ReadOnly) ? QString::fromLatin1(f.readAll()).section(' ', 0, 2)
                                       : QStringLiteral("?");
}

double ms(const QElapsedTimer& t)
{
    // Taken from nanoseconds to keep the fraction: 2,500,000 ns gives 2.5.
    return double(t.nsecsElapsed()) / 1e6;
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int customers = 10000;
    int runs = 1;
    QStringList engines = {"mariadb", "firebird-embedded"};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        // A flag without a value after it is ignored, as is an unknown argument; ++i steps over
        // the value taken.
        if (args[i] == "--customers" && i + 1 < args.size())
            customers = args[++i].toInt();
        else if (args[i] == "--runs" && i + 1 < args.size())
            runs = args[++i].toInt();
        else if (args[i] == "--engines" && i + 1 < args.size())
            engines = args[++i].split(',');
    }
    // Built once, outside the timers, so every engine and run gets the same bytes.
    const std::string file = addressBook(customers);
    std::printf("address book: %d customers, %zu bytes\n", customers, file.size());
    try {
        // allEngines() sets the order; --engines only filters it, and a name matching no engine is
        // skipped silently.
        for (Engine engine : telvane::test::allEngines()) {
            const QString name = telvane::test::engineName(engine);
            if (!engines.contains(name))
                continue;
            for (int run = 0; run < runs; ++run) {
                // A new database for each run, so no run meets customers an earlier one imported.
                // Creating and connecting come before the timers start.
                const auto database = telvane::test::createTestDatabase(engine, "bench_import");
                auto c = telvane::test::connectTo(database);
                QElapsedTimer total;
                total.start();
                QElapsedTimer phase;
                phase.start();
                const ImportTable table = ParseImportFile(file);
                const ImportMapping mapping = GuessImportMapping(table.header);
                const double parseMs = ms(phase);
                ImportSettings settings;
                settings.kyokuban = "03";
                // Driver 0 is Firebird, which understands the literal NOW; the other driver gets
                // fixed times, with separators here and as 14 plain digits in saveDate.
                settings.createDate = database.driver == 0 ? "NOW" : "2026-12-14 10:00:00";
                settings.saveDate = database.driver == 0 ? "NOW" : "20261214100000";
                ImportProgress progress;
                // Restarted so that filling in the settings counts in the total but not in the
                // import phase.
                phase.restart();
                const ImportResult r =
                    RunImport(*c, table, mapping, settings, CounterTokuiID(), progress);
                const double importMs = ms(phase);
                const double totalMs = ms(total);
                if (r.outcome != ImportResult::Outcome::Imported) {
                    std::fprintf(stderr, "ImportBench: %s: not imported: %s %s\n", qPrintable(name),
                                 r.error.c_str(),
                                 r.problems.empty() ? "" : qPrintable(r.problems[0].text));
                    return 1;
                }
                // Counted from the table itself, after both times are taken, so the query is not
                // measured.
                const int rows =
                    std::stoi(c->query("select Count(*) C from TTelNo").at(0, "C").bytes);
                std::printf(
                    "%-18s %6d customers %6d numbers  parse+check %6.0f ms  import %7.0f ms  "
                    "total %7.0f ms  (load %s)\n",
                    qPrintable(name), r.customers, rows, parseMs, importMs, totalMs,
                    qPrintable(load()));
                std::fflush(stdout);
                // Otherwise c would stay connected until the end of the loop body, past the drop
                // of its own database.
                c.reset();
                telvane::test::dropTestDatabase(database);
            }
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "ImportBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
