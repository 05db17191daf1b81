/*
 * Makes throwaway databases for tests on three engines, MySQL/MariaDB, a Firebird server and
 * embedded Firebird, and describes each one so that tests can connect to it, write it to a
 * settings file or drop it. Server addresses and logins come from TELVANE_* environment variables,
 * while creating and upgrading is left to the create-db script run as a child process. A
 * TestDatabase holds its login twice, as settings-file values and as connection parameters.
 * fillParams derives the second from the first, so the settings values must be complete before it
 * runs.
 */
#include "TestDatabases.h"

#include "IniFile.h"
#include "Passwd.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>

#include <atomic>
#include <stdexcept>
#include <unistd.h>

namespace telvane::test {
namespace {

// A variable set to an empty string counts as unset and throws too.
std::string env(const char* name)
{
    const QByteArray value = qgetenv(name);
    if (value.isEmpty())
        throw std::runtime_error(std::string(name) +
                                 " is not set: start the test servers (scripts/test-servers start) "
                                 "and source their env file");
    return value.toStdString();
}

// The process id keeps parallel test programs apart and the atomic counter keeps calls within one
// program apart. Tag "a-b" in process 412 gives "t_a_b_412_0" on the first call.
std::string uniqueName(const std::string& tag)
{
    static std::atomic<int> counter{0};
    std::string name =
        "t_" + tag + "_" + std::to_string(::getpid()) + "_" + std::to_string(counter++);
    // The name later goes unquoted into a drop statement and into file paths, so anything but
    // letters, digits and underscores is replaced.
    for (char& c : name) {
        if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_')
            c = '_';
    }
    return name;
}

// Merging the channels puts the script's error output into the exception text. A script that
// cannot start, crashes, exits non-zero or runs past two minutes ends in the same throw.
void runCreateDb(const QStringList& arguments)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::MergedChannels);
    process.start(sourceDir() + "/scripts/create-db", arguments);
    if (!process.waitForFinished(120000) || process.exitStatus() != QProcess::NormalExit ||
        process.exitCode() != 0) {
        throw std::runtime_error("create-db failed: " +
                                 QString::fromLocal8Bit(process.readAll()).toStdString());
    }
}

// The connection parameters from the settings-file values already in db.
void fillParams(TestDatabase& db, int mojiCode)
{
    db.params.driver = db.driver;
    db.params.database = db.databaseName;
    // Only driver 1 takes a separate host; for a Firebird server the host is already part of the
    // database name.
    db.params.hostName = db.driver == 1 ? db.hostName : std::string();
    db.params.userName = db.userName;
    db.params.password = db.password;
    if (db.driver == 0)
        db.params.charset = mojiCode == 1 ? "EUCJ_0208" : "SJIS_0208";
}

} // namespace

QString engineName(Engine engine)
{
    switch (engine) {
    case Engine::MySql:
        return QStringLiteral("mariadb");
    case Engine::FirebirdServer:
        return QStringLiteral("firebird-server");
    case Engine::FirebirdEmbedded:
        return QStringLiteral("firebird-embedded");
    }
    return {};
}

QList<Engine> allEngines()
{
    return {Engine::MySql, Engine::FirebirdServer, Engine::FirebirdEmbedded};
}

// Without the variable the scripts are looked up relative to the working directory, so tests must
// then run from the source root.
QString sourceDir()
{
    const QByteArray dir = qgetenv("TELVANE_SOURCE_DIR");
    return dir.isEmpty() ? QStringLiteral(".") : QString::fromLocal8Bit(dir);
}

// Each case fills the settings values and the script arguments together, since both must name the
// same database. If the script fails, the exception leaves the caller with no TestDatabase to
// drop.
TestDatabase createTestDatabase(Engine engine, const std::string& tag, int mojiCode, bool demo,
                                bool demoCalls)
{
    TestDatabase db;
    db.engine = engine;
    const std::string name = uniqueName(tag);
    QStringList args;
    switch (engine) {
    case Engine::MySql: {
        db.driver = 1;
        db.hostName = env("TELVANE_TEST_MYSQL_HOST");
        db.userName = env("TELVANE_TEST_MYSQL_USER");
        db.password = env("TELVANE_TEST_MYSQL_PASSWORD");
        db.databaseName = name;
        args << "--engine"
             << "mysql"
             << "--database" << QString::fromStdString(name) << "--host"
             << QString::fromStdString(db.hostName);
        break;
    }
    case Engine::FirebirdServer: {
        db.driver = 0;
        const std::string path = env("TELVANE_TEST_FB_SERVER_DIR") + "/" + name + ".fdb";
        // Process ids get reused, so an earlier run may have left a file with this name. It is
        // deleted through the local file system, which means the server's directory must be
        // reachable from here.
        QFile::remove(QString::fromStdString(path));
        db.databaseName = env("TELVANE_TEST_FB_SERVER") + ":" + path;
        db.userName = env("TELVANE_TEST_FB_USER");
        db.password = env("TELVANE_TEST_FB_PASSWORD");
        args << "--engine"
             << "firebird"
             << "--database" << QString::fromStdString(db.databaseName);
        break;
    }
    case Engine::FirebirdEmbedded: {
        db.driver = 0;
        const std::string path = env("TELVANE_TEST_FB_EMBEDDED_DIR") + "/" + name + ".fdb";
        QFile::remove(QString::fromStdString(path));
        db.databaseName = path;
        // The password stays empty, so no --password argument is passed below.
        db.userName = "SYSDBA";
        args << "--engine"
             << "firebird"
             << "--database" << QString::fromStdString(path);
        break;
    }
    }
    if (!db.userName.empty())
        args << "--user" << QString::fromStdString(db.userName);
    if (!db.password.empty())
        args << "--password" << QString::fromStdString(db.password);
    if (demo)
        args << "--demo";
    if (demo && !demoCalls)
        args << "--no-demo-calls";
    runCreateDb(args);

    fillParams(db, mojiCode);
    return db;
}

void upgradeTestDatabase(const TestDatabase& database)
{
    QStringList args;
    args << "--engine" << (database.driver == 1 ? "mysql" : "firebird") << "--database"
         << QString::fromStdString(database.databaseName);
    if (database.driver == 1)
        args << "--host" << QString::fromStdString(database.hostName);
    if (!database.userName.empty())
        args << "--user" << QString::fromStdString(database.userName);
    if (!database.password.empty())
        args << "--password" << QString::fromStdString(database.password);
    runCreateDb(args);
}

// Only describes a database: nothing is created or contacted, and missing variables give empty
// values instead of a throw. For a Firebird server the name must already have the "server:path"
// form, as no prefix is added.
TestDatabase existingTestDatabase(Engine engine, const std::string& databaseName)
{
    const auto envOrEmpty = [](const char* name) {
        return qEnvironmentVariable(name).toStdString();
    };
    TestDatabase db;
    db.engine = engine;
    db.databaseName = databaseName;
    switch (engine) {
    case Engine::MySql:
        db.driver = 1;
        db.hostName = envOrEmpty("TELVANE_TEST_MYSQL_HOST");
        db.userName = envOrEmpty("TELVANE_TEST_MYSQL_USER");
        db.password = envOrEmpty("TELVANE_TEST_MYSQL_PASSWORD");
        break;
    case Engine::FirebirdServer:
        db.userName = envOrEmpty("TELVANE_TEST_FB_USER");
        db.password = envOrEmpty("TELVANE_TEST_FB_PASSWORD");
        break;
    case Engine::FirebirdEmbedded:
        db.userName = "SYSDBA";
        break;
    }
    fillParams(db, 0);
    return db;
}

std::unique_ptr<db::Connection> connectTo(const TestDatabase& database)
{
    auto connection = db::Connection::create(database.driver);
    connection->open(database.params);
    return connection;
}

TlsOnlyAccess tlsOnlyAccess(const TestDatabase& mysqlDatabase)
{
    TlsOnlyAccess access;
    access.tlsCaFile = env("TELVANE_TEST_MYSQL_CA");
    // A reference into the result, so the assignments below change what is returned and not the
    // caller's database.
    TestDatabase& db = access.database;
    db = mysqlDatabase;
    db.hostName = env("TELVANE_TEST_MYSQL_TCP");
    db.userName = env("TELVANE_TEST_MYSQL_TLS_USER");
    // Host and user are changed in both places because writeDatabaseSettings reads the settings
    // values and connectTo reads params. The password is kept from the given database.
    db.params.hostName = db.hostName;
    db.params.userName = db.userName;
    db.params.tls = db::ConnectionParams::Tls::Required;
    db.params.tlsCaFile = access.tlsCaFile;
    return access;
}

void writeDatabaseSettings(IniFile& ini, const TestDatabase& database)
{
    ini.writeString("Database", "DatabaseName", database.databaseName);
    ini.writeString("Database", "HostName", database.hostName);
    ini.writeString("Database", "Id", database.userName);
    ini.writeString("Database", "Passwd", EncodePasswd(database.password));
    ini.writeInteger("Database", "Driver", database.driver);
    ini.writeString("General", "Kyokuban", "03");
}

// MySQL drops the database over a connection to that same database; Firebird just has its file
// deleted, and a failed delete goes unreported.
void dropTestDatabase(const TestDatabase& database)
{
    if (database.driver == 1) {
        connectTo(database)->execute("drop database " + database.databaseName);
        return;
    }
    std::string path = database.databaseName;
    if (!db::isLocalFirebirdPath(path))
        path = path.substr(path.find(':') + 1);
    QFile::remove(QString::fromStdString(path));
}

// Reads the port after the slash, so "localhost/3051" gives 3051. With no slash, or the variable
// unset, it is Firebird's default 3050; text that is not a number gives 0.
quint16 firebirdServerPort()
{
    const QByteArray server = qgetenv("TELVANE_TEST_FB_SERVER");
    const qsizetype slash = server.indexOf('/');
    return slash < 0 ? quint16(3050) : quint16(server.mid(slash + 1).toUShort());
}

// Reports failure as false instead of throwing, and the script's output goes straight to the test
// program's own.
bool controlServers(const QString& command)
{
    QProcess process;
    process.setProcessChannelMode(QProcess::ForwardedChannels);
    process.start(sourceDir() + "/scripts/test-servers", {command});
    return process.waitForFinished(120000) && process.exitStatus() == QProcess::NormalExit &&
           process.exitCode() == 0;
}

} // namespace telvane::test
