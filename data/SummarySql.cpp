#include "SummarySql.h"

namespace telvane {

std::string SqlDate(QDate day)
{
    return day.toString(QStringLiteral("yyyy-MM-dd")).toStdString();
}

QDate OldLogCutOff(QDate today)
{
    return today.addMonths(-3); // QDate clamps to the last day of a shorter month
}

namespace {

// " and TS.LogDate >= 'start' and TS.LogDate < 'next month'" for this month (1) or the
// last (2); empty for all time.
std::string dateBounds(int rg1, QDate today)
{
    if (rg1 != 1 && rg1 != 2)
        return {};
    QDate start(today.year(), today.month(), 1);
    if (rg1 == 2)
        start = start.addMonths(-1);
    return " and TS.LogDate >= '" + SqlDate(start) + "' and TS.LogDate < '" +
           SqlDate(start.addMonths(1)) + "'";
}

std::string kindFilter(int rg3)
{
    if (rg3 == 1)
        return " and TS.SR = 'S'";
    if (rg3 == 2)
        return " and TS.SR = 'R'";
    return {};
}

// The summary from per-number totals: `source` gives one row per number as S (S.TelNo),
// `account` and `calls` its sum of charges and its count, `where` narrows it (or is
// empty). The numbers meet TTelNo and MTokui only after their calls are totalled: a
// number belongs to at most one customer (TTelNo's key), so the groups are those of
// joining every call row.
SummaryStatement perNumberSummarySql(const std::string& source, const std::string& account,
                                     const std::string& calls, const std::string& where, int rg2,
                                     int rg4, int driver)
{
    const std::string joins = " from " + source +
                              " left outer join TTelNo TT on (TT.TelNo = S.TelNo) left outer "
                              "join MTokui MT on (MT.TokuiID = TT.TokuiID)";
    SummaryStatement st;
    // The charge and the count are ordered by their place in the select list, which both
    // engines take whether the column is a sum or a total's expression.
    std::string sumOrder;
    std::string countOrder;
    switch (rg4) {
    case 0:
        st.sql = "select MT.TokuiCode1, MT.TokuiCode2, S.TelNo, " + account + " as ACCOUNT, " +
                 calls + " as C, MT.TokuiNameS" + joins + where;
        st.telNoWidth = 120;
        sumOrder = " order by 4 DESC";
        countOrder = " order by 5 DESC";
        break;
    case 1:
        st.sql = "select MT.TokuiCode1, MT.TokuiCode2, SUM(" + account + ") as ACCOUNT, SUM(" +
                 calls + ") as C, MT.TokuiNameS, MT.TokuiCode1 as TelNo" + joins + where +
                 " group by MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS";
        sumOrder = " order by 3 DESC";
        countOrder = " order by 4 DESC";
        break;
    default:
        st.sql = "select MT2.TokuiCode1, MT2.TokuiCode2, SUM(" + account + ") as ACCOUNT, SUM(" +
                 calls + ") as C, MT2.TokuiNameS, MT2.TokuiCode1 as TelNo" + joins +
                 " left outer join MTokui MT2 on (MT2.TokuiID = MT.ParentID)" + where +
                 " group by MT2.TokuiCode1, MT2.TokuiCode2, MT2.TokuiNameS";
        sumOrder = " order by 3 DESC";
        countOrder = " order by 4 DESC";
        break;
    }
    if (driver == 0 || driver == 1) {
        if (rg2 == 0)
            st.sql += rg4 == 2 ? " order by MT2.TokuiCode1, MT2.TokuiCode2"
                               : " order by MT.TokuiCode1, MT.TokuiCode2";
        else if (rg2 == 1)
            st.sql += sumOrder;
        else if (rg2 == 2)
            st.sql += countOrder;
    }
    return st;
}

// The statement over each number's calls grouped from the call rows: a database without
// the totals.
SummaryStatement callRowsSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today)
{
    std::string perNumber =
        "select TS.TelNo, SUM(case when TS.Charge >= 0 then TS.Charge end) as ACCOUNT, "
        "Count(*) as C from TSyslog TS Where TS.TelNo is not null" +
        dateBounds(rg1, today) + kindFilter(rg3) + " group by TS.TelNo";
    // Firebird would walk the TelNo index row by row to deliver the groups in order
    // (eight times slower than reading the table).
    if (driver == 0 && rg1 != 1 && rg1 != 2)
        perNumber += " plan (TS natural)";
    return perNumberSummarySql("(" + perNumber + ") S", "S.ACCOUNT", "S.C", "", rg2, rg4, driver);
}

// LogMonth 0 holds all time, year * 100 + month each month: this month (1) or the last (2).
int summaryLogMonth(int rg1, QDate today)
{
    if (rg1 != 1 && rg1 != 2)
        return 0;
    const QDate month = QDate(today.year(), today.month(), 1).addMonths(rg1 == 2 ? -1 : 0);
    return month.year() * 100 + month.month();
}

// A number's count of calls and sum of charges of the chosen kind, as the totals hold them
// side by side; a sum over no charge is no charge.
struct TotalsColumns
{
    std::string calls;
    std::string account;
};

TotalsColumns totalsColumns(int rg3)
{
    const std::string kind = rg3 == 1 ? "S" : rg3 == 2 ? "R" : "";
    return {"S.Calls" + kind, "case when S.Charged" + kind + " > 0 then S.Charges" + kind + " end"};
}

// The one month's totals with a call of the chosen kind (a number with none has its row
// all the same, with a count of 0).
std::string totalsWhere(int logMonth, const TotalsColumns& t)
{
    return " Where S.LogMonth = " + std::to_string(logMonth) + " and " + t.calls + " > 0";
}

// The summary of one LogMonth of the totals.
SummaryStatement totalsSummarySql(int logMonth, int rg2, int rg3, int rg4, int driver)
{
    const TotalsColumns t = totalsColumns(rg3);
    return perNumberSummarySql("TSyslogTotal S", t.account, t.calls, totalsWhere(logMonth, t), rg2,
                               rg4, driver);
}

int validGrouping(int rg4)
{
    return rg4 < 0 || rg4 > 2 ? 0 : rg4;
}

} // namespace

SummaryStatement BuildSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today,
                                 bool totals)
{
    rg4 = validGrouping(rg4);
    if (!totals)
        return callRowsSummarySql(rg1, rg2, rg3, rg4, driver, today);
    return totalsSummarySql(summaryLogMonth(rg1, today), rg2, rg3, rg4, driver);
}

SummaryStatement BuildSummaryColumnsSql(int rg2, int rg3, int rg4, int driver)
{
    return totalsSummarySql(-1, rg2, rg3, validGrouping(rg4), driver);
}

std::string BuildSummaryTotalsSql(int rg1, int rg3, QDate today)
{
    const TotalsColumns t = totalsColumns(rg3);
    return "select S.TelNo, " + t.calls + " as C, " + t.account +
           " as ACCOUNT from TSyslogTotal S" + totalsWhere(summaryLogMonth(rg1, today), t);
}

SummaryStatement BuildPerCallSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today)
{
    rg4 = validGrouping(rg4);

    SummaryStatement st;
    switch (rg4) {
    case 0:
        st.sql = "select MT.TokuiCode1, MT.TokuiCode2, TS.TelNo, SUM(TS.Charge) as ACCOUNT, "
                 "Count(*) C, MT.TokuiNameS from TSyslog TS left outer join TTelNo TT on "
                 "(TT.TelNo = TS.TelNo) left outer join MTokui MT on (MT.TokuiID = TT.TokuiID) "
                 "Where TS.TelNo is not null";
        st.telNoWidth = 120;
        break;
    case 1:
        st.sql = "select MT.TokuiCode1, MT.TokuiCode2, SUM(TS.Charge) as ACCOUNT, Count(*) C, "
                 "MT.TokuiNameS, MT.TokuiCode1 as TelNo from TSyslog TS left outer join TTelNo "
                 "TT on (TT.TelNo = TS.TelNo) left outer join MTokui MT on (MT.TokuiID = "
                 "TT.TokuiID) Where TS.TelNo is not null";
        st.telNoWidth = 0;
        break;
    default:
        st.sql = "select MT2.TokuiCode1, MT2.TokuiCode2, SUM(TS.Charge) as ACCOUNT, Count(*) C, "
                 "MT2.TokuiNameS, MT2.TokuiCode1 as TelNo from TSyslog TS left outer join "
                 "TTelNo TT on (TT.TelNo = TS.TelNo) left outer join MTokui MT on (MT.TokuiID "
                 "= TT.TokuiID) left outer join MTokui MT2 on (MT2.TokuiID = MT.ParentID) "
                 "Where TS.TelNo is not null";
        st.telNoWidth = 0;
        break;
    }

    st.sql += dateBounds(rg1, today) + kindFilter(rg3);

    switch (rg4) {
    case 0:
        st.sql += " group by MT.TokuiCode1, MT.TokuiCode2, TS.TelNo, MT.TokuiNameS";
        break;
    case 1:
        st.sql += " group by MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS";
        break;
    default:
        st.sql += " group by MT2.TokuiCode1, MT2.TokuiCode2, MT2.TokuiNameS";
        break;
    }

    if (driver == 0 || driver == 1) {
        if (rg2 == 0)
            st.sql += rg4 == 2 ? " order by MT2.TokuiCode1, MT2.TokuiCode2"
                               : " order by MT.TokuiCode1, MT.TokuiCode2";
        else if (rg2 == 1)
            st.sql += driver == 0 ? " order by SUM(TS.Charge) DESC" : " order by ACCOUNT DESC";
        else if (rg2 == 2)
            st.sql += driver == 0 ? " order by Count(*) DESC" : " order by C DESC";
    }
    return st;
}

} // namespace telvane
