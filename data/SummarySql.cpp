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

} // namespace

SummaryStatement BuildSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today,
                                 bool indexPlan)
{
    if (rg4 < 0 || rg4 > 2)
        rg4 = 0;

    // Each number's calls are totalled first, in one pass over TSyslog, and only the
    // totals meet the number and customer tables: a number belongs to at most one
    // customer (TTelNo's key), so the groups are those of joining every call row.
    // -1 marks a charge the router's text did not give as a number: it is no charge, so
    // it stays out of the sum while its call is counted.
    std::string perNumber =
        "select TS.TelNo, SUM(case when TS.Charge >= 0 then TS.Charge end) as ACCOUNT, "
        "Count(*) as C from TSyslog TS Where TS.TelNo is not null" +
        dateBounds(rg1, today) + kindFilter(rg3) + " group by TS.TelNo";
    if (driver == 0) {
        // Firebird would walk the TelNo index row by row to deliver the groups in order
        // (eight times slower than reading the table); a month reads its rows by date.
        if (rg1 != 1 && rg1 != 2)
            perNumber += " plan (TS natural)";
        else if (indexPlan)
            perNumber += " plan (TS index (IX_TSyslog_LogDate))";
    }
    const std::string joins = " from (" + perNumber +
                              ") S left outer join TTelNo TT on (TT.TelNo = S.TelNo) left outer "
                              "join MTokui MT on (MT.TokuiID = TT.TokuiID)";

    SummaryStatement st;
    std::string sumOrder;
    std::string countOrder;
    switch (rg4) {
    case 0:
        st.sql =
            "select MT.TokuiCode1, MT.TokuiCode2, S.TelNo, S.ACCOUNT, S.C, MT.TokuiNameS" + joins;
        st.telNoWidth = 120;
        sumOrder = " order by S.ACCOUNT DESC";
        countOrder = " order by S.C DESC";
        break;
    case 1:
        st.sql = "select MT.TokuiCode1, MT.TokuiCode2, SUM(S.ACCOUNT) as ACCOUNT, SUM(S.C) as C, "
                 "MT.TokuiNameS, MT.TokuiCode1 as TelNo" +
                 joins + " group by MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS";
        break;
    default:
        st.sql = "select MT2.TokuiCode1, MT2.TokuiCode2, SUM(S.ACCOUNT) as ACCOUNT, SUM(S.C) as C, "
                 "MT2.TokuiNameS, MT2.TokuiCode1 as TelNo" +
                 joins +
                 " left outer join MTokui MT2 on (MT2.TokuiID = MT.ParentID) group by "
                 "MT2.TokuiCode1, MT2.TokuiCode2, MT2.TokuiNameS";
        break;
    }
    if (rg4 != 0) {
        sumOrder = driver == 0 ? " order by SUM(S.ACCOUNT) DESC" : " order by ACCOUNT DESC";
        countOrder = driver == 0 ? " order by SUM(S.C) DESC" : " order by C DESC";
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

SummaryStatement BuildPerCallSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today)
{
    if (rg4 < 0 || rg4 > 2)
        rg4 = 0;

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
