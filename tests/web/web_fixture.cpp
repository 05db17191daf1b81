// The browser tests' office: a fresh demo database on the suite's servers with two
// customers whose names a page must show as text, and the settings of the daemon
// (sr.ini) and of the browser desk (telvane-web.ini) in a folder. Prints what the test
// needs as one JSON object.
//
//   web_fixture FOLDER mysql|firebird-embedded WEB_UDP DAEMON_UDP HTTPS

#include "Cp932Qt.h"
#include "IniFile.h"
#include "Passwd.h"
#include "TestDatabases.h"

#include <QCoreApplication>

#include <cstdio>
#include <iostream>

using namespace telvane;

namespace {

// Adds a customer and the telephone number that leads to it, tied by TokuiID. Text is converted to
// CP932 before it is bound. The code is 9000 plus the id, so 901 becomes 9901, and the customer is
// its own parent.
void addCustomer(db::Connection& c, int id, const QString& nameS, const QString& name,
                 const QString& contact, const std::string& telNo)
{
    // The names are bound as parameters, so the quotes and markup in them reach the table
    // unchanged. :ID is used twice but bound once.
    c.execute("insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, TokuiKubun, TokuiRank, "
              "GyoushuID, Parentid, ScheduleOn, TokuiName, TokuiKana, TokuiNameS, SaveDate, "
              "DelFlag) values (:ID, :Code, '01', 0, 1, 1, :ID, 0, :Name, :Kana, :NameS, "
              "'2025-01-01 09:00:00', 0)",
              {{"ID", db::Value::int32(id)},
               {"Code", db::Value::text(std::to_string(9000 + id))},
               {"Name", db::Value::text(toCp932(name))},
               {"Kana", db::Value::text(toCp932(QStringLiteral("ﾃｽﾄ")))},
               {"NameS", db::Value::text(toCp932(nameS))}});
    // The short name is also stored as Tokki, so the test strings can reach a page from this table
    // as well.
    c.execute("insert into TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki) values "
              "(:TelNo, :ID, '001', :Contact, :Tokki)",
              {{"TelNo", db::Value::text(telNo)},
               {"ID", db::Value::int32(id)},
               {"Contact", db::Value::text(toCp932(contact))},
               {"Tokki", db::Value::text(toCp932(nameS))}});
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    // Six counts the program name and the five arguments. Wrong usage returns 2, a failure later
    // on returns 1.
    if (argc != 6) {
        std::cerr << "usage: web_fixture FOLDER mysql|firebird-embedded WEB_UDP DAEMON_UDP HTTPS\n";
        return 2;
    }
    const std::string folder = argv[1];
    const std::string engineName = argv[2];
    // Only the exact word mysql selects MariaDB; any other word gives embedded Firebird.
    const auto engine =
        engineName == "mysql" ? test::Engine::MySql : test::Engine::FirebirdEmbedded;
    try {
        // Asks for the demo customers but not the demo calls. The database is not dropped here,
        // because the programs that read the settings below use it after this one has ended.
        const test::TestDatabase database = test::createTestDatabase(engine, "web", 0, true);
        auto c = test::connectTo(database);
        // Inserted into a page as HTML, this would run its script; shown as text, it is harmless.
        const QString hostile = QStringLiteral("<img src=x onerror=alert(1)>");
        // These characters lie outside JIS X 0208, in the vendor extensions of CP932, so a plain
        // Shift_JIS conversion would lose them.
        const QString kanji = QStringLiteral("髙﨑①㈱");
        // The long name adds a closing script tag, both kinds of quote and a ready-made entity,
        // which must appear as typed and not as a bare ampersand.
        addCustomer(*c, 901, hostile, hostile + QStringLiteral(" </script>\"'&amp;"),
                    QStringLiteral("<b>担当</b>"), "0399990001");
        addCustomer(*c, 902, kanji, kanji + QStringLiteral("本店"), QStringLiteral("髙﨑様"),
                    "0399990002");

        IniFile web(folder + "/telvane-web.ini");
        // The desk's password is scrambled by this helper; the daemon's section further down has
        // keys of its own and is written by hand.
        test::writeDatabaseSettings(web, database);
        web.writeString("Web", "Listen", "127.0.0.1");
        web.writeString("Web", "HttpsPort", argv[5]);
        web.writeString("Web", "UdpAddress", "127.0.0.1");
        web.writeString("Web", "UdpPort", argv[3]);
        web.writeString("Web", "DaemonAddrs", "127.0.0.1");
        web.writeString("Web", "Certificate", "server.crt");
        web.writeString("Web", "Key", "server.key");
        web.writeString("Web", "Accounts", "accounts");
        web.writeString("Web", "State", ".");
        web.writeString("Web", "IdleSeconds", "28800");

        IniFile sr(folder + "/sr.ini");
        sr.writeString("General", "PortBegin", argv[4]);
        // The daemon's range ends at the port the browser desk has as its UdpPort, both taken from
        // the same argument, so the two must be changed together.
        sr.writeString("General", "PortEnd", argv[3]);
        sr.writeString("General", "SendAddr", "127.0.0.1");
        sr.writeString("General", "LogHost", "yes");
        sr.writeString("Database", "DatabaseName", database.databaseName);
        sr.writeString("Database", "HostName", database.hostName);
        sr.writeString("Database", "Id", database.userName);
        sr.writeString("Database", "Passwd", EncodePasswd(database.password));
        sr.writeInteger("Database", "Driver", database.driver);

        // The only output on stdout, so the caller can parse all of it; errors go to stderr. The
        // hostile and kanji numbers must match those given to addCustomer above, while the known
        // one is not added here and has to come from the demo data.
        std::cout << "{\"database\":\"" << database.databaseName
                  << "\",\"driver\":" << database.driver
                  << ",\"known\":\"0312345678\",\"hostile\":\"0399990001\","
                  << "\"kanji\":\"0399990002\"}" << std::endl;
    } catch (const std::exception& e) {
        std::cerr << "web_fixture: " << e.what() << "\n";
        return 1;
    }
    return 0;
}
