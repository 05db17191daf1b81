// Single-row INSERT rate through the database layer: one prepared statement, each row
// committed on its own, one connection, as the daemon writes call rows.
//
//   DbInsertBench [--rows N] [--engines mariadb,firebird-server,firebird-embedded]
//
// Needs the test servers (scripts/test-servers start; source their env file).

#include "TestDatabases.h"
#include "db/Database.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QStringList>

#include <cstdio>

using telvane::test::Engine;

// Takes the selected engines one after another, each in a test database of its own. Creating,
// connecting and preparing come before the timer starts and dropping comes after it is read, so
// the rate covers the executes alone. An exception ends the whole run with exit code 1.
int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    int rows = 5000;
    QStringList engines = {"mariadb", "firebird-server", "firebird-embedded"};
    const QStringList args = app.arguments();
    for (int i = 1; i < args.size(); ++i) {
        if (args[i] == "--rows" && i + 1 < args.size())
            rows = args[++i].toInt();
        else if (args[i] == "--engines" && i + 1 < args.size())
            engines = args[++i].split(',');
    }
    try {
        // The order is that of allEngines, whatever order --engines gives; a name that matches no
        // engine selects nothing.
        for (Engine engine : telvane::test::allEngines()) {
            const QString name = telvane::test::engineName(engine);
            if (!engines.contains(name))
                continue;
            const auto database = telvane::test::createTestDatabase(engine, "bench_insert");
            auto connection = telvane::test::connectTo(database);
            const bool firebird = database.driver == 0;
            auto insert =
                connection->prepare("insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) "
                                    "values (:LogDate,:TelNo,:SR,:SyslogHost,:PeerName)");
            // Firebird takes the text Now as the current time; the other driver gets this fixed
            // timestamp instead.
            const std::string when = "2024-01-31 13:05:09";
            QElapsedTimer timer;
            timer.start();
            // Each row gets a telephone number of its own: row 0 is 0310000000, row 4999 is
            // 0310004999.
            for (int i = 0; i < rows; ++i) {
                insert->execute(
                    {{"LogDate", telvane::db::Value::text(firebird ? "Now" : when)},
                     {"TelNo", telvane::db::Value::text("03" + std::to_string(10000000 + i))},
                     {"SR", telvane::db::Value::text("S")},
                     {"SyslogHost", telvane::db::Value::text("127.0.0.1")},
                     {"PeerName", telvane::db::Value::text("TEL1")}});
            }
            const double seconds = static_cast<double>(timer.nsecsElapsed()) / 1e9;
            std::printf("%-18s %6d rows  %7.2f s  %8.0f rows/s\n", qPrintable(name), rows, seconds,
                        rows / seconds);
            std::fflush(stdout);
            // The statement goes before the connection that prepared it, and both before the
            // database is dropped, so this run holds no session on it by then.
            insert.reset();
            connection.reset();
            telvane::test::dropTestDatabase(database);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "DbInsertBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
