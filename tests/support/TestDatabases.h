#pragma once
// Fresh Telvane databases for tests, on the servers that scripts/test-servers starts
// (its environment file is sourced by the test command). Each call makes a new,
// uniquely named database with the schema applied by scripts/create-db, so tests do not
// see each other's rows.

#include "db/Database.h"

#include <QList>
#include <QString>

#include <memory>
#include <string>

namespace telvane {
class IniFile;
}

namespace telvane::test {

enum class Engine
{
    MySql,
    FirebirdServer,
    FirebirdEmbedded
};

QString engineName(Engine engine);
QList<Engine> allEngines();

struct TestDatabase
{
    Engine engine = Engine::MySql;
    int driver = 0;              // the Driver setting for this engine
    db::ConnectionParams params; // ready to open (charset chosen by mojiCode)
    // The values a settings file would carry for it.
    std::string databaseName;
    std::string hostName;
    std::string userName;
    std::string password;
};

// Throws std::runtime_error with the reason when the servers are not configured or the
// database cannot be made. mojiCode picks the Firebird connection character set. demo:
// the demo customers and numbers, and with demoCalls the demo office's weeks of calls
// (tests count calls of their own: left out unless asked for).
TestDatabase createTestDatabase(Engine engine, const std::string& tag, int mojiCode = 0,
                                bool demo = false, bool demoCalls = false);

// Runs scripts/create-db again on a database made by createTestDatabase, as an
// administrator upgrading it would; throws as createTestDatabase does.
void upgradeTestDatabase(const TestDatabase& database);

// A database made earlier and kept (a benchmark's --keep), with the servers' account
// from the environment; no schema is applied.
TestDatabase existingTestDatabase(Engine engine, const std::string& databaseName);

std::unique_ptr<db::Connection> connectTo(const TestDatabase& database);

// The MariaDB database reached over TCP by the suite's account that the server lets in
// only over TLS (TELVANE_TEST_MYSQL_TLS_USER, REQUIRE SSL, the same password), with TLS
// required and the suite's certificate authority (TELVANE_TEST_MYSQL_CA) in params;
// tlsCaFile holds that path.
struct TlsOnlyAccess
{
    TestDatabase database;
    std::string tlsCaFile;
};
TlsOnlyAccess tlsOnlyAccess(const TestDatabase& mysqlDatabase);

// Removes a database made by createTestDatabase (benchmarks make big ones).
void dropTestDatabase(const TestDatabase& database);

// The desk's [Database] settings for the database (password scrambled, Driver) and area
// code 03.
void writeDatabaseSettings(IniFile& ini, const TestDatabase& database);

// The TCP port of the suite's Firebird server (TELVANE_TEST_FB_SERVER, "host/port" or a
// host alone for 3050): what a gate in front of it forwards to.
quint16 firebirdServerPort();

// Runs scripts/test-servers with the given command (mysql-stop, mysql-start, ...).
bool controlServers(const QString& command);

// The repository's top folder.
QString sourceDir();

} // namespace telvane::test
