#pragma once
// The call summary's statement (the summary window's four choices) and the log
// clean-up's cut-off day. Pure: the day is passed in.

#include <QDate>

#include <string>

namespace telvane {

struct SummaryStatement
{
    std::string sql;
    int telNoWidth = 0; // pixels of the grid's TELNO column: 120 by number, else 0 (hidden)
};

// rg1 date range (0 all, 1 this month, 2 last month), rg2 order (0 party, 1 charge,
// 2 count), rg3 direction (0 all, 1 outgoing "S", 2 incoming "R"), rg4 grouping (0 number,
// 1 party, 2 parent party); driver 0 Firebird, 1 MySQL (any other driver: no order by).
// A grouping outside 0..2 is taken as 0; other choices outside their range add nothing.
// Charges below 0 (-1: not known) are left out of the sums; their calls are counted.
// The statement reads each number's totals (TSyslogTotal), not the calls;
// with totals false it groups the call rows instead, for a database not yet given the
// totals (create-db adds them).
SummaryStatement BuildSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today,
                                 bool totals = true);

// The statement of BuildSummarySql over a month no total has: its columns, no row.
SummaryStatement BuildSummaryColumnsSql(int rg2, int rg3, int rg4, int driver);

// The totals of the chosen range and kind alone, one row per number with a call of that
// kind: TelNo, C (the calls), ACCOUNT (the sum of charges, NULL when no call had one).
std::string BuildSummaryTotalsSql(int rg1, int rg3, QDate today);

// The same summary as one grouping of every call row joined to its number and customer,
// summing every charge as stored (-1 included): slow on a large log, kept as the
// reference the statement above is checked against.
SummaryStatement BuildPerCallSummarySql(int rg1, int rg2, int rg3, int rg4, int driver,
                                        QDate today);

// The day before which ClearOldLog deletes: three calendar months back, keeping the day
// of the month or taking the last day of a shorter month (31 May -> 28/29 February).
QDate OldLogCutOff(QDate today);

// "YYYY-MM-DD", the form of every date bound placed into a statement.
std::string SqlDate(QDate day);

} // namespace telvane
