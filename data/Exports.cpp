/*
 * Turns fetched rows into lines of text in memory, as CSV from a data set or as SQL insert
 * statements from a raw result. On the CSV path a cell goes through DataSet::text, then the
 * apostrophe mark or the formula guard, and last CsvValue, so that the quotes enclose the finished
 * value. On the SQL path SqlInsertLines has SqlValue write each cell as a literal chosen by its
 * column's type.
 */
#include "Exports.h"

#include "Cp932Qt.h"
#include "DataSet.h"
#include "EucSjis.h"

namespace telvane {

std::string CsvValue(std::string_view value)
{
    // A search by bytes is enough for CP932: second bytes start at 0x40, above the comma, the
    // quote, CR and LF, so no half of a character matches.
    if (value.find_first_of(",\"\r\n") == std::string_view::npos)
        return std::string(value);
    std::string out = "\"";
    for (char c : value) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

bool startsFormula(std::string_view value)
{
    return !value.empty() &&
           std::string_view("=+-@\t\r").find(value.front()) != std::string_view::npos;
}

bool textColumn(db::ColumnType type)
{
    return !db::IsNumberType(type) && type != db::ColumnType::Timestamp &&
           type != db::ColumnType::Date && type != db::ColumnType::Time;
}

} // namespace

std::string FormulaSafeText(std::string value)
{
    if (startsFormula(value))
        value.insert(0, 1, '\'');
    return value;
}

std::string StripFormulaGuard(std::string value)
{
    // The apostrophe goes only where a formula character follows it: "'=1" becomes "=1", while
    // "'abc" and a lone "'" stay.
    if (value.size() > 1 && value.front() == '\'' &&
        startsFormula(std::string_view(value).substr(1)))
        value.erase(0, 1);
    return value;
}

std::vector<std::string> DataSetCsvLines(const DataSet& set, std::string_view apostropheColumn)
{
    std::vector<std::string> lines;
    std::string caption;
    for (int f = 0; f < set.fieldCount(); ++f) {
        const FieldSpec& field = set.field(f);
        caption += field.caption.isEmpty() ? field.name : toCp932(field.caption);
        caption += ',';
    }
    lines.push_back(std::move(caption));
    // -1 equals no field index, so with an empty or unknown column name no column is marked.
    const int marked = apostropheColumn.empty() ? -1 : set.fieldIndex(apostropheColumn);
    for (int r = 0; r < set.recordCount(); ++r) {
        std::string line;
        for (int f = 0; f < set.fieldCount(); ++f) {
            std::string v = set.text(r, f);
            // The marked column skips the formula guard; with both, a number beginning with "+"
            // would get two apostrophes.
            if (f == marked)
                v.insert(0, 1, '\'');
            else if (textColumn(set.fieldType(f)))
                v = FormulaSafeText(std::move(v));
            line += CsvValue(v);
            line += ',';
        }
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string SqlValue(const db::Column& column, const db::Cell& cell, bool eucToSjis)
{
    const bool integer =
        column.type == db::ColumnType::Int16 || column.type == db::ColumnType::Int32;
    const bool timeStamp =
        column.type == db::ColumnType::Timestamp || column.type == db::ColumnType::Date;
    if (integer)
        return cell.null ? "NULL" : cell.bytes;
    if (cell.null && timeStamp)
        return "NULL";
    std::string text = timeStamp ? DateTimeText(cell.bytes) : cell.bytes;
    if (eucToSjis)
        text = EucToSjis(text);
    std::string bytes;
    bool plain = true;
    for (char c : text) {
        // The replacement bytes lie outside ASCII, so one apostrophe sends the whole value to the
        // hexadecimal form: "O'N" gives X'4F81664E'. The quoted form below therefore holds no
        // apostrophe that could end the literal early.
        if (c == '\'') {
            bytes += "\x81\x66"; // ’
            plain = false;
            continue;
        }
        // char may be signed; without the cast, bytes from 0x80 up could compare as negative
        // numbers.
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u > 0x7E || c == '\\')
            plain = false;
        bytes += c;
    }
    // An empty text is still plain here and gives ''.
    if (plain)
        return "'" + bytes + "'";
    static const char kHex[] = "0123456789ABCDEF";
    std::string out = "X'";
    for (char c : bytes) {
        const auto u = static_cast<unsigned char>(c);
        out += kHex[u >> 4];
        out += kHex[u & 0x0F];
    }
    out += '\'';
    return out;
}

std::vector<std::string> SqlInsertLines(const db::RowSet& rows, std::string_view head,
                                        bool eucToSjis)
{
    std::string columns;
    for (std::size_t c = 0; c < rows.columns.size(); ++c) {
        if (c)
            columns += ',';
        columns += rows.columns[c].name;
    }
    std::vector<std::string> lines;
    lines.reserve(rows.rows.size());
    for (const auto& row : rows.rows) {
        std::string line(head);
        line += columns;
        // The parenthesis closed here is the one that head must leave open before the column
        // names.
        line += ") values (";
        for (std::size_t c = 0; c < row.size(); ++c) {
            if (c)
                line += ',';
            line += SqlValue(rows.columns[c], row[c], eucToSjis);
        }
        line += ");";
        lines.push_back(std::move(line));
    }
    return lines;
}

std::string JoinCrLf(const std::vector<std::string>& lines)
{
    std::string out;
    for (const std::string& l : lines) {
        out += l;
        out += "\r\n";
    }
    return out;
}

} // namespace telvane
