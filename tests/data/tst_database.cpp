// The native database layer against real servers: MariaDB, a Firebird server and
// embedded Firebird shared between processes.

#include "TestDatabases.h"
#include "db/Database.h"

#include <QDir>
#include <QProcess>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QScopeGuard>
#include <QtTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <thread>

using namespace telvane;
using telvane::test::Engine;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

std::string fromHex(const char* hex)
{
    return QByteArray::fromHex(hex).toStdString();
}

// Shift_JIS (CP932): 表 ソ 能 (0x5C second bytes), half-width ｱｲｳ, ＼～－, NEC row 13 ①Ⅰ㈱,
// IBM extension 0xFA40.
const std::string kSjis = fromHex("955c835c945cb1b2b3815f8160817c87408754878afa40");
// EUC-JP: 表ソ能漢字かなカナ and half-width ｱｲ (0x8E single shift).
const std::string kEuc = fromHex("c9bda5bdc7bdb4c1bbfaa4aba4caa5aba5ca8eb18eb2");
const std::string kCorporate = fromHex("878a"); // ㈱

std::string nowText(const db::Connection& c)
{
    if (c.driver() == db::Driver::Firebird)
        return "Now";
    return QDateTime::currentDateTime().toString("yyyy-MM-dd hh:mm:ss").toStdString();
}

void addEngineRows(bool withMojiCode)
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<int>("mojiCode");
    for (Engine engine : test::allEngines()) {
        const QByteArray name = test::engineName(engine).toUtf8();
        QTest::newRow((name + "/sjis").constData()) << engine << 0;
        if (withMojiCode)
            QTest::newRow((name + "/euc").constData()) << engine << 1;
    }
}

} // namespace

class TestDatabase : public QObject
{
    Q_OBJECT

private slots:
    void namedParameters_data();
    void namedParameters();
    void textRoundTrip_data() { addEngineRows(true); }
    void textRoundTrip();
    void wholeSecondTimes_data() { addEngineRows(false); }
    void wholeSecondTimes();
    void parametersAndNulls_data() { addEngineRows(false); }
    void parametersAndNulls();
    void errorsCarryEngineText_data() { addEngineRows(false); }
    void errorsCarryEngineText();
    void errorKinds_data() { addEngineRows(false); }
    void errorKinds();
    void tlsModes();
    void endSessionReleasesLocks_data() { addEngineRows(false); }
    void endSessionReleasesLocks();
    void preparedAndTransactions_data() { addEngineRows(false); }
    void preparedAndTransactions();
    void embeddedSharedByTwoProcesses();
    void sharedEmbeddedRootChecked();
    void hungServerFailsTheCall_data();
    void hungServerFailsTheCall();
    void hostList();
};

void TestDatabase::namedParameters_data()
{
    QTest::addColumn<QString>("sql");
    QTest::addColumn<QString>("text");
    QTest::addColumn<QStringList>("names");
    QTest::newRow("plain") << "select * from T where A = :A and B=:bee"
                           << "select * from T where A = ? and B=?" << QStringList{"a", "bee"};
    QTest::newRow("repeated") << "where TelNo = :t or Rem = :T"
                              << "where TelNo = ? or Rem = ?" << QStringList{"t", "t"};
    QTest::newRow("quoted colon") << "where a = ':x' and b = \":y\" and c = :z"
                                  << "where a = ':x' and b = \":y\" and c = ?" << QStringList{"z"};
    QTest::newRow("doubled quote") << "where a = 'it''s :x' and b = :b"
                                   << "where a = 'it''s :x' and b = ?" << QStringList{"b"};
    QTest::newRow("lone colon and cast") << "select 1 : 2, x::int, :p"
                                         << "select 1 : 2, x::int, ?" << QStringList{"p"};
}

void TestDatabase::namedParameters()
{
    QFETCH(QString, sql);
    QFETCH(QString, text);
    QFETCH(QStringList, names);
    const db::ParsedSql parsed = db::parseNamedParameters(sql.toStdString());
    QCOMPARE(QString::fromStdString(parsed.text), text);
    QStringList got;
    for (const auto& n : parsed.names)
        got << QString::fromStdString(n);
    QCOMPARE(got, names);
}

void TestDatabase::textRoundTrip()
{
    QFETCH(Engine, engine);
    QFETCH(int, mojiCode);
    const auto database = test::createTestDatabase(engine, "text", mojiCode);
    auto c = test::connectTo(database);
    const std::string japanese = mojiCode == 1 ? kEuc : kSjis;
    const std::string ascii = "Plain ASCII 0123 ~\\!";

    const char* insert = "insert into TTelNo (TelNo, TokuiID, TokuiUserName, Tokki) "
                         "values (:TelNo, :TokuiID, :TokuiUserName, :Tokki)";
    QCOMPARE(c->execute(insert, {{"TelNo", db::Value::text("0312345678")},
                                 {"TokuiID", db::Value::int32(1)},
                                 {"TokuiUserName", db::Value::text(ascii)},
                                 {"Tokki", db::Value::text(japanese)}}),
             std::int64_t{1});
    // The same text as the key of a second row: a parameter in a WHERE clause must
    // compare the exact bytes too.
    c->execute(insert, {{"TelNo", db::Value::text("0455551234")},
                        {"TokuiID", db::Value::int32(2)},
                        {"TokuiUserName", db::Value::text(kCorporate + "X")},
                        {"Tokki", db::Value::text(japanese + japanese)}});

    const db::RowSet rows = c->query("select TokuiUserName, Tokki from TTelNo where Tokki = :Tokki",
                                     {{"Tokki", db::Value::text(japanese)}});
    QCOMPARE(rows.size(), std::size_t{1});
    QCOMPARE(QByteArray::fromStdString(rows.at(0, "Tokki").bytes).toHex(),
             QByteArray::fromStdString(japanese).toHex());
    QCOMPARE(rows.at(0, "TokuiUserName").bytes, ascii);

    // A name extract with LIKE on a name holding the corporate sign finds it, and only it.
    const db::RowSet like = c->query("select TelNo from TTelNo where TokuiUserName like :w",
                                     {{"w", db::Value::text("%" + kCorporate + "%")}});
    QCOMPARE(like.size(), std::size_t{1});
    QCOMPARE(like.at(0, "TelNo").bytes, std::string("0455551234"));
}

void TestDatabase::wholeSecondTimes()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "time");
    auto c = test::connectTo(database);
    // Several inserts so that at least one lands on a non-zero millisecond.
    for (int i = 0; i < 5; ++i) {
        c->execute("insert into TSyslog (LogDate,TelNo,SR,SyslogHost,PeerName) "
                   "values (:LogDate,:TelNo,:SR,:SyslogHost,:PeerName)",
                   {{"LogDate", db::Value::text(nowText(*c))},
                    {"TelNo", db::Value::text(std::to_string(i))},
                    {"SR", db::Value::text("S")},
                    {"SyslogHost", db::Value::text("192.0.2.10")},
                    {"PeerName", db::Value::text("TEL1")}});
        QTest::qWait(37);
    }
    const db::RowSet rows = c->query("select LogDate from TSyslog");
    QCOMPARE(rows.size(), std::size_t{5});
    const QRegularExpression wholeSecond("^\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d$");
    for (std::size_t i = 0; i < rows.size(); ++i) {
        const QString text = QString::fromStdString(rows.at(i, "logdate").bytes);
        QVERIFY2(wholeSecond.match(text).hasMatch(), qPrintable(text));
    }
    // The charge update finds such a row by its whole-second text.
    const std::string when = rows.at(0, "LogDate").bytes;
    QCOMPARE(
        c->execute("update TSyslog set Charge=:Charge, EndDate=:EndDate where LogDate=:LogDate",
                   {{"Charge", db::Value::int16(80)},
                    {"EndDate", db::Value::text(nowText(*c))},
                    {"LogDate", db::Value::text(when)}}) >= 1,
        true);
}

void TestDatabase::parametersAndNulls()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "params");
    auto c = test::connectTo(database);
    const char* insert = "insert into TSyslog (LogDate,TelNo,SR,Charge) values (:d,:t,:sr,:c)";
    const std::string when = "2024-01-31 13:05:09";
    c->execute(insert, {{"d", db::Value::text(when)},
                        {"t", db::Value::text("1")},
                        {"sr", db::Value::text("S")},
                        {"c", db::Value::null()}});
    c->execute(insert, {{"d", db::Value::text(when)},
                        {"t", db::Value::text("2")},
                        {"sr", db::Value::text("S")},
                        {"c", db::Value::int16(-1)}});
    c->execute(insert, {{"d", db::Value::null()},
                        {"t", db::Value::text("")},
                        {"sr", db::Value::text("R")},
                        {"c", db::Value::int32(32767)}});

    // Column names in another letter case than the table's and than the alias.
    const db::RowSet rows =
        c->query("select telno, CHARGE as ChargeValue, logdate from TSyslog order by TELNO");
    QCOMPARE(rows.size(), std::size_t{3});
    QVERIFY(rows.columnIndex("TELNO") >= 0);
    QVERIFY(rows.columnIndex("chargevalue") >= 0);
    QCOMPARE(rows.columnIndex("Missing"), -1);
    // Row order: "" < "1" < "2".
    QVERIFY(!rows.at(0, "TelNo").null); // empty text is not NULL
    QCOMPARE(rows.at(0, "TelNo").bytes, std::string());
    QVERIFY(rows.at(0, "LogDate").null);
    QCOMPARE(rows.at(0, "ChargeValue").bytes, std::string("32767"));
    QVERIFY(rows.at(1, "ChargeValue").null);
    QCOMPARE(rows.at(2, "ChargeValue").bytes, std::string("-1"));
    QCOMPARE(rows.at(2, "LogDate").bytes, when);

    // One name used twice takes one value.
    const db::RowSet twice =
        c->query("select count(*) as C from TSyslog where TelNo = :n or SR = :n",
                 {{"N", db::Value::text("2")}});
    QCOMPARE(twice.at(0, "c").bytes, std::string("1"));

    // Affected-row counts, also for rows whose values do not change.
    QCOMPARE(
        c->execute("update TSyslog set SR = 'S' where SR = :sr", {{"sr", db::Value::text("S")}}),
        std::int64_t{2});
    QCOMPARE(c->execute("delete from TSyslog where TelNo = :t", {{"t", db::Value::text("none")}}),
             std::int64_t{0});
}

void TestDatabase::errorsCarryEngineText()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "errors");
    auto c = test::connectTo(database);

    // A 32-bit column refuses a value out of range with the engine's message; nothing
    // is cut down silently.
    try {
        c->execute("insert into TSyslog (TelNo, Charge) values (:t, :c)",
                   {{"t", db::Value::text("x")}, {"c", db::Value::text("3000000000")}});
        QFAIL("3000000000 was accepted into an INTEGER");
    } catch (const db::DbError& e) {
        QVERIFY(!e.connectionLost());
        QVERIFY2(QString(e.what()).contains(QRegularExpression(
                     "range|overflow", QRegularExpression::CaseInsensitiveOption)),
                 e.what());
    }
    QCOMPARE(c->query("select count(*) as C from TSyslog").at(0, "C").bytes, std::string("0"));

    try {
        c->query("select * from NoSuchTable");
        QFAIL("a missing table was not reported");
    } catch (const db::DbError& e) {
        QVERIFY(!e.connectionLost());
        QVERIFY2(QString(e.what()).contains("NOSUCHTABLE", Qt::CaseInsensitive), e.what());
    }

    try {
        c->query("select * from TSyslog where TelNo = :missing", {});
        QFAIL("a parameter without value was accepted");
    } catch (const db::DbError& e) {
        QVERIFY(QString(e.what()).contains("missing"));
    }

    // A database that is not there is reported as unreachable.
    auto other = db::Connection::create(database.driver);
    db::ConnectionParams params = database.params;
    params.database =
        database.driver == 1 ? "no_such_database_here" : database.databaseName + ".missing.fdb";
    try {
        other->open(params);
        QFAIL("opened a database that does not exist");
    } catch (const db::DbError& e) {
        QVERIFY(e.connectionLost());
        // It says where it looked: server, port and database, or the file.
        std::string where;
        switch (engine) {
        case Engine::MySql:
            where =
                "[MySQL server socket " + database.hostName + ", database " + params.database + "]";
            break;
        case Engine::FirebirdServer:
            where =
                "[Firebird server " +
                qEnvironmentVariable("TELVANE_TEST_FB_SERVER").section('/', 0, 0).toStdString() +
                " port " + qEnvironmentVariable("TELVANE_TEST_FB_PORT").toStdString() +
                ", database " + params.database.substr(params.database.find(':') + 1) + "]";
            break;
        case Engine::FirebirdEmbedded:
            where = "[embedded database " + params.database + "]";
            break;
        }
        QVERIFY2(std::string(e.what()).find(where) != std::string::npos, e.what());
    }
    QVERIFY(!other->isOpen());
}

// What a failure means, from the real engines: only a row's own values are its fault.
// Customer records travel encrypted: TLS when the server offers it (the default), and a
// Required connection verifies the server's certificate against the given authority.
// The account here is let in over TLS only.
void TestDatabase::tlsModes()
{
    const auto database = test::createTestDatabase(Engine::MySql, "tls");
    const test::TlsOnlyAccess access = test::tlsOnlyAccess(database);
    using Tls = db::ConnectionParams::Tls;
    auto open = [&](Tls tls, const std::string& ca) {
        db::ConnectionParams params = access.database.params;
        params.tls = tls;
        params.tlsCaFile = ca;
        auto c = db::Connection::create(1);
        c->open(params);
        return c;
    };
    {
        auto c = open(Tls::Required, access.tlsCaFile);
        const std::string cipher = c->transportCipher();
        QVERIFY(!cipher.empty());
        qInfo("TLS required, certificate verified: cipher %s", cipher.c_str());
        QCOMPARE(c->query("show session status like 'Ssl_cipher'").at(0, "Value").bytes, cipher);
    }
    {
        auto c = open(Tls::Prefer, "");
        QVERIFY(!c->transportCipher().empty());
        qInfo("TLS when offered: cipher %s", c->transportCipher().c_str());
    }
    // In clear the account is refused; a certificate of an authority not given is too.
    QVERIFY_THROWS_EXCEPTION(db::DbError, open(Tls::Off, ""));
    QVERIFY_THROWS_EXCEPTION(db::DbError, open(Tls::Required, ""));
    // The settings' words.
    db::ConnectionParams p;
    db::SetTransportSecurity(p, "Required", "/etc/ca.pem", "required");
    QVERIFY(p.tls == Tls::Required && p.tlsCaFile == "/etc/ca.pem" && p.wireCryptRequired);
    db::SetTransportSecurity(p, "no", "", "Enabled");
    QVERIFY(p.tls == Tls::Off && !p.wireCryptRequired);
    db::SetTransportSecurity(p, "", "", "");
    QVERIFY(p.tls == Tls::Prefer);
    // A socket connection (no TLS there) still opens by default.
    QVERIFY(test::connectTo(database)->isOpen());

    // Firebird's server encrypts the wire of an Srp login: WireCrypt Required opens.
    const auto firebird = test::createTestDatabase(Engine::FirebirdServer, "wirecrypt");
    db::ConnectionParams params = firebird.params;
    params.wireCryptRequired = true;
    auto c = db::Connection::create(0);
    c->open(params);
    QCOMPARE(c->query("select count(*) as N from TSyslog").at(0, "N").bytes, std::string("0"));
}

void TestDatabase::errorKinds()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "kinds");
    auto c = test::connectTo(database);
    auto kindOf = [](const std::function<void()>& work) {
        try {
            work();
        } catch (const db::DbError& e) {
            return e.kind();
        }
        return db::ErrorKind::Unknown;
    };
    using K = db::ErrorKind;
    QCOMPARE(kindOf([&] {
                 c->execute("insert into TSyslog (TelNo) values (:t)",
                            {{"t", db::Value::text(std::string(100, '1'))}});
             }),
             K::RefusedValue);
    QCOMPARE(kindOf([&] {
                 c->execute("insert into TSyslog (Charge) values (:c)",
                            {{"c", db::Value::text("3000000000")}});
             }),
             K::RefusedValue);
    QCOMPARE(kindOf([&] { c->execute("insert into TSyslogBatch (BatchId) values (1)"); }),
             K::Unknown); // no failure: the kind of nothing
    QCOMPARE(kindOf([&] { c->execute("insert into TSyslogBatch (BatchId) values (1)"); }),
             K::RefusedValue);
    QCOMPARE(kindOf([&] { c->query("select * from NoSuchTable"); }), K::MissingObject);

    // A row another transaction holds past the time-out.
    auto holder = test::connectTo(database);
    holder->begin();
    holder->execute("update TSyslogBatch set BatchId = 2 where BatchId = 1");
    db::ConnectionParams shortWait = database.params;
    shortWait.timeoutSeconds = 1;
    auto waiter = db::Connection::create(database.driver);
    waiter->open(shortWait);
    // (Firebird words it as the conflict it waited on.)
    QCOMPARE(
        kindOf([&] { waiter->execute("update TSyslogBatch set BatchId = 3 where BatchId = 1"); }),
        engine == Engine::MySql ? K::LockWait : K::Conflict);
    holder->rollback();

    // Two transactions that meet: a deadlock (MySQL) or a row changed under a waiting
    // update (Firebird) is a conflict, to be run again, not a lock wait. The waiting side
    // runs on a thread of its own.
    c->execute("insert into TSyslogBatch (BatchId) values (5)");
    auto other = test::connectTo(database);
    holder->begin();
    other->begin();
    holder->execute("update TSyslogBatch set BatchId = 11 where BatchId = 1");
    if (engine == Engine::MySql)
        other->execute("update TSyslogBatch set BatchId = 15 where BatchId = 5");
    std::atomic<K> waited{K::Unknown};
    std::thread waiting([&] {
        waited = kindOf(
            [&] { other->execute("update TSyslogBatch set BatchId = 12 where BatchId = 1"); });
    });
    K own = K::Unknown;
    if (engine == Engine::MySql) {
        // The waiter holds row 5: taking it too closes the circle.
        QTest::qWait(300);
        own = kindOf(
            [&] { holder->execute("update TSyslogBatch set BatchId = 16 where BatchId = 5"); });
        if (own == K::Conflict)
            holder->rollback();
        else
            holder->commit();
    } else {
        QTest::qWait(300);
        holder->commit();
    }
    waiting.join();
    if (waited == K::Conflict)
        other->rollback();
    else
        other->commit();
    if (engine == Engine::MySql)
        QVERIFY2((own == K::Conflict) != (waited == K::Conflict),
                 "exactly one side of a deadlock fails, as a conflict");
    else
        QCOMPARE(waited.load(), K::Conflict);

    // A user without the right to write.
    if (engine == Engine::FirebirdServer)
        return; // its users live in the server's security database, shared by all
    db::ConnectionParams reader = database.params;
    std::string table = "TSyslog";
    if (engine == Engine::MySql) {
        // Granted nothing (the test account may not grant): it names the table in full.
        c->execute("create user if not exists 'tvnobody'@'localhost' identified by 'r'");
        reader.userName = "tvnobody";
        reader.password = "r";
        reader.database.clear();
        table = "`" + database.databaseName + "`.TSyslog";
    } else {
        reader.userName = "TVNOBODY"; // embedded: trusted, and granted nothing
    }
    auto limited = db::Connection::create(database.driver);
    limited->open(reader);
    QCOMPARE(kindOf([&] { limited->execute("insert into " + table + " (TelNo) values ('1')"); }),
             K::NoPrivilege);
}

// A session whose client is gone keeps its transaction's locks; ending it from another
// connection of the same user releases them at once.
void TestDatabase::endSessionReleasesLocks()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "endsession");
    auto orphan = test::connectTo(database);
    const std::string id = orphan->sessionId();
    QVERIFY(!id.empty());
    orphan->begin();
    orphan->execute("insert into TSyslogBatch (BatchId) values (7)");

    // The key is locked: a statement that needs it fails after its wait (the probe's
    // connection may be closed by then, as a call that overran its time-out is).
    db::ConnectionParams params = database.params;
    params.timeoutSeconds = 2;
    auto probe = db::Connection::create(database.driver);
    probe->open(params);
    QVERIFY_THROWS_EXCEPTION(db::DbError,
                             probe->execute("insert into TSyslogBatch (BatchId) values (7)"));

    params.timeoutSeconds = 10; // longer than the test waits: a lock still held fails it
    auto next = db::Connection::create(database.driver);
    next->open(params);
    QVERIFY(next->sessionId() != id);
    next->endSession(id);
    next->endSession(id); // gone already: no error
    QCOMPARE(next->execute("insert into TSyslogBatch (BatchId) values (7)"), std::int64_t(1));
    QVERIFY_THROWS_EXCEPTION(db::DbError, orphan->commit());
}

void TestDatabase::preparedAndTransactions()
{
    QFETCH(Engine, engine);
    const auto database = test::createTestDatabase(engine, "prepared");
    auto c = test::connectTo(database);
    auto insert = c->prepare("insert into TSyslog (TelNo, SR, Charge) values (:t, 'S', :c)");
    for (int i = 0; i < 20; ++i)
        insert->execute({{"t", db::Value::text(std::to_string(i))}, {"c", db::Value::int16(i)}});

    // In a transaction a failing statement undoes only itself.
    c->begin();
    insert->execute({{"t", db::Value::text("a")}, {"c", db::Value::int16(1)}});
    QVERIFY_THROWS_EXCEPTION(db::DbError, insert->execute({{"t", db::Value::text("b")},
                                                           {"c", db::Value::text("3000000000")}}));
    insert->execute({{"t", db::Value::text("c")}, {"c", db::Value::int16(3)}});
    c->commit();
    c->begin();
    insert->execute({{"t", db::Value::text("gone")}, {"c", db::Value::int16(1)}});
    c->rollback();

    auto count =
        c->prepare("select count(*) as N from TSyslog where TelNo in ('a', 'b', 'c', 'gone')");
    QCOMPARE(count->query({}).at(0, "n").bytes, std::string("2"));
    QCOMPARE(c->query("select count(*) as N from TSyslog").at(0, "N").bytes, std::string("22"));

    // A statement of a closed connection refuses to run instead of touching freed state.
    c->close();
    try {
        insert->execute({{"t", db::Value::text("z")}, {"c", db::Value::int16(1)}});
        QFAIL("ran on a closed connection");
    } catch (const db::DbError& e) {
        QVERIFY(e.connectionLost());
    }
}

// A HostName list: a server that refuses and one that accepts but never answers are
// passed over for the next; a connection lost sends the next opening to another server
// first; when none answers, the message names each.
void TestDatabase::hostList()
{
    auto database = test::createTestDatabase(Engine::MySql, "hosts");
    const std::string tcp = qEnvironmentVariable("TELVANE_TEST_MYSQL_TCP").toStdString();
    const std::string socket = database.params.hostName;
    // A port nobody listens on, and one that takes connections and says nothing.
    const int silent = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    QCOMPARE(::bind(silent, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    QCOMPARE(::listen(silent, 8), 0);
    socklen_t length = sizeof a;
    ::getsockname(silent, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string silentHost = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    const int closedSocket = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    a.sin_port = 0;
    ::bind(closedSocket, reinterpret_cast<sockaddr*>(&a), sizeof a);
    length = sizeof a;
    ::getsockname(closedSocket, reinterpret_cast<sockaddr*>(&a), &length);
    const std::string refusing = "127.0.0.1:" + std::to_string(ntohs(a.sin_port));
    auto closeAll = qScopeGuard([&] {
        ::close(silent);
        ::close(closedSocket);
    });

    db::ConnectionParams params = database.params;
    params.connectTimeoutSeconds = 1;
    params.hostName = refusing + ", " + silentHost + " ," + tcp;
    auto c = db::Connection::create(database.driver);
    QElapsedTimer clock;
    clock.start();
    c->open(params);
    QVERIFY2(clock.elapsed() < 8000, QByteArray::number(clock.elapsed()).constData());
    QVERIFY(c->sessionId().ends_with("@" + tcp));
    QCOMPARE(c->query("select 1 as N").at(0, "N").bytes, std::string("1"));

    // The same server twice, through TCP and its socket: the first is lost, the next
    // opening takes the second.
    params.hostName = tcp + "," + socket;
    c->open(params);
    QVERIFY(c->sessionId().ends_with("@" + tcp));
    auto killer = db::Connection::create(database.driver);
    db::ConnectionParams overTcp = database.params;
    overTcp.hostName = tcp;
    killer->open(overTcp);
    killer->execute("KILL CONNECTION " + c->sessionId().substr(0, c->sessionId().find('@')));
    try {
        c->query("select 1 as N");
        QFAIL("ran on a killed connection");
    } catch (const db::DbError& e) {
        QVERIFY2(e.connectionLost(), e.what());
    }
    c->open(params);
    QVERIFY2(c->sessionId().ends_with("@" + socket), c->sessionId().c_str());
    // A session of another server of the list (here: the socket, to the killer's TCP) is
    // left alone: its ids are its own.
    killer->endSession(c->sessionId());
    QCOMPARE(c->query("select 1 as N").at(0, "N").bytes, std::string("1"));

    params.hostName = refusing + "," + silentHost;
    try {
        c->open(params);
        QFAIL("opened with no server answering");
    } catch (const db::DbError& e) {
        QVERIFY(e.connectionLost());
        const std::string text = e.what();
        QVERIFY2(text.find(refusing.substr(10)) != std::string::npos &&
                     text.find(silentHost.substr(10)) != std::string::npos,
                 e.what());
    }
}

// A database shared with a group through its lock folder: a member must not be able to
// make another's engine write through a planted link, and root's use must not lock the
// members out. Each opening is a fresh process (the root is chosen once per process).
void TestDatabase::sharedEmbeddedRootChecked()
{
    if (::geteuid() != 0)
        QSKIP("needs root to give the database to a group and to open it as another user");
    QTemporaryDir dir;
    QVERIFY(::chmod(dir.path().toLocal8Bit().constData(), 0755) == 0);
    const QString file = dir.path() + "/shared.fdb";
    const QString root = dir.path() + "/.firebird";
    const QString lock = root + "/lock";
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("FIREBIRD");
    env.remove("FIREBIRD_LOCK");
    auto run = [&](const QString& program, const QStringList& arguments, QByteArray* said) {
        QProcess p;
        p.setProcessEnvironment(env);
        p.setProcessChannelMode(QProcess::MergedChannels);
        p.start(program, arguments);
        p.waitForFinished(120000);
        *said = p.readAll();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    const QString createDb = test::sourceDir() + "/scripts/create-db";
    const QString worker = QCoreApplication::applicationDirPath() + "/db_insert_worker";
    QByteArray said;
    QVERIFY2(run(createDb, {"--engine", "firebird", "--database", file}, &said) == 0,
             said.constData());
    // Root asked to share it with a group: refused, nothing changed.
    QVERIFY(run(createDb, {"--engine", "firebird", "--database", file, "--group", "users"},
                &said) != 0);
    QVERIFY2(said.contains("not opened as root"), said.constData());

    // Shared with the group "users" as firebird-root shares it, but without the sticky bit.
    const QByteArray f = file.toLocal8Bit(), l = lock.toLocal8Bit();
    QVERIFY(::chown(f.constData(), 0, 100) == 0 && ::chmod(f.constData(), 0660) == 0);
    QVERIFY(::chown(l.constData(), 0, 100) == 0 && ::chmod(l.constData(), 02770) == 0);
    QCOMPARE(run(worker, {file, "1", "A"}, &said), 1);
    QVERIFY2(said.contains(QStringLiteral("スティッキー").toUtf8()), said.constData());

    // A link planted where the engine makes its lock table: refused, the target untouched.
    QVERIFY(::chmod(l.constData(), 03770) == 0);
    for (const QString& name : QDir(lock).entryList(QDir::Files | QDir::Hidden))
        QVERIFY(QFile::remove(lock + "/" + name));
    const QString victim = dir.path() + "/victim";
    {
        QFile v(victim);
        QVERIFY(v.open(QIODevice::WriteOnly));
        v.write("precious");
    }
    QVERIFY(QFile::link(victim, lock + "/fb_init"));
    QCOMPARE(run(worker, {file, "1", "A"}, &said), 1);
    QVERIFY2(said.contains(QStringLiteral("シンボリックリンク").toUtf8()), said.constData());
    {
        QFile v(victim);
        QVERIFY(v.open(QIODevice::ReadOnly));
        QCOMPARE(v.readAll(), QByteArray("precious"));
    }
    QVERIFY(QFile::remove(lock + "/fb_init"));

    // Root does not open the shared database (its lock files would be the firebird
    // user's); create-db refuses it too, even without --group.
    QCOMPARE(run(worker, {file, "1", "A"}, &said), 1);
    QVERIFY2(said.contains("root"), said.constData());
    QVERIFY(run(createDb, {"--engine", "firebird", "--database", file}, &said) != 0);
    QVERIFY2(said.contains("not opened as root"), said.constData());

    // A member of the group (here nobody, in "users") opens it; its lock files are the
    // group's, so the next member can use them.
    QCOMPARE(run("setpriv",
                 {"--reuid=65534", "--regid=100", "--clear-groups", worker, file, "3", "M"}, &said),
             0);
    for (const QFileInfo& made : QDir(lock).entryInfoList(QDir::Files | QDir::Hidden)) {
        QCOMPARE(made.groupId(), uint(100));
        QVERIFY2(made.permissions() & QFile::WriteGroup, qPrintable(made.fileName()));
    }
    // A root folder others may write (firebird.conf, the character-set module) is refused.
    QVERIFY(::chmod(root.toLocal8Bit().constData(), 0777) == 0);
    QCOMPARE(run("setpriv",
                 {"--reuid=65534", "--regid=100", "--clear-groups", worker, file, "1", "M"}, &said),
             1);
    QVERIFY2(said.contains(QStringLiteral("誰でも書き込めます").toUtf8()), said.constData());
}

void TestDatabase::embeddedSharedByTwoProcesses()
{
    const auto database = test::createTestDatabase(Engine::FirebirdEmbedded, "shared");
    const QString worker = QCoreApplication::applicationDirPath() + "/db_insert_worker";
    // The workers find the private Firebird root beside the file by themselves.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.remove("FIREBIRD");
    env.remove("FIREBIRD_LOCK");
    const int perProcess = 1500;
    QProcess a, b;
    for (QProcess* p : {&a, &b}) {
        p->setProcessEnvironment(env);
        p->setProcessChannelMode(QProcess::ForwardedChannels);
    }
    a.start(worker,
            {QString::fromStdString(database.databaseName), QString::number(perProcess), "A"});
    b.start(worker,
            {QString::fromStdString(database.databaseName), QString::number(perProcess), "B"});
    QVERIFY(a.waitForFinished(180000));
    QVERIFY(b.waitForFinished(180000));
    QCOMPARE(a.exitCode(), 0);
    QCOMPARE(b.exitCode(), 0);

    auto c = test::connectTo(database);
    const db::RowSet rows =
        c->query("select SR, count(*) as N from TSyslog group by SR order by SR");
    QCOMPARE(rows.size(), std::size_t{2});
    QCOMPARE(rows.at(0, "N").bytes, std::to_string(perProcess));
    QCOMPARE(rows.at(1, "N").bytes, std::to_string(perProcess));
}

QTEST_GUILESS_MAIN(TestDatabase)
// A server that hangs (SIGSTOP) fails a call after the connection's time-out, as a lost
// connection, instead of holding the caller until it wakes; the database opens again
// once the server answers.
void TestDatabase::hungServerFailsTheCall_data()
{
    QTest::addColumn<Engine>("engine");
    QTest::addColumn<QString>("freeze");
    QTest::addColumn<QString>("thaw");
    QTest::newRow("mariadb") << Engine::MySql << "mysql-freeze"
                             << "mysql-thaw";
    QTest::newRow("firebird-server") << Engine::FirebirdServer << "firebird-freeze"
                                     << "firebird-thaw";
}

void TestDatabase::hungServerFailsTheCall()
{
    QFETCH(Engine, engine);
    QFETCH(QString, freeze);
    QFETCH(QString, thaw);
    auto database = test::createTestDatabase(engine, "hung");
    database.params.timeoutSeconds = 2;
    auto c = test::connectTo(database);
    auto count = c->prepare("select count(*) as N from TSyslog");
    QCOMPARE(count->query({}).at(0, "N").bytes, std::string("0"));
    c->begin();
    c->execute("insert into TSyslog (TelNo, SR) values ('0312345678', 'S')", {});

    QVERIFY(test::controlServers(freeze));
    struct Thaw
    {
        QString command;
        ~Thaw() { test::controlServers(command); }
    } thawAtEnd{thaw};
    QElapsedTimer clock;
    clock.start();
    bool lost = false;
    try {
        c->commit();
    } catch (const db::DbError& e) {
        lost = e.connectionLost();
    }
    const qint64 waited = clock.elapsed();
    c->close();
    QVERIFY(test::controlServers(thaw));
    QVERIFY2(lost, "the commit did not fail as a lost connection");
    // MariaDB's client tries a read up to three times.
    QVERIFY2(waited >= 1500 && waited < 10000, qPrintable(QString::number(waited) + " ms"));

    // Whether the server carried out the commit it received before it froze is for the
    // caller to find out (the daemon's batch ids): the row is there at most once.
    c->open(database.params);
    const std::string rows = c->query("select count(*) as N from TSyslog", {}).at(0, "N").bytes;
    QVERIFY2(rows == "0" || rows == "1", rows.c_str());
}

#include "tst_database.moc"
