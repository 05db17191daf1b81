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

SummaryStatement BuildSummarySql(int rg1, int rg2, int rg3, int rg4, int driver, QDate today)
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

    if (rg1 == 1 || rg1 == 2) {
        QDate start(today.year(), today.month(), 1);
        if (rg1 == 2)
            start = start.addMonths(-1);
        st.sql += " and TS.LogDate >= '" + SqlDate(start) + "'";
        st.sql += " and TS.LogDate < '" + SqlDate(start.addMonths(1)) + "'";
    }

    if (rg3 == 1)
        st.sql += " and TS.SR = 'S'";
    else if (rg3 == 2)
        st.sql += " and TS.SR = 'R'";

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
