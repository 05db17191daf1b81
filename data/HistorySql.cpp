/*
 * Builds the SQL texts and named parameters for the call history of one number or one customer,
 * and turns the results into totals and display rows. A target takes one of three forms: a single
 * number, a customer whose numbers are known, or a customer found through joins on TokuiID. The
 * helpers choose the form for the statement and HistoryParams makes the same choice for the
 * values, so the two must change together. Fetched rows are shaped to HistoryFields and then pass
 * through DecorateHistoryRows.
 */
#include "HistorySql.h"

#include "Cp932Qt.h"
#include "db/SqlDialect.h"

namespace telvane {

namespace {

// TSyslog.TelNo and TTelNo.TelNo hold at most these many bytes. A longer number is bound
// as NULL: Firebird refuses a parameter longer than its column.
constexpr std::size_t kLogTelNoBytes = 64;
constexpr std::size_t kRegisteredTelNoBytes = 20;

// A comparison with NULL is true for no row, so an overlong number finds nothing instead of
// raising an error. With a limit of 64, a number of 64 bytes is still bound as text and one of 65
// becomes NULL.
db::Value telNoValue(const std::string& telNo, std::size_t bytes)
{
    return telNo.size() > bytes ? db::Value::null() : db::Value::text(telNo);
}

// The customer's numbers as joins after TSyslog TS (TT, and MT for the children) and the
// condition on them.
std::string customerJoins(const HistoryTarget& target)
{
    std::string joins = " join TTelNo TT on (TT.TelNo = TS.TelNo)";
    if (target.children)
        joins += " join MTokui MT on (MT.TokuiID = TT.TokuiID)";
    return joins;
}

// Names MT only when children is set, the case in which customerJoins adds that table. The
// parentheses matter to HistoryTotalsSql, which appends an "and": without them the month condition
// would bind to the Parentid half alone.
std::string customerWhere(const HistoryTarget& target)
{
    return target.children ? " where (MT.TokuiID = :TokuiID or MT.Parentid = :TokuiID)"
                           : " where TT.TokuiID = :TokuiID";
}

// N0, N1... (appended, not "N" + text: GCC 12 warns wrongly on that with optimisation).
std::string numberParamName(std::size_t i)
{
    std::string name = "N";
    name += std::to_string(i);
    return name;
}

// The parameter names of the numbers a statement names: TelNo, or N0, N1, ... of the
// customer's numbers; none while they are not known (the statements join the customers).
std::vector<std::string> numberParams(const HistoryTarget& target)
{
    if (target.isNumber())
        return {"TelNo"};
    std::vector<std::string> names;
    if (target.numbers)
        for (std::size_t i = 0; i < target.numbers->size(); ++i)
            names.push_back(numberParamName(i));
    return names;
}

// A known but empty list counts as naming numbers and leads to a condition that is false for every
// row; a list that is not set leads to the joins instead.
bool namesNumbers(const HistoryTarget& target)
{
    return target.isNumber() || target.numbers.has_value();
}

// " TS.TelNo = :TelNo", " TS.TelNo in (:N0, :N1)"; a customer without numbers has no
// calls.
std::string inNumbers(const HistoryTarget& target, const char* column)
{
    const std::vector<std::string> names = numberParams(target);
    // An empty "in ()" is not valid SQL, so a false condition stands in for it.
    if (names.empty())
        return " 1 = 0";
    if (names.size() == 1)
        return std::string(" ") + column + " = :" + names[0];
    std::string sql = std::string(" ") + column + " in (";
    for (std::size_t i = 0; i < names.size(); ++i)
        sql += (i ? ", :" : ":") + names[i];
    return sql + ")";
}

// Both forms give TSyslog the alias TS, which the select lists and kOrder of the callers rely on.
std::string callsOf(const HistoryTarget& target)
{
    if (namesNumbers(target))
        return " from TSyslog TS where" + inNumbers(target, "TS.TelNo");
    return " from TSyslog TS" + customerJoins(target) + customerWhere(target);
}

// Every column after the time, so that calls of the same second keep one order.
const char* const kOrder = " order by TS.LogDate desc, TS.TelNo, TS.SR, TS.SyslogHost, "
                           "TS.PeerName, TS.EndDate, TS.Charge, TS.Rem, TS.FromHost, TS.ToHost";

} // namespace

std::string HistoryRowsSql(const HistoryTarget& target, int driver, int offset, int limit)
{
    const auto engine = db::Driver(driver);
    // The page is cut from the calls alone; only its rows meet the names.
    const std::string page = db::RowPage(engine, offset, limit);
    const std::string length = db::SecondsBetween(engine, "TS.LogDate", "TS.EndDate");
    // The inner select orders the calls before the page is cut, so the order decides which calls
    // are on it. The page takes the alias TS again, which lets kOrder serve the outer query too;
    // it is repeated there because joins need not keep a subquery's order. The left outer joins
    // keep calls whose number is not registered. SR is selected a second time as CallKind, so that
    // DecorateHistoryRows can overwrite that copy and leave the code in SR.
    return "select TS.*, MT.TokuiNameS, TT.JishaUserID, TT.TokuiUserName, MU.UserName, "
           "TT.TokuiID, TT.Tokki, TS.SR as CallKind, " +
           length + " as CallLength from (select TS.*" + callsOf(target) + kOrder + page +
           ") TS left outer join TTelNo TT on (TT.TelNo = TS.TelNo) left outer join MTokui MT "
           "on (MT.TokuiID = TT.TokuiID) left outer join MUser MU on (MU.UserID = "
           "TT.JishaUserID)" +
           kOrder;
}

db::Params HistoryParams(const HistoryTarget& target)
{
    if (target.isNumber())
        return {{"TelNo", telNoValue(target.telNo, kLogTelNoBytes)}};
    // The names come from numberParamName with the same indexes as in the statement; an empty list
    // gives no parameters, as its condition names none.
    if (target.numbers) {
        db::Params params;
        for (std::size_t i = 0; i < target.numbers->size(); ++i)
            params.emplace_back(numberParamName(i),
                                telNoValue((*target.numbers)[i], kLogTelNoBytes));
        return params;
    }
    return {{"TokuiID", db::Value::int32(target.tokuiId)}};
}

// Needs :TokuiID even when the target's numbers are known. HistoryCustomerParams gives it for a
// customer; HistoryParams would give N0, N1, ... in that case.
std::string HistoryNumbersSql(const HistoryTarget& target)
{
    std::string sql = "select TT.TelNo from TTelNo TT";
    if (target.children)
        sql += " join MTokui MT on (MT.TokuiID = TT.TokuiID)";
    return sql + customerWhere(target);
}

std::string HistoryCustomerSql(const HistoryTarget& target)
{
    const char* const columns =
        "select MT.TokuiID, MT.TokuiCode1, MT.TokuiCode2, MT.TokuiName, MT.TokuiNameS";
    if (target.isNumber())
        return std::string(columns) +
               " from TTelNo TT join MTokui MT on (MT.TokuiID = TT.TokuiID) where TT.TelNo = "
               ":TelNo";
    return std::string(columns) + " from MTokui MT where MT.TokuiID = :TokuiID";
}

db::Params HistoryCustomerParams(const HistoryTarget& target)
{
    // The number is compared with TTelNo here, so the shorter limit applies: one of 30 bytes can
    // still find calls in the log but finds no customer.
    if (target.isNumber())
        return {{"TelNo", telNoValue(target.telNo, kRegisteredTelNoBytes)}};
    return {{"TokuiID", db::Value::int32(target.tokuiId)}};
}

// An aggregate without grouping gives one row even when there are no calls, with both times NULL.
std::string HistorySpanSql(const HistoryTarget& target)
{
    return "select MIN(TS.LogDate) as FirstCall, MAX(TS.LogDate) as LastCall" + callsOf(target);
}

std::string HistoryTotalsSql(const HistoryTarget& target)
{
    std::string sql = "select S.LogMonth, SUM(S.Calls) as Calls, SUM(S.CallsS) as CallsS, "
                      "SUM(S.CallsR) as CallsR, SUM(S.Charges) as Charges, SUM(S.Charged) as "
                      "Charged from TSyslogTotal S";
    const std::string months = "(S.LogMonth = 0 or S.LogMonth = :ThisMonth)";
    if (namesNumbers(target)) {
        // Every (month, number) pair of the totals' key by itself: each engine then
        // looks the rows up by the whole key instead of reading a month's totals.
        const std::vector<std::string> names = numberParams(target);
        if (names.empty())
            return sql + " where 1 = 0 group by S.LogMonth";
        sql += " where";
        // Two numbers give four pairs joined by "or": month 0 and :ThisMonth for N0, then the same
        // for N1. The grouping adds the numbers up, leaving at most one row for all time (month 0)
        // and one for the month.
        for (std::size_t i = 0; i < names.size(); ++i)
            sql += std::string(i ? " or" : "") + " (S.LogMonth = 0 and S.TelNo = :" + names[i] +
                   ") or (S.LogMonth = :ThisMonth and S.TelNo = :" + names[i] + ")";
    } else {
        sql += " join TTelNo TT on (TT.TelNo = S.TelNo)";
        if (target.children)
            sql += " join MTokui MT on (MT.TokuiID = TT.TokuiID)";
        sql += customerWhere(target) + " and " + months;
    }
    return sql + " group by S.LogMonth";
}

db::Params HistoryTotalsParams(const HistoryTarget& target, QDate month)
{
    db::Params params = HistoryParams(target);
    // The month as LogMonth stores it: May 2024 gives 2024 * 100 + 5 = 202405.
    params.emplace_back("ThisMonth", db::Value::int32(month.year() * 100 + month.month()));
    return params;
}

HistoryTotals ReadHistoryTotals(const db::RowSet& rows)
{
    auto number = [&](std::size_t row, const char* column) -> std::int64_t {
        const db::Cell& cell = rows.at(row, column);
        // Tests for NULL and empty first because std::stoll throws on a text without digits.
        return cell.null || cell.bytes.empty() ? 0 : std::stoll(cell.bytes);
    };
    HistoryTotals totals;
    for (std::size_t r = 0; r < rows.size(); ++r) {
        const bool allTime = number(r, "LogMonth") == 0;
        // Charges are taken only when the row's Charged sum is above zero; otherwise the amount
        // stays 0 and the flag false. If one of the two rows is absent, its members keep their
        // initial values.
        const bool charged = number(r, "Charged") > 0;
        if (allTime) {
            totals.calls = number(r, "Calls");
            totals.callsOut = number(r, "CallsS");
            totals.callsIn = number(r, "CallsR");
            totals.charged = charged;
            totals.charges = charged ? number(r, "Charges") : 0;
        } else {
            totals.chargedMonth = charged;
            totals.chargesMonth = charged ? number(r, "Charges") : 0;
        }
    }
    return totals;
}

// The order here is the column order of the model. Each name must be a column of HistoryRowsSql's
// result, since ShapeResult throws on a missing one; a hidden field is still fetched and can be
// read by name.
std::vector<FieldSpec> HistoryFields()
{
    auto shown = [](const char* name, const char* caption, int width) {
        return FieldSpec{name, QString::fromUtf8(caption), width, false};
    };
    auto hidden = [](const char* name, const char* caption) {
        return FieldSpec{name, QString::fromUtf8(caption), 0, true};
    };
    return {shown("LogDate", "日時", 17),
            shown("CallKind", "区分", 4),
            shown("TelNo", "電話番号", 13),
            shown("SyslogHost", "ルーター", 12),
            shown("PeerName", "回線", 4),
            shown("UserName", "担当者", 8),
            shown("TokuiNameS", "相手先", 14),
            shown("Charge", "料金", 5),
            shown("EndDate", "終了", 17),
            shown("CallLength", "通話時間", 7),
            hidden("SR", "区分"),
            hidden("TokuiUserName", "相手担当"),
            hidden("Tokki", "特記"),
            hidden("Rem", "備　考"),
            hidden("FromHost", "呼出元"),
            hidden("ToHost", "発信先"),
            hidden("JishaUserID", ""),
            hidden("TokuiID", "")};
}

// Minutes get a leading zero only after hours: 3725 seconds are 1 h, 62 % 60 = 2 min and 5 s,
// "1:02:05", while 65 seconds are "1:05". A negative length gives empty text.
std::string CallLengthText(std::int64_t seconds)
{
    if (seconds < 0)
        return {};
    const std::int64_t h = seconds / 3600;
    const std::int64_t m = seconds / 60 % 60;
    const std::int64_t s = seconds % 60;
    auto two = [](std::int64_t v) {
        std::string text = std::to_string(v);
        if (v < 10)
            text.insert(text.begin(), '0');
        return text;
    };
    if (h > 0)
        return std::to_string(h) + ":" + two(m) + ":" + two(s);
    return std::to_string(m) + ":" + two(s);
}

// Run this once per result: a second pass would read the finished text "1:05" as 1 second and turn
// it into "0:01".
void DecorateHistoryRows(ShapedResult& rows)
{
    // -1 means the column is absent, and its steps are then skipped.
    int kind = -1;
    int length = -1;
    for (std::size_t f = 0; f < rows.fields.size(); ++f) {
        if (rows.fields[f].name == "CallKind")
            kind = int(f);
        else if (rows.fields[f].name == "CallLength")
            length = int(f);
    }
    static const std::string out = toCp932(QStringLiteral("発信"));
    static const std::string in = toCp932(QStringLiteral("着信"));
    for (auto& row : rows.rows) {
        if (kind >= 0) {
            db::Cell& cell = row[std::size_t(kind)];
            // Any code other than S and R stays as it is.
            if (cell.bytes == "S")
                cell.bytes = out;
            else if (cell.bytes == "R")
                cell.bytes = in;
        }
        if (length >= 0) {
            db::Cell& cell = row[std::size_t(length)];
            if (!cell.null) {
                cell.bytes =
                    cell.bytes.empty() ? std::string() : CallLengthText(std::stoll(cell.bytes));
                // A negative length, such as a call whose end lies before its start, has become
                // empty text and is marked NULL.
                cell.null = cell.bytes.empty();
            }
        }
    }
    // The cells now hold words and clock texts, so the types must follow; code that goes by type,
    // such as the CSV export, would otherwise still take a length for a number.
    if (kind >= 0)
        rows.types[std::size_t(kind)] = db::ColumnType::Text;
    if (length >= 0)
        rows.types[std::size_t(length)] = db::ColumnType::Text;
}

} // namespace telvane
