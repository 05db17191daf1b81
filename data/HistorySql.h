#pragma once
// The call history (通話履歴) of one number or of one customer's numbers: its statements
// and what the window makes of the rows. Pure: no connection, the month is passed in.
//
// The rows are read a page at a time, newest first, in an order that is the same on every
// read (the time, then every other column), so that page n + 1 starts where page n ended.
// A customer's calls are those of the numbers registered to it (TTelNo), matched exactly
// as the call summary matches them.

#include "DataSet.h"
#include "db/Database.h"

#include <QDate>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvane {

struct HistoryTarget
{
    std::string telNo;        // CP932: the history of this number when not empty
    std::int32_t tokuiId = 0; // else of this customer's numbers
    bool children = false;    // and of the customers whose parent it is
    // The customer's numbers once read (HistoryNumbersSql): the statements then name them
    // instead of joining the customers, which keeps every engine on the number indexes.
    std::optional<std::vector<std::string>> numbers;

    bool isNumber() const { return !telNo.empty(); }
};

// The most numbers a statement names; a customer with more is read through the join.
constexpr std::size_t kHistoryNumbersMax = 500;

// The numbers registered to the customer (and its children): TelNo. Parameters:
// HistoryCustomerParams.
std::string HistoryNumbersSql(const HistoryTarget& target);

// Rows per page the window reads.
constexpr int kHistoryPageRows = 100;

// One page of calls: `limit` rows after the first `offset` (limit <= 0: every row from
// offset on). The columns are the call log's (TS.*, TokuiNameS, JishaUserID,
// TokuiUserName, UserName, TokuiID, Tokki) and two more the window shows: CallKind (the
// SR) and CallLength (seconds from LogDate to EndDate, NULL without an end); see
// DecorateHistoryRows. driver 0 Firebird, 1 MySQL.
std::string HistoryRowsSql(const HistoryTarget& target, int driver, int offset, int limit);
// The parameters of HistoryRowsSql and HistorySpanSql: :TelNo (a number longer than the
// column is bound as NULL, which matches nothing), the customer's numbers :N0, :N1, ...
// or :TokuiID.
db::Params HistoryParams(const HistoryTarget& target);

// The customer of the history: TokuiID, TokuiCode1, TokuiCode2, TokuiName, TokuiNameS
// (none for a number registered to nobody). Its parameters: HistoryCustomerParams.
std::string HistoryCustomerSql(const HistoryTarget& target);
db::Params HistoryCustomerParams(const HistoryTarget& target);

// The first and the last call: FirstCall, LastCall (NULL without calls).
std::string HistorySpanSql(const HistoryTarget& target);

// The call totals (TSyslogTotal) all time and in `month`: one row per LogMonth (0 and
// year * 100 + month) with Calls, CallsS, CallsR, Charges, Charged. Parameters:
// HistoryTotalsParams.
std::string HistoryTotalsSql(const HistoryTarget& target);
db::Params HistoryTotalsParams(const HistoryTarget& target, QDate month);

// What the header shows, read from the totals' rows.
struct HistoryTotals
{
    std::int64_t calls = 0;
    std::int64_t callsOut = 0; // "S"
    std::int64_t callsIn = 0;  // "R"
    // Sums of the charges of 0 or more; none when no call of the range had one (a charge
    // the router did not give as a number is left out, as in the summary).
    bool charged = false;
    std::int64_t charges = 0;
    bool chargedMonth = false;
    std::int64_t chargesMonth = 0;
};
HistoryTotals ReadHistoryTotals(const db::RowSet& rows);

// The window's columns over HistoryRowsSql: the time, the kind, the number, the line
// (router and peer), the staff, the customer, the charge, the end and the length; the
// rest of the call log's columns hidden.
std::vector<FieldSpec> HistoryFields();

// The shape of HistoryRowsSql's rows: HistoryFields(), the name columns converted from
// EUC-JP when euc (MojiCode 1).
DataSetShape HistoryShape(bool euc);

// The customer's numbers from HistoryNumbersSql's rows; none when there are more than
// kHistoryNumbersMax (the calls are then read through the join).
std::optional<std::vector<std::string>> HistoryNumbersFrom(const db::RowSet& rows);

// Turns the CallKind and CallLength cells of a shaped page into text: "発信" for S,
// "着信" for R (CP932; any other value as it is), and the length as "m:ss" or
// "h:mm:ss" (empty without an end, or when the end comes before the start).
void DecorateHistoryRows(ShapedResult& rows);

// "h:mm:ss" or "m:ss" of a length in seconds; empty below 0.
std::string CallLengthText(std::int64_t seconds);

} // namespace telvane
