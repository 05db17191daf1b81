// The data module against real servers: MariaDB, Firebird server and embedded Firebird,
// with MojiCode 0 and 1.
#include "Cp932Qt.h"
#include "CsvReader.h"
#include "DeskExports.h"
#include "EucSjis.h"
#include "IniFile.h"
#include "Passwd.h"
#include "ScriptedUi.h"
#include "SummaryRead.h"
#include "SummarySql.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QTest>

#include <mutex>
#include <thread>

#include <map>
#include <set>

using namespace telvane;
using namespace telvane::test;

// Lets Engine values travel through QTest's data tables: engines() adds a column of this type, and
// each QFETCH(Engine, ...) takes the value back out for the row being run. The macro has to stand
// at global scope, since it specialises a Qt template for the type.
Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// Turns a UTF-8 literal into the CP932 bytes that TDM1 takes and gives back. The text passes
// through QString on the way, so raw code bytes such as "\xF0\x40" must be appended outside the
// call; read as UTF-8 they would become replacement characters.
std::string sj(const char* utf8)
{
    return toCp932(QString::fromUtf8(utf8));
}
// The length comes from size(), so bytes after a NUL are compared too. QCOMPARE prints a
// QByteArray with its non-ASCII bytes as hex escapes, which makes a wrong Shift_JIS or EUC-JP byte
// visible in the failure text.
QByteArray B(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// module() empties the tables in this order: rows that carry another table's id go before the
// table that id belongs to. TSyslogTotal is not listed because the triggers on TSyslog take its
// figures down with the calls. The customer id counter is not reset either, so ids run on from
// test to test.
const char* const kTables[] = {"TSyslog", "TTelNo", "MTokuiUser", "MTokui",
                               "MUser",   "MRank",  "MGyoushu"};

db::Value T(const std::string& s)
{
    return db::Value::text(s);
}

// An absent number or charge is bound as NULL, which the tests keep apart from an empty number and
// from a charge of 0. Host and peer are fixed, and the charge update in callTotals() finds its
// call by exactly these two values, so they must change together.
void addLog(db::Connection& c, const std::string& logDate, std::optional<std::string> telNo,
            const char* sr, std::optional<int> charge)
{
    c.execute("insert into TSyslog (LogDate, TelNo, SR, Charge, SyslogHost, PeerName) values "
              "(:d, :t, :sr, :c, '192.168.0.1', '1')",
              {{"d", T(logDate)},
               {"t", telNo ? T(*telNo) : db::Value::null()},
               {"sr", T(sr)},
               {"c", charge ? db::Value::int32(*charge) : db::Value::null()}});
}

// Every number's totals, for all time or of each month, as TSyslogTotal keeps them,
// beside the same counted afresh from the call rows: one line of text per number (and
// month).
std::pair<QStringList, QStringList> totalsAndFreshCount(db::Connection& c, bool months)
{
    // LogMonth 0 holds the totals for all time; other rows carry year * 100 + month, 202405 for
    // May 2024. The columns stand in the same order as in the fresh count below, because the two
    // results are compared as lines of text.
    const std::string kept =
        "select LogMonth, TelNo, Calls, Charges, Charged, CallsS, ChargesS, ChargedS, CallsR, "
        "ChargesR, ChargedR from TSyslogTotal where LogMonth " +
        std::string(months ? "<> 0" : "= 0") + " order by LogMonth, TelNo";
    const std::string month =
        months ? "extract(year from LogDate) * 100 + extract(month from LogDate)" : "0";
    // The "else 0" also takes the rows whose test is unknown: with Charge NULL, "Charge >= 0" is
    // neither true nor false, so the call adds nothing to the sums. A charge of -1 is left out in
    // the same way, while count(*) still counts both calls.
    auto sum = [](const char* when, const char* what) {
        return std::string("sum(case when ") + when + " then " + what + " else 0 end)";
    };
    // Calls without a number are left out of both forms. A call without a time is left out of the
    // monthly form alone, since it belongs to no month, but it still counts for all time. The
    // all-time form groups by TelNo only, as its month is the constant 0.
    const std::string fresh =
        "select " + month + ", TelNo, count(*), " + sum("Charge >= 0", "Charge") + ", " +
        sum("Charge >= 0", "1") + ", " + sum("SR = 'S'", "1") + ", " +
        sum("SR = 'S' and Charge >= 0", "Charge") + ", " + sum("SR = 'S' and Charge >= 0", "1") +
        ", " + sum("SR = 'R'", "1") + ", " + sum("SR = 'R' and Charge >= 0", "Charge") + ", " +
        sum("SR = 'R' and Charge >= 0", "1") + " from TSyslog where TelNo is not null" +
        (months ? " and LogDate is not null group by " + month + ", TelNo order by " + month +
                      ", TelNo"
                : std::string(" group by TelNo order by TelNo"));
    // Cells are joined with one blank, so an empty number shows as two blanks in a row: "0  1 0
    // ..." is month 0, number "", one call. NULL gets a marker of its own to keep it from looking
    // like an empty text.
    auto lines = [&](const std::string& sql) {
        const db::RowSet rows = c.query(sql);
        QStringList out;
        for (std::size_t r = 0; r < rows.size(); ++r) {
            QStringList cells;
            for (const db::Cell& cell : rows.rows[r])
                cells << (cell.null ? QStringLiteral("<null>")
                                    : QString::fromStdString(cell.bytes));
            out << cells.join(' ');
        }
        return out;
    };
    return {lines(kept), lines(fresh)};
}

// The short name fills both name fields, and TokuiCode2 is "01" throughout. As the pair of codes
// must be unique in MTokui, customers of one test need different values for code. Parent 0 matches
// no customer; pass the id itself for a customer that is its own parent.
TokuiValues customer(int id, const std::string& code, const std::string& nameS, int parent = 0)
{
    TokuiValues v;
    v.TokuiID = id;
    v.TokuiCode1 = code;
    v.TokuiCode2 = "01";
    v.TokuiNameS = nameS;
    v.TokuiName = nameS;
    v.Parentid = parent;
    return v;
}

} // namespace

// An export as the desk makes it: read and made on a Work worker of its own, then
// written through the save dialog. True when a file was written.
static bool exportAsDesk(TDM1& dm, ExportKind kind)
{
    // The worker gets the parameters dm really connected with and the same session statements, so
    // the export reads the database dm has open and under the same session settings.
    DeskDatabase workers(dm.OpenedParams(), dm.SessionStatements());
    QObject context;
    bool ended = false;
    bool written = false;
    // The callback receives either a file or, with a null pointer, the error text. An error goes
    // to the module's own UI seam, so a later check that m_ui.errors is empty also covers the
    // worker's read.
    ReadExport(workers, dm, kind, &context, [&](ExportFile* file, const QString& error) {
        ended = true;
        if (file)
            written = dm.SaveExport(file->lines, file->proposed);
        else
            dm.ui().showError(error);
    });
    // qWaitFor keeps the event loop turning, which a callback delivered to this thread needs;
    // blocking here would hold it back for good. After 30 seconds there is just a warning, and
    // written is still false, so the caller's QVERIFY fails.
    if (!QTest::qWaitFor([&] { return ended; }, 30000))
        qWarning("the export did not end");
    return written;
}

// Runs TDM1 against one prepared database per engine, shared by most tests. A test asks module()
// for a connected module over emptied tables, acts through it, and looks at the rows through
// raw(), a second connection that sees what was committed. The scripted UI and the fixed clock are
// shared too, so a test that moves the clock has to put it back. Tests that change the schema for
// good make a database of their own; the others must restore what they drop.
class TestTDM1 : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // Filled in initTestCase() and read with at() afterwards, so asking for an engine that was not
    // set up throws instead of creating an empty entry.
    std::map<Engine, TestDatabase> m_dbs;
    // One connection per engine beside the module's own. It does no text conversion, so it shows
    // the bytes as stored, and it writes rows the way another program would.
    std::map<Engine, std::unique_ptr<db::Connection>> m_raw;
    // Modules hold on to this object, not to a copy: answers set after a module was built take
    // effect in it. Assigning a new ScriptedUi() resets the script and the recorded calls in
    // place, so a module built earlier sees the reset as well.
    ScriptedUi m_ui;
    // Stands at 2024-05-31 10:00:00 unless a test moves it; the dates in the log rows and the
    // expected texts are worked out from that moment.
    FixedClock m_clock;

    // Writes a settings file for the given database and returns its path. Lines in extra have the
    // form Section/Key=Value and need both the '/' and the '='. They are written after the
    // standard keys and so override them. A second '=' would cut the value short, as just the part
    // up to it is used.
    QString iniFor(const TestDatabase& db, int mojiCode, const QString& extra = {})
    {
        // Counts over the whole run, so two modules alive in the same test, as in allocation(),
        // read different files.
        static int n = 0;
        const QString path = m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++n));
        IniFile ini(path.toStdString());
        ini.writeString("Database", "DatabaseName", db.databaseName);
        ini.writeString("Database", "HostName", db.hostName);
        ini.writeString("Database", "Id", db.userName);
        // The file holds the password in its encoded form; a plain one here would not come out as
        // the password when the module reads its settings.
        ini.writeString("Database", "Passwd", EncodePasswd(db.password));
        ini.writeInteger("Database", "MojiCode", mojiCode);
        ini.writeInteger("Database", "Driver", db.driver);
        ini.writeString("General", "Kyokuban", "03");
        for (const QString& line : extra.split('\n', Qt::SkipEmptyParts)) {
            const QStringList parts = line.split('=');
            const QStringList sk = parts[0].split('/');
            ini.writeString(sk[0].toStdString(), sk[1].toStdString(), parts[1].toStdString());
        }
        return path;
    }

    // A connected data module over the engine's database, emptied first.
    std::unique_ptr<TDM1> module(Engine engine, int mojiCode, const QString& extra = {})
    {
        // The tables are emptied before the module exists, because start-up already reads the call
        // log. Rows that a test adds later show up in QSyslog after a reopen.
        db::Connection& c = raw(engine);
        for (const char* t : kTables)
            c.execute(std::string("delete from ") + t);
        m_ui = ScriptedUi();
        auto dm = std::make_unique<TDM1>(iniFor(m_dbs.at(engine), mojiCode, extra).toStdString(),
                                         m_ui, m_clock);
        // A failed start is reported as a warning and the module is returned all the same. Tests
        // that go on to dereference connection() rely on the start having worked; the warning then
        // tells why they fail.
        if (!dm->DataModuleCreate() || !dm->isConnected())
            qWarning() << "not connected:" << m_ui.boxes.size() << m_ui.errors;
        return dm;
    }

    db::Connection& raw(Engine engine) { return *m_raw.at(engine); }

    // Adds one data row per engine, or two, with MojiCode 0 and 1, when withMojiCode is set.
    // Without it the mojiCode column still exists but holds 0 on each row, and the test picks its
    // own MojiCode for module().
    void engines(bool withMojiCode)
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<int>("mojiCode");
        for (Engine e : allEngines()) {
            for (int moji : {0, 1}) {
                if (moji == 1 && !withMojiCode)
                    continue;
                QTest::newRow(qPrintable(
                    engineName(e) + (withMojiCode ? QString("/MojiCode%1").arg(moji) : QString())))
                    << e << moji;
            }
        }
    }

private slots:
    // QTest runs this before the first test and, if it fails, runs none of the others. The
    // exception is caught for each engine so that the message names the one whose server or
    // library is not there.
    void initTestCase()
    {
        for (Engine e : allEngines()) {
            try {
                m_dbs[e] = createTestDatabase(e, "tdm1");
                m_raw[e] = connectTo(m_dbs[e]);
            } catch (const std::exception& ex) {
                QFAIL(qPrintable(engineName(e) + ": " + ex.what()));
            }
        }
    }

    void textSurvivesWriteAndRead_data() { engines(true); }
    // Follows text from TDM1's writes to the stored bytes and back through its reads. The raw
    // connection checks the stored form; without that step, a conversion missing from both
    // directions would still compare equal at the end.
    void textSurvivesWriteAndRead()
    {
        QFETCH(Engine, engine);
        QFETCH(int, mojiCode);
        auto dm = module(engine, mojiCode);
        QVERIFY(dm->isConnected());

        const std::string kana = sj("ｶﾌﾞｼｷｶﾞｲｼｬ ﾃﾚﾊﾞﾝ");
        // The bytes are chosen to be awkward: 表, ソ and 能 have 0x5C, the backslash, as their second
        // byte in Shift_JIS, and ㈱ lies in the vendor extension of CP932. SQL that was escaped
        // byte by byte would damage the former, a strict converter the latter.
        const std::string corp = sj("㈱表示ソフト能力");
        const std::string ascii = "Telvane Ltd. 03-1234";
        TokuiValues v = customer(1, "1", kana);
        v.TokuiName = corp;
        v.Addr1 = ascii;
        dm->InsertTokui(*dm->connection(), v);
        dm->InsertUser(*dm->connection(), "U1", corp, "03-0000", "a@example.jp", "b@example.jp");
        const std::string contact = sj("ﾔﾏﾀﾞ"); // EUC-JP doubles half-width kana: 20 bytes hold 5
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "U1", contact, corp);

        // Stored form: EUC-JP by the byte rule with MojiCode 1, ASCII unchanged either way.
        db::RowSet stored = raw(engine).query("select TokuiNameS, Addr1 from MTokui");
        QCOMPARE(stored.size(), std::size_t(1));
        // With MojiCode 1 the column must hold exactly what SjisToEuc gives; with 0 it holds the
        // CP932 bytes untouched. The comparison is made on bytes because the driver is not asked
        // to interpret them.
        QCOMPARE(B(stored.at(0, "TokuiNameS").bytes), B(mojiCode ? SjisToEuc(kana) : kana));
        QCOMPARE(B(stored.at(0, "Addr1").bytes), B(ascii));

        // Read back through every path that converts.
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "0312345678")), B(kana));
        dm->OpenCustomer("0312345678");
        QCOMPARE(dm->QCustomer()->recordCount(), 1);
        QCOMPARE(B(dm->QCustomer()->bytes(0, "TokuiName")), B(corp));
        QCOMPARE(B(dm->QCustomer()->bytes(0, "UserName")), B(corp));
        QCOMPARE(B(dm->QCustomer()->bytes(0, "Tokki")), B(corp));
        QCOMPARE(B(dm->QCustomer()->bytes(0, "Addr1")), B(ascii));

        DataSet* tel = dm->QTelAll();
        tel->open();
        QCOMPARE(tel->recordCount(), 1);
        QCOMPARE(B(tel->bytes(0, "TokuiNameS")), B(kana));
        QCOMPARE(B(tel->bytes(0, "TokuiUserName")), B(contact));
        QCOMPARE(B(tel->bytes(0, "JishaUserName")), B(corp));
        // data() gives the display text in Unicode, while bytes() above gives CP932. Both are
        // checked, since views use the first and the export and save paths work with bytes.
        QCOMPARE(tel->data(tel->index(0, 3)).toString(), QString::fromUtf8("ｶﾌﾞｼｷｶﾞｲｼｬ ﾃﾚﾊﾞﾝ"));

        // Changed as the staff window saves it: the changed column over the row read.
        db::Connection& c = *dm->connection();
        const db::Value user = db::Value::text("U1");
        // UpdateMasterRow takes values in database form, so the caller converts with ToDbText;
        // InsertUser above did that by itself. The row read just before serves as the base, and as
        // nothing changed in between, the outcome must be Saved and not ChangedElsewhere.
        QCOMPARE(UpdateMasterRow(c, MasterTable::User, user,
                                 *ReadMasterRow(c, MasterTable::User, user),
                                 {{"UserName", db::Value::text(dm->ToDbText(contact))}},
                                 dm->SaveDateValue(MasterTable::User))
                     .outcome,
                 MasterSaveResult::Saved);
        dm->QUserAll()->open();
        QCOMPARE(B(dm->QUserAll()->bytes(0, "UserName")), B(contact));
        QCOMPARE(dm->UserEmail2(*dm->connection(), "U1"), std::string("b@example.jp"));

        // An unregistered number stays empty, also with the EUC conversion.
        QCOMPARE(dm->TokuiNameByTelNo(*dm->connection(), "0399999999"), std::string());
        dm->OpenCustomer("0399999999");
        QVERIFY(dm->QCustomer()->isEmpty());
        QVERIFY(!dm->TelNoExists(*dm->connection(), "0399999999"));
        QVERIFY(dm->TelNoExists(*dm->connection(), "0312345678"));
    }

    // MojiCode 1: characters beyond JIS X 0208 survive a save and a read, on each engine.
    void extendedCharactersSurviveEucJp_data() { engines(false); }
    // Sets MojiCode 1 itself, as its data rows carry 0. The characters used have no place in the
    // two-byte part of EUC-JP, so a plain converter would replace them with a substitute and the
    // loss would show only after a read.
    void extendedCharactersSurviveEucJp()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 1);
        QVERIFY(dm->isConnected());
        const std::string name = sj("髙橋商店") + "\xF0\x40" + sj("①㈱"); // F040: user-defined
        const std::string note = sj("﨑德ｶﾅ") + "\xF2\x40\xF9\xFC";
        TokuiValues v = customer(1, "1", name);
        dm->InsertTokui(*dm->connection(), v);
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "", sj("髙"), note);
        db::RowSet stored = raw(engine).query("select TokuiNameS from MTokui");
        QCOMPARE(B(stored.at(0, "TokuiNameS").bytes), B(SjisToEuc(name)));
        // 0x8F is the EUC-JP prefix of a three-byte character. Finding it in the column proves
        // that the long form itself was stored, beyond the comparison with SjisToEuc, which would
        // also hold if both sides made the same substitution.
        QVERIFY(stored.at(0, "TokuiNameS").bytes.find("\x8F\xF4\xFB") != std::string::npos);

        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "0312345678")), B(name));
        dm->OpenCustomer("0312345678");
        QCOMPARE(dm->QCustomer()->recordCount(), 1);
        QCOMPARE(B(dm->QCustomer()->bytes(0, "TokuiNameS")), B(name));
        QCOMPARE(B(dm->QCustomer()->bytes(0, "Tokki")), B(note));
        QCOMPARE(B(dm->QCustomer()->bytes(0, "TokuiUserName")), B(sj("髙")));
        // A second save of what was read writes the same bytes again.
        db::Connection& c = *dm->connection();
        const db::Value id = db::Value::int32(1);
        // Takes the name as read, in CP932, converts it again and saves it over the same row. A
        // listed change counts as a save even though its bytes equal the stored ones. If the
        // conversion were not its own inverse here, a customer's name would change a little with
        // each save.
        QCOMPARE(UpdateMasterRow(
                     c, MasterTable::Tokui, id, *ReadMasterRow(c, MasterTable::Tokui, id),
                     {{"TokuiNameS",
                       db::Value::text(dm->ToDbText(dm->QCustomer()->bytes(0, "TokuiNameS")))}},
                     dm->SaveDateValue(MasterTable::Tokui))
                     .outcome,
                 MasterSaveResult::Saved);
        QCOMPARE(B(raw(engine).query("select TokuiNameS from MTokui").at(0, "TokuiNameS").bytes),
                 B(SjisToEuc(name)));
    }

    void allocation_data() { engines(false); }
    // The first id depends on what ran before, so the checks are relative to it; the codes are
    // worked out from the rows present and can be compared with fixed values.
    void allocation()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        // The counter runs on over every customer the database ever had (tests before
        // this one included), and steps over ids stored past it.
        const std::int32_t first = dm->NextTokuiID(*dm->connection());
        QVERIFY(first >= 1);
        QCOMPARE(dm->NextTokuiCode1(*dm->connection()), std::string("1"));
        // Stores an id well past the counter. The counter alone would give first + 1 next, which
        // lies below a stored id, so the allocation has to move on to first + 8. Id 3 cannot
        // collide with first + 7, which is at least 8.
        dm->InsertTokui(*dm->connection(), customer(first + 7, "9", "a"));
        dm->InsertTokui(*dm->connection(), customer(3, "10", "b"));
        QCOMPARE(dm->NextTokuiID(*dm->connection()), first + 8);
        QCOMPARE(dm->NextTokuiCode1(*dm->connection()), std::string("10")); // text maximum is "9"

        // A second module on the same database, emptied again, with codes of five digits. The
        // highest code is "00041", so the next is 41 + 1 padded to "00042"; the rows' ids play no
        // part in it.
        auto keta = module(engine, 0, "General/TokuiCodeKeta=5");
        keta->InsertTokui(*keta->connection(), customer(1, "00041", "a"));
        keta->InsertTokui(*keta->connection(), customer(2, "00007", "b"));
        QCOMPARE(keta->NextTokuiCode1(*keta->connection()), std::string("00042"));
        keta->InsertTokui(*keta->connection(), customer(3, "ABC", "c"));
        // "ABC" sorts above the digits and is now the highest code, but it is no number to add 1
        // to. The answer is an empty string, not an exception, which leaves the code for the user
        // to fill in.
        QCOMPARE(keta->NextTokuiCode1(*keta->connection()), std::string());

        // Time stamps: the engine's "NOW" on Firebird, the desk's clock on MySQL.
        db::RowSet stamps = raw(engine).query("select CreateDate, SaveDate from MTokui");
        QVERIFY(!stamps.at(0, "CreateDate").null && !stamps.at(0, "SaveDate").null);
        // On MariaDB the stamp comes from the fixed clock and can be compared to the second. On
        // Firebird it is the server's real time, so just the first ten characters, the date, are
        // compared with today's.
        if (engine == Engine::MySql) {
            QCOMPARE(stamps.at(0, "CreateDate").bytes, std::string("2024-05-31 10:00:00"));
            QCOMPARE(stamps.at(0, "SaveDate").bytes, std::string("2024-05-31 10:00:00"));
        } else {
            QCOMPARE(stamps.at(0, "SaveDate").bytes.substr(0, 10),
                     QDate::currentDate().toString("yyyy-MM-dd").toStdString());
        }
    }

    void writesReportErrors_data() { engines(false); }
    // Three ways for a write to fail, each of which must reach the caller as a DbError and leave
    // the stored rows as they were: a duplicate key, a value too large for its column, and a
    // missing table in the middle of a delete.
    void writesReportErrors()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        dm->InsertTokui(*dm->connection(), customer(1, "1", "a"));
        dm->InsertTokui(*dm->connection(), customer(2, "2", "b"));
        dm->InsertTelNoForTokui(*dm->connection(), "0311112222", 1, "U1", "first", "");
        // A duplicate key: the engine's refusal reaches the caller, logged with the
        // statement and its parameters' names, never the number; the first row stays.
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression(QStringLiteral(
                                 "^write failed: error -?\\d+ \\| insert into TTelNo [^0-9]*$")));
        // The warning has to be announced before the call that causes it, and QTest fails the test
        // if it does not come. The pattern's "[^0-9]*$" lets no digit follow the table name, so a
        // message that quoted the phone number or the customer id would not match.
        QVERIFY_THROWS_EXCEPTION(
            db::DbError,
            dm->InsertTelNoForTokui(*dm->connection(), "0311112222", 2, "U2", "second", ""));
        db::RowSet rs = raw(engine).query("select TokuiID, TokuiUserName from TTelNo");
        QCOMPARE(rs.size(), std::size_t(1));
        QCOMPARE(rs.at(0, "TokuiUserName").bytes, std::string("first"));

        // A 16-bit column refuses 70000: reported, not truncated.
        TokuiValues v = customer(5, "5", "x");
        // A signed 16-bit column ends at 32767. Cut to 16 bits, 70000 would become 4464, a
        // valid-looking trade id; the row must be missing altogether.
        v.GyoushuID = 70000;
        QVERIFY_THROWS_EXCEPTION(db::DbError, dm->InsertTokui(*dm->connection(), v));
        QCOMPARE(raw(engine).query("select TokuiID from MTokui where TokuiID = 5").size(),
                 std::size_t(0));

        // A customer delete that fails part-way reports it and changes nothing.
        dm->InsertTokui(*dm->connection(), customer(5, "5", "x"));
        dm->InsertTokuiUser(*dm->connection(), 5, "U1");
        dm->InsertTelNoForTokui(*dm->connection(), "0355556666", 5, "", "", "");
        // A database of its own, because a missing TTelNo would break module() and the tests after
        // this one in the shared database.
        TestDatabase broken = createTestDatabase(engine, "tdm1brk");
        {
            auto c = connectTo(broken);
            // The delete covers numbers, links and the customer, so without TTelNo one of its
            // statements fails. The link and the customer are still there to be deleted; both must
            // remain, whichever of the statements ran before the failing one.
            c->execute("drop table TTelNo");
            c->execute("insert into MTokuiUser (TokuiID, UserID) values (5, 'U1')");
            c->execute("insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, ScheduleOn, SaveDate, "
                       "DelFlag) values (5, '5', '01', 0, '2024-01-01 00:00:00', 0)");
        }
        m_ui = ScriptedUi();
        TDM1 other(iniFor(broken, 0).toStdString(), m_ui, m_clock);
        QVERIFY(other.DataModuleCreate());
        QVERIFY_THROWS_EXCEPTION(db::DbError, other.DeleteTokui(*other.connection(), 5));
        // Looks through a new connection, which sees committed rows only, so the two rows show
        // that the partial delete was rolled back and not just left open on the module's own
        // connection.
        auto c = connectTo(broken);
        QCOMPARE(c->query("select * from MTokuiUser").size(), std::size_t(1));
        QCOMPARE(c->query("select * from MTokui").size(), std::size_t(1));
    }

    // Two desks adding customers at once (two connections, two threads): both allocate
    // the same next id now and then; the desk that loses allocates again. Every customer
    // is stored, each with its own id as parent.
    void insertNewTokuiRetries_data() { engines(false); }
    // Each thread builds its own module, UI and clock, so the two desks meet only in the database.
    // Just the list of failures is shared between the threads.
    void insertNewTokuiRetries()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        const QString ini = iniFor(m_dbs.at(engine), 0);
        constexpr int kEach = 25;
        // Guards failures, the one object both threads write to. After the joins it is read
        // without the lock, as no other thread is left.
        std::mutex lock;
        QStringList failures;
        auto desk = [&](const char* prefix) {
            ScriptedUi ui;
            FixedClock clock;
            TDM1 other(ini.toStdString(), ui, clock);
            const bool up = other.DataModuleCreate();
            for (int i = 0; up && i < kEach; ++i) {
                try {
                    // The id 0 is a placeholder: InsertNewTokui allocates the real one, and the
                    // last argument makes the new customer its own parent. Codes run from "A0" to
                    // "A24" and "B0" to "B24", so the desks cannot collide on a code; the one
                    // thing they compete for is the id.
                    other.InsertNewTokui(*other.connection(),
                                         customer(0, prefix + std::to_string(i), prefix), true);
                } catch (const std::exception& e) {
                    // Caught inside the loop, so one failed insert is noted and the desk goes on
                    // with the next. An exception leaving the thread's function would end the
                    // whole test program.
                    std::lock_guard<std::mutex> g(lock);
                    failures << QString::fromLocal8Bit(e.what());
                }
            }
            std::lock_guard<std::mutex> g(lock);
            if (!up)
                failures << ui.errors;
        };
        std::thread a(desk, "A");
        std::thread b(desk, "B");
        a.join();
        b.join();
        QCOMPARE(failures, QStringList());
        db::RowSet rs = raw(engine).query("select TokuiID, Parentid from MTokui");
        QCOMPARE(rs.size(), std::size_t(2 * kEach));
        // The parent has to be the id that was finally stored. A desk that lost an id and
        // allocated again without also renewing the parent would leave a customer pointing to the
        // other desk's customer.
        for (std::size_t i = 0; i < rs.size(); ++i)
            QCOMPARE(rs.at(i, "Parentid").bytes, rs.at(i, "TokuiID").bytes);
        // A refusal that is not a taken id (a code pair in use) is reported at once.
        QVERIFY_THROWS_EXCEPTION(db::DbError,
                                 dm->InsertNewTokui(*dm->connection(), customer(0, "A1", "again")));
    }

    void cleanUps_data() { engines(false); }
    void cleanUps()
    {
        QFETCH(Engine, engine);
        // With 200 days the log window starts at 2023-11-13, so all rows added below are visible
        // and recordCount() can follow the deletes. BeforeDate has no part in which rows the
        // clean-ups remove.
        auto dm = module(engine, 0, "General/BeforeDate=200");
        db::Connection& c = raw(engine);
        // The rows pair up around the rules. Of the outgoing calls, 0000 and 0008 have no charge
        // and 0001 has 0; these three go. 0002 has a charge, 0003 to 0005 are incoming, and 0006
        // and 0007 are less than 24 hours old, so six stay.
        addLog(c, "2024-05-30 09:00:00", "0311110000", "S", std::nullopt);
        addLog(c, "2024-05-30 09:01:00", "0311110001", "S", 0);
        addLog(c, "2024-05-30 09:02:00", "0311110002", "S", 30);
        addLog(c, "2024-05-30 09:03:00", "0311110003", "R", std::nullopt);
        addLog(c, "2024-02-28 23:59:59", "0311110004", "R", std::nullopt);
        addLog(c, "2024-02-29 00:00:00", "0311110005", "R", std::nullopt);
        // The clock says 2024-05-31 10:00: a call of the last 24 hours may still be going
        // on (its charge comes at its end); one a second older than that is not.
        addLog(c, "2024-05-31 09:58:00", "0311110006", "S", std::nullopt);
        addLog(c, "2024-05-30 10:00:01", "0311110007", "S", 0);
        addLog(c, "2024-05-30 09:59:59", "0311110008", "S", std::nullopt);
        dm->QSyslog()->reopen();
        QCOMPARE(dm->QSyslog()->recordCount(), 9);

        // A refused confirmation must return false and leave all nine rows. The caption, text and
        // icon of the question are checked here as well, along with OK not being the default
        // button, so that a stray Enter does not delete anything.
        m_ui.confirmAnswer = false;
        QVERIFY(!dm->ClearZeroChargeLog());
        QCOMPARE(dm->QSyslog()->recordCount(), 9);
        QCOMPARE(m_ui.confirms.back().caption, QStringLiteral("確認"));
        QCOMPARE(m_ui.confirms.back().text,
                 QStringLiteral("課金ゼロの発信データ（区分S）を削除します。\n"
                                "料金がまだ届いていない通話を残すため、24時間以内のデータは削除"
                                "しません。よろしいですか？"));
        QCOMPARE(m_ui.confirms.back().icon, UiSeam::Icon::Warning);
        QVERIFY(!m_ui.confirms.back().defaultOk);

        m_ui.confirmAnswer = true;
        // One clean-up must announce one reopened log: windows that listen to the signal read
        // their view again each time it comes.
        QSignalSpy reopened(dm.get(), &TDM1::logReopened);
        QVERIFY(dm->ClearZeroChargeLog());
        QCOMPARE(reopened.count(), 1);
        QStringList left;
        const db::RowSet rest = c.query("select TelNo from TSyslog order by TelNo");
        for (std::size_t i = 0; i < rest.size(); ++i)
            left << QString::fromStdString(rest.at(i, "TelNo").bytes);
        QCOMPARE(left, QStringList({"0311110002", "0311110003", "0311110004", "0311110005",
                                    "0311110006", "0311110007"}));
        QCOMPARE(dm->QSyslog()->recordCount(), 6); // reopened
        // Takes out the two recent calls, which have done their part, so that four rows remain for
        // the next step.
        c.execute("delete from TSyslog where TelNo in ('0311110006', '0311110007')");

        // The cut is the start of 2024-02-29, three months before the clock's 31 May with the day
        // held to the end of February. The call at 23:59:59 on the 28th goes and the one at
        // 00:00:00 on the 29th stays, leaving 0002, 0003 and 0005.
        QVERIFY(dm->ClearOldLog());
        QCOMPARE(m_ui.confirms.back().text,
                 QStringLiteral("2024/02/29以前のログを削除します。よろしいですか？"));
        QCOMPARE(dm->QSyslog()->recordCount(), 3);
        QCOMPARE(c.query("select * from TSyslog where TelNo = '0311110005'").size(),
                 std::size_t(1));

        QVERIFY(dm->ClearAllLog());
        QCOMPARE(m_ui.confirms.back().text,
                 QStringLiteral("データをすべて削除します。よろしいですか？"));
        QCOMPARE(dm->QSyslog()->recordCount(), 0);
        QVERIFY(m_ui.errors.isEmpty());
    }

    void callLog_data() { engines(true); }
    // Covers the log from its statement to the model the views use. The two calls just outside the
    // window and the two inside it test both of its ends to the second.
    void callLog()
    {
        QFETCH(Engine, engine);
        QFETCH(int, mojiCode);
        // The whole statement is compared, so a changed join or blank shows at once. The window
        // runs from midnight ten days before the date up to, but not including, midnight after it,
        // which takes in all of the last day. The outer joins keep calls from numbers that nobody
        // registered.
        QCOMPARE(TDM1::CallLogSql(QDate(2024, 5, 31), 10),
                 std::string(" select TS.*, MT.TokuiNameS, TT.JishaUserID, TT.TokuiUserName, "
                             "MU.UserName, TT.TokuiID, TT.Tokki from TSyslog TS left outer join "
                             "TTelNo TT on (TT.TelNo = TS.TelNo) left outer join MTokui MT on "
                             "(MT.TokuiID = TT.TokuiID) left outer join MUser MU on (MU.UserID = "
                             "TT.JishaUserID) where TS.LogDate >= '2024-05-21' and   TS.LogDate "
                             "< '2024-06-01' order by TS.LogDate DESC"));
        auto dm = module(engine, mojiCode);
        const std::string name = sj("ﾃｽﾄ㈱");
        dm->InsertTokui(*dm->connection(), customer(1, "1", name));
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "", "", "");
        db::Connection& c = raw(engine);
        addLog(c, "2024-05-20 23:59:59", "0312345678", "R", std::nullopt); // before the window
        addLog(c, "2024-05-21 00:00:00", "0312345678", "R", std::nullopt);
        addLog(c, "2024-05-31 13:05:09", "0399999999", "S", 40);
        addLog(c, "2024-06-01 00:00:00", "0312345678", "R", std::nullopt); // after it
        // Calls the timer's handler directly instead of waiting for the timer; it is the path that
        // reads the log again after start-up.
        dm->OpenTimerTimer();
        DataSet* log = dm->QSyslog();
        QCOMPARE(log->recordCount(), 2);
        QCOMPARE(log->fieldCount(), 16);
        QCOMPARE(log->headerData(0, Qt::Horizontal).toString(), QStringLiteral("日付"));
        QCOMPARE(log->headerData(9, Qt::Horizontal).toString(), QStringLiteral("備　考"));
        QCOMPARE(log->headerData(15, Qt::Horizontal).toString(), QStringLiteral("TokuiID"));
        // Hiding concerns the view alone: field 9 is hidden here but is still among the 16 columns
        // of the CSV caption in exportsCsv().
        QVERIFY(log->field(9).hidden && !log->field(8).hidden);
        // Newest first; an unregistered number has NULL customer columns.
        QCOMPARE(log->bytes(0, "TelNo"), std::string("0399999999"));
        QCOMPARE(log->text(0, 0), std::string("2024/05/31 13:05:09"));
        QVERIFY(log->isNull(0, "TokuiNameS"));
        QCOMPARE(log->bytes(0, "Charge"), std::string("40"));
        QCOMPARE(B(log->bytes(1, "TokuiNameS")), B(name));
        // A time of exactly midnight is shown as the date alone, unlike row 0, which shows its
        // time. Code that parses the display text has to accept both forms.
        QCOMPARE(log->text(1, 0), std::string("2024/05/21"));

        // As a model: display text in Unicode, raw bytes, NULL flags, reset on reopen.
        const int nameColumn = log->fieldIndex("tokuinames");
        // The column was looked up as "tokuinames": fieldIndex ignores case. The column names may
        // come back from an engine in a case other than the one in the statement.
        QCOMPARE(log->data(log->index(1, nameColumn)).toString(), QString::fromUtf8("ﾃｽﾄ㈱"));
        QCOMPARE(log->data(log->index(1, nameColumn), DataSet::RawBytesRole).toByteArray(),
                 B(name));
        QVERIFY(log->data(log->index(0, nameColumn), DataSet::IsNullRole).toBool());
        // A bookmark is the row's index from 0. With two rows, 1 is the last valid one and 2 must
        // be refused, not held to the end.
        QVERIFY(log->gotoBookmark(1));
        QCOMPARE(log->bookmark(), 1);
        QVERIFY(!log->gotoBookmark(2));
        QSignalSpy reset(log, &QAbstractItemModel::modelReset);
        log->reopen();
        QCOMPARE(reset.count(), 2); // closed, then opened
        QCOMPARE(log->currentRow(), 0);
        QCOMPARE(log->rowCount(), 2);
        log->close();
        QCOMPARE(log->rowCount(), 0);
        QCOMPARE(log->recordCount(), 0);
    }

    // A desk left running past midnight: the next refresh reads the new day's window.
    void callLogFollowsTheDate_data() { engines(false); }
    // With BeforeDate=0 the window is the current day alone, so a window still computed for the
    // old date would show the wrong call and miss the new one.
    void callLogFollowsTheDate()
    {
        QFETCH(Engine, engine);
        m_clock.current = QDateTime(QDate(2024, 5, 31), QTime(23, 59, 0));
        auto dm = module(engine, 0, "General/BeforeDate=0");
        db::Connection& c = raw(engine);
        addLog(c, "2024-05-31 23:58:00", "0311110001", "R", std::nullopt);
        dm->OpenTimerTimer();
        QCOMPARE(dm->QSyslog()->recordCount(), 1);

        // Moves the clock under the running module. The window becomes 2024-06-01 up to
        // 2024-06-02, so the call of 23:58 drops out and the one ten seconds past midnight comes
        // in: again one row, but a different one, which is why the number is checked too.
        m_clock.current = QDateTime(QDate(2024, 6, 1), QTime(0, 0, 30));
        addLog(c, "2024-06-01 00:00:10", "0311110002", "R", std::nullopt);
        dm->OpenTimerTimer();
        QCOMPARE(dm->QSyslog()->recordCount(), 1);
        QCOMPARE(dm->QSyslog()->bytes(0, "TelNo"), std::string("0311110002"));
        // The clock is shared by all tests, so the default time has to be back before the next one
        // starts.
        m_clock = FixedClock();
    }

    // A number longer than any stored one (a hostile datagram's) simply finds nothing.
    void overlongNumberFindsNothing_data() { engines(false); }
    void overlongNumberFindsNothing()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        dm->InsertTokui(*dm->connection(), customer(1, "1", "X"));
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "", "", "");
        // The first number begins with a registered one and would match it if cut to that length.
        // The last is the registered number followed by 8182 blanks, which is equal to it under
        // blank-padded comparison. Each must find nothing, by all three lookups, and raise no
        // error.
        for (const std::string& number :
             {std::string("0312345678") + std::string(11, '9'), std::string(8192, '0'),
              std::string("0312345678") + std::string(8182, ' ')}) {
            dm->OpenCustomer(number);
            QCOMPARE(dm->QCustomer()->recordCount(), 0);
            QCOMPARE(dm->TokuiNameByTelNo(*dm->connection(), number), std::string());
            QVERIFY(!dm->TelNoExists(*dm->connection(), number));
        }
        // The same module still finds the real number afterwards, so the overlong values did not
        // leave the query or the connection in a bad state.
        dm->OpenCustomer("0312345678");
        QCOMPARE(dm->QCustomer()->recordCount(), 1);
    }

    // A name made of blanks counts as no database. Start-up then succeeds without asking the user
    // anything, reads the settings, and leaves connection() null, so code that uses the connection
    // has to allow for this state.
    void startWithoutDatabase()
    {
        m_ui = ScriptedUi();
        const QString path = m_dir.filePath("blank.ini");
        IniFile ini(path.toStdString());
        ini.writeString("Database", "DatabaseName", "   ");
        ini.writeString("Syslog", "View", "yes");
        ini.writeString("Hide", "Vexo", "Yes");
        ini.writeString("General", "BackColor", "clRed");
        ini.writeString("Database", "MojiCode", "2");
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        // The two hooks differ: the raw-text panel depends on a setting and opens without a
        // database, while the tool menu is built only once a connection stands.
        int shown = 0, tools = 0;
        dm.ShowSyslogView = [&] { ++shown; };
        dm.BuildToolMenu = [&] { ++tools; };
        QVERIFY(dm.DataModuleCreate());
        QCOMPARE(shown, 1);
        QCOMPARE(tools, 0);
        QVERIFY(!dm.isConnected());
        QVERIFY(!dm.QSyslog()->isOpen());
        QVERIFY(m_ui.calls.isEmpty());
        QVERIFY(dm.settings().SyslogView);
        // "Yes" with a capital leaves this flag off, where "yes" above switched the other one on:
        // the case of the value matters.
        QVERIFY(!dm.settings().HideVexo);
        QCOMPARE(dm.settings().Pop, 20);
        QCOMPARE(dm.settings().BeforeDate, 10);
        // Colours carry red in the lowest byte and blue in the highest, so clRed is 0x0000FF. Read
        // as the usual RGB order it would come out blue.
        QCOMPARE(dm.settings().BackColor, std::uint32_t(0x0000FF));
        QCOMPARE(dm.settings().FontColor, std::uint32_t(0x800000));
        QCOMPARE(dm.settings().MojiCode, 0); // only 1 is EUC-JP
        QCOMPARE(dm.LastPopTime, m_clock.current);
        QVERIFY(!dm.connection()); // no statement of the desk has a connection to run on
    }

    // The code digits come from a file anyone can edit: held to 0..20 when read.
    void tokuiCodeKetaBounded_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<int>("digits");
        QTest::newRow("huge") << "2000000000" << 20;
        QTest::newRow("negative") << "-5" << 0;
        QTest::newRow("upper bound") << "20" << 20;
        QTest::newRow("21") << "21" << 20;
        QTest::newRow("in range") << "7" << 7;
    }
    void tokuiCodeKetaBounded()
    {
        QFETCH(QString, text);
        QFETCH(int, digits);
        m_ui = ScriptedUi();
        const QString path = m_dir.filePath("keta.ini");
        IniFile ini(path.toStdString());
        // A blank name keeps the module from connecting, so the test covers just the reading of
        // the settings and needs no server.
        ini.writeString("Database", "DatabaseName", " ");
        ini.writeString("General", "TokuiCodeKeta", text.toStdString());
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        QVERIFY(dm.DataModuleCreate());
        QCOMPARE(dm.settings().TokuiCodeKeta, digits);
    }

    // A password that cannot be converted must not be tried on the server, nor lead to the login
    // prompt: a single error box is shown and start-up goes on without a database, returning true.
    void badPasswdStopsStartUp()
    {
        m_ui = ScriptedUi();
        const QString path = iniFor(m_dbs.at(Engine::MySql), 0);
        // Replaces the valid encoded password that iniFor() wrote with one the conversion rejects.
        IniFile(path.toStdString()).writeString("Database", "Passwd", "005912a4");
        IniFile(path.toStdString()).writeString("Syslog", "View", "yes");
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        int panelShown = 0; // the raw-text panel still opens, so its View flag is kept
        dm.ShowSyslogView = [&] { ++panelShown; };
        QVERIFY(dm.DataModuleCreate());
        QCOMPARE(panelShown, 1);
        QCOMPARE(m_ui.calls, QStringList({"error"}));
        // What failed, in Japanese, then the conversion's own words.
        QVERIFY(m_ui.errors[0].startsWith(QStringLiteral("設定ファイルのパスワード")));
        QVERIFY(m_ui.errors[0].endsWith(QStringLiteral("\n'12a4' is not a valid integer value")));
        QVERIFY(!dm.isConnected());
        // The setting is left empty, not half converted, so no later step can log in with part of
        // a password.
        QVERIFY(dm.settings().Passwd.empty());
    }

    // The path lies in a folder that does not exist, so opening must fail. This is the sequence
    // when the login prompt does not help: DataModuleCreate returns false, and the program is
    // expected to end.
    void startFailsAndQuits()
    {
        m_ui = ScriptedUi();
        const QString path = m_dir.filePath("broken.ini");
        IniFile ini(path.toStdString());
        ini.writeString("Database", "DatabaseName",
                        m_dir.filePath("missing/none.fdb").toStdString());
        ini.writeString("Database", "Id", "SYSDBA");
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        int tools = 0;
        dm.BuildToolMenu = [&] { ++tools; };
        QVERIFY(!dm.DataModuleCreate());
        // The order matters to the user: first the chance to log in, then the reasons for the
        // failure, then the settings window to correct them, then the notice that the program
        // closes, and the quit last. The tool menu is not built on this path.
        QCOMPARE(m_ui.calls,
                 QStringList({"login", "messageBox", "settings", "messageBox", "quit"}));
        QCOMPARE(m_ui.loginUserShown, QStringLiteral("SYSDBA"));
        QCOMPARE(m_ui.boxes[0].caption, QStringLiteral("エラー"));
        QCOMPARE(m_ui.boxes[0].icon, UiSeam::Icon::Warning);
        QVERIFY(m_ui.boxes[0].text.startsWith(QStringLiteral(
            "データベースを開けませんでした。\n原因は・・・\n1) IDとパスワード違い？\n"
            "2) データベースが動いていません。\n")));
        // The fixed text checked above is 58 characters long, so a length over 60 means that
        // something was appended to it.
        QVERIFY(m_ui.boxes[0].text.size() > 60); // the engine's own message follows
        QCOMPARE(m_ui.boxes[1].text, QStringLiteral("一旦終了します。"));
        QCOMPARE(tools, 0);
        QVERIFY(!dm.QSyslog()->isOpen());
    }

    // The file holds a wrong password while the prompt is scripted with the right one. One login
    // and no message box must be enough, and from then on the start runs as it does with a good
    // file, menu and log included.
    void loginPromptRescuesWrongPassword()
    {
        const TestDatabase& db = m_dbs.at(Engine::MySql);
        m_ui = ScriptedUi();
        const QString path = iniFor(db, 0);
        IniFile(path.toStdString()).writeString("Database", "Passwd", EncodePasswd("wrong"));
        m_ui.login = {QString::fromStdString(db.userName), QString::fromStdString(db.password)};
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        int tools = 0, cleared = 0;
        dm.BuildToolMenu = [&] { ++tools; };
        dm.ClearToolMenu = [&] { ++cleared; };
        QVERIFY(dm.DataModuleCreate());
        QCOMPARE(m_ui.calls, QStringList({"login"}));
        QVERIFY(dm.isConnected());
        QVERIFY(dm.QSyslog()->isOpen());
        QCOMPARE(tools, 1);
        dm.DataModuleDestroy();
        // Called twice on purpose: the second call has to find everything already released, so the
        // menu is cleared once.
        dm.DataModuleDestroy();
        QCOMPARE(cleared, 1);
    }

    void refreshTimer()
    {
        auto dm = module(Engine::MySql, 0);
        // The delay before a refresh is drawn at random through the clock seam, so this fixes it
        // at 20 ms. It has to be set before ScheduleLogRefresh, which starts the timer with it.
        m_clock.nextRandom = 20;
        QSignalSpy reopened(dm.get(), &TDM1::logReopened);
        dm->ScheduleLogRefresh();
        QVERIFY(dm->OpenTimer()->isActive());
        QCOMPARE(dm->OpenTimer()->interval(), 20);
        // Returns as soon as the signal arrives; two seconds is the limit, not the length of the
        // wait. The timer must then be idle, as one scheduling gives one refresh.
        QVERIFY(reopened.wait(2000));
        QVERIFY(!dm->OpenTimer()->isActive());
        m_clock.nextRandom = 0;
    }

    void exportsCsv_data() { engines(false); }
    // Covers three cases of the log export, an empty log, filled rows and a cancelled dialog, and
    // then the customer export, which is read on a worker.
    void exportsCsv()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        const QString file = m_dir.filePath("log.csv");
        m_ui.savePath = file;
        // The caption ends in a comma, as do the data lines, one comma after each column. It lists
        // all 16 log columns whether or not the view shows them.
        const std::string caption =
            sj("日付,電話番号,区分,相手先,担当者,相手担当,特記,料金,終了,備　考,呼出元,発信先,"
               "ルーター,ピアNo.,JishaUserID,TokuiID,");
        QVERIFY(dm->ExportLogCsv());
        // The proposed name carries the clock's date as two digits each for year, month and day:
        // 2024-05-31 gives 240531.
        QCOMPARE(m_ui.proposedNames.back(), QStringLiteral("TSyslog_240531.csv"));
        auto read = [&] {
            QFile f(file);
            f.open(QIODevice::ReadOnly);
            return f.readAll();
        };
        QCOMPARE(read(), B(caption + "\r\n"));

        dm->InsertTokui(*dm->connection(), customer(1, "1", sj("顧客, 一")));
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "", "", "");
        addLog(raw(engine), "2024-05-31 13:05:09", "0312345678", "S", 40);
        addLog(raw(engine), "2024-05-30 08:00:00", "P", "R", std::nullopt);
        dm->QSyslog()->reopen();
        QVERIFY(dm->ExportLogCsv());
        // A phone number gets a leading apostrophe, so that a spreadsheet keeps it as text with
        // its leading 0. A name with a comma is put in quotes, and a NULL leaves the place between
        // two commas empty. The newest call comes first, as in the log.
        QCOMPARE(read(), B(caption + "\r\n" + "2024/05/31 13:05:09,'0312345678,S,\"" +
                           sj("顧客, 一") + "\",,,,40,,,,,192.168.0.1,1,,1,\r\n" +
                           "2024/05/30 08:00:00,'P,R,,,,,,,,,,192.168.0.1,1,,,\r\n"));
        // The export leaves the current row on the last one it wrote, index 1 of two rows.
        QCOMPARE(dm->QSyslog()->currentRow(), 1);

        // No path stands for a cancelled dialog. The earlier file is removed first; otherwise its
        // presence would be mistaken for a new export.
        m_ui.savePath.reset();
        QFile::remove(file);
        QVERIFY(!dm->ExportLogCsv());
        QVERIFY(!QFile::exists(file));

        m_ui.savePath = file;
        QVERIFY(exportAsDesk(*dm, ExportKind::TokuiCsv));
        QCOMPARE(m_ui.proposedNames.back(), QStringLiteral("Tokui.csv"));
        // Splitting at '\n' leaves the '\r' of each line break on the line before it, which is why
        // the expected caption and the data line end in '\r'.
        const QList<QByteArray> lines = read().split('\n');
        QCOMPARE(lines[0], B(sj("TokuiId,ｺｰﾄﾞ,枝番,TokuiKubun,TokuiRank,GyoushuId,ParentId,"
                                "ScheduleOn,TokuiName,TokuiKana,顧客名,Delegate,CreateDate,"
                                "SaveDate,SaveUser,DelFlag,〒,住所1,住所２,Tel1,Tel2,Fax,Email,"
                                "Url,備考,\r")));
        QVERIFY(lines[1].startsWith("1,1,01,0,0,0,0,0,\""));
        QVERIFY(lines[1].endsWith(",\r"));
        QVERIFY(m_ui.errors.isEmpty());
    }

    // Any host may send a line tag and any desk may type a name: neither starts a formula
    // where the office opens the export (read back as a spreadsheet reads it). Numbers
    // and dates stand as they are.
    void exportsStartNoFormula_data() { engines(false); }
    void exportsStartNoFormula()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        const QString file = m_dir.filePath("formula.csv");
        m_ui.savePath = file;
        // Written by the raw connection because the peer name comes from outside the desk. The
        // charge of -1 also begins with a sign that can open a formula, and it tests that a number
        // column is left alone.
        raw(engine).execute(
            "insert into TSyslog (LogDate, TelNo, SR, Charge, SyslogHost, PeerName) values "
            "('2024-05-31 13:05:09', '0312345678', 'S', -1, '192.168.0.1', '=1+1')");
        dm->InsertTokui(*dm->connection(), customer(1, "1", "@SUM(A1)"));
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "", "", sj("-注意\t"));
        dm->QSyslog()->reopen();
        auto read = [&] {
            QFile f(file);
            f.open(QIODevice::ReadOnly);
            // Reads the file with the quoting undone, as cells. The checks thus see what would
            // stand in a cell, apostrophe included, and not how the file spells it.
            return test::ReadCsvLikeASpreadsheet(f.readAll());
        };
        QVERIFY(dm->ExportLogCsv());
        QList<QStringList> sheet = read();
        QCOMPARE(sheet.size(), 2);
        QStringList header = sheet[0];
        const QStringList row = sheet[1];
        QCOMPARE(row[header.indexOf(QStringLiteral("ピアNo."))], "'=1+1");
        QCOMPARE(row[header.indexOf(QStringLiteral("相手先"))], "'@SUM(A1)");
        QCOMPARE(row[header.indexOf(QStringLiteral("特記"))], QStringLiteral("'-注意\t"));
        // The minus sign stays bare here, while the note above that begins with '-' gets an
        // apostrophe: the rule goes by the kind of column, not by the character alone, so charges
        // can still be summed in the spreadsheet.
        QCOMPARE(row[header.indexOf(QStringLiteral("料金"))], "-1");
        QCOMPARE(row[header.indexOf(QStringLiteral("日付"))], "2024/05/31 13:05:09");
        QCOMPARE(row[header.indexOf(QStringLiteral("電話番号"))], "'0312345678");

        QVERIFY(exportAsDesk(*dm, ExportKind::TokuiCsv));
        sheet = read();
        QCOMPARE(sheet.size(), 2);
        header = sheet[0];
        QCOMPARE(sheet[1][header.indexOf(QStringLiteral("TokuiName"))], "'@SUM(A1)");
        QCOMPARE(sheet[1][header.indexOf(QStringLiteral("TokuiId"))], "1");
    }

    // An SQL export loads into the other engine with the administrator's own client
    // (mariadb, isql-fb) and gives the same bytes in every row: Shift_JIS second bytes
    // 0x5C (表, ソ), a backslash, CR LF inside a text, ㈱ and half-width kana.
    void exportsSqlAcrossEngines_data()
    {
        QTest::addColumn<Engine>("from");
        QTest::addColumn<Engine>("to");
        QTest::newRow("MariaDB to Firebird") << Engine::MySql << Engine::FirebirdServer;
        QTest::newRow("Firebird to MariaDB") << Engine::FirebirdServer << Engine::MySql;
        QTest::newRow("embedded Firebird to MariaDB") << Engine::FirebirdEmbedded << Engine::MySql;
    }
    // Exports from one engine, loads the file into a fresh database of the other with its
    // command-line client, and compares the two tables cell by cell.
    void exportsSqlAcrossEngines()
    {
        QFETCH(Engine, from);
        QFETCH(Engine, to);
        auto dm = module(from, 0);
        db::Connection& c = raw(from);
        TokuiValues v = customer(1, "1", "O'Hara");
        v.TokuiName = sj("表計算ソフト㈱ ｶﾌﾞ");
        v.Rem = sj("一行目\r\n二行目 C:\\path");
        v.Addr1 = sj("能登");
        dm->InsertTokui(*dm->connection(), v);
        // This row leaves most columns NULL, which exercises the literal for a missing value. Its
        // name is bound as a parameter and ends in two 0x5C bytes, the second half of ソ and a real
        // backslash, just before the closing quote in the exported statement.
        c.execute("insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, ScheduleOn, SaveDate, "
                  "DelFlag, TokuiNameS) values (2, '2', '01', 0, '2024-01-31 13:05:09', 0, "
                  ":Name)",
                  {{"Name", db::Value::text(sj("ソ\\"))}});
        dm->InsertTelNoForTokui(*dm->connection(), "0312345678", 1, "U1", sj("山田"), sj("表\r\n"));
        dm->InsertTelNoForTokui(*dm->connection(), "0312340000", 2, "", "", "");

        const QString tokuiFile = m_dir.filePath("Tokui.sql");
        const QString telFile = m_dir.filePath("TelNo.sql");
        m_ui.savePath = tokuiFile;
        QVERIFY(exportAsDesk(*dm, ExportKind::TokuiSql));
        QCOMPARE(m_ui.proposedNames.back(), QStringLiteral("Tokui.sql"));
        m_ui.savePath = telFile;
        QVERIFY(exportAsDesk(*dm, ExportKind::TelNoSql));
        QCOMPARE(m_ui.proposedNames.back(), QStringLiteral("TelNo.sql"));

        QFile f(tokuiFile);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QByteArray tokuiSql = f.readAll();
        QVERIFY(tokuiSql.startsWith("insert into MTokui ("));
        QVERIFY(tokuiSql.endsWith(");\r\n"));
        QCOMPARE(tokuiSql.count("\r\n"), 2); // one line per row: no break inside a value
        // One literal form for both engines: the file is plain ASCII.
        for (char ch : tokuiSql)
            QVERIFY(static_cast<unsigned char>(ch) < 0x80);

        TestDatabase copy = createTestDatabase(to, "tdm1sql");
        for (const QString& name : {tokuiFile, telFile}) {
            QProcess client;
            QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
            // The two clients differ in how they take the script: mariadb reads it from standard
            // input and finds the server by the socket path kept in hostName, while isql-fb gets
            // the file name and stops at the first error through -bail. Passwords go through the
            // environment and so stay out of the command line.
            if (to == Engine::MySql) {
                env.insert("MYSQL_PWD", QString::fromStdString(copy.password));
                client.setProcessEnvironment(env);
                client.setStandardInputFile(name);
                client.start("mariadb", {"--socket", QString::fromStdString(copy.hostName), "-u",
                                         QString::fromStdString(copy.userName),
                                         QString::fromStdString(copy.databaseName)});
            } else {
                env.insert("ISC_USER", QString::fromStdString(copy.userName));
                env.insert("ISC_PASSWORD", QString::fromStdString(copy.password));
                client.setProcessEnvironment(env);
                client.start("isql-fb", {"-q", "-bail", "-i", name,
                                         QString::fromStdString(copy.databaseName)});
            }
            // A client may end normally after printing an error, so the exit code and an empty
            // error output are both required. On failure the message names the export file that
            // did not load.
            QVERIFY(client.waitForFinished(60000));
            QVERIFY2(client.exitCode() == 0 && client.readAllStandardError().isEmpty(),
                     qPrintable(name));
        }

        auto target = connectTo(copy);
        for (const char* sql :
             {"select * from MTokui order by TokuiID", "select * from TTelNo order by TelNo"}) {
            db::RowSet a = c.query(sql);
            db::RowSet b = target->query(sql);
            QCOMPARE(b.size(), a.size());
            for (std::size_t r = 0; r < a.size(); ++r) {
                for (std::size_t col = 0; col < a.columns.size(); ++col) {
                    // Columns are matched by name, as the two engines' schemas need not list them
                    // in the same order. A column missing in the target gives a negative index and
                    // fails here, before it is used to reach a cell.
                    const int other = b.columnIndex(a.columns[col].name);
                    QVERIFY(other >= 0);
                    const db::Cell& got = b.rows[r][std::size_t(other)];
                    std::string expected = a.rows[r][col].bytes;
                    if (expected == "O'Hara")
                        expected = "O\x81\x66Hara"; // apostrophes are written as ’
                    // A NULL text is written as '' (only integers and date-times as NULL).
                    const bool textColumn = a.columns[col].type == db::ColumnType::Text ||
                                            a.columns[col].type == db::ColumnType::FixedText;
                    const bool timeStamp = a.columns[col].type == db::ColumnType::Timestamp;
                    // A NULL is expected back only for columns that are not text; for a text
                    // column the NULL has become an empty string, whose bytes equal the empty
                    // bytes of the source cell.
                    QCOMPARE(got.null, a.rows[r][col].null && !textColumn);
                    // Firebird keeps a fraction of a second that the text form drops.
                    std::string bytes = got.bytes;
                    if (timeStamp) {
                        // Nineteen characters are "yyyy-MM-dd HH:mm:ss". The min keeps resize from
                        // lengthening a shorter value, such as the empty bytes of a NULL, with NUL
                        // characters.
                        expected.resize(std::min<std::size_t>(expected.size(), 19));
                        bytes.resize(std::min<std::size_t>(bytes.size(), 19));
                    }
                    QCOMPARE(B(bytes), B(expected));
                }
            }
        }
        // The loop compares the copy with the source; these two lines compare it with the
        // literals. Text already damaged on its way into the source would pass the loop unnoticed.
        const db::RowSet rem = target->query("select Rem, TokuiName from MTokui where TokuiID = 1");
        QCOMPARE(B(rem.at(0, "Rem").bytes), B(sj("一行目\r\n二行目 C:\\path")));
        QCOMPARE(B(rem.at(0, "TokuiName").bytes), B(sj("表計算ソフト㈱ ｶﾌﾞ")));
        dropTestDatabase(copy);
    }

    // The totals the summary reads follow every writer of TSyslog in its own transaction:
    // the daemon's inserts and charges, hand edits, deletes and each clean-up.
    void callTotals_data() { engines(false); }
    void callTotals()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0, "General/BeforeDate=200");
        db::Connection& c = raw(engine);
        // Compares the kept totals with a fresh count after a step, for all time and by month. Its
        // QVERIFY2 returns from the lambda alone: a mismatch marks the test as failed, but the
        // steps after it still run, and the warning shows both lists.
        auto same = [&](const char* step) {
            for (bool months : {false, true}) {
                const auto [kept, fresh] = totalsAndFreshCount(c, months);
                if (kept != fresh)
                    qWarning() << step << months << "kept" << kept << "fresh" << fresh;
                QVERIFY2(kept == fresh, step);
            }
        };
        same("empty");
        // module() empties TSyslog and not TSyslogTotal, so an empty result here shows that the
        // delete trigger removed the rows of earlier tests and did not leave rows of zeros.
        QVERIFY(totalsAndFreshCount(c, false).first.isEmpty());

        addLog(c, "2024-05-30 09:00:00", "0311110000", "S", std::nullopt);
        addLog(c, "2024-05-30 09:01:00", "0311110000", "S", 0);
        addLog(c, "2024-05-30 09:02:00", "0311110000", "R", std::nullopt);
        addLog(c, "2024-04-30 23:59:59", "0311110000", "S", 30);
        addLog(c, "2024-05-01 00:00:00", "0311110001", "S", -1);
        addLog(c, "2024-01-15 12:00:00", "0311110001", "R", std::nullopt);
        addLog(c, "2024-05-30 09:03:00", "", "R", std::nullopt);
        addLog(c, "2024-05-30 09:04:00", std::nullopt, "S", 5);                  // never counted
        addLog(c, "2024-05-30 09:05:00", "0311110002", "X", 7);                  // neither kind
        c.execute("insert into TSyslog (TelNo, SR) values ('0311110003', 'S')"); // no time
        same("inserts");
        // The columns are month, number, then calls, charge sum and charged calls, for both kinds
        // together, for S and for R. For 0311110000 the four calls have charges none, 0, none (R)
        // and 30: 4 calls, sum 30, 2 charged, of which S has 3, 30 and 2, and R has 1, 0 and 0.
        // The "X" call counts in the first three only.
        QCOMPARE(totalsAndFreshCount(c, false).first,
                 QStringList({"0  1 0 0 0 0 0 1 0 0", "0 0311110000 4 30 2 3 30 2 1 0 0",
                              "0 0311110001 2 0 0 1 0 0 1 0 0", "0 0311110002 1 7 1 0 0 0 0 0 0",
                              "0 0311110003 1 0 0 1 0 0 0 0 0"}));

        // The daemon's charge update, a charge the router did not give as a number, then
        // hand edits: a charge taken back, a call moved to another number and month.
        const char* charge = "update TSyslog set Charge = :Charge, EndDate = :EndDate where "
                             "LogDate = :LogDate and SyslogHost = '192.168.0.1' and "
                             "PeerName = '1' and SR = 'S' and Charge is null";
        // Finds the call by time and by the host and peer that addLog writes. The condition
        // "Charge is null" makes a repeated message change nothing, so a charge enters the totals
        // once.
        c.execute(charge, {{"Charge", db::Value::int16(12)},
                           {"EndDate", T("2024-05-30 09:10:00")},
                           {"LogDate", T("2024-05-30 09:00:00")}});
        // From NULL to -1 nothing changes in the totals, since neither counts as a charge; a
        // trigger that simply added the new value would take 1 off the sum.
        c.execute("update TSyslog set Charge = -1 where TelNo = '0311110003'");
        same("charges");
        // These edits need the trigger to take the old row out and put the new one in. Clearing
        // the charge of 30 lowers the sum and the charged count but not the calls. The move
        // changes number, month and charge at once, and touches four totals rows. A number set to
        // NULL drops its call from the totals.
        c.execute("update TSyslog set Charge = null where LogDate = '2024-04-30 23:59:59'");
        c.execute("update TSyslog set TelNo = '0311110001', LogDate = '2024-03-01 08:00:00', "
                  "Charge = 9 where LogDate = '2024-05-30 09:02:00'");
        c.execute("update TSyslog set TelNo = null where SR = 'X'");
        same("edits");

        c.execute("delete from TSyslog where LogDate = '2024-05-01 00:00:00'");
        same("delete");
        m_ui.confirmAnswer = true;
        QVERIFY(dm->ClearZeroChargeLog());
        same("ClearZeroChargeLog");
        QVERIFY(dm->ClearOldLog());
        same("ClearOldLog");
        // Calls are still there after the first two clean-ups, so the empty totals after
        // ClearAllLog are the work of that step.
        QVERIFY(!totalsAndFreshCount(c, true).first.isEmpty());
        QVERIFY(dm->ClearAllLog());
        same("ClearAllLog");
        QVERIFY(totalsAndFreshCount(c, false).first.isEmpty());
        QVERIFY(totalsAndFreshCount(c, true).first.isEmpty());
        QVERIFY(m_ui.errors.isEmpty());
    }

    // Two writers' first calls of one number in one month, the second waiting on the
    // first's uncommitted total: both counted, neither refused.
    void totalsTwoWriters_data() { engines(false); }
    // Both transactions need the same totals row, which does not exist yet. The insert that comes
    // second cannot see the uncommitted row of the first, and must wait for it and then add to it,
    // not fail on a duplicate key.
    void totalsTwoWriters()
    {
        QFETCH(Engine, engine);
        db::Connection& c = raw(engine);
        auto other = connectTo(m_dbs.at(engine));
        c.execute("delete from TSyslog");
        // The open transaction holds the new total until commit() below, which is what the second
        // writer runs into.
        c.begin();
        addLog(c, "2024-06-03 10:00:00", "0322220000", "S", 10);
        std::string failed;
        std::thread second([&] {
            try {
                other->begin();
                addLog(*other, "2024-06-03 10:00:01", "0322220000", "R", std::nullopt);
                other->commit();
            } catch (const db::DbError& e) {
                // Kept for the main thread, which reads it after join(), so no lock is needed. The
                // rollback closes the transaction on the second connection.
                failed = e.what();
                other->rollback();
            }
        });
        QTest::qWait(500); // the second insert is waiting on the first's total by now
        c.commit();
        second.join();
        QVERIFY2(failed.empty(), failed.c_str());
        for (bool months : {false, true}) {
            const auto [kept, fresh] = totalsAndFreshCount(c, months);
            QCOMPARE(kept, fresh);
        }
        // Two calls, of which the S call brings 10 and is charged, and the R call brings nothing:
        // 2 10 1, then 1 10 1 for S and 1 0 0 for R. If one writer's update had been lost, the
        // first figure would be 1.
        QCOMPARE(totalsAndFreshCount(c, false).first,
                 QStringList({"0 0322220000 2 10 1 1 10 1 1 0 0"}));
        c.execute("delete from TSyslog");
    }

    // A desk on another machine than the database: its settings require TLS and name the
    // office's authority; the server lets the account in over TLS only.
    void deskOverTls()
    {
        // A database of its own, as access to it is then limited to an account that has to use
        // TLS.
        const TestDatabase db = createTestDatabase(Engine::MySql, "tlsdesk");
        const TlsOnlyAccess access = tlsOnlyAccess(db);
        const QString path = m_dir.filePath("tls.ini");
        IniFile ini(path.toStdString());
        writeDatabaseSettings(ini, access.database);
        ini.writeString("Database", "TLS", "required");
        ini.writeString("Database", "TLSCAFile", access.tlsCaFile);
        m_ui = ScriptedUi();
        TDM1 dm(path.toStdString(), m_ui, m_clock);
        QVERIFY(dm.DataModuleCreate());
        QVERIFY(m_ui.calls.isEmpty());
        QVERIFY(dm.QSyslog()->isOpen());
        QVERIFY(dm.connection());
        // A connection that merely succeeds could still be unencrypted if the account allowed it.
        // A cipher name taken from the live connection shows that TLS is really in use.
        const std::string cipher = dm.connection()->transportCipher();
        QVERIFY(!cipher.empty());
        qInfo("desk over TLS: cipher %s", cipher.c_str());
        // Without the authority the server's certificate does not verify: no connection.
        ini.writeString("Database", "TLSCAFile", "");
        m_ui = ScriptedUi();
        // Settings are read at start-up, so the change needs a new module; the first one keeps its
        // connection. With TLS required and no authority given, the start has to fail and not fall
        // back to a connection whose certificate was not checked.
        TDM1 refused(path.toStdString(), m_ui, m_clock);
        QVERIFY(!refused.DataModuleCreate());
        QVERIFY(!refused.isConnected());
    }

    // A charge past 32,767 yen is stored and summed, in the call rows and in the totals
    // the triggers keep. create-db widens the 16-bit column of an earlier database.
    void chargeOver16Bits_data() { engines(false); }
    // Takes a new database back to the 16-bit column, shows the old limit, upgrades, and then
    // stores larger charges. The row written before the upgrade has to come through it unchanged.
    void chargeOver16Bits()
    {
        QFETCH(Engine, engine);
        const TestDatabase db = createTestDatabase(engine, "charge32");
        {
            auto c = connectTo(db);
            // The column as earlier databases had it. Firebird cannot narrow a column: it is
            // made again, with the totals' trigger that reads it.
            if (db.driver == 1) {
                c->execute("alter table TSyslog modify Charge smallint");
            } else {
                QFile file(sourceDir() + "/schema/firebird-totals.sql");
                QVERIFY(file.open(QIODevice::ReadOnly));
                const QByteArray text = file.readAll();
                // Cuts the trigger out of the schema script itself, so the test runs the current
                // text. "END^" closes it: '^' is the script's terminator and no part of the
                // statement, so to + 3 keeps "END" and leaves the '^' out.
                const qsizetype from = text.indexOf("CREATE TRIGGER TSyslog_Totals");
                const qsizetype to = text.indexOf("END^", from);
                QVERIFY(from >= 0 && to > from);
                // The order is forced: Firebird does not drop a column that a trigger still uses.
                // The new trigger then needs its own right to run the procedure, which is what the
                // grant after it gives.
                c->execute("drop trigger TSyslog_Totals");
                c->execute("alter table TSyslog drop Charge");
                c->execute("alter table TSyslog add Charge smallint");
                c->execute(text.mid(from, to + 3 - from).toStdString());
                c->execute("grant execute on procedure TSyslog_AddTotals to trigger "
                           "TSyslog_Totals");
            }
            // 30000 fits below the 16-bit limit of 32767 and 40000 does not. The refusal proves
            // that the column really was narrow; without it the rest would pass even if the
            // upgrade did nothing.
            addLog(*c, "2024-05-30 08:00:00", "0311110000", "S", 30000);
            QVERIFY_THROWS_EXCEPTION(db::DbError,
                                     addLog(*c, "2024-05-30 08:30:00", "0311110000", "S", 40000));
        }
        upgradeTestDatabase(db);
        auto c = connectTo(db);
        addLog(*c, "2024-05-30 09:00:00", "0311110000", "S", 40000);
        addLog(*c, "2024-05-30 10:00:00", "0311110000", "S", -1);
        // Close to the 32-bit limit of 2147483647, so that the sum over several calls, not the
        // single charge, tests the wider columns of the totals.
        addLog(*c, "2024-05-30 11:00:00", "0311110000", "R", 2000000000);
        const db::RowSet rows =
            c->query("select Charge from TSyslog where TelNo = '0311110000' order by LogDate");
        QCOMPARE(rows.size(), std::size_t(4));
        QCOMPARE(rows.at(0, "Charge").bytes, std::string("30000"));
        QCOMPARE(rows.at(1, "Charge").bytes, std::string("40000"));
        QCOMPARE(rows.at(2, "Charge").bytes, std::string("-1"));
        QCOMPARE(rows.at(3, "Charge").bytes, std::string("2000000000"));
        for (bool months : {false, true}) {
            const auto [kept, fresh] = totalsAndFreshCount(*c, months);
            QCOMPARE(kept, fresh);
        }
        // LogMonth 0 and a single number give one row. 30000 + 40000 + 2000000000 is 2000070000
        // for both kinds, the S calls alone give 70000, and three calls are charged, as the -1
        // counts as none.
        const db::RowSet total =
            c->query("select Charges, ChargesS, Charged from TSyslogTotal where LogMonth = 0");
        QCOMPARE(total.size(), std::size_t(1));
        QCOMPARE(total.at(0, "Charges").bytes, std::string("2000070000"));
        QCOMPARE(total.at(0, "ChargesS").bytes, std::string("70000"));
        QCOMPARE(total.at(0, "Charged").bytes, std::string("3"));
        // The summary: all time, by number.
        for (const SummaryJoin join : {SummaryJoin::Engine, SummaryJoin::Desk}) {
            const db::RowSet sum = ReadSummary(*c, 0, 0, 1, 0, db.driver, QDate(2024, 5, 31), join);
            QCOMPARE(sum.size(), std::size_t(1));
            QCOMPARE(sum.at(0, "ACCOUNT").bytes, std::string("70000"));
        }
        // The connection is closed before the database it is connected to is dropped.
        c.reset();
        dropTestDatabase(db);
    }

    // create-db on a database made before the totals adds them and counts the calls
    // there; on one whose count was left unfinished (the totals empty), counts again.
    void totalsUpgrade_data() { engines(false); }
    // Strips a new database down to an earlier form, writes calls no trigger sees, and upgrades
    // it. Connections are closed around each upgrade and opened again afterwards, so the later
    // writes run on the upgraded tables and triggers.
    void totalsUpgrade()
    {
        QFETCH(Engine, engine);
        const TestDatabase db = createTestDatabase(engine, "totals_up");
        {
            auto c = connectTo(db);
            // MariaDB needs a trigger for each event, where Firebird has one for all three. On
            // both, the triggers go first, then the procedure they call, then the table it writes
            // to.
            if (db.driver == 1) {
                for (const char* t :
                     {"TSyslog_TotalsInsert", "TSyslog_TotalsDelete", "TSyslog_TotalsUpdate"})
                    c->execute(std::string("drop trigger ") + t);
                // and the record of master changes, made later still
                for (const char* table : {"TTelNo", "MTokui"})
                    for (const char* event : {"Insert", "Update", "Delete"})
                        c->execute(std::string("drop trigger ") + table + "_Changed" + event);
                c->execute("drop procedure TMaster_Changed");
                c->execute("drop table TMasterChange");
            } else {
                c->execute("drop trigger TSyslog_Totals");
                // and the record of master changes, made later still
                c->execute("drop trigger TTelNo_Changed");
                c->execute("drop trigger MTokui_Changed");
                c->execute("drop procedure TMaster_Changed");
                c->execute("drop table TMasterChange");
                c->execute("drop sequence TMasterChangeSeq");
            }
            c->execute("drop procedure TSyslog_AddTotals");
            c->execute("drop table TSyslogTotal");
            addLog(*c, "2024-05-30 09:00:00", "0311110000", "S", 10);
            addLog(*c, "2024-05-30 09:01:00", "0311110000", "R", std::nullopt);
            addLog(*c, "2024-04-02 09:00:00", "0311110000", "S", -1);
            addLog(*c, "2024-04-02 09:01:00", "0311110001", "S", 3);
            addLog(*c, "2024-04-02 09:02:00", std::nullopt, "S", 3);
            // Until then the desk sums the call rows (all time, by count).
            for (const SummaryJoin join : {SummaryJoin::Engine, SummaryJoin::Desk}) {
                // Ordered by count, the number with three calls comes first and the one with a
                // single call second. The call without a number makes no group, so there are two
                // rows, the same as the totals would give.
                const db::RowSet sum =
                    ReadSummary(*c, 0, 2, 0, 0, db.driver, QDate(2024, 5, 31), join);
                QCOMPARE(sum.size(), std::size_t(2));
                QCOMPARE(sum.at(0, "TelNo").bytes, std::string("0311110000"));
                QCOMPARE(sum.at(0, "C").bytes, std::string("3"));
            }
        }
        // The master tables are kept for the summary only where changes are recorded.
        auto keptReads = [&db](db::Connection& c) {
            // reads() tells how often the master tables were loaded into masters. Without the
            // record of changes there would be no way to notice an outdated copy, so nothing is
            // kept and the count stays 0; after the upgrade one summary loads them once.
            SummaryMasters masters;
            ReadSummary(c, 1, 0, 0, 1, db.driver, QDate(2024, 5, 31), SummaryJoin::Best, &masters);
            return masters.reads();
        };
        QCOMPARE(keptReads(*connectTo(db)), 0);
        upgradeTestDatabase(db);
        auto c = connectTo(db);
        QCOMPARE(keptReads(*c), 1);
        for (bool months : {false, true}) {
            const auto [kept, fresh] = totalsAndFreshCount(*c, months);
            QCOMPARE(kept, fresh);
        }
        // Three pairs of month and number: 0311110000 in April and in May, and 0311110001 in
        // April.
        QCOMPARE(totalsAndFreshCount(*c, true).first.size(), 3);
        addLog(*c, "2024-05-31 09:00:00", "0311110001", "S", 4); // the triggers are there
        // Emptied totals beside existing calls are the state an interrupted count leaves. The next
        // upgrade has to recognise it and count the calls from the start, including the one the
        // triggers had already counted.
        c->execute("delete from TSyslogTotal");
        c.reset();
        upgradeTestDatabase(db);
        c = connectTo(db);
        for (bool months : {false, true}) {
            const auto [kept, fresh] = totalsAndFreshCount(*c, months);
            QCOMPARE(kept, fresh);
        }
        QCOMPARE(totalsAndFreshCount(*c, false).first.size(), 2);
        // The replaced procedure keeps its parameters, so the trigger still runs and simply counts
        // nothing. The call added after the upgrade appears in the totals only if the procedure
        // was put back to its current form.
        if (db.driver == 0) {
            // An earlier form of the totals' procedure is replaced by the current one
            // (here one that counts nothing at all).
            c->execute("alter procedure TSyslog_AddTotals (TelNo varchar(64), LogDate "
                       "timestamp, SR varchar(1), Calls integer, Charges bigint, Charged "
                       "integer) as begin end");
            c.reset();
            upgradeTestDatabase(db);
            c = connectTo(db);
            addLog(*c, "2024-06-01 09:00:00", "0311110002", "S", 5);
            for (bool months : {false, true}) {
                const auto [kept, fresh] = totalsAndFreshCount(*c, months);
                QCOMPARE(kept, fresh);
            }
        }
        c.reset();
        dropTestDatabase(db);
    }

    void summary_data() { engines(false); }
    // First checks small groupings against figures worked out by hand, then compares three ways of
    // reading the summary with a plain grouping of the call rows, over all choices. It ends with
    // charges of -1 and a module without a connection.
    void summary()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        db::Connection& c = raw(engine);
        dm->InsertTokui(*dm->connection(), customer(1, "1", "Parent")); // its own parent
        dm->InsertTokui(*dm->connection(), customer(2, "2", "Child", 1));
        dm->InsertTokui(*dm->connection(),
                        customer(3, "3", "Orphan", 0)); // parent 0 matches nobody
        dm->InsertTokui(*dm->connection(), customer(4, "4", "Self", 4));
        dm->InsertTelNoForTokui(*dm->connection(), "0311111111", 1, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0322222222", 2, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0333333333", 3, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0344444444", 4, "", "", "");
        // The customer was stored with parent 0 and is made its own parent here, so calls grouped
        // by parent land under its name together with those of its child.
        c.execute("update MTokui set Parentid = 1 where TokuiID = 1");
        addLog(c, "2024-05-01 10:00:00", "0311111111", "S", 10);
        addLog(c, "2024-05-02 10:00:00", "0322222222", "S", 20);
        addLog(c, "2024-05-03 10:00:00", "0322222222", "R", std::nullopt);
        addLog(c, "2024-04-03 10:00:00", "0333333333", "R", std::nullopt);
        addLog(c, "2024-05-03 10:00:00", "0344444444", "S", 5);
        addLog(c, "2024-05-04 10:00:00", "0399990001", "S", 7);            // unregistered
        addLog(c, "2024-05-04 11:00:00", "0399990002", "R", std::nullopt); // unregistered
        addLog(c, "2024-05-05 10:00:00", std::nullopt, "R", std::nullopt); // never counted
        addLog(c, "2024-05-05 11:00:00", "", "R", std::nullopt);           // counted

        // Every combination runs on the engine.
        for (int rg1 = 0; rg1 < 3; ++rg1)
            for (int rg2 = 0; rg2 < 3; ++rg2)
                for (int rg3 = 0; rg3 < 3; ++rg3)
                    for (int rg4 = 0; rg4 < 3; ++rg4) {
                        // The four choices, as the checks below use them: the first is the period
                        // (0 all time, 1 this month), the second the order (0 code, 1 charge, 2
                        // count), the third the kind of call (0 both, 1 outgoing) and the fourth
                        // the grouping (0 number, 1 party, 2 parent).
                        dm->RefreshSummary(rg1, rg2, rg3, rg4);
                        QVERIFY2(
                            dm->QAccount()->isOpen(),
                            qPrintable(QString("%1%2%3%4").arg(rg1).arg(rg2).arg(rg3).arg(rg4)));
                    }

        // Grouped as a map: name -> (sum text or NULL marker, count).
        auto groups = [&] {
            std::map<std::string, std::pair<std::string, std::string>> m;
            DataSet* a = dm->QAccount();
            for (int r = 0; r < a->recordCount(); ++r) {
                std::string name =
                    a->isNull(r, "TokuiNameS") ? "<none>" : a->bytes(r, "TokuiNameS");
                if (name == "<none>" && dm->SummaryTelNoWidth() > 0)
                    name += a->bytes(r, "TelNo");
                m[name] = {a->isNull(r, "ACCOUNT") ? "NULL" : a->bytes(r, "ACCOUNT"),
                           a->bytes(r, "C")};
            }
            return m;
        };
        using G = std::map<std::string, std::pair<std::string, std::string>>;
        dm->RefreshSummary(0, 0, 0, 1); // all time, by party
        QCOMPARE(dm->SummaryTelNoWidth(), 0);
        QCOMPARE(groups(), (G{{"Parent", {"10", "1"}},
                              {"Child", {"20", "2"}},
                              {"Orphan", {"NULL", "1"}},
                              {"Self", {"5", "1"}},
                              {"<none>", {"7", "3"}}}));
        dm->RefreshSummary(0, 0, 0, 0); // by number: each unregistered number on its own
        // The column for the number has a width only when the grouping is by number; in the other
        // groupings a width of 0 keeps it out of sight, and groups() uses that to tell them apart.
        QCOMPARE(dm->SummaryTelNoWidth(), 120);
        QCOMPARE(groups()["<none>0399990001"], (std::pair<std::string, std::string>{"7", "1"}));
        QCOMPARE(groups()["<none>0399990002"], (std::pair<std::string, std::string>{"NULL", "1"}));
        QCOMPARE(groups()["<none>"],
                 (std::pair<std::string, std::string>{"NULL", "1"})); // empty TelNo
        dm->RefreshSummary(0, 0, 0, 2);                               // by parent
        // "Parent" adds its own 10/1 to the child's 20/2, which makes 30/3. The orphan's parent id
        // 0 finds no customer, so its call joins the three unregistered ones: 7/4.
        QCOMPARE(groups(),
                 (G{{"Parent", {"30", "3"}}, {"Self", {"5", "1"}}, {"<none>", {"7", "4"}}}));
        dm->RefreshSummary(1, 1, 1, 1); // this month, outgoing, by charge
        QCOMPARE(groups(), (G{{"Parent", {"10", "1"}},
                              {"Child", {"20", "1"}},
                              {"Self", {"5", "1"}},
                              {"<none>", {"7", "1"}}}));
        // In the order by charge the largest sum comes first, here the child's 20.
        QCOMPARE(dm->QAccount()->bytes(0, "ACCOUNT"), std::string("20"));

        // Codes that only a byte order with blank padding sorts as the engines do: a tab
        // before the end (below the blank), lower case after upper, Shift_JIS after ASCII;
        // a number stored with a trailing blank meets its registration all the same.
        dm->InsertTokui(*dm->connection(), customer(5, "B\t", "Tab"));
        dm->InsertTokui(*dm->connection(), customer(6, "b", "Lower"));
        // Grouping by parent goes up one level only. "Upper" has "Kana" as parent and "Kana" has
        // "Lower", so the 40 from "Upper" is shown under "Kana" and is not carried on to "Lower".
        dm->InsertTokui(*dm->connection(), customer(7, "\x82\xa0", "Kana", 6));
        dm->InsertTokui(*dm->connection(), customer(8, "B", "Upper", 7));
        dm->InsertTelNoForTokui(*dm->connection(), "0355555555", 5, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0366666666", 6, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0377777777", 7, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0388888888", 8, "", "", "");
        addLog(c, "2024-05-07 10:00:00", "0355555555", "S", 3);
        addLog(c, "2024-05-07 11:00:00", "0366666666", "S", 3);
        addLog(c, "2024-05-07 12:00:00", "0377777777", "R", std::nullopt);
        addLog(c, "2024-05-07 13:00:00", "0388888888 ", "S", 40);
        addLog(c, "2024-04-07 13:00:00", "0366666666", "S", 1);

        // The desk's read (and the statement over the totals) against one grouping of
        // every call row, for every choice: the same rows, and the same sequence of the
        // chosen order's keys (ties may come in any order under either).
        auto cellText = [](const db::RowSet& r, std::size_t row, const char* column) {
            // Keeps NULL apart from an empty text, so a way of reading that turned one into the
            // other would not pass as equal.
            const db::Cell& cell = r.at(row, column);
            return cell.null ? std::string("<null>") : cell.bytes;
        };
        // The order matters: the sort keys further down refer to these columns by index, 0 and 1
        // for the two codes, 4 for the charge sum and 5 for the count.
        const char* const columns[] = {"TokuiCode1", "TokuiCode2", "TelNo",
                                       "TokuiNameS", "ACCOUNT",    "C"};
        SummaryMasters kept; // the masters read once, kept for every later choice
        for (int rg1 = 0; rg1 < 3; ++rg1)
            for (int rg2 = 0; rg2 < 3; ++rg2)
                for (int rg3 = 0; rg3 < 3; ++rg3)
                    for (int rg4 = 0; rg4 < 3; ++rg4) {
                        const QDate today = m_clock.now().date();
                        // The reference for each choice: one statement over all call rows, without
                        // the totals and without kept masters, so it shares neither shortcut with
                        // the reads it is compared with.
                        const db::RowSet want = c.query(
                            BuildPerCallSummarySql(rg1, rg2, rg3, rg4, dm->settings().Driver, today)
                                .sql);
                        const int driver = dm->settings().Driver;
                        // "read" joins on the desk and loads the masters each time, "kept" reuses
                        // one copy of them, and "statement" lets the engine do the whole work.
                        for (const char* how : {"read", "kept", "statement"}) {
                            const std::string_view mode = how;
                            const db::RowSet got =
                                mode == "read" ? ReadSummary(c, rg1, rg2, rg3, rg4, driver, today,
                                                             SummaryJoin::Desk)
                                : mode == "kept"
                                    ? ReadSummary(c, rg1, rg2, rg3, rg4, driver, today,
                                                  SummaryJoin::Best, &kept)
                                    : c.query(
                                          BuildSummarySql(rg1, rg2, rg3, rg4, driver, today).sql);
                            const QByteArray at = QString("%5 rg1 %1 rg2 %2 rg3 %3 rg4 %4")
                                                      .arg(rg1)
                                                      .arg(rg2)
                                                      .arg(rg3)
                                                      .arg(rg4)
                                                      .arg(how)
                                                      .toLatin1();
                            // Has to come before the loop, which runs over the rows of want and
                            // uses the same index for got.
                            QVERIFY2(want.size() == got.size(), at.constData());
                            // The rows are compared as multisets, which ignores their order but
                            // still notices a missing or doubled row. The order is checked apart
                            // from that, through the sort keys alone, since rows with equal keys
                            // may change places.
                            std::multiset<std::vector<std::string>> wantRows, gotRows;
                            std::vector<std::string> wantKeys, gotKeys;
                            for (std::size_t r = 0; r < want.size(); ++r) {
                                std::vector<std::string> w, g;
                                for (const char* col : columns) {
                                    w.push_back(cellText(want, r, col));
                                    g.push_back(cellText(got, r, col));
                                }
                                wantRows.insert(w);
                                gotRows.insert(g);
                                const std::vector<int> key = rg2 == 0   ? std::vector<int>{0, 1}
                                                             : rg2 == 1 ? std::vector<int>{4}
                                                                        : std::vector<int>{5};
                                for (int k : key) {
                                    wantKeys.push_back(w[std::size_t(k)]);
                                    gotKeys.push_back(g[std::size_t(k)]);
                                }
                            }
                            QVERIFY2(wantRows == gotRows, at.constData());
                            QVERIFY2(wantKeys == gotKeys, at.constData());
                        }
                    }
        // Read once for all 81.
        QCOMPARE(kept.reads(), 1);

        // -1 marks a charge that was not a number: left out of the sum, the call counted.
        addLog(c, "2024-05-06 10:00:00", "0322222222", "S", -1);
        addLog(c, "2024-05-06 11:00:00", "0399990003", "S", -1);
        dm->RefreshSummary(0, 0, 0, 1);
        // The extra call raises the child's count from 2 to 3 and leaves its sum at 20. A number
        // whose only call has -1 gets NULL below, not 0 and not -1.
        QCOMPARE(groups()["Child"], (std::pair<std::string, std::string>{"20", "3"}));
        QCOMPARE(groups()["<none>"], (std::pair<std::string, std::string>{"7", "4"}));
        dm->RefreshSummary(0, 0, 0, 0);
        QCOMPARE(groups()["<none>0399990003"], (std::pair<std::string, std::string>{"NULL", "1"}));
        dm->RefreshSummary(1, 1, 1, 2); // this month, outgoing, by parent, by charge
        QCOMPARE(groups(), (G{{"Parent", {"30", "3"}},
                              {"Self", {"5", "1"}},
                              {"Kana", {"40", "1"}},
                              {"<none>", {"13", "4"}}}));

        // A Firebird database without the date index still sums a month.
        if (dm->settings().Driver == 0) {
            // The index goes back before the comparison. A failing QCOMPARE leaves the function at
            // once, and the tests after it would then work in the shared database without the
            // index.
            c.execute("drop index IX_TSyslog_LogDate");
            dm->RefreshSummary(1, 1, 1, 2);
            c.execute("create descending index IX_TSyslog_LogDate on TSyslog (LogDate)");
            QCOMPARE(groups(), (G{{"Parent", {"30", "3"}},
                                  {"Self", {"5", "1"}},
                                  {"Kana", {"40", "1"}},
                                  {"<none>", {"13", "4"}}}));
        }

        // A statement that cannot open leaves the result closed, without a message.
        c.execute("drop table MGyoushu");
        m_ui.errors.clear();
        QVERIFY(dm->QGyoushuIchiran() != nullptr);
        // This module was built but not started, so it has no connection. A refresh must then
        // leave the result closed and show the user nothing.
        TDM1 idle(m_dir.filePath("blank.ini").toStdString(), m_ui, m_clock);
        idle.RefreshSummary(0, 0, 0, 0);
        QVERIFY(!idle.QAccount()->isOpen());
        QVERIFY(m_ui.calls.isEmpty() || !m_ui.calls.contains("error"));
        // Later tests use the same database, and module() deletes from this table by name each
        // time, so it has to exist again.
        c.execute("create table MGyoushu (GyoushuID SMALLINT NOT NULL, GyoushuName VARCHAR(50) NOT "
                  "NULL)");
    }

    // The master tables a desk keeps for its summaries follow every committed change,
    // whoever makes it: another desk, another program's transaction whose first change was
    // undone with its failed statement, a number moved to another customer; a change
    // rolled back reads nothing again.
    void summaryMastersKept_data() { engines(false); }
    // The count from reads() is the point of the test: the right names with too many reads would
    // mean that the copy is of no use, and too few reads would go with outdated names.
    void summaryMastersKept()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        db::Connection& other = raw(engine);
        const int driver = dm->settings().Driver;
        dm->InsertTokui(*dm->connection(), customer(11, "11", "Alpha"));
        dm->InsertTokui(*dm->connection(), customer(12, "12", "Beta"));
        dm->InsertTelNoForTokui(*dm->connection(), "0311000001", 11, "", "", "");
        dm->InsertTelNoForTokui(*dm->connection(), "0311000002", 11, "", "", "");
        addLog(other, "2024-05-02 10:00:00", "0311000001", "S", 10);
        addLog(other, "2024-05-02 11:00:00", "0311000002", "S", 20);
        addLog(other, "2024-05-02 12:00:00", "0311000003", "R", std::nullopt);

        SummaryMasters masters;
        const QDate today = m_clock.now().date();
        // This month by party, ordered by code: name -> "charges/calls".
        auto month = [&] {
            // Reads the summary with the kept copy, on the module's connection, while changes are
            // made on the other one. A missing name or sum is written as "-", so the line "- -/1"
            // is one unregistered call without a charge.
            const db::RowSet r = ReadSummary(*dm->connection(), 1, 0, 0, 1, driver, today,
                                             SummaryJoin::Best, &masters);
            std::vector<std::string> lines;
            for (std::size_t i = 0; i < r.size(); ++i) {
                const db::Cell& name = r.at(i, "TokuiNameS");
                const db::Cell& account = r.at(i, "ACCOUNT");
                lines.push_back((name.null ? "-" : name.bytes) + " " +
                                (account.null ? "-" : account.bytes) + "/" + r.at(i, "C").bytes);
            }
            return lines;
        };
        using L = std::vector<std::string>;
        QCOMPARE(month(), (L{"- -/1", "Alpha 30/2"}));
        // The same question again with nothing changed in between: the result is equal and the
        // tables were read just once for both.
        QCOMPARE(month(), (L{"- -/1", "Alpha 30/2"}));
        QCOMPARE(masters.reads(), 1);

        // Another desk moves a number to another customer and registers the third.
        other.execute("update TTelNo set TokuiID = 12 where TelNo = '0311000002'");
        other.execute("insert into TTelNo (TelNo, TokuiID) values ('0311000003', 12)");
        QCOMPARE(month(), (L{"Alpha 10/1", "Beta 20/2"}));
        QCOMPARE(masters.reads(), 2);

        // Another program: its first change goes with the statement that failed, the
        // transaction goes on, changes a name and commits.
        other.begin();
        bool failed = false;
        try {
            // Giving both customers id 11 breaks the unique key, so the engine undoes this
            // statement, along with whatever its triggers had recorded, but the transaction stays
            // open.
            other.execute("update MTokui set TokuiID = 11 where TokuiID in (11, 12)");
        } catch (const db::DbError&) {
            failed = true;
        }
        QVERIFY(failed);
        // This change is made after the failed one and in the same transaction. It must be noticed
        // although the first record was undone; otherwise the summary would go on showing "Beta".
        other.execute("update MTokui set TokuiNameS = 'Gamma' where TokuiID = 12");
        other.commit();
        QCOMPARE(month(), (L{"Alpha 10/1", "Gamma 20/2"}));
        QCOMPARE(masters.reads(), 3);

        // A change rolled back: the same tables, nothing read again.
        other.begin();
        // The delete is undone together with its record of a change, so the kept copy is still
        // right and the count stays at 3.
        other.execute("delete from TTelNo where TelNo = '0311000001'");
        other.rollback();
        QCOMPARE(month(), (L{"Alpha 10/1", "Gamma 20/2"}));
        QCOMPARE(masters.reads(), 3);

        // Deleted on another desk; the desk's background refresh reads the tables before
        // the next summary needs them, and only after a change.
        other.execute("delete from TTelNo where TelNo = '0311000001'");
        // refresh() finds the change and reads the tables ahead of time. The second call finds
        // nothing new, and the summary after it uses the same copy, so the count goes to 4 and
        // stays there. The call of 10 now belongs to an unregistered number.
        masters.refresh(*dm->connection());
        QCOMPARE(masters.reads(), 4);
        masters.refresh(*dm->connection());
        QCOMPARE(month(), (L{"- 10/1", "Gamma 20/2"}));
        QCOMPARE(masters.reads(), 4);
        SummaryMasters unused; // none read yet: nothing to read again
        unused.refresh(*dm->connection());
        QVERIFY(!unused.kept());
        QCOMPARE(unused.reads(), 0);
    }

    // Closes the raw connections as the last step of the run, before the other members are
    // destroyed.
    void cleanupTestCase() { m_raw.clear(); }
};

QTEST_GUILESS_MAIN(TestTDM1)
#include "tst_tdm1.moc"
