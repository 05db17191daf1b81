/*
 * Turns the bytes of an address-book file into customers in the database, in steps that each take
 * the previous one's result. The file is split into a header and records, captions are matched to
 * fields, and every record is checked against a snapshot of the stored names, numbers and codes.
 * The checks collect problems instead of stopping at the first, so one pass can report the whole
 * file. The writing step does not take over an earlier plan: inside its transaction it reads a new
 * snapshot, plans again, and inserts only when that plan has no problems. Parsing, mapping and
 * planning touch no database; the snapshot and the import run statements on the connection they
 * are given.
 */
#include "CustomerImport.h"

#include "Exports.h"
#include "TokuiIds.h"

#include "Cp932Qt.h"
#include "DbText.h"
#include "IniFile.h"
#include "SjisCodec.h"
#include "TelNoRules.h"

#include <QStringList>

#include <algorithm>
#include <memory>
#include <optional>
#include <unordered_map>

namespace telvane {

namespace {

// Without ASCII blanks and full-width spaces (CP932 0x81 0x40) at either end.
std::string trimSjis(std::string_view s)
{
    // The text is walked forward by whole characters, because a backward scan could cut a
    // character in half. In 0x83 0x81 0x40 the last two bytes look like a full-width space but are
    // the end of "メ" and an "@". Here end moves to 2 and then 3, so nothing is lost.
    std::size_t begin = 0;
    std::size_t end = 0; // one past the last character that is not blank
    bool leading = true;
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        const std::size_t width = sjis::CharLength(s, i);
        const bool blank =
            b == ' ' || b == '\t' ||
            (width == 2 && b == 0x81 && static_cast<unsigned char>(s[i + 1]) == 0x40);
        if (!blank) {
            if (leading)
                begin = i;
            leading = false;
            end = i + width;
        }
        i += width;
    }
    // leading is still true when no character other than blanks was met, which includes empty
    // input.
    return leading ? std::string() : std::string(s.substr(begin, end - begin));
}

// Line breaks inside a quoted field become one blank (a name or an address is one line).
std::string oneLine(const std::string& s)
{
    if (s.find_first_of("\r\n") == std::string::npos)
        return s;
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '\r' || s[i] == '\n') {
            // CR LF gives one blank, a lone CR or LF gives one each, so "a\r\nb" becomes "a b".
            if (s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')
                ++i;
            out += ' ';
        } else
            out += s[i];
    }
    return out;
}

// Reads the lead byte for the number of continuation bytes, then checks that each has the bit
// pattern 10xxxxxx. 0x80 to 0xC1 and anything above 0xF4 cannot start a character and end the
// check. Empty and pure ASCII text pass, so the caller also asks for high bytes.
bool isValidUtf8(std::string_view s)
{
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::size_t n = 0;
        if (b < 0x80)
            n = 0;
        else if (b >= 0xC2 && b <= 0xDF)
            n = 1;
        else if (b >= 0xE0 && b <= 0xEF)
            n = 2;
        else if (b >= 0xF0 && b <= 0xF4)
            n = 3;
        else
            return false;
        // The sequence must end inside the text: with two bytes left of a three-byte character, i
        // + n equals the size and the text is refused before s[i + k] could read past it.
        if (i + n >= s.size() && n > 0)
            return false;
        for (std::size_t k = 1; k <= n; ++k)
            if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
                return false;
        i += n + 1;
    }
    return true;
}

// Bytes below 0x80 read the same in UTF-8 and in this program's CP932 handling, so text without
// high bytes gives no hint of its encoding and needs no conversion.
bool hasHighBytes(std::string_view s)
{
    return std::any_of(s.begin(), s.end(),
                       [](char c) { return static_cast<unsigned char>(c) >= 0x80; });
}

QString q(const char* utf8)
{
    return QString::fromUtf8(utf8);
}

// oneLine runs first because trimSjis does not strip line breaks; a quoted field holding only a
// line break therefore counts as blank. A line of separators alone is blank too.
bool isBlankRecord(const std::vector<std::string>& fields)
{
    return std::all_of(fields.begin(), fields.end(),
                       [](const std::string& f) { return trimSjis(oneLine(f)).empty(); });
}

} // namespace

// Works in three passes: settle encoding and delimiter, split the raw bytes with a small state
// machine, then fit each record to the header's width and convert UTF-8 to CP932. Problems are
// added to the table and parsing goes on where it can, so a caller must look at problems even when
// records are present.
ImportTable ParseImportFile(std::string_view bytes, ImportEncoding encoding,
                            ImportDelimiter delimiter)
{
    ImportTable table;
    if (bytes.size() > kImportMaxFileBytes) {
        table.problems.push_back(
            {0,
             q("ファイルが大きすぎます（最大 %1 MB）。").arg(kImportMaxFileBytes / (1024 * 1024))});
        return table;
    }
    bool bom = false;
    // The mark is removed whatever encoding was asked for, otherwise it would stick to the first
    // caption. It decides the encoding only under Auto.
    if (bytes.substr(0, 3) == "\xEF\xBB\xBF") {
        bytes.remove_prefix(3);
        bom = true;
    }
    if (encoding == ImportEncoding::Auto)
        encoding = bom || (hasHighBytes(bytes) && isValidUtf8(bytes)) ? ImportEncoding::Utf8
                                                                      : ImportEncoding::ShiftJis;
    table.encoding = encoding;

    // Only the text up to the first LF is counted. A tie, including a header of a single column,
    // goes to the comma: two tabs and one comma choose tab, one of each chooses comma.
    if (delimiter == ImportDelimiter::Auto) {
        const std::string_view first = bytes.substr(0, bytes.find('\n'));
        const auto tabs = std::count(first.begin(), first.end(), '\t');
        const auto commas = std::count(first.begin(), first.end(), ',');
        delimiter = tabs > commas ? ImportDelimiter::Tab : ImportDelimiter::Comma;
    }
    const char sep = delimiter == ImportDelimiter::Tab ? '\t' : ',';
    table.delimiter = sep;

    // The bytes that end a field or a record are ASCII and never a CP932 second byte
    // (0x40 and above) or part of a UTF-8 sequence, so the split works on either encoding.
    std::vector<ImportRecord> raw;
    // State of the split: current and field collect the open record and field, quoted is true
    // between the quotes, and fieldStart is true only before a field's first character. line is
    // the physical line being read, while current.line stays at the one where the record began.
    ImportRecord current;
    std::string field;
    bool quoted = false;
    bool fieldStart = true;
    int line = 1;
    current.line = 1;
    bool tooMany = false;
    // The moved-from string is cleared so that the next field starts from a known empty state.
    auto endField = [&] {
        current.fields.push_back(std::move(field));
        field.clear();
        fieldStart = true;
    };
    // Closes the last field, then keeps the record unless it is blank. The caller must advance
    // line beforehand, since the next record takes its line number from it here.
    auto endRecord = [&] {
        endField();
        if (!isBlankRecord(current.fields)) {
            // The first kept record is the header, so raw may grow to kImportMaxRecords + 1
            // entries. With the limit of 50000, the 50001st entry is still pushed and the next
            // record that is not blank sets tooMany, which ends the loop.
            if (int(raw.size()) > kImportMaxRecords) // the header and kImportMaxRecords lines
                tooMany = true;
            else
                raw.push_back(std::move(current));
        }
        current = ImportRecord{};
        current.line = line;
    };
    for (std::size_t i = 0; i < bytes.size() && !tooMany; ++i) {
        const char c = bytes[i];
        if (quoted) {
            if (c == '"') {
                // Inside quotes a doubled quote stands for one: "a""b" in quotes is read as a"b. A
                // single quote closes the quoted part, and text after it up to the separator is
                // appended to the same field.
                if (i + 1 < bytes.size() && bytes[i + 1] == '"') {
                    field += '"';
                    ++i;
                } else
                    quoted = false;
            } else {
                // Breaks inside quotes belong to the field but still count as physical lines, so
                // later problems name the right line. For CR LF only the LF is counted.
                if (c == '\n' || (c == '\r' && (i + 1 >= bytes.size() || bytes[i + 1] != '\n')))
                    ++line;
                field += c;
            }
            continue;
        }
        // A quote opens a quoted field only as the field's first character; further in, as in 5"x,
        // it is ordinary text.
        if (c == '"' && fieldStart) {
            quoted = true;
            fieldStart = false;
        } else if (c == sep) {
            endField();
        } else if (c == '\r' || c == '\n') {
            if (c == '\r' && i + 1 < bytes.size() && bytes[i + 1] == '\n')
                ++i;
            // Counted before endRecord, which stamps the new value on the following record.
            ++line;
            endRecord();
        } else {
            field += c;
            fieldStart = false;
        }
    }
    if (tooMany) {
        table.problems.push_back({0, q("行が多すぎます（最大 %1 件）。").arg(kImportMaxRecords)});
    } else {
        // An open quote swallows the rest of the file into one field, so the problem names the
        // line where that record began, not the last line.
        if (quoted)
            table.problems.push_back({current.line, q("引用符（\"）が閉じていません。")});
        // A last line without a line break is still pending here. After a final line break all
        // three conditions are false and no extra record arises.
        if (!field.empty() || !current.fields.empty() || quoted)
            endRecord();
    }

    if (raw.empty()) {
        table.problems.push_back({0, q("見出し行がありません。")});
        return table;
    }
    table.header = std::move(raw.front().fields);
    for (std::string& h : table.header)
        h = trimSjis(oneLine(h));
    // Only captions at the end are dropped. An empty one in the middle stays, because column
    // numbers in the mapping are positions in this list.
    while (!table.header.empty() && table.header.back().empty())
        table.header.pop_back();
    if (int(table.header.size()) > kImportMaxColumns) {
        table.problems.push_back({0, q("列が多すぎます（最大 %1 列）。").arg(kImportMaxColumns)});
        table.header.resize(kImportMaxColumns);
    }
    const std::size_t columns = table.header.size();

    table.records.reserve(raw.size() - 1);
    for (std::size_t r = 1; r < raw.size(); ++r) {
        ImportRecord& rec = raw[r];
        // Empty trailing columns past the header carry nothing (the desk's export ends
        // every line with a separator); anything else there means the line has shifted.
        while (rec.fields.size() > columns && trimSjis(rec.fields.back()).empty())
            rec.fields.pop_back();
        if (rec.fields.size() > columns)
            table.problems.push_back(
                {rec.line, q("見出し行より列が多くあります（%1 列、見出しは %2 列）。")
                               .arg(rec.fields.size())
                               .arg(columns)});
        // Afterwards every record has exactly as many fields as the header: short lines are filled
        // with empty fields, and long ones are cut after their problem was noted.
        rec.fields.resize(columns);
        if (encoding == ImportEncoding::Utf8) {
            for (std::string& f : rec.fields) {
                if (!hasHighBytes(f))
                    continue;
                std::string sjis = Utf8ToCp932(f);
                // Converting back and comparing shows whether anything was lost on the way to
                // CP932. Only then are the missing characters worked out for the message.
                if (Cp932ToUtf8(sjis) != f) {
                    const QString missing =
                        notInCp932(QString::fromUtf8(f.data(), qsizetype(f.size())));
                    // Goes by code points rather than QChars, so a character made of a surrogate
                    // pair is kept whole, and each character is listed once per record.
                    for (const uint point : missing.toUcs4()) {
                        const char32_t c = char32_t(point);
                        const QString one = QString::fromUcs4(&c, 1);
                        if (!rec.unmappable.contains(one))
                            rec.unmappable += one;
                    }
                }
                f = std::move(sjis);
            }
        }
        table.records.push_back(std::move(rec));
    }
    // Captions are converted without the round-trip check; a character lost in one raises no
    // problem.
    if (encoding == ImportEncoding::Utf8)
        for (std::string& h : table.header)
            h = Utf8ToCp932(h);
    return table;
}

QString ImportFieldCaption(ImportField field)
{
    switch (field) {
    case ImportField::TokuiName:
        return q("名称");
    case ImportField::TokuiKana:
        return q("フリガナ");
    case ImportField::TokuiNameS:
        return q("略称");
    case ImportField::Zip:
        return q("郵便番号");
    case ImportField::Addr1:
        return q("住所1");
    case ImportField::Addr2:
        return q("住所2");
    case ImportField::Tel1:
        return q("TEL1");
    case ImportField::Tel2:
        return q("TEL2");
    case ImportField::Fax:
        return q("FAX");
    case ImportField::EMail:
        return q("E-Mail");
    case ImportField::Rem:
        return q("備考");
    }
    return {};
}

// PlanImport compares these limits with the size of the stored form, not with a character count.
// The 12 bytes of a telephone column just hold "03-1234-5678" with its hyphens.
int ImportFieldBytes(ImportField field)
{
    switch (field) {
    case ImportField::TokuiName:
    case ImportField::TokuiKana:
    case ImportField::TokuiNameS:
    case ImportField::Addr1:
    case ImportField::Addr2:
        return 50;
    case ImportField::Zip:
        return 8;
    case ImportField::Tel1:
    case ImportField::Tel2:
    case ImportField::Fax:
        return 12;
    case ImportField::EMail:
        return 100;
    case ImportField::Rem:
        return 255;
    }
    return 0;
}

namespace {

QString captionKey(const QString& caption)
{
    QString key = caption.normalized(QString::NormalizationForm_KC).toCaseFolded();
    key.remove(QLatin1Char(' '));
    key.remove(QChar(0x3000));
    return key;
}

} // namespace

// Fields are served in the order of the table and words in the order of their list, so both orders
// are part of the rule. With "顧客名" as the only name caption, TokuiName takes it through its last
// word and TokuiNameS stays at -1. With "TokuiName" present as well, TokuiName takes that column
// and leaves "顧客名" free for the short name.
ImportMapping GuessImportMapping(const std::vector<std::string>& header)
{
    // Each field takes the first of its words that a free column carries: the desk's
    // export names the full name "TokuiName" and the short one "顧客名", while an address
    // book's "顧客名" is the full name.
    static const std::vector<std::pair<ImportField, QStringList>> kWords = {
        {ImportField::TokuiName,
         {q("TokuiName"), q("名称"), q("会社名"), q("顧客名称"), q("得意先名"), q("取引先名"),
          q("氏名"), q("名前"), q("Name"), q("顧客名")}},
        {ImportField::TokuiNameS, {q("TokuiNameS"), q("略称"), q("顧客名"), q("短縮名")}},
        {ImportField::TokuiKana,
         {q("TokuiKana"), q("フリガナ"), q("ふりがな"), q("よみがな"), q("カナ"), q("読み"),
          q("よみ"), q("ヨミ"), q("Kana")}},
        {ImportField::Zip, {q("〒"), q("郵便番号"), q("Zip"), q("〒番号")}},
        {ImportField::Addr1, {q("住所1"), q("住所"), q("所在地"), q("Addr1"), q("Address")}},
        {ImportField::Addr2, {q("住所2"), q("建物名"), q("Addr2")}},
        {ImportField::Tel1,
         {q("Tel1"), q("電話番号1"), q("電話1"), q("電話番号"), q("電話"), q("Tel"), q("Phone")}},
        {ImportField::Tel2,
         {q("Tel2"), q("電話番号2"), q("電話2"), q("携帯電話"), q("携帯"), q("携帯番号"),
          q("Mobile")}},
        {ImportField::Fax, {q("Fax"), q("FAX番号"), q("ファクス"), q("ファックス")}},
        {ImportField::EMail,
         {q("Email"), q("E-Mail"), q("Mail"), q("メール"), q("メールアドレス"), q("Eメール")}},
        {ImportField::Rem, {q("備考"), q("Rem"), q("メモ"), q("摘要"), q("Note"), q("Notes")}},
    };
    std::vector<QString> keys;
    keys.reserve(header.size());
    for (const std::string& h : header)
        keys.push_back(captionKey(fromCp932(h)));
    std::vector<bool> taken(header.size(), false);
    ImportMapping mapping;
    for (const auto& [field, words] : kWords) {
        for (const QString& word : words) {
            const QString key = captionKey(word);
            for (std::size_t c = 0; c < keys.size(); ++c) {
                // A column serves one field only. When a caption occurs twice, the leftmost free
                // column wins.
                if (!taken[c] && keys[c] == key) {
                    taken[c] = true;
                    mapping[field] = int(c);
                    break;
                }
            }
            if (mapping[field] >= 0)
                break;
        }
    }
    return mapping;
}

// Reads whole tables, so the answer holds only as long as nobody else writes; RunImport therefore
// calls it again within its own transaction.
ImportSnapshot ReadImportSnapshot(db::Connection& c, int mojiCode, std::string_view kyokuban)
{
    const DbText dbText(mojiCode);
    auto fromDb = [&dbText](const std::string& s) { return dbText.fromDb(s); };
    ImportSnapshot snap;
    // The outer join keeps numbers whose TokuiID has no customer row. They are still taken and
    // must block an import.
    db::RowSet tels = c.query("select TT.TelNo, MT.TokuiNameS from TTelNo TT left outer join "
                              "MTokui MT on (MT.TokuiID = TT.TokuiID)");
    const int telCol = tels.columnIndex("TelNo");
    const int ownerCol = tels.columnIndex("TokuiNameS");
    snap.telOwners.reserve(tels.rows.size());
    for (const auto& row : tels.rows)
        snap.telOwners.emplace(row[std::size_t(telCol)].bytes,
                               fromDb(row[std::size_t(ownerCol)].bytes));
    // A number registered as the router reports a local line ("55559876") is the same
    // caller as the imported "03-5555-9876".
    for (const auto& row : tels.rows) {
        // The second pass runs after all numbers are in as registered. emplace leaves existing
        // keys alone, so a derived form never replaces the owner of a number registered in exactly
        // that form.
        std::string normal = ImportTelNo(row[std::size_t(telCol)].bytes, kyokuban);
        if (!normal.empty())
            snap.telOwners.emplace(std::move(normal), fromDb(row[std::size_t(ownerCol)].bytes));
    }

    db::RowSet customers = c.query("select TokuiName, TokuiCode1, TokuiCode2 from MTokui");
    const int nameCol = customers.columnIndex("TokuiName");
    const int code1Col = customers.columnIndex("TokuiCode1");
    const int code2Col = customers.columnIndex("TokuiCode2");
    snap.names.reserve(customers.rows.size());
    for (const auto& row : customers.rows) {
        // Trimmed the same way as the names PlanImport looks up, so blanks at either end cannot
        // hide a duplicate.
        snap.names.insert(trimSjis(fromDb(row[std::size_t(nameCol)].bytes)));
        // Codes of other branches are left out because imported customers all get branch "01", and
        // only a clash within it matters.
        if (trimSjis(row[std::size_t(code2Col)].bytes) == "01")
            snap.codes.insert(row[std::size_t(code1Col)].bytes);
    }
    db::RowSet max = c.query(TDM1::NextTokuiCode1Sql());
    if (!max.empty())
        snap.maxCode1 = max.at(0, "MaxCode").bytes;
    return snap;
}

// Normalizes width, rewrites the country code, drops separators and hands the bare digits to
// NormalizeTelNo. "+81 3-1234-5678" becomes "0 3-1234-5678" and then the digits 0312345678. Any
// other character, such as the letters of "ext. 5", makes the whole text no number rather than
// being skipped.
std::string ImportTelNo(std::string_view written, std::string_view kyokuban)
{
    QString text = fromCp932(written).normalized(QString::NormalizationForm_KC).trimmed();
    // +81 3-1234-5678: the country code stands for the leading 0.
    if (text.startsWith(QLatin1String("+81")))
        text = QLatin1Char('0') + text.mid(3);
    // Besides the ASCII hyphen, brackets and full stop these are the Unicode hyphens, dashes and
    // minus sign, and the katakana long-vowel mark, which looks like a dash in Japanese text.
    static const QString kSeparators =
        QStringLiteral("-()\u2010\u2011\u2013\u2014\u2015\u2212\u30FC.");
    QString digits;
    for (const QChar ch : std::as_const(text)) {
        if (ch >= QLatin1Char('0') && ch <= QLatin1Char('9'))
            digits += ch;
        else if (!ch.isSpace() && !kSeparators.contains(ch))
            return {};
    }
    if (digits.isEmpty())
        return {};
    const std::string normal = NormalizeTelNo(digits.toStdString(), kyokuban);
    // The normalized number is checked again, so the caller gets either digits only or an empty
    // string.
    const bool allDigits = !normal.empty() && std::all_of(normal.begin(), normal.end(), [](char c) {
        return c >= '0' && c <= '9';
    });
    return allDigits ? normal : std::string();
}

// Every record goes through all checks and into customers even when it has problems, so counts and
// customers cover the whole file. Only an empty problems list makes the plan fit for use.
ImportPlan PlanImport(const ImportTable& table, const ImportMapping& mapping,
                      const ImportSettings& settings, const ImportSnapshot& snapshot)
{
    ImportPlan plan;
    plan.problems = table.problems;
    if (mapping[ImportField::TokuiName] < 0)
        plan.problems.push_back({0, q("名称の列が選ばれていません。")});
    // Without a header the parser has already reported that, so this second message is held back.
    if (table.records.empty() && !table.header.empty())
        plan.problems.push_back({0, q("見出し行のほかに行がありません。")});
    // New codes count on from this maximum, so one that is not a number blocks the import as a
    // whole. An empty maximum is fine and counting starts at 1.
    if (!snapshot.maxCode1.empty() && !parseIniInteger(snapshot.maxCode1))
        plan.problems.push_back(
            {0,
             q("顧客コードを採番できません（登録済みの最大のコード「%1」が数字ではありません）。")
                 .arg(fromCp932(snapshot.maxCode1))});

    // Both maps remember the line of first use, so a later duplicate can name it.
    std::unordered_map<std::string, int> namesInFile;
    std::unordered_map<std::string, int> telsInFile;
    plan.customers.reserve(table.records.size());
    for (const ImportRecord& rec : table.records) {
        std::vector<ImportProblem> problems;
        auto problem = [&](const QString& text) { problems.push_back({rec.line, text}); };
        // Gives the trimmed text of a field, or an empty string when the field is not mapped or
        // its column lies outside the record. Only the remarks keep their line breaks.
        auto value = [&](ImportField f) {
            const int c = mapping[f];
            if (c < 0 || std::size_t(c) >= rec.fields.size())
                return std::string();
            // The desk's own export guards a value that would start a formula.
            const std::string raw = StripFormulaGuard(rec.fields[std::size_t(c)]);
            return trimSjis(f == ImportField::Rem ? raw : oneLine(raw));
        };
        if (!rec.unmappable.isEmpty())
            problem(q("Shift_JISで表せない文字があります（%1）。").arg(rec.unmappable));

        ImportCustomer cust;
        cust.line = rec.line;
        TokuiValues& v = cust.values;
        v.TokuiCode2 = "01";
        v.TokuiName = value(ImportField::TokuiName);
        v.TokuiKana = value(ImportField::TokuiKana);
        v.TokuiNameS = value(ImportField::TokuiNameS);
        if (v.TokuiNameS.empty())
            v.TokuiNameS = v.TokuiName; // the customer dialog's default short name
        v.Zip = value(ImportField::Zip);
        if (v.Zip.rfind("\x81\xA7", 0) == 0) // a leading 〒
            v.Zip = trimSjis(v.Zip.substr(2));
        v.Addr1 = value(ImportField::Addr1);
        v.Addr2 = value(ImportField::Addr2);
        v.EMail = value(ImportField::EMail);
        v.Rem = value(ImportField::Rem);

        if (v.TokuiName.empty())
            problem(q("名称がありません。"));

        // The two arrays and mapping.registerTel share one order, Tel1, Tel2, Fax; t indexes all
        // three and they must change together.
        const ImportField telFields[] = {ImportField::Tel1, ImportField::Tel2, ImportField::Fax};
        std::string* telValues[] = {&v.Tel1, &v.Tel2, &v.Fax};
        for (int t = 0; t < 3; ++t) {
            const std::string written = value(telFields[t]);
            if (written.empty())
                continue;
            const std::string number = ImportTelNo(written, settings.kyokuban);
            // The column keeps the number as written; one too long for it keeps its digits.
            *telValues[t] =
                written.size() <= std::size_t(ImportFieldBytes(telFields[t])) || number.empty()
                    ? written
                    : number;
            // A number that is not to be registered only fills its column, so text that cannot be
            // read as a number is no problem there.
            if (!mapping.registerTel[std::size_t(t)])
                continue;
            const QString caption = ImportFieldCaption(telFields[t]);
            if (number.empty()) {
                problem(q("%1「%2」は電話番号として読めません。").arg(caption, fromCp932(written)));
                continue;
            }
            if (number.size() > 20) {
                problem(q("%1「%2」は長すぎます（最大 20 桁）。").arg(caption, fromCp932(written)));
                continue;
            }
            // The same number in two fields of one customer is registered once. Without this the
            // check below would report the line as a duplicate of itself.
            if (std::find(cust.telNos.begin(), cust.telNos.end(), number) == cust.telNos.end())
                cust.telNos.push_back(number);
        }

        const std::pair<ImportField, const std::string*> lengths[] = {
            {ImportField::TokuiName, &v.TokuiName},
            {ImportField::TokuiKana, &v.TokuiKana},
            {ImportField::TokuiNameS, &v.TokuiNameS},
            {ImportField::Zip, &v.Zip},
            {ImportField::Addr1, &v.Addr1},
            {ImportField::Addr2, &v.Addr2},
            {ImportField::Tel1, &v.Tel1},
            {ImportField::Tel2, &v.Tel2},
            {ImportField::Fax, &v.Fax},
            {ImportField::EMail, &v.EMail},
            {ImportField::Rem, &v.Rem}};
        for (const auto& [field, text] : lengths) {
            // Measured in the stored encoding because the sizes differ: a half-width katakana
            // takes one byte in CP932 but two in EUC-JP.
            const std::size_t bytes = DbText(settings.mojiCode).storedBytes(*text);
            if (bytes > std::size_t(ImportFieldBytes(field)))
                problem(q("%1が長すぎます（%2 バイト、最大 %3 バイト）。")
                            .arg(ImportFieldCaption(field))
                            .arg(bytes)
                            .arg(ImportFieldBytes(field)));
        }

        if (!v.TokuiName.empty()) {
            // emplace does not overwrite, so when it fails, it->second is the line that used the
            // name first. A repeat within the file is reported as such and not checked against the
            // database as well.
            const auto [it, fresh] = namesInFile.emplace(v.TokuiName, rec.line);
            if (!fresh)
                problem(q("名称「%1」は %2 行目と重複しています。")
                            .arg(fromCp932(v.TokuiName))
                            .arg(it->second));
            else if (snapshot.names.count(v.TokuiName))
                problem(q("名称「%1」の顧客は既に登録されています。").arg(fromCp932(v.TokuiName)));
        }
        // Numbers follow the pattern of the names. cust.telNos and the snapshot's added keys both
        // come from ImportTelNo, so differently written forms of one number meet.
        for (const std::string& number : cust.telNos) {
            const auto [it, fresh] = telsInFile.emplace(number, rec.line);
            const auto owner = snapshot.telOwners.find(number);
            if (!fresh)
                problem(q("電話番号 %1 は %2 行目と重複しています。")
                            .arg(QString::fromStdString(number))
                            .arg(it->second));
            else if (owner != snapshot.telOwners.end())
                problem(q("電話番号 %1 は既に「%2」に登録されています。")
                            .arg(QString::fromStdString(number), fromCp932(owner->second)));
        }

        plan.telNoCount += int(cust.telNos.size());
        plan.problems.insert(plan.problems.end(), problems.begin(), problems.end());
        plan.customers.push_back(std::move(cust));
    }
    std::stable_sort(
        plan.problems.begin(), plan.problems.end(),
        [](const ImportProblem& a, const ImportProblem& b) { return a.line < b.line; });
    return plan;
}

TokuiIdAllocator CounterTokuiID()
{
    return [](db::Connection& c) { return NextTokuiID(c); };
}

namespace {

// The customer dialog's proposal (NextTokuiCode1), counted on for each customer and
// past the codes other customers hold with branch "01".
class CodeCounter
{
public:
    // Widened to 64 bits before adding one, so the largest 32-bit code does not overflow.
    // PlanImport has already refused a maximum that is not a number, so the fallback of 0 does not
    // come into play in RunImport.
    CodeCounter(const ImportSnapshot& snapshot, int keta) : m_taken(snapshot.codes), m_keta(keta)
    {
        if (!snapshot.maxCode1.empty())
            m_next = std::int64_t(parseIniInteger(snapshot.maxCode1).value_or(0)) + 1;
    }
    // Tries numbers upward until one is not taken, and marks it as taken. With five digits and 8
    // next, it tries "00008" and, if that is held, "00009". Longer numbers are not cut, and a
    // minus sign goes before the zeros: -3 gives "-00003". Codes are compared as text, so a stored
    // "8" does not block "00008".
    std::string next()
    {
        for (;;) {
            const std::int64_t n = m_next++;
            std::string digits = std::to_string(n < 0 ? -n : n);
            if (m_keta > 0 && digits.size() < std::size_t(m_keta))
                digits.insert(0, std::size_t(m_keta) - digits.size(), '0');
            std::string code = n < 0 ? "-" + digits : digits;
            if (m_taken.insert(code).second)
                return code;
        }
    }

private:
    std::unordered_set<std::string> m_taken;
    int m_keta;
    std::int64_t m_next = 1;
};

db::Value text(std::string s)
{
    return db::Value::text(std::move(s));
}

} // namespace

ImportResult RunImport(db::Connection& c, const ImportTable& table, const ImportMapping& mapping,
                       const ImportSettings& settings, const TokuiIdAllocator& allocate,
                       ImportProgress& progress)
{
    ImportResult result;
    progress.done = 0;
    // A cancel that came before the start leaves the database untouched; no transaction is opened.
    if (progress.cancel) {
        result.outcome = ImportResult::Outcome::Cancelled;
        return result;
    }
    c.begin();
    try {
        // Read after begin, so that the checks and the inserts belong to the same transaction.
        const ImportSnapshot snapshot = ReadImportSnapshot(c, settings.mojiCode, settings.kyokuban);
        ImportPlan plan = PlanImport(table, mapping, settings, snapshot);
        if (!plan.problems.empty()) {
            c.rollback();
            result.outcome = ImportResult::Outcome::Problems;
            result.problems = std::move(plan.problems);
            return result;
        }
        // Set only after planning, so until then the window sees the total from before with done
        // at 0.
        progress.total = int(plan.customers.size());
        CodeCounter codes(snapshot, settings.tokuiCodeKeta);
        auto insertTokui = c.prepare(TDM1::InsertTokuiSql());
        auto insertTelNo = c.prepare(TDM1::InsertTelNoSql());
        for (ImportCustomer& cust : plan.customers) {
            // Checked before each customer. A cancel that arrives during the last customer's
            // inserts comes too late, and the import is committed.
            if (progress.cancel) {
                c.rollback();
                result.outcome = ImportResult::Outcome::Cancelled;
                return result;
            }
            TokuiValues& v = cust.values;
            v.TokuiID = allocate(c);
            v.TokuiCode1 = codes.next();
            // Needs the id just allocated: the customer becomes its own parent, or has parent 0
            // when hideVexo is set.
            v.Parentid = settings.hideVexo ? 0 : v.TokuiID;
            db::Params params = TokuiParams(v, DbText(settings.mojiCode));
            params.emplace_back("CreateDate", text(settings.createDate));
            params.emplace_back("SaveDate", text(settings.saveDate));
            insertTokui->execute(params);
            for (const std::string& number : cust.telNos)
                insertTelNo->execute({{"TelNo", text(number)},
                                      {"TokuiID", db::Value::int32(v.TokuiID)},
                                      {"TokuiUserName", text({})},
                                      {"JishaUserID", text({})},
                                      {"Tokki", text({})}});
            if (result.customers == 0)
                result.firstId = v.TokuiID;
            result.lastId = v.TokuiID;
            ++result.customers;
            result.telNos += int(cust.telNos.size());
            // Counts customers inserted but not yet committed; a later rollback does not set it
            // back.
            ++progress.done;
        }
        // Both statements are released while the transaction is still open. When an exception
        // leaves the try block, unwinding destroys them before a handler rolls back.
        insertTokui.reset();
        insertTelNo.reset();
        c.commit();
        result.outcome = ImportResult::Outcome::Imported;
        return result;
    } catch (const db::DbError& e) {
        // The rollback has its own try block so that a failure in it does not replace the first
        // error, which is the one to report or rethrow.
        try {
            if (c.inTransaction())
                c.rollback();
        } catch (const db::DbError&) {
            // The transaction dies with the connection.
        }
        // Rethrows the original error, not one from the rollback. Other database errors are turned
        // into a Failed result.
        if (e.connectionLost())
            throw;
        // Starts from a fresh result, since the counts and ids gathered so far belong to rows that
        // were rolled back.
        result = ImportResult{};
        result.outcome = ImportResult::Outcome::Failed;
        result.error = e.what();
        return result;
    } catch (const std::exception& e) {
        // Never out of the worker's event loop: anything else fails the import too.
        try {
            if (c.inTransaction())
                c.rollback();
        } catch (const db::DbError&) {
        }
        result = ImportResult{};
        result.outcome = ImportResult::Outcome::Failed;
        result.error = e.what();
        return result;
    }
}

} // namespace telvane
