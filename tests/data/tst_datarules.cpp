// The data module's pure rules: the EUC-JP byte rule, the number helpers, the summary
// statement, the clean-up cut-off, colour texts, the export value forms, and a re-read
// taken as changes.
#include "CallerIndex.h"
#include "ColorNames.h"
#include "DataSet.h"
#include "EucSjis.h"
#include "Exports.h"
#include "SummarySql.h"
#include "TelNoRules.h"

#include <QSignalSpy>
#include <QTest>

#include <iconv.h>

#include <optional>

using namespace telvane;

namespace {

// Checks conversion, number, SQL and export functions against fixed expected values, and the two
// EUC-JP sweeps against the system's iconv tables as well. Qt Test calls the private slots in
// turn. Where a slot has a partner ending in _data, that partner fills a table first and the slot
// then runs once per row, reading it with QFETCH. Byte texts travel in the tables as QByteArray
// and cross to the std::string functions through S and B, while sj makes CP932 input from readable
// literals. The tests share no state: each builds its own models, indexes and iconv descriptors.
QByteArray B(const std::string& s)
{
    return QByteArray(s.data(), qsizetype(s.size()));
}
// The length is passed explicitly here and in B, so a zero byte inside the data would not cut the
// text short.
std::string S(const QByteArray& b)
{
    return std::string(b.constData(), std::size_t(b.size()));
}
// CP932 bytes of a UTF-8 literal.
QByteArray sj(const char* utf8)
{
    iconv_t cd = iconv_open("CP932", "UTF-8");
    std::string in(utf8);
    // Twice the input length is ample, because CP932 needs no more bytes than UTF-8: ASCII stays
    // one byte, and a kanji goes from three bytes to two.
    std::string out(in.size() * 2 + 4, '\0');
    char* src = in.data();
    char* dst = out.data();
    std::size_t sl = in.size(), dl = out.size();
    iconv(cd, &src, &sl, &dst, &dl);
    iconv_close(cd);
    // iconv lowers dl by each byte it writes, so the difference is the length produced. For 髙,
    // three bytes in, the buffer is 10 bytes, two are written, dl ends at 8 and the text is cut to
    // 2.
    out.resize(out.size() - dl);
    return B(out);
}

} // namespace

namespace {

// A call-log-like read: rows "key:value" (key the first column, value the second), newest
// first.
ShapedResult Rows(const QStringList& rows)
{
    ShapedResult r;
    r.fields = {{"K", {}, 0, false}, {"V", {}, 0, false}};
    r.types = {db::ColumnType::Text, db::ColumnType::Text};
    for (const QString& row : rows) {
        const QStringList kv = row.split(':');
        // Neither cell is marked null. A row without a colon gets an empty value, since value(1)
        // returns an empty string past the end of the list, and split gives at least one element,
        // so kv[0] is valid even for an empty row.
        r.rows.push_back({{false, kv[0].toStdString()}, {false, kv.value(1).toStdString()}});
    }
    return r;
}

// Turns the model back into the "key:value" form that Rows reads, so a set can be compared
// directly with the list it should equal.
QStringList Texts(const DataSet& set)
{
    QStringList out;
    for (int r = 0; r < set.recordCount(); ++r)
        out << QString::fromStdString(set.bytes(r, 0) + ":" + set.bytes(r, 1));
    return out;
}

} // namespace

// The slots must stay private slots of a Q_OBJECT class, because Qt Test finds them, and pairs
// them with their _data functions, by name through the meta-object.
class TestDataRules : public QObject
{
    Q_OBJECT

private slots:
    // A re-read against the rows the grid holds: calls new at the top, charges written in
    // place, rows gone from the end (the midnight rule) come as changes that leave the set
    // exactly as the new read and the cursor on its record; anything else comes whole.
    void rereadAsChanges_data()
    {
        QTest::addColumn<QStringList>("earlier");
        QTest::addColumn<QStringList>("next");
        // When whole is true the three counts after it are not checked, so those rows simply carry
        // zeros.
        QTest::addColumn<bool>("whole");
        QTest::addColumn<int>("added");
        QTest::addColumn<int>("changed");
        QTest::addColumn<int>("removed");
        const QStringList held{"c:1", "b:1", "a:1"};
        QTest::newRow("nothing new") << held << held << false << 0 << 0 << 0;
        QTest::newRow("a call in")
            << held << QStringList{"d:1", "c:1", "b:1", "a:1"} << false << 1 << 0 << 0;
        QTest::newRow("a charge written")
            << held << QStringList{"c:1", "b:80", "a:1"} << false << 0 << 1 << 0;
        // From c, b, a to e, d, c, b: the first shared key is c, so e and d are the two added.
        // Then c goes from 1 to 9, one change, b is equal, and a is missing at the end, one
        // removal.
        QTest::newRow("calls in, one charged, the oldest out at midnight")
            << held << QStringList{"e:1", "d:1", "c:9", "b:1"} << false << 2 << 1 << 1;
        // No key is shared, so there is no row to line the two reads up on, and the new read
        // replaces the old one.
        QTest::newRow("all out") << held << QStringList{"d:1"} << true << 0 << 0 << 0;
        // Changes can express rows added at the top, values rewritten in place and rows dropped
        // from the end. A row between c and b fits none of these, so the read comes whole.
        QTest::newRow("a late row in the middle")
            << held << QStringList{"c:1", "x:1", "b:1", "a:1"} << true << 0 << 0 << 0;
        QTest::newRow("an older row past the end")
            << held << QStringList{"c:1", "b:1", "a:1", "0:1"} << true << 0 << 0 << 0;
        // Repeated keys are matched by position. After c is added, the first b meets the first b
        // unchanged, the second b goes from 1 to 2, and a is equal: one added, one changed.
        QTest::newRow("same keys twice")
            << QStringList{"b:1", "b:1", "a:1"} << QStringList{"c:1", "b:1", "b:2", "a:1"} << false
            << 1 << 1 << 0;
        // An empty set takes the new read whole, although its row could also be seen as new at the
        // top.
        QTest::newRow("nothing held") << QStringList{} << QStringList{"a:1"} << true << 0 << 0 << 0;
    }
    void rereadAsChanges()
    {
        QFETCH(QStringList, earlier);
        QFETCH(QStringList, next);
        QFETCH(bool, whole);
        QFETCH(int, added);
        QFETCH(int, changed);
        QFETCH(int, removed);
        DataSet set(QStringLiteral("QSyslog"));
        set.adopt(Rows(earlier));
        // With nothing held this is -1, which is why the key is read below only for a row that
        // exists.
        const int current = set.recordCount() - 1; // the oldest row held
        set.setCurrentRow(current);
        // The key is kept rather than the row number, because rows added at the top push the
        // record down. In "a call in", record a moves from row 2 to row 3.
        const std::string currentKey = current >= 0 ? set.bytes(current, 0) : std::string();
        // The comparison works on a separate copy of the earlier rows, so the set is still in its
        // earlier state when the changes are applied. Column 0, the key column that Rows makes,
        // identifies a row; a difference in column 1 alone counts as a change.
        std::vector<std::vector<db::Cell>> held = Rows(earlier).rows;
        ShapedChanges changes = DiffRows(held, Rows(next), {0});
        QCOMPARE(changes.whole, whole);
        // A whole result carries the complete new read in its rows, and the test ends there
        // without applying it.
        if (whole) {
            QCOMPARE(int(changes.rows.rows.size()), int(next.size()));
            return;
        }
        QCOMPARE(int(changes.added.size()), added);
        QCOMPARE(int(changes.changed.size()), changed);
        QCOMPARE(changes.removed, removed);
        // The spy has to exist before applyChanges to see its signals. A model reset would make
        // attached views drop their selection and current index, which is what coming as changes
        // avoids.
        QSignalSpy resets(&set, &QAbstractItemModel::modelReset);
        set.applyChanges(std::move(changes));
        QCOMPARE(resets.count(), 0);
        QCOMPARE(Texts(set), next);
        // The cursor sits on the oldest row, and removals are from the end. So with none removed
        // its record must still be current, and with one or more removed its record is certainly
        // gone.
        if (removed == 0)
            QCOMPARE(set.bytes(set.currentRow(), 0), currentKey);
        else
            QCOMPARE(set.currentRow(), set.recordCount() - 1); // its record went: the last
    }

    // The desk's caller index: numbers as the engines compare them (trailing blanks
    // ignored), NULLs as empty values, answers replacing or adding values, and a table
    // beyond the bound held in part (then no longer a sign of a number's absence).
    void callerIndex()
    {
        // A null pointer makes a null cell with empty bytes, while an empty literal would make a
        // cell that is empty but not null.
        const auto cell = [](const char* text) {
            db::Cell c;
            c.null = text == nullptr;
            c.bytes = text ? text : "";
            return c;
        };
        // The cells stand in the order the index reads them: the number, then Name, Tokki,
        // UserName, TokuiUserName and TokuiID, as the checks below show.
        ShapedResult rows;
        rows.rows.push_back({cell("0312345678"),
                             cell("\x87\x8A"
                                  "Yamada"),
                             cell("note"), cell("Sato"), cell("Mr Y"), cell("1")});
        // Stored with two trailing blanks and looked up without any, while the first number is
        // stored without and looked up with one. Blanks must therefore be ignored on both sides.
        rows.rows.push_back({cell("0455551234  "), cell(nullptr), cell(nullptr), cell(nullptr),
                             cell(nullptr), cell(nullptr)});
        CallerIndex index(rows);
        QVERIFY(index.complete());
        QCOMPARE(index.size(), std::size_t(2));
        const auto yamada = index.find("0312345678 ");
        QVERIFY(yamada);
        QCOMPARE(yamada->Name, std::string("\x87\x8A"
                                           "Yamada"));
        QCOMPARE(yamada->Tokki, std::string("note"));
        QCOMPARE(yamada->UserName, std::string("Sato"));
        QCOMPARE(yamada->TokuiUserName, std::string("Mr Y"));
        QCOMPARE(yamada->TokuiID, std::string("1"));
        const auto bare = index.find("0455551234");
        QVERIFY(bare);
        // A number whose values are all NULL is still found and equals a default CallerValues.
        // That differs from the empty result of find for a number the index does not hold.
        QVERIFY(*bare == CallerValues{});
        QVERIFY(!index.find("0399990000"));

        CallerValues unregistered;
        unregistered.Name = "\x96\xA2\x93\x6F\x98\x5E"; // 未登録
        unregistered.TokuiID = "-1";
        // The first put replaces the values of a number already held and the second adds a new
        // one, so the size goes from 2 to 3.
        index.put("0455551234", unregistered);
        index.put("0399990000", unregistered);
        QCOMPARE(index.size(), std::size_t(3));
        QVERIFY(*index.find("0455551234") == unregistered);
        QVERIFY(*index.find("0399990000") == unregistered);

        ShapedResult many;
        // The loop includes its upper limit, so it makes kMaxNumbers + 1 distinct numbers, one
        // more than the index may hold.
        for (std::size_t i = 0; i <= CallerIndex::kMaxNumbers; ++i)
            many.rows.push_back({cell(std::to_string(i).c_str()), cell("n"), cell(nullptr),
                                 cell(nullptr), cell(nullptr), cell("7")});
        CallerIndex part(many);
        QVERIFY(!part.complete());
        QCOMPARE(part.size(), CallerIndex::kMaxNumbers);
        // The bound holds for later answers too: putting a new number into a full index does not
        // make it grow.
        part.put("new number", unregistered);
        QCOMPARE(part.size(), CallerIndex::kMaxNumbers);
    }

    void eucByteRule_data()
    {
        QTest::addColumn<QByteArray>("sjis");
        QTest::addColumn<QByteArray>("euc");
        QTest::newRow("ascii") << QByteArray("TEL 03-1234 abc") << QByteArray("TEL 03-1234 abc");
        // Lead 82 covers rows 3 and 4, and a second byte from 9F up means the even one, so row 4
        // gives A0 + 4 = A4. A0 is the second cell counted from 9F, giving A2.
        QTest::newRow("hiragana a") << QByteArray("\x82\xA0") << QByteArray("\xA4\xA2");
        // The second byte equals an ASCII backslash, so the pair must be taken together. Lead 95
        // with a low second byte is row 41, giving C9, and 5C is cell 29, giving BD.
        QTest::newRow("0x5C second byte") << QByteArray("\x95\x5C") << QByteArray("\xC9\xBD"); // 表
        QTest::newRow("long vowel") << QByteArray("\x81\x5B") << QByteArray("\xA1\xBC");
        // Leads A0 to DF do not exist, as those values are single bytes, so E0 follows directly on
        // 9F. Lead 9F covers rows 61 and 62, and E0 starts at row 63, giving DF.
        QTest::newRow("kanji E0 lead") << QByteArray("\xE0\x40") << QByteArray("\xDF\xA1");
        // Each half-width kana becomes 8E followed by the same byte, so the EUC-JP text can be
        // longer than its source.
        QTest::newRow("half-width kana")
            << QByteArray("\xB1\xDF") << QByteArray("\x8E\xB1\x8E\xDF");
        QTest::newRow("corporate sign") << QByteArray("\x87\x8A") << QByteArray("\xAD\xEA"); // ㈱
        // Single and double bytes must be told apart by walking from the start: B1 follows a
        // complete pair here and is a kana, not a second byte.
        QTest::newRow("mixed") << QByteArray("A\x82\xA0\xB1Z") << QByteArray("A\xA4\xA2\x8E\xB1Z");
        QTest::newRow("empty") << QByteArray() << QByteArray();
    }
    void eucByteRule()
    {
        QFETCH(QByteArray, sjis);
        QFETCH(QByteArray, euc);
        QCOMPARE(B(SjisToEuc(S(sjis))), euc);
        QCOMPARE(B(EucToSjis(S(euc))), sjis);
    }

    // Every JIS X 0208 position agrees with the system's table conversion, and every
    // double-byte code of the JIS X 0208 lead ranges (NEC rows included) comes back,
    // but for the empty rows 85..88 and 93..94 (leads EB, EC, EF), which hold no CP932
    // character and whose EUC-JP codes are the user-defined area's.
    void eucMatchesStandardAndRoundTrips()
    {
        iconv_t cd = iconv_open("EUC-JP", "SHIFT_JIS");
        QVERIFY(cd != iconv_t(-1));
        int compared = 0;
        for (int c1 = 0x81; c1 <= 0xEF; ++c1) {
            // A0 to DF are not lead bytes, and the other three leads belong to the empty rows
            // named above.
            if ((c1 >= 0xA0 && c1 <= 0xDF) || c1 == 0xEB || c1 == 0xEC || c1 == 0xEF)
                continue;
            for (int c2 = 0x40; c2 <= 0xFC; ++c2) {
                // 7F is not used as a second byte in Shift_JIS, so the cell numbering skips it.
                if (c2 == 0x7F)
                    continue;
                const std::string in{char(c1), char(c2)};
                const std::string mine = SjisToEuc(in);
                // The round trip is checked before iconv is asked, so it also covers codes to
                // which the system's table gives no character.
                QCOMPARE(EucToSjis(mine), in);
                // iconv moves the pointers and lowers the counts it is given, so they are set up
                // anew for each code.
                char src[2] = {char(c1), char(c2)};
                char dst[8];
                char* ps = src;
                char* pd = dst;
                std::size_t sl = 2, dl = sizeof dst;
                // The call with null buffers puts the descriptor back into its initial state, so a
                // code that failed cannot affect the next one.
                iconv(cd, nullptr, nullptr, nullptr, nullptr);
                // A code the system cannot convert is passed over. The two-byte condition also
                // leaves out three-byte results, which are not JIS X 0208 characters.
                if (iconv(cd, &ps, &sl, &pd, &dl) != std::size_t(-1) && sizeof dst - dl == 2) {
                    QCOMPARE(mine, std::string(dst, 2));
                    ++compared;
                }
            }
        }
        iconv_close(cd);
        // Codes that fail to convert are skipped silently above, so without this count a run that
        // compared nothing would still pass.
        QVERIFY(compared > 6000); // the whole of JIS X 0208 was checked
    }

    // Beyond JIS X 0208: IBM extensions and the user-defined area by the eucJP-ms rules,
    // the NEC-selected rows kept on the byte rule.
    void eucBeyondJisX0208_data()
    {
        QTest::addColumn<QByteArray>("sjis");
        QTest::addColumn<QByteArray>("euc");
        QTest::addColumn<QByteArray>("back"); // empty: sjis itself
        QTest::newRow("IBM 髙") << sj("髙") << QByteArray("\x8F\xF4\xFB") << QByteArray();
        QTest::newRow("IBM 﨑") << sj("﨑") << QByteArray("\x8F\xF4\xBD") << QByteArray();
        QTest::newRow("IBM 德") << sj("德") << QByteArray("\x8F\xF4\xBE") << QByteArray();
        QTest::newRow("IBM 纊 (X 0212)")
            << QByteArray("\xFA\x5C") << QByteArray("\x8F\xD4\xE3") << QByteArray();
        // FA 58 and 87 8A are two codes for one character and share one EUC-JP code, so the way
        // back can yield just one of them, the NEC code.
        QTest::newRow("IBM ㈱ reads as NEC ㈱")
            << QByteArray("\xFA\x58") << QByteArray("\xAD\xEA") << QByteArray("\x87\x8A");
        // ED 40 and FA 5C are the same character, but they keep different EUC-JP codes, so each
        // returns to its own bytes. By the byte rule lead ED starts at row 89, giving F9.
        QTest::newRow("NEC-selected 纊 byte rule")
            << QByteArray("\xED\x40") << QByteArray("\xF9\xA1") << QByteArray();
        // Leads F0 and F1 fill rows 85 to 88, so F0 40 starts at F5 A1 and F1 FC ends at F8 FE.
        QTest::newRow("user first")
            << QByteArray("\xF0\x40") << QByteArray("\xF5\xA1") << QByteArray();
        QTest::newRow("user row 88 end")
            << QByteArray("\xF1\xFC") << QByteArray("\xF8\xFE") << QByteArray();
        // Counting on from F1 would put F2 40 at F9 A1, which ED 40 already holds. The characters
        // of leads F2 and F3 therefore go to three-byte codes from 8F EE A1 to 8F F1 FE, and both
        // groups stay reversible.
        QTest::newRow("user moved off NEC-selected")
            << QByteArray("\xF2\x40") << QByteArray("\x8F\xEE\xA1") << QByteArray();
        QTest::newRow("user moved last")
            << QByteArray("\xF3\xFC") << QByteArray("\x8F\xF1\xFE") << QByteArray();
        // Lead F4 is back in the two-byte area and fills its last two rows, FD and FE.
        QTest::newRow("user row 93")
            << QByteArray("\xF4\x40") << QByteArray("\xFD\xA1") << QByteArray();
        QTest::newRow("user G1 last")
            << QByteArray("\xF4\xFC") << QByteArray("\xFE\xFE") << QByteArray();
        // Leads F5 to F9, two rows each, fill the ten three-byte rows 8F F5 to 8F FE.
        QTest::newRow("user G3 first")
            << QByteArray("\xF5\x40") << QByteArray("\x8F\xF5\xA1") << QByteArray();
        QTest::newRow("user last")
            << QByteArray("\xF9\xFC") << QByteArray("\x8F\xFE\xFE") << QByteArray();
        // All three code lengths in one text: ㈱ is 2 bytes, 髙 is 3 with its 8F, 橋 is 2 and the
        // five half-width kana are 2 each. Eleven Shift_JIS bytes become 17, so a length limit
        // must be applied to the converted text.
        QTest::newRow("name with 髙 and ㈱")
            << sj("㈱髙橋ｼｮｳﾃﾝ")
            << QByteArray("\xAD\xEA\x8F\xF4\xFB\xB6\xB6\x8E\xBC\x8E\xAE\x8E\xB3\x8E\xC3\x8E\xDD")
            << QByteArray();
    }
    void eucBeyondJisX0208()
    {
        QFETCH(QByteArray, sjis);
        QFETCH(QByteArray, euc);
        QFETCH(QByteArray, back);
        QCOMPARE(B(SjisToEuc(S(sjis))), euc);
        QCOMPARE(B(EucToSjis(S(euc))), back.isEmpty() ? sjis : back);
    }

    // Every IBM extension and user-defined character comes back as the same character;
    // each agrees with the system's EUC-JP-MS converter but for the 376 user-defined
    // characters moved off the NEC-selected rows.
    void eucExtensionsRoundTrip()
    {
        iconv_t toMs = iconv_open("EUC-JP-MS", "CP932");
        iconv_t toUcs = iconv_open("UTF-32LE", "CP932");
        QVERIFY(toMs != iconv_t(-1) && toUcs != iconv_t(-1));
        // Converts a single character and returns nothing if the converter has no mapping for it.
        // Sixteen bytes are plenty, since a character takes 4 bytes in UTF-32LE and at most 3 in
        // EUC-JP.
        auto conv = [](iconv_t cd, const std::string& in) -> std::optional<std::string> {
            std::string src = in;
            char out[16];
            char* ps = src.data();
            char* pd = out;
            std::size_t sl = src.size(), dl = sizeof out;
            iconv(cd, nullptr, nullptr, nullptr, nullptr);
            if (iconv(cd, &ps, &sl, &pd, &dl) == std::size_t(-1))
                return std::nullopt;
            return std::string(out, sizeof out - dl);
        };
        int ibm = 0, user = 0, moved = 0;
        for (int c1 = 0xF0; c1 <= 0xFC; ++c1) {
            for (int c2 = 0x40; c2 <= 0xFC; ++c2) {
                if (c2 == 0x7F)
                    continue;
                const std::string in{char(c1), char(c2)};
                const std::optional<std::string> ms = conv(toMs, in);
                if (!ms)
                    continue; // not a CP932 character
                const std::string mine = SjisToEuc(in);
                const std::string back = EucToSjis(mine);
                // Characters are compared through Unicode, not by their bytes, because an IBM code
                // may come back as its NEC twin, as FA 58 does.
                QCOMPARE(conv(toUcs, back), conv(toUcs, in));
                // Leads FA to FC are the IBM extensions. Their EUC-JP code must match the
                // system's, but the returned bytes are not compared with the input because of the
                // twins.
                if (c1 >= 0xFA) {
                    ++ibm;
                    QCOMPARE(B(mine), B(*ms));
                } else if (c1 == 0xF2 || c1 == 0xF3) {
                    // For leads F2 and F3 the system's code is deliberately not compared. What
                    // must hold is that the bytes come back unchanged.
                    ++moved;
                    QCOMPARE(B(back), B(in));
                } else {
                    ++user;
                    QCOMPARE(B(mine), B(*ms));
                    QCOMPARE(B(back), B(in));
                }
            }
        }
        iconv_close(toMs);
        iconv_close(toUcs);
        // Ten leads, F0 to F9, with 188 second bytes each make 1880, and the two moved leads make
        // 376. The totals prove that no user-defined character was skipped as unconvertible.
        QCOMPARE(user + moved, 1880);
        QCOMPARE(moved, 376);
        QVERIFY(ibm > 380);
        // A JIS X 0212 character that CP932 lacks reads as the geta mark.
        QCOMPARE(B(EucToSjis("A\x8F\xB0\xA1Z")), QByteArray("A\x81\xACZ"));
        // 0x8F without two EUC-JP bytes after it is an ordinary lead byte of the byte rule.
        QCOMPARE(B(EucToSjis("\x8F\xA1")), QByteArray("x@"));
    }

    // Bytes that form no complete code are kept rather than dropped or replaced, unlike a valid
    // character that CP932 lacks, which becomes the geta mark.
    void eucEdgeBytes()
    {
        // A lead byte with nothing after it passes unchanged in both directions.
        QCOMPARE(SjisToEuc("A\x82"), std::string("A\x82"));
        QCOMPARE(EucToSjis("A\xA4"), std::string("A\xA4"));
        // 0x80 and 0xFF pass through EucToSjis.
        QCOMPARE(EucToSjis("\x80\xFF"), std::string("\x80\xFF"));
    }

    // A code must match in full and in case: "p" and "**" give an empty text. An empty code is a
    // case of its own and does have a text, so an empty result means an unknown code.
    void hiddenNumberText_data()
    {
        QTest::addColumn<QByteArray>("code");
        QTest::addColumn<QByteArray>("text");
        QTest::newRow("***") << QByteArray("***") << sj("番号非通知(Y)");
        QTest::newRow("P") << QByteArray("P") << sj("ユーザー拒否");
        QTest::newRow("C") << QByteArray("C") << sj("公衆電話");
        QTest::newRow("O") << QByteArray("O") << sj("表示圏外");
        QTest::newRow("S") << QByteArray("S") << sj("表示圏外");
        QTest::newRow("empty") << QByteArray() << sj("理由なし");
        QTest::newRow("lower p") << QByteArray("p") << QByteArray();
        QTest::newRow("X") << QByteArray("X") << QByteArray();
        QTest::newRow("**") << QByteArray("**") << QByteArray();
    }
    void hiddenNumberText()
    {
        QFETCH(QByteArray, code);
        QFETCH(QByteArray, text);
        QCOMPARE(B(HiddenNumberText(S(code))), text);
    }

    void normalizeTelNo_data()
    {
        QTest::addColumn<QByteArray>("telNo");
        QTest::addColumn<QByteArray>("kyokuban");
        QTest::addColumn<QByteArray>("result");
        // Removing 184 leaves a number that starts with 0, so the area code 03 is not put in
        // front.
        QTest::newRow("184 prefix")
            << QByteArray("1840312345678") << QByteArray("03") << QByteArray("0312345678");
        QTest::newRow("0077 prefix")
            << QByteArray("00770312345678") << QByteArray() << QByteArray("0312345678");
        // One prefix of each kind can go, the 186 first and then the 0033 behind it.
        QTest::newRow("186 then 0033")
            << QByteArray("18600330312345678") << QByteArray() << QByteArray("0312345678");
        // 0077 is removed, but the 184 behind it stays, since that prefix is looked for before
        // 0077 and not again. The remaining 184031234 does not start with 0, so 06 goes in front.
        QTest::newRow("prefixes only in order")
            << QByteArray("0077184031234") << QByteArray("06") << QByteArray("06184031234");
        QTest::newRow("area code added")
            << QByteArray("12345678") << QByteArray("03") << QByteArray("0312345678");
        QTest::newRow("no area code set")
            << QByteArray("12345678") << QByteArray() << QByteArray("12345678");
        QTest::newRow("star suffix")
            << QByteArray("0312345678*1") << QByteArray() << QByteArray("0312345678");
        QTest::newRow("slash suffix")
            << QByteArray("0312345678/2") << QByteArray() << QByteArray("0312345678");
        // The star cuts off "*6" and the slash cuts off "/5", leaving the digits before both.
        QTest::newRow("star then slash")
            << QByteArray("031234/5*6") << QByteArray() << QByteArray("031234");
        // Nothing is left before the star, and the result stays empty: no area code is added, and
        // the text for an empty number is not given either.
        QTest::newRow("leading star") << QByteArray("*123") << QByteArray("03") << QByteArray();
        // A number replaced by a reason text does not get the area code in front of it.
        QTest::newRow("P") << QByteArray("P") << QByteArray("03") << sj("ユーザー拒否");
        QTest::newRow("withheld") << QByteArray("***") << QByteArray() << sj("番号非通知(Y)");
        QTest::newRow("X") << QByteArray("X") << QByteArray() << QByteArray();
        QTest::newRow("empty") << QByteArray() << QByteArray("03") << sj("理由なし");
        // A number that becomes empty by losing its prefix gives an empty result, unlike one that
        // arrives empty.
        QTest::newRow("184 alone") << QByteArray("184") << QByteArray("03") << QByteArray();
        // The codes for hidden numbers are recognised behind a prefix too.
        QTest::newRow("184 then P") << QByteArray("184P") << QByteArray() << sj("ユーザー拒否");
        // A leading 0 marks a number as complete, so normalizing a result again with another area
        // code leaves it as it is.
        QTest::newRow("already normal")
            << QByteArray("0312345678") << QByteArray("06") << QByteArray("0312345678");
    }
    void normalizeTelNo()
    {
        QFETCH(QByteArray, telNo);
        QFETCH(QByteArray, kyokuban);
        QFETCH(QByteArray, result);
        QCOMPARE(B(NormalizeTelNo(S(telNo), S(kyokuban))), result);
    }

    void summarySqlTexts_data()
    {
        // The cases show the choices: rg1 is the period (all, this month, last month), rg2 the
        // order (party, charge, count), rg3 the direction (all, out, in) and rg4 the grouping
        // (number, party, parent).
        QTest::addColumn<int>("rg1");
        QTest::addColumn<int>("rg2");
        QTest::addColumn<int>("rg3");
        QTest::addColumn<int>("rg4");
        QTest::addColumn<int>("driver");
        QTest::addColumn<QString>("sql");
        QTest::addColumn<int>("width");
        const QString base0 =
            "select MT.TokuiCode1, MT.TokuiCode2, TS.TelNo, SUM(TS.Charge) as ACCOUNT, Count(*) C, "
            "MT.TokuiNameS from TSyslog TS left outer join TTelNo TT on (TT.TelNo = TS.TelNo) left "
            "outer join MTokui MT on (MT.TokuiID = TT.TokuiID) Where TS.TelNo is not null";
        // Without a column for the number, TokuiCode1 is selected a second time under the name
        // TelNo, so all three forms return the same six column names, though in a different order.
        const QString base1 = "select MT.TokuiCode1, MT.TokuiCode2, SUM(TS.Charge) as ACCOUNT, "
                              "Count(*) C, MT.TokuiNameS, MT.TokuiCode1 as TelNo from TSyslog TS "
                              "left outer join TTelNo TT on (TT.TelNo = TS.TelNo) left outer join "
                              "MTokui MT on (MT.TokuiID = TT.TokuiID) Where TS.TelNo is not null";
        // The parent form joins MTokui twice: MT is the number's own party and MT2 the one its
        // ParentID points to, which supplies the codes and the name.
        const QString base2 =
            "select MT2.TokuiCode1, MT2.TokuiCode2, SUM(TS.Charge) as ACCOUNT, Count(*) C, "
            "MT2.TokuiNameS, MT2.TokuiCode1 as TelNo from TSyslog TS left outer join TTelNo TT on "
            "(TT.TelNo = TS.TelNo) left outer join MTokui MT on (MT.TokuiID = TT.TokuiID) left "
            "outer join MTokui MT2 on (MT2.TokuiID = MT.ParentID) Where TS.TelNo is not null";
        // Each grouping lists every selected column that is not an aggregate; g0 also has the
        // number, which gives one row per number.
        const QString g0 = " group by MT.TokuiCode1, MT.TokuiCode2, TS.TelNo, MT.TokuiNameS";
        const QString g1 = " group by MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS";
        const QString g2 = " group by MT2.TokuiCode1, MT2.TokuiCode2, MT2.TokuiNameS";
        // The day is 31 January 2024 for every row (a leap year, a month end).
        QTest::newRow("all/party/all/number fb")
            << 0 << 0 << 0 << 0 << 0 << base0 + g0 + " order by MT.TokuiCode1, MT.TokuiCode2"
            << 120;
        QTest::newRow("all/party/all/number my")
            << 0 << 0 << 0 << 0 << 1 << base0 + g0 + " order by MT.TokuiCode1, MT.TokuiCode2"
            << 120;
        // The month is a half-open range, from its first day up to but not including the first of
        // the next. Times on 31 January are thus included without naming a last moment.
        QTest::newRow("month/charge/out/party fb")
            << 1 << 1 << 1 << 1 << 0
            << base1 +
                   " and TS.LogDate >= '2024-01-01' and TS.LogDate < '2024-02-01' and TS.SR = 'S'" +
                   g1 + " order by SUM(TS.Charge) DESC"
            << 0;
        // The drivers differ in the order clause: driver 0 repeats the aggregate expression,
        // driver 1 uses the column's alias.
        QTest::newRow("month/charge/out/party my")
            << 1 << 1 << 1 << 1 << 1
            << base1 +
                   " and TS.LogDate >= '2024-01-01' and TS.LogDate < '2024-02-01' and TS.SR = 'S'" +
                   g1 + " order by ACCOUNT DESC"
            << 0;
        // The month before January 2024 lies in the previous year, so both the year and the month
        // must step back.
        QTest::newRow("last month/count/in/parent fb")
            << 2 << 2 << 2 << 2 << 0
            << base2 +
                   " and TS.LogDate >= '2023-12-01' and TS.LogDate < '2024-01-01' and TS.SR = 'R'" +
                   g2 + " order by Count(*) DESC"
            << 0;
        QTest::newRow("last month/count/in/parent my")
            << 2 << 2 << 2 << 2 << 1
            << base2 +
                   " and TS.LogDate >= '2023-12-01' and TS.LogDate < '2024-01-01' and TS.SR = 'R'" +
                   g2 + " order by C DESC"
            << 0;
        QTest::newRow("parent by party order")
            << 0 << 0 << 0 << 2 << 1 << base2 + g2 + " order by MT2.TokuiCode1, MT2.TokuiCode2"
            << 0;
        // A driver other than 0 and 1 gets no order clause, even though rg2 asks for one by
        // charge.
        QTest::newRow("other driver: no order") << 0 << 1 << 0 << 0 << 2 << base0 + g0 << 120;
    }
    void summarySqlTexts()
    {
        QFETCH(int, rg1);
        QFETCH(int, rg2);
        QFETCH(int, rg3);
        QFETCH(int, rg4);
        QFETCH(int, driver);
        QFETCH(QString, sql);
        QFETCH(int, width);
        const SummaryStatement st =
            BuildPerCallSummarySql(rg1, rg2, rg3, rg4, driver, QDate(2024, 1, 31));
        QCOMPARE(QString::fromStdString(st.sql), sql);
        QCOMPARE(st.telNoWidth, width);
        // Both builders must report the same width, 120 when rows are grouped by number and 0
        // otherwise. Just the width is compared, as their statements are not the same text.
        QCOMPARE(BuildSummarySql(rg1, rg2, rg3, rg4, driver, QDate(2024, 1, 31)).telNoWidth, width);
    }

    void summaryMonthBounds_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<int>("rg1");
        QTest::addColumn<QString>("bounds");
        QTest::addColumn<QString>("month");
        // The bounds text starts in the middle of the condition, because the test puts the column
        // and the comparison in front of it.
        QTest::newRow("this month, 31 Jan")
            << QDate(2024, 1, 31) << 1 << "'2024-01-01' and TS.LogDate < '2024-02-01'"
            << "202401";
        // February has no day 31, so stepping back a month from 31 March must still land in
        // February and not slip into March.
        QTest::newRow("last month, 31 Mar")
            << QDate(2024, 3, 31) << 2 << "'2024-02-01' and TS.LogDate < '2024-03-01'"
            << "202402";
        QTest::newRow("last month, 1 Jan")
            << QDate(2025, 1, 1) << 2 << "'2024-12-01' and TS.LogDate < '2025-01-01'"
            << "202412";
        // Here the upper bound is what crosses the year: December ends before 1 January 2025.
        QTest::newRow("this month, December")
            << QDate(2024, 12, 15) << 1 << "'2024-12-01' and TS.LogDate < '2025-01-01'"
            << "202412";
    }
    void summaryMonthBounds()
    {
        QFETCH(QDate, today);
        QFETCH(int, rg1);
        QFETCH(QString, bounds);
        QFETCH(QString, month);
        for (int driver : {0, 1}) {
            // With no direction chosen nothing is added after the date range, so the group clause
            // must follow it directly.
            const std::string perCall = BuildPerCallSummarySql(rg1, 0, 0, 0, driver, today).sql;
            QVERIFY2(QString::fromStdString(perCall).contains(" and TS.LogDate >= " + bounds +
                                                              " group by"),
                     perCall.c_str());
            // By default this builder picks the month by an unquoted year-and-month number, such
            // as 202401, instead of a range of dates.
            const std::string sql = BuildSummarySql(rg1, 0, 0, 0, driver, today).sql;
            QVERIFY2(QString::fromStdString(sql).contains(" Where S.LogMonth = " + month + " and "),
                     sql.c_str());
            // With the last argument false, the same builder selects by the date range and groups
            // by number, so both of its forms must agree on which month is meant.
            const std::string rows = BuildSummarySql(rg1, 0, 0, 0, driver, today, false).sql;
            QVERIFY2(QString::fromStdString(rows).contains(" and TS.LogDate >= " + bounds +
                                                           " group by TS.TelNo"),
                     rows.c_str());
        }
    }

    void oldLogCutOff_data()
    {
        QTest::addColumn<QDate>("today");
        QTest::addColumn<QDate>("cutOff");
        // The cut-off is three calendar months back, with the day limited to the length of that
        // month: 31 May becomes 28 February, or 29 in a leap year.
        QTest::newRow("31 May") << QDate(2023, 5, 31) << QDate(2023, 2, 28);
        QTest::newRow("31 May leap") << QDate(2024, 5, 31) << QDate(2024, 2, 29);
        // A day that exists in the earlier month is kept, and the year steps back when needed.
        QTest::newRow("15 Mar") << QDate(2024, 3, 15) << QDate(2023, 12, 15);
        QTest::newRow("31 Dec") << QDate(2024, 12, 31) << QDate(2024, 9, 30);
    }
    void oldLogCutOff()
    {
        QFETCH(QDate, today);
        QFETCH(QDate, cutOff);
        QCOMPARE(OldLogCutOff(today), cutOff);
    }

    void colours()
    {
        // The red part is the lowest byte and the blue part the highest: yellow, red with green,
        // is 00FFFF, and navy, a half blue, is 800000.
        QCOMPARE(ColorFromText("clYellow"), std::optional<std::uint32_t>(0x00FFFF));
        QCOMPARE(ColorFromText("CLNAVY"), std::optional<std::uint32_t>(0x800000));
        QCOMPARE(ColorFromText("$00C0FFEE"), std::optional<std::uint32_t>(0xC0FFEE));
        // A text that is neither a known name nor a $ value gives no colour, which is distinct
        // from black, whose value is 0.
        QVERIFY(!ColorFromText("yellowish"));
        // A value that has a name is written as that name, and another as $ with eight hex digits.
        // Both forms can be read back by ColorFromText.
        QCOMPARE(ColorToText(0x00FFFF), std::string("clYellow"));
        QCOMPARE(ColorToText(0x123456), std::string("$00123456"));
    }

    void csvValues()
    {
        // A leading apostrophe needs no quotes. Commas, quotes and line breaks do, since they
        // would otherwise end the field or the row.
        QCOMPARE(CsvValue("'0312345678"), std::string("'0312345678"));
        QCOMPARE(CsvValue("a,b"), std::string("\"a,b\""));
        // Quotes inside a quoted value are doubled, so the result ends in three: two for the one
        // in the text and one that closes the field.
        QCOMPARE(CsvValue("say \"hi\""), std::string("\"say \"\"hi\"\"\""));
        QCOMPARE(CsvValue("two\r\nlines"), std::string("\"two\r\nlines\""));
        // Each line gets its own line break, the last one included, so an empty list gives an
        // empty text and not a lone break.
        QCOMPARE(JoinCrLf({"a,", "b,"}), std::string("a,\r\nb,\r\n"));
        QCOMPARE(JoinCrLf({}), std::string());
    }

    void sqlValues()
    {
        const db::Column text{"TokuiName", db::ColumnType::Text, 50, 0};
        const db::Column small{"TokuiKubun", db::ColumnType::Int16, 2, 0};
        const db::Column stamp{"SaveDate", db::ColumnType::Timestamp, 8, 0};
        auto cell = [](const char* v) { return db::Cell{false, v}; };
        const db::Cell null{true, {}};
        QCOMPARE(SqlValue(text, cell("Tanaka & Co."), false), std::string("'Tanaka & Co.'"));
        // O’Hara: the apostrophe becomes ’, and the text a byte literal.
        QCOMPARE(SqlValue(text, cell("O'Hara"), false), std::string("X'4F816648617261'"));
        // A null text is written as an empty string, so null and empty become the same on export.
        // Numbers and timestamps keep the difference and write NULL.
        QCOMPARE(SqlValue(text, null, false), std::string("''"));
        QCOMPARE(SqlValue(text, cell(""), false), std::string("''"));
        QCOMPARE(SqlValue(small, cell("-1"), false), std::string("-1"));
        QCOMPARE(SqlValue(small, null, false), std::string("NULL"));
        // The date separators change from dashes to slashes, and a time of exactly midnight is
        // left out.
        QCOMPARE(SqlValue(stamp, cell("2024-01-31 13:05:09"), false),
                 std::string("'2024/01/31 13:05:09'"));
        QCOMPARE(SqlValue(stamp, cell("2024-01-31 00:00:00"), false), std::string("'2024/01/31'"));
        QCOMPARE(SqlValue(stamp, null, false), std::string("NULL"));
        // EUC-JP あｱ read back as Shift_JIS.
        QCOMPARE(SqlValue(text, cell("\xA4\xA2\x8E\xB1"), true), std::string("X'82A0B1'"));
        // 表 ends in a backslash byte; a plain backslash and a line break are bytes too.
        QCOMPARE(SqlValue(text, cell("\x95\x5C"), false), std::string("X'955C'"));
        QCOMPARE(SqlValue(text, cell("a\\b"), false), std::string("X'615C62'"));
        QCOMPARE(SqlValue(text, cell("a\r\nb"), false), std::string("X'610D0A62'"));
    }
};

// Runs the tests with a QCoreApplication, so no display is needed. The moc file is included below
// because the Q_OBJECT class is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestDataRules)
#include "tst_datarules.moc"
