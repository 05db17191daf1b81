// The customer import: the file in each accepted form, the checks of every line, and the
// import into MariaDB and embedded Firebird (all or nothing; a caller of an imported
// number finds the imported customer).
#include "CustomerImport.h"

#include "Cp932Qt.h"
#include "CsvReader.h"
#include "EucSjis.h"
#include "Exports.h"
#include "IniFile.h"
#include "ScriptedUi.h"
#include "TDM1.h"
#include "TestDatabases.h"

#include <QTemporaryDir>
#include <QTest>

#include <map>

using namespace telvane;
using namespace telvane::test;

// QTest::addColumn<Engine> and QFETCH pass the engine through QVariant, which needs this
// declaration. It stands outside the unnamed namespace because the macro specialises a Qt template
// at global scope.
Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// Texts are written as UTF-8 in this source, while the parser's records and the values given to
// the data module are CP932 bytes. Expected values therefore go through here before they are
// compared or stored.
std::string sj(const char* utf8)
{
    return toCp932(QString::fromUtf8(utf8));
}

// QCOMPARE on two QByteArrays prints the bytes when they differ, which is readable for CP932 and
// EUC-JP where a std::string would not be. The explicit size keeps the whole string, even past a
// zero byte.
QByteArray B(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}

// One way of writing the same rows to a file: encoding, byte order mark, separator and line end.
// fileOf() applies it and the tests pick it by its index in kForms.
struct Form
{
    const char* name;
    bool utf8;
    // Matters only to the start of the file: fileOf() puts the three mark bytes before the header,
    // so a parser that kept them would garble the first column's name.
    bool bom;
    char sep;
    const char* eol;
};

// The data functions refer to these by position: the loops run to a literal 4, the single-form
// rows use index 0 and the EUC-JP rows of cleanImport use index 3. A form added or moved means
// changing those places too.
const Form kForms[] = {
    {"sjis-comma-crlf", false, false, ',', "\r\n"},
    {"sjis-tab-crlf", false, false, '\t', "\r\n"},
    {"utf8bom-comma-lf", true, true, ',', "\n"},
    {"utf8-tab-crlf", true, false, '\t', "\r\n"},
};

// A file of rows (UTF-8 in the source) in one form; a field holding the separator, a
// quote or a line break is quoted as spreadsheets write it.
std::string fileOf(const std::vector<std::vector<const char*>>& rows, const Form& form)
{
    // The mark is added as raw bytes and not through sj(), as it belongs to the file and to no
    // field.
    std::string out = form.bom ? "\xEF\xBB\xBF" : "";
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i)
                out += form.sep;
            // Conversion comes before the search for separators and quotes, so both work on the
            // bytes that end up in the file. In CP932 the second byte of a character is 0x40 or
            // higher, so it can't be mistaken for a quote, comma, tab or line break.
            std::string f = form.utf8 ? std::string(row[i]) : sj(row[i]);
            // Just the separator of this form forces quotes. "東京都千代田区1-1, 2F" is quoted in the
            // comma forms and bare in the tab forms; "タブ\tあり" is the other way round.
            if (f.find_first_of(std::string("\"\r\n") + form.sep) != std::string::npos) {
                std::string quoted = "\"";
                // A quote inside the field is doubled, so 渋谷区"本町" is written as "渋谷区""本町""" with
                // the outer quotes.
                for (char c : f)
                    quoted += c == '"' ? std::string("\"\"") : std::string(1, c);
                f = quoted + "\"";
            }
            out += f;
        }
        out += form.eol;
    }
    return out;
}

// Chosen to break careless parsers: 表, ソ and 能 each end in the byte 0x5C in CP932, the same as a
// backslash, and ㈱ is one of the characters CP932 adds to plain Shift_JIS. The last field of the
// first record keeps its CR LF in the LF form too. Two numbers in the first record, besides the
// fax, and one in each of the others give the 4 telNos that cleanImport expects.
const std::vector<std::vector<const char*>> kCleanRows = {
    {"会社名", "フリガナ", "郵便番号", "住所", "電話番号", "携帯電話", "FAX", "メール", "備考"},
    {"株式会社テレベイン", "テレベイン", "100-0001", "東京都千代田区1-1, 2F", "03-1234-5678",
     "090-1111-2222", "03-1234-5679", "info@example.jp", "一行目\r\n二行目"},
    {"㈱表ソ能", "ヒョウソノウ", "〒150-0002", "渋谷区\"本町\"", "(03)2222-3333", "", "", "", ""},
    {"山田商店", "ﾔﾏﾀﾞ", "", "", "2345-6789", "", "", "", "タブ\tあり"},
};

// The result arrives as text in bytes, hence the stoi. The table name is pasted into the
// statement, so callers pass fixed names.
int count(db::Connection& c, const char* table)
{
    return std::stoi(c.query(std::string("select Count(*) C from ") + table).at(0, "C").bytes);
}

} // namespace

// Qt Test runs initTestCase first, then the private slots in the order declared, each once per row
// of its _data function, and cleanupTestCase last. The databases are shared by all these runs, so
// a test that writes starts with module(), which empties the tables, and opens a second connection
// of its own for the import and the checks.
class TestCustomerImport : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // One database for each pair of engine and MojiCode, kept until cleanupTestCase drops it. A
    // std::map leaves its elements in place when others are added, so the references returned by
    // database() stay good.
    std::map<std::pair<Engine, int>, TestDatabase> m_dbs;
    ScriptedUi m_ui;
    // Handed to the data modules in place of the real time, so a run does not depend on when it is
    // started.
    FixedClock m_clock;

    const QList<Engine> kEngines{Engine::MySql, Engine::FirebirdEmbedded};

    // Creates the database at the first request and returns the same one afterwards. If creation
    // throws, the exception leaves before anything enters the map, so a later call tries again and
    // cleanup has nothing half made to drop.
    TestDatabase& database(Engine engine, int mojiCode)
    {
        auto key = std::make_pair(engine, mojiCode);
        auto it = m_dbs.find(key);
        if (it == m_dbs.end())
            it = m_dbs.emplace(key, createTestDatabase(engine, "import", mojiCode)).first;
        return it->second;
    }

    // A data module over the engine's database, every table emptied first.
    std::unique_ptr<TDM1> module(Engine engine, int mojiCode)
    {
        // The emptying goes over a connection of its own, before the data module exists, so the
        // module starts on empty tables whatever the last test left behind.
        const TestDatabase& db = database(engine, mojiCode);
        auto raw = connectTo(db);
        // TTelNo is emptied before MTokui because its rows point at customers by TokuiID. The
        // deletes do not set the id counter back, which is why the tests read the ids they start
        // from or compare relative to them.
        for (const char* t : {"TSyslog", "TTelNo", "MTokuiUser", "MTokui"})
            raw->execute(std::string("delete from ") + t);
        // Static, so that the number keeps rising over the tests and each module reads an ini file
        // of its own: tsyslog1.ini, tsyslog2.ini and so on. Settings of one row can't leak into
        // the next.
        static int n = 0;
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++n)).toStdString();
        IniFile ini(path);
        writeDatabaseSettings(ini, db);
        // The module has to be told the same text encoding the database was created for, since
        // both are looked up by the same mojiCode.
        ini.writeInteger("Database", "MojiCode", mojiCode);
        auto dm = std::make_unique<TDM1>(path, m_ui, m_clock);
        // A null pointer stands for a failed start. QVERIFY can't be used here because it returns
        // without a value, so each caller checks the result with QVERIFY(dm) first.
        if (!dm->DataModuleCreate() || !dm->isConnected())
            return nullptr;
        return dm;
    }

    // Builds the import's settings from those the data module loaded, so the import and the
    // module's own look-ups work with the same area code and text encoding.
    static ImportSettings settingsOf(const TDM1& dm)
    {
        ImportSettings s;
        s.mojiCode = dm.settings().MojiCode;
        s.kyokuban = dm.settings().Kyokuban;
        s.tokuiCodeKeta = dm.settings().TokuiCodeKeta;
        s.hideVexo = dm.settings().HideVexo;
        // Driver 0 is Firebird. It accepts the text NOW as a timestamp, while the other engine is
        // given a fixed moment, written once with punctuation for createDate and once as fourteen
        // digits for saveDate.
        const bool firebird = dm.settings().Driver == 0;
        s.createDate = firebird ? "NOW" : "2026-12-14 10:00:00";
        s.saveDate = firebird ? "NOW" : "20261214100000";
        return s;
    }

    // Rows for the tests that run per engine. With forms false there is one row for each engine,
    // still carrying form 0 so that both columns are filled; those tests do not fetch it.
    static void engineRows(const QList<Engine>& engines, bool forms)
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<int>("form");
        for (Engine e : engines)
            for (int f = 0; f < (forms ? 4 : 1); ++f)
                QTest::newRow(qPrintable(engineName(e) + "/" + kForms[f].name)) << e << f;
    }

private slots:
    void parsesEveryForm_data()
    {
        QTest::addColumn<int>("form");
        for (int f = 0; f < 4; ++f)
            QTest::newRow(kForms[f].name) << f;
    }
    // Encoding and separator are left for the parser to find out, so this checks the guess
    // together with the contents. The four files differ in bytes but must give the same header and
    // records.
    void parsesEveryForm()
    {
        QFETCH(int, form);
        const Form& fm = kForms[form];
        const ImportTable t = ParseImportFile(fileOf(kCleanRows, fm));
        // The message expression may be evaluated even when the check holds, so problems[0] is
        // read only if there is one. The outcome checks of the imports guard theirs the same way.
        QVERIFY2(t.problems.empty(),
                 qPrintable(t.problems.empty() ? QString() : t.problems[0].text));
        QCOMPARE(t.encoding, fm.utf8 ? ImportEncoding::Utf8 : ImportEncoding::ShiftJis);
        QCOMPARE(t.delimiter, fm.sep);
        QCOMPARE(int(t.header.size()), 9);
        QCOMPARE(B(t.header[0]), B(sj("会社名")));
        QCOMPARE(int(t.records.size()), 3);
        // Records are CP932 whatever the file was, quoted separators, quotes and line
        // breaks kept; line numbers count the break inside the first record.
        QCOMPARE(B(t.records[0].fields[3]), B(sj("東京都千代田区1-1, 2F")));
        QCOMPARE(B(t.records[0].fields[8]), B(sj("一行目\r\n二行目")));
        QCOMPARE(B(t.records[1].fields[0]), B(sj("㈱表ソ能")));
        QCOMPARE(B(t.records[1].fields[3]), B(sj("渋谷区\"本町\"")));
        QCOMPARE(B(t.records[2].fields[8]), B(sj("タブ\tあり")));
        QCOMPARE(t.records[0].line, 2);
        QCOMPARE(t.records[1].line, 4);
        QCOMPARE(t.records[2].line, 5);
    }

    void fileShapes()
    {
        // A quote left open swallows the rest: said, with the line it opened on.
        ImportTable t = ParseImportFile("a,b\r\n1,\"2\r\n3,4\r\n");
        // The open quote takes in the line "3,4" as well, so there is a single problem and not one
        // for each line that follows.
        QCOMPARE(int(t.problems.size()), 1);
        QCOMPARE(t.problems[0].line, 2);
        // No header at all.
        t = ParseImportFile("\r\n\r\n");
        QCOMPARE(int(t.problems.size()), 1);
        QCOMPARE(t.problems[0].line, 0);
        // Bounds: bytes and lines.
        t = ParseImportFile(std::string(kImportMaxFileBytes + 1, 'a'));
        QCOMPARE(int(t.problems.size()), 1);
        // The loop runs from 0 up to and including the limit, so the file has one record too many.
        // The parser reports that once and keeps exactly kImportMaxRecords records instead of
        // throwing all of them away.
        std::string many = "a\n";
        for (int i = 0; i <= kImportMaxRecords; ++i)
            many += "x\n";
        t = ParseImportFile(many);
        QCOMPARE(int(t.problems.size()), 1);
        QCOMPARE(int(t.records.size()), kImportMaxRecords);
        // A header alone imports nothing and says so.
        t = ParseImportFile(sj("名称\r\n"));
        // Parsing accepts a header without records; it is PlanImport that turns the empty list
        // into a problem. A caller that looks at the parser's problems alone would miss it.
        QVERIFY(t.problems.empty());
        QCOMPARE(int(PlanImport(t, GuessImportMapping(t.header), {}, {}).problems.size()), 1);
        // Forced encoding and separator win over the guess; a short line is filled up.
        t = ParseImportFile("a;b\tc\n1\n", ImportEncoding::ShiftJis, ImportDelimiter::Tab);
        // With the tab forced, "a;b" stays one column and "c" is the second, although the
        // semicolon could pass for a separator. The record "1" has one field in the file and gets
        // an empty second one, so fields can be indexed by any header column.
        QCOMPARE(int(t.header.size()), 2);
        QCOMPARE(int(t.records[0].fields.size()), 2);
        QVERIFY(t.problems.empty());
    }

    void guessesTheMapping()
    {
        // The desk's own export: "TokuiName" is the name, "顧客名" the short name.
        const std::string exportHeader = sj(
            "TokuiId,ｺｰﾄﾞ,枝番,TokuiKubun,TokuiRank,GyoushuId,ParentId,ScheduleOn,TokuiName,"
            "TokuiKana,顧客名,Delegate,CreateDate,SaveDate,SaveUser,DelFlag,〒,住所1,住所２,Tel1,"
            "Tel2,Fax,Email,Url,備考,\r\n");
        ImportMapping m = GuessImportMapping(ParseImportFile(exportHeader).header);
        // Columns count from 0, so TokuiId is 0 and TokuiName 8. The header ends in a comma, which
        // leaves an unnamed last column that no field here maps to.
        const std::pair<ImportField, int> desk[] = {
            {ImportField::TokuiName, 8}, {ImportField::TokuiKana, 9}, {ImportField::TokuiNameS, 10},
            {ImportField::Zip, 16},      {ImportField::Addr1, 17},    {ImportField::Addr2, 18},
            {ImportField::Tel1, 19},     {ImportField::Tel2, 20},     {ImportField::Fax, 21},
            {ImportField::EMail, 22},    {ImportField::Rem, 24}};
        for (const auto& [field, column] : desk)
            QCOMPARE(m[field], column);
        // An address book's "顧客名" is the full name; full-width letters match.
        m = GuessImportMapping({sj("顧客名"), sj("ＴＥＬ"), sj("住所"), sj("ふりがな")});
        // The same heading gives a different field from the export above: there TokuiName had
        // already claimed the name, here nothing else can.
        QCOMPARE(m[ImportField::TokuiName], 0);
        // A field without a column is -1, so a mapping must be tested before it is used as an
        // index.
        QCOMPARE(m[ImportField::TokuiNameS], -1);
        QCOMPARE(m[ImportField::Tel1], 1);
        QCOMPARE(m[ImportField::Addr1], 2);
        QCOMPARE(m[ImportField::TokuiKana], 3);
    }

    // Each row pairs a number as people write it with the digits to be stored, an empty result
    // meaning that it can't be read as a number. The area code is 03 throughout, so "1234-5678"
    // becomes 0312345678, and +81 gives way to the leading 0.
    void telNumbers_data()
    {
        QTest::addColumn<QString>("written");
        QTest::addColumn<QString>("number");
        QTest::newRow("hyphens") << "03-1234-5678"
                                 << "0312345678";
        QTest::newRow("brackets") << "(03) 1234-5678"
                                  << "0312345678";
        QTest::newRow("full width") << "０３－１２３４－５６７８"
                                    << "0312345678";
        QTest::newRow("country code") << "+81 3-1234-5678"
                                      << "0312345678";
        QTest::newRow("local, area code added") << "1234-5678"
                                                << "0312345678";
        QTest::newRow("withheld prefix") << "184-03-1234-5678"
                                         << "0312345678";
        QTest::newRow("mobile") << "090-1111-2222"
                                << "09011112222";
        // The digits are not picked out of other text: 内線12 gives an empty result and not "12",
        // and a number ending in letters is refused as a whole.
        QTest::newRow("words") << "内線12"
                               << "";
        QTest::newRow("letters") << "03-1234-ABCD"
                                 << "";
        QTest::newRow("blank") << "  "
                               << "";
    }
    void telNumbers()
    {
        QFETCH(QString, written);
        QFETCH(QString, number);
        // The number goes in as CP932 bytes, the form in which the parser delivers fields, which
        // is what puts the full-width digits to the test.
        QCOMPARE(QString::fromStdString(ImportTelNo(toCp932(written), "03")), number);
    }

    void lengthsInTheStoredEncoding()
    {
        // 30 half-width kana: 30 bytes in Shift_JIS, 60 in EUC-JP.
        std::string kana;
        // 0xB1 is one half-width kana in CP932. EUC-JP needs a lead byte before each, which
        // doubles 30 bytes to 60.
        for (int i = 0; i < 30; ++i)
            kana += '\xB1';
        ImportTable t = ParseImportFile(sj("名称,電話\r\n") + kana + ",\r\n");
        // Guessed from the name column alone, so the empty phone field of the file stays unmapped
        // and the only values measured are the name and what is derived from it.
        const ImportMapping m = GuessImportMapping({sj("名称")});
        ImportSettings s;
        // The same 30 characters pass here and fail after mojiCode is set to 1, so the length has
        // to be taken after conversion to the database's encoding, not from the CP932 record.
        QVERIFY(PlanImport(t, m, s, {}).problems.empty());
        s.mojiCode = 1;
        const ImportPlan plan = PlanImport(t, m, s, {});
        // Name and the short name taken from it, each with its line.
        QCOMPARE(int(plan.problems.size()), 2);
        QCOMPARE(plan.problems[0].line, 2);
        // The message must give the length as stored, 60, since a user counting 30 characters
        // could not tell otherwise why the line was refused.
        QVERIFY(plan.problems[0].text.contains(QStringLiteral("60")));
    }

    // Tries each engine before any test runs. A QSKIP here skips the whole test case, the tests of
    // the parser included. Databases for MojiCode 1 are not made here but when a test first asks
    // for one.
    void initTestCase()
    {
        for (Engine e : kEngines) {
            try {
                database(e, 0);
            } catch (const std::exception& ex) {
                QSKIP(ex.what());
            }
        }
    }

    // Every kind of problem line, in each form: all listed with their lines, nothing written.
    void problemsWriteNothing_data() { engineRows(kEngines, true); }
    void problemsWriteNothing()
    {
        QFETCH(Engine, engine);
        QFETCH(int, form);
        auto dm = module(engine, 0);
        QVERIFY(dm);
        auto c = connectTo(database(engine, 0));
        TokuiValues existing;
        existing.TokuiCode1 = "1";
        existing.TokuiCode2 = "01";
        existing.TokuiName = sj("既存商事");
        existing.TokuiNameS = existing.TokuiName;
        const std::int32_t id = dm->InsertNewTokui(*dm->connection(), existing, true);
        dm->InsertTelNoForTokui(*dm->connection(), "0399990000", id, "", "", "");

        std::vector<std::vector<const char*>> rows = {
            {"会社名", "フリガナ", "電話番号", "携帯電話", "備考"},
            {"", "ナシ", "03-0000-0001", "", ""},                                             // 2
            {"長すぎる名前長すぎる名前長すぎる名前長すぎる名前長すぎる名前", "", "", "", ""}, // 3
            {"重複商事", "", "03-0000-0002", "", ""},                                         // 4
            {"重複商事", "", "03-0000-0003", "", ""},                                         // 5
            {"既存商事", "", "03-0000-0004", "", ""},                                         // 6
            {"番号重複", "", "", "03-0000-0002", ""},                                         // 7
            {"番号登録済", "", "03-9999-0000", "", ""},                                       // 8
            {"番号不正", "", "内線12", "", ""},                                               // 9
            {"列ずれ", "", "03-0000-0005", "", "", "余分"},                                   // 10
            {"改行入り", "", "03-0000-0006", "", "一\n二"},    // 11-12
            {"長い番号", "", "031234567890123456789", "", ""}, // 13
        };
        std::vector<std::pair<int, QString>> expected = {
            {2, "名称がありません"}, {3, "名称が長すぎます"},
            {3, "略称が長すぎます"}, {5, "4 行目と重複"},
            {6, "既に登録"},         {7, "4 行目と重複"},
            {8, "既存商事"},         {9, "読めません"},
            {10, "列が多く"},        {13, "長すぎます（最大 20 桁）"},
            {13, "TEL1が長すぎます"}};
        // The row is left out of the Shift_JIS form because sj() would have to convert 𠮷 while
        // building the file, and the parser would never see the character. In UTF-8 it gets
        // through and must be named in the problem.
        if (kForms[form].utf8) {
            rows.push_back({"𠮷野家", "", "", "", ""}); // 14: beyond CP932
            expected.push_back({14, "𠮷"});
        }
        const ImportTable table = ParseImportFile(fileOf(rows, kForms[form]));
        const ImportMapping mapping = GuessImportMapping(table.header);
        ImportProgress progress;
        const ImportResult r =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QCOMPARE(r.outcome, ImportResult::Outcome::Problems);
        QStringList got;
        for (const ImportProblem& p : r.problems)
            got << QStringLiteral("%1: %2").arg(p.line).arg(p.text);
        // QCOMPARE leaves the function on a mismatch, so the counts have to agree before the loop
        // below indexes both lists.
        QCOMPARE(int(r.problems.size()), int(expected.size()));
        for (std::size_t i = 0; i < expected.size(); ++i) {
            QCOMPARE(r.problems[i].line, expected[i].first);
            QVERIFY2(r.problems[i].text.contains(expected[i].second), qPrintable(got.join('\n')));
        }
        QCOMPARE(count(*c, "MTokui"), 1);
        QCOMPARE(count(*c, "TTelNo"), 1);
    }

    // A clean file: every customer and number as in the file; a caller from an imported
    // number (as the router reports it, with or without the area code) is found.
    void cleanImport_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<int>("form");
        QTest::addColumn<int>("mojiCode");
        for (Engine e : kEngines)
            for (int f = 0; f < 4; ++f)
                QTest::newRow(qPrintable(engineName(e) + "/" + kForms[f].name)) << e << f << 0;
        // EUC-JP storage is run with one form, UTF-8 with tabs, since by then the records no
        // longer depend on how the file was written. That makes ten rows: four forms on two
        // engines and these two.
        for (Engine e : kEngines)
            QTest::newRow(qPrintable(engineName(e) + "/MojiCode1")) << e << 3 << 1;
    }
    // Imports kCleanRows next to two customers already there, reads the stored columns back, looks
    // callers up through the data module as a call would, and then imports the file once more to
    // see that it is refused.
    void cleanImport()
    {
        QFETCH(Engine, engine);
        QFETCH(int, form);
        QFETCH(int, mojiCode);
        auto dm = module(engine, mojiCode);
        QVERIFY(dm);
        auto c = connectTo(database(engine, mojiCode));
        // Codes 9 and 10: the text maximum is 9, and the proposal 10 is taken, so the
        // import's codes start at 11.
        TokuiValues old;
        old.TokuiCode2 = "01";
        std::int32_t oldId = 0;
        for (const char* code : {"9", "10"}) {
            old.TokuiCode1 = code;
            old.TokuiName = sj("先客") + code;
            old.TokuiNameS = old.TokuiName;
            oldId = dm->InsertNewTokui(*dm->connection(), old, true);
        }
        // The loop leaves the id of the second customer; one less is that of the first. With ids 5
        // and 6, oldId becomes 5, the first imported id is oldId + 2 = 7, and the query below
        // takes ids above oldId + 1 = 6.
        --oldId;

        const ImportTable table = ParseImportFile(fileOf(kCleanRows, kForms[form]));
        ImportMapping mapping = GuessImportMapping(table.header);
        // In the order Tel1, Tel2, Fax: fax numbers are stored with the customer but not
        // registered for caller look-up, which the check on 0312345679 relies on.
        mapping.registerTel = {true, true, false};
        ImportProgress progress;
        const ImportResult r =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QVERIFY2(r.outcome == ImportResult::Outcome::Imported,
                 r.problems.empty() ? r.error.c_str() : qPrintable(r.problems[0].text));
        QCOMPARE(r.customers, 3);
        // The first customer brings its phone and mobile number, the other two one phone number
        // each.
        QCOMPARE(r.telNos, 4);
        QCOMPARE(progress.done.load(), 3);
        QCOMPARE(r.firstId, oldId + 2);

        db::RowSet rs = c->query("select * from MTokui where TokuiID > :id order by TokuiID",
                                 {{"id", db::Value::int32(oldId + 1)}});
        QCOMPARE(int(rs.size()), 3);
        // Brings a stored text back to CP932 so the same expected values serve both encodings.
        // Columns with plain ASCII are compared without it, since their bytes are the same in
        // either.
        auto text = [&](std::size_t row, const char* col) {
            const std::string b = rs.at(row, col).bytes;
            return B(mojiCode == 1 ? EucToSjis(b) : b);
        };
        QCOMPARE(B(rs.at(0, "TokuiCode1").bytes), B("11"));
        QCOMPARE(B(rs.at(2, "TokuiCode1").bytes), B("13"));
        QCOMPARE(text(0, "TokuiName"), B(sj("株式会社テレベイン")));
        // The file has no column for the short name, so it is filled from the full name.
        QCOMPARE(text(0, "TokuiNameS"), B(sj("株式会社テレベイン")));
        QCOMPARE(text(0, "Addr1"), B(sj("東京都千代田区1-1, 2F")));
        QCOMPARE(text(0, "Rem"), B(sj("一行目\r\n二行目")));
        QCOMPARE(B(rs.at(0, "Tel1").bytes), B("03-1234-5678"));
        // Too long for the column as written: its digits.
        QCOMPARE(B(rs.at(0, "Tel2").bytes), B("09011112222"));
        QCOMPARE(B(rs.at(0, "Fax").bytes), B("03-1234-5679"));
        QCOMPARE(B(rs.at(0, "EMail").bytes), B("info@example.jp"));
        // An imported customer is its own parent, so Parentid can't be filled in before its id is
        // known.
        QCOMPARE(rs.at(0, "Parentid").bytes, rs.at(0, "TokuiID").bytes);
        QCOMPARE(text(1, "TokuiName"), B(sj("㈱表ソ能")));
        QCOMPARE(text(1, "Addr1"), B(sj("渋谷区\"本町\"")));
        // The postal mark in front of 150-0002 in the file is dropped.
        QCOMPARE(B(rs.at(1, "Zip").bytes), B("150-0002"));
        QCOMPARE(text(2, "TokuiKana"), B(sj("ﾔﾏﾀﾞ")));
        QCOMPARE(text(2, "Rem"), B(sj("タブ\tあり")));
        // Looks at the stored bytes themselves, without the way back through text(). Half-width
        // kana change length between the two encodings, which makes them a sharp test of the
        // conversion.
        if (mojiCode == 1)
            QCOMPARE(B(rs.at(2, "TokuiKana").bytes), B(SjisToEuc(sj("ﾔﾏﾀﾞ"))));

        QCOMPARE(count(*c, "TTelNo"), 4);
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "0312345678")),
                 B(sj("株式会社テレベイン")));
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "09011112222")),
                 B(sj("株式会社テレベイン")));
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "0322223333")), B(sj("㈱表ソ能")));
        // The router reports a local caller without the area code: the look-up's second
        // try, with the number normalised, finds the customer.
        QVERIFY(dm->TokuiNameByTelNo(*dm->connection(), "23456789").empty());
        // Works only if the import registered 2345-6789 in the very form NormalizeTelNo gives,
        // area code included. If the two rules drift apart, imported local callers are no longer
        // recognised.
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), dm->NormalizeTelNo("23456789"))),
                 B(sj("山田商店")));
        QVERIFY(
            dm->TokuiNameByTelNo(*dm->connection(), "0312345679").empty()); // FAX not registered

        // The same file again: every line now collides, and nothing more is written.
        const ImportResult again =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QCOMPARE(again.outcome, ImportResult::Outcome::Problems);
        QCOMPARE(int(again.problems.size()), 7); // 3 names, 4 numbers
        // The two customers from before and the three of the first import.
        QCOMPARE(count(*c, "MTokui"), 5);
    }

    // More customers and numbers than one statement holds on either engine, and a last
    // statement part full: every customer in the file's order on the next id and code,
    // its own parent, its numbers on its id; the counter goes on after the last id.
    void manyStatements_data() { engineRows(kEngines, false); }
    void manyStatements()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        QVERIFY(dm);
        auto c = connectTo(database(engine, 0));
        const int customers = 1234;
        std::string file = "Name,Tel,Mobile\r\n";
        // Adding 1000000 keeps seven digits in each number, so the order of the text is also the
        // order of i. Customer 0 gets 0351000000 and 09051000000.
        for (int i = 0; i < customers; ++i)
            file += "Customer " + std::to_string(i) + ",03-5" + std::to_string(1000000 + i) +
                    ",090-5" + std::to_string(1000000 + i) + "\r\n";
        const ImportTable table = ParseImportFile(file);
        ImportMapping mapping = GuessImportMapping(table.header);
        mapping.registerTel = {true, true, false};
        // Draws an id from the counter that CounterTokuiID() is expected to go on from, so the
        // first customer gets before + 1. The value itself is left unused.
        const std::int32_t before = dm->NextTokuiID(*c);
        ImportProgress progress;
        const ImportResult r =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QVERIFY2(r.outcome == ImportResult::Outcome::Imported,
                 r.problems.empty() ? r.error.c_str() : qPrintable(r.problems[0].text));
        QCOMPARE(r.customers, customers);
        QCOMPARE(r.telNos, 2 * customers);
        QCOMPARE(progress.done.load(), customers);
        QCOMPARE(r.firstId, before + 1);
        QCOMPARE(r.lastId, before + customers);

        const db::RowSet rs = c->query(
            "select TokuiID, TokuiCode1, Parentid, TokuiName from MTokui order by TokuiID");
        QCOMPARE(int(rs.size()), customers);
        // A row lost or swapped where one statement ends and the next begins would shift all that
        // follow, so each row is compared. The table was empty, so codes start at 1 for i = 0.
        for (int i = 0; i < customers; ++i) {
            const std::string id = std::to_string(before + 1 + i);
            QCOMPARE(rs.at(i, "TokuiID").bytes, id);
            QCOMPARE(rs.at(i, "Parentid").bytes, id);
            QCOMPARE(rs.at(i, "TokuiCode1").bytes, std::to_string(i + 1));
            QCOMPARE(rs.at(i, "TokuiName").bytes, "Customer " + std::to_string(i));
        }
        // Each number on the customer of its line.
        const db::RowSet numbers = c->query(
            "select t.TelNo, m.TokuiName from TTelNo t join MTokui m on m.TokuiID = t.TokuiID "
            "order by t.TelNo");
        QCOMPARE(int(numbers.size()), 2 * customers);
        for (int i = 0; i < customers; ++i) {
            const std::string name = "Customer " + std::to_string(i);
            QCOMPARE(numbers.at(i, "TelNo").bytes, "035" + std::to_string(1000000 + i));
            QCOMPARE(numbers.at(i, "TokuiName").bytes, name);
            // Sorted as text, all numbers starting with 035 come before those starting with 090.
            // The mobile number of customer i is therefore exactly 1234 rows after its phone
            // number.
            QCOMPARE(numbers.at(customers + i, "TelNo").bytes,
                     "0905" + std::to_string(1000000 + i));
            QCOMPARE(numbers.at(customers + i, "TokuiName").bytes, name);
        }
        QCOMPARE(dm->NextTokuiID(*c), before + customers + 1);
    }

    // The desk's own customer export read back: the rows it wrote come back as they were.
    void deskExportRoundTrip_data() { engineRows(kEngines, false); }
    // Stores one customer with awkward texts, exports it, deletes it and imports the exported
    // file. The file is also read as a spreadsheet would show it, to see that the guard against
    // formulas is really there and that the import takes it off again.
    void deskExportRoundTrip()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        QVERIFY(dm);
        TokuiValues v;
        v.TokuiCode1 = "7";
        v.TokuiCode2 = "01";
        // The comma here, the quotes in Addr1 and the line break in Rem each force the export to
        // quote the field.
        v.TokuiName = sj("㈱表計算, 本社");
        // A value that starts a formula is exported guarded and imported as it was.
        v.TokuiNameS = "@SUM(A1)";
        v.TokuiKana = sj("ﾋｮｳｹｲｻﾝ");
        v.Addr2 = "=HYPERLINK(\"http://x\",\"y\")";
        v.Zip = "100-0001";
        v.Addr1 = sj("千代田区\"1\"");
        v.Tel1 = "03-5555-0001";
        v.Rem = sj("改行\r\nあり");
        dm->InsertNewTokui(*dm->connection(), v, true);
        dm->QTokuiAll()->open();
        const std::string file = JoinCrLf(DataSetCsvLines(*dm->QTokuiAll(), {}));
        dm->QTokuiAll()->close();
        const QList<QStringList> sheet = ReadCsvLikeASpreadsheet(QByteArray::fromStdString(file));
        QCOMPARE(sheet.size(), 2);
        const QStringList header = sheet[0];
        // The leading apostrophe keeps a spreadsheet from running the text as a formula. Without
        // this check the round trip would also succeed if the export wrote no guard at all.
        QCOMPARE(sheet[1][header.indexOf(QStringLiteral("顧客名"))], "'@SUM(A1)");
        QCOMPARE(sheet[1][header.indexOf(QStringLiteral("住所２"))],
                 "'=HYPERLINK(\"http://x\",\"y\")");
        auto c = connectTo(database(engine, 0));
        // The original has to go first, otherwise the import would refuse the line because the
        // name is already registered.
        c->execute("delete from MTokui");

        const ImportTable table = ParseImportFile(file);
        QVERIFY(table.problems.empty());
        QCOMPARE(table.encoding, ImportEncoding::ShiftJis);
        const ImportMapping mapping = GuessImportMapping(table.header);
        ImportProgress progress;
        const ImportResult r =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QVERIFY2(r.outcome == ImportResult::Outcome::Imported,
                 r.problems.empty() ? r.error.c_str() : qPrintable(r.problems[0].text));
        db::RowSet rs = c->query("select * from MTokui");
        QCOMPARE(int(rs.size()), 1);
        for (const auto& [col, want] :
             std::vector<std::pair<const char*, std::string>>{{"TokuiName", v.TokuiName},
                                                              {"TokuiNameS", v.TokuiNameS},
                                                              {"TokuiKana", v.TokuiKana},
                                                              {"Zip", v.Zip},
                                                              {"Addr1", v.Addr1},
                                                              {"Addr2", v.Addr2},
                                                              {"Tel1", v.Tel1},
                                                              {"Rem", v.Rem}})
            QCOMPARE(B(rs.at(0, col).bytes), B(want));
        // Name and short name differ here, which shows that the look-up answers with the short
        // one. It also shows that the guessed mapping registers Tel1 without registerTel being
        // set.
        QCOMPARE(B(dm->TokuiNameByTelNo(*dm->connection(), "0355550001")), B(v.TokuiNameS));
    }

    // With EUC-JP in the database an imported customer is stored byte for byte as the
    // customer dialog stores the same values, full-width digits in a number or a postal
    // code included (they had been written as Shift_JIS and read back garbled).
    void storesTextsAsTheDesk_data() { engineRows(kEngines, false); }
    // Stores the same values twice, first through the data module and then through a file, and
    // compares the two rows column by column.
    void storesTextsAsTheDesk()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 1);
        QVERIFY(dm);
        TokuiValues v;
        v.TokuiCode1 = "1";
        v.TokuiCode2 = "01";
        v.TokuiName = sj("全角商事");
        v.TokuiNameS = v.TokuiName;
        v.TokuiKana = sj("ｾﾞﾝｶｸ");
        v.Zip = sj("１５０");
        v.Addr1 = sj("港区");
        // Full-width digits take two bytes each, so these six fill twelve, as many as
        // 03-1234-5678, which cleanImport sees stored as written. A longer value could be cut down
        // to its digits and the comparison would lose its point.
        v.Tel1 = sj("０３１２３４");
        v.EMail = "z@example.jp";
        v.Rem = sj("備考");
        dm->InsertNewTokui(*dm->connection(), v, true);
        auto c = connectTo(database(engine, 1));
        // Pointers into v, so the expected texts are read from the same values that were stored
        // and v has to outlive the list.
        const std::pair<const char*, const std::string*> columns[] = {
            {"TokuiName", &v.TokuiName}, {"TokuiNameS", &v.TokuiNameS},
            {"TokuiKana", &v.TokuiKana}, {"Zip", &v.Zip},
            {"Addr1", &v.Addr1},         {"Tel1", &v.Tel1},
            {"EMail", &v.EMail},         {"Rem", &v.Rem}};
        // Read before the delete below and kept, as it is the model the imported row is measured
        // against.
        const db::RowSet desk = c->query("select * from MTokui");
        QCOMPARE(int(desk.size()), 1);
        c->execute("delete from MTokui");

        // The values are already CP932 and hold no comma, quote or line break, so they can be
        // joined without quoting. The short name has no column and follows from the name, which v
        // sets equal.
        const ImportTable table =
            ParseImportFile(sj("名称,フリガナ,郵便番号,住所,電話番号,メール,備考\r\n") +
                            v.TokuiName + "," + v.TokuiKana + "," + v.Zip + "," + v.Addr1 + "," +
                            v.Tel1 + "," + v.EMail + "," + v.Rem + "\r\n");
        ImportMapping mapping = GuessImportMapping(table.header);
        // The stored columns are the subject here, so no number is registered for look-up.
        mapping.registerTel = {false, false, false};
        ImportProgress progress;
        const ImportResult r =
            RunImport(*c, table, mapping, settingsOf(*dm), CounterTokuiID(), progress);
        QVERIFY2(r.outcome == ImportResult::Outcome::Imported,
                 r.problems.empty() ? r.error.c_str() : qPrintable(r.problems[0].text));
        const db::RowSet imported = c->query("select * from MTokui");
        QCOMPARE(int(imported.size()), 1);
        for (const auto& [col, want] : columns) {
            // Equal bytes alone would also hold if both ways stored the same wrong text. The
            // second check decodes the imported value and compares it with the original.
            QCOMPARE(B(imported.at(0, col).bytes), B(desk.at(0, col).bytes));
            QCOMPARE(B(dm->FromDbText(imported.at(0, col).bytes)), B(*want));
        }
    }

    // A cancel (here before the first customer) and a refused statement leave nothing.
    void cancelAndFailureRollBack_data() { engineRows(kEngines, false); }
    void cancelAndFailureRollBack()
    {
        QFETCH(Engine, engine);
        auto dm = module(engine, 0);
        QVERIFY(dm);
        auto c = connectTo(database(engine, 0));
        const ImportTable table = ParseImportFile(fileOf(kCleanRows, kForms[0]));
        const ImportMapping mapping = GuessImportMapping(table.header);

        ImportProgress progress;
        // Cancelled while the customers' ids are being drawn.
        const TokuiIdAllocator cancelling = [&](db::Connection&, std::int32_t) {
            // The allocator is called from inside RunImport, so the flag goes up after the import
            // has started and with no second thread needed. The id returned is an ordinary one, so
            // the flag is what stops the run.
            progress.cancel = true;
            return std::int32_t(101);
        };
        ImportResult r = RunImport(*c, table, mapping, settingsOf(*dm), cancelling, progress);
        QCOMPARE(r.outcome, ImportResult::Outcome::Cancelled);
        QCOMPARE(count(*c, "MTokui"), 0);
        QCOMPARE(count(*c, "TTelNo"), 0);
        // A transaction left open would keep its locks and swallow the next import on this
        // connection, which is used again below.
        QVERIFY(!c->inTransaction());

        // An id that is taken: the engine refuses the third customer, the first two go too.
        TokuiValues v;
        // InsertTokui stores the row under the id given, unlike InsertNewTokui, which returns a
        // new one. The name is not in the file, so the checks before writing find nothing and the
        // clash shows up only at the insert: the outcome is Failed, not Problems.
        v.TokuiID = 102;
        v.TokuiCode1 = "0";
        v.TokuiCode2 = "02";
        v.TokuiName = sj("居座り");
        dm->InsertTokui(*dm->connection(), v);
        // The same progress object is used again, and a flag still set would end this run as
        // Cancelled before it reached the taken id.
        progress.cancel = false;
        const TokuiIdAllocator colliding = [&](db::Connection&, std::int32_t) {
            return std::int32_t(101);
        };
        r = RunImport(*c, table, mapping, settingsOf(*dm), colliding, progress);
        QCOMPARE(r.outcome, ImportResult::Outcome::Failed);
        QVERIFY(!r.error.empty());
        // The row planted above is all that is left; none of the file's three customers stays
        // behind.
        QCOMPARE(count(*c, "MTokui"), 1);
        QCOMPARE(count(*c, "TTelNo"), 0);
    }

    // Drops what database() created, including the databases for MojiCode 1 that were made along
    // the way. The tests hold their connections in local variables, so those are closed by now.
    void cleanupTestCase()
    {
        for (auto& [key, db] : m_dbs)
            dropTestDatabase(db);
    }
};

// Runs the tests with a QCoreApplication, without a display. The moc file is included after the
// class because Q_OBJECT is used in a source file and not in a header.
QTEST_GUILESS_MAIN(TestCustomerImport)
#include "tst_customerimport.moc"
