/*
 * Fills a test database with generated customers, telephone numbers and call rows for the
 * benchmarks, and turns timings into milliseconds and percentiles. The directory load creates the
 * helper table Seq; the call load reads it and then drops it, so the directory comes first and
 * anything else that needs Seq goes between the two. The engine works out the bulk rows itself by
 * joining Seq to itself, with separate SQL where Firebird and MariaDB differ.
 */
#include "HeavyOffice.h"

#include <QFile>

#include <algorithm>

namespace telvane::bench {

double ms(const QElapsedTimer& t)
{
    return double(t.nsecsElapsed()) / 1e6;
}

// Nearest rank, without interpolation: p runs from 0 to 1. For 20 values p 0.9 gives 17.1, so
// index 17, the 18th smallest; p 0.5 gives 9.5, rounded up to index 10. The vector is a copy, so
// the caller's order survives the sort; an empty one gives 0.
double percentile(std::vector<double> v, double p)
{
    if (v.empty())
        return 0;
    std::sort(v.begin(), v.end());
    const std::size_t i = std::size_t(p * double(v.size() - 1) + 0.5);
    return v[std::min(i, v.size() - 1)];
}

// Inserting the rows one by one would take longer than a whole benchmark: they come from
// a small sequence table instead.
void loadDirectory(db::Connection& c, bool firebird, const HeavyOfficeShape& shape)
{
    // Holds 0 to 1999 once filled, on either engine.
    c.execute("create table Seq (N integer not null)");
    if (firebird) {
        // Recursion stops at depth 1024: 1000 rows, then the next 1000 from them.
        c.execute("insert into Seq with recursive r (N) as (select 0 from rdb$database union all "
                  "select N + 1 from r where N < 999) select N from r");
        c.execute("insert into Seq select N + 1000 from Seq");
    } else {
        for (int block = 0; block < 2000; block += 500) {
            std::string sql = "insert into Seq values ";
            for (int i = block; i < block + 500; ++i)
                sql += (i == block ? "(" : ",(") + std::to_string(i) + ")";
            c.execute(sql);
        }
    }

    const std::string id = "(a.N * 1000 + b.N + 1)";
    // Groups of ten under their first customer: ids 1 to 10 get parent 1, 11 to 20 get parent 11,
    // so the head is its own parent.
    const std::string parent = shape.parentGroups ? id + " - mod(a.N * 1000 + b.N, 10)" : "0";
    c.execute(firebird
                  ? "insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, Parentid, ScheduleOn, "
                    "TokuiName, TokuiNameS, SaveDate, DelFlag) select " +
                        id + ", lpad(cast(" + id + " as varchar(10)), 6, '0'), '01', " + parent +
                        ", 0, 'Customer ' || " + id + ", 'Cust ' || " + id +
                        ", current_timestamp, 0 from Seq a, Seq b where a.N < 50 and b.N < 1000"
                  : "insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, Parentid, ScheduleOn, "
                    "TokuiName, TokuiNameS, SaveDate, DelFlag) select " +
                        id + ", lpad(" + id + ", 6, '0'), '01', " + parent +
                        ", 0, concat('Customer ', " + id + "), concat('Cust ', " + id +
                        "), now(), 0 from Seq a, Seq b where a.N < 50 and b.N < 1000");

    std::string columns = "TelNo, TokuiID, TokuiUserName";
    std::string values = "'Contact'";
    if (shape.staffAndNotes) {
        c.execute("insert into MUser (UserID, UserName, SaveDate) values ('001', 'Staff', "
                  "'2024-04-01 09:00:00')");
        columns = "TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki";
        values = "'001', 'Contact', 'Note'";
    }
    const std::string n = "(a.N * 1000 + b.N)";
    // Two numbers per customer: n 0 and 1 go to customer 1, n 99999 to customer 50000. MariaDB
    // needs div because its / would give a fraction.
    c.execute("insert into TTelNo (" + columns + ") select " +
              (firebird ? "'03' || (10000000 + " + n + "), " + n + " / 2 + 1, "
                        : "concat('03', 10000000 + " + n + "), " + n + " div 2 + 1, ") +
              values + " from Seq a, Seq b where a.N < 100 and b.N < 1000");
}

void loadCalls(db::Connection& c, bool firebird, int rows, QDate today,
               const HeavyOfficeShape& shape)
{
    // The calls spread evenly over the 730 days up to the end of today: row i at
    // i * span / rows seconds, worked out in 64 bits (a whole step per row would leave a
    // large office's last weeks empty).
    const QDate start = today.addDays(-729);
    const std::string span = std::to_string(730LL * 86400);
    const std::string perRow = std::to_string(std::max(rows, 1));
    const std::string from = start.toString("yyyy-MM-dd").toStdString() + " 00:00:00";
    for (int done = 0; done < rows; done += 100000) {
        const int count = std::min(100000, rows - done);
        const std::string seqN = "(a.N * 1000 + b.N + " + std::to_string(done) + ")";
        // 7919 shares no factor with 120000, so 120000 consecutive rows hit each index once.
        // Indexes from 100000 up match no number in TTelNo, which leaves about one call in six
        // unregistered.
        const std::string idx = "mod(" + seqN + " * 7919, 120000)";
        // Multiplied before divided, to keep the fraction of the step: with 1.5 million rows it is
        // 42.048 seconds, so row 1000 falls at 42048. The last row stays below the span, hence
        // within today.
        const std::string offset = firebird
                                       ? "cast(" + seqN + " as bigint) * " + span + " / " + perRow
                                       : seqN + " * " + span + " div " + perRow;
        const std::string logDate =
            firebird ? "dateadd(second, " + offset + ", timestamp '" + from + "')"
                     : "timestamp '" + from + "' + interval " + offset + " second";
        const std::string telNo =
            firebird ? "'03' || (10000000 + " + idx + ")" : "concat('03', 10000000 + " + idx + ")";
        // With outgoingCharges only even rows, the outgoing ones, can have a charge, and every
        // seventh of those stays null: row 14 has none, row 52 has 2. Otherwise incoming rows are
        // charged too.
        const std::string charge = shape.outgoingCharges
                                       ? "case when mod(" + seqN + ", 2) = 0 and mod(" + seqN +
                                             ", 7) <> 0 then mod(" + seqN + ", 50) end"
                                       : "mod(" + seqN + ", 50)";
        // b.N must stay below 1000, as Seq goes on to 1999 and a.N 0 with b.N 1000 would repeat
        // a.N 1 with b.N 0.
        c.execute("insert into TSyslog (LogDate, TelNo, SR, Charge, SyslogHost, PeerName) select " +
                  logDate + ", " + telNo + ", case when mod(" + seqN +
                  ", 2) = 0 then 'S' else 'R' end, " + charge + ", '192.168.100.1', mod(" + seqN +
                  ", 4) + 1 from Seq a, Seq b where a.N * 1000 + b.N < " + std::to_string(count) +
                  " and b.N < 1000");
    }
    c.execute("drop table Seq");

    // Index statistics as a maintained database has them (the indexes were made empty).
    if (firebird) {
        std::vector<std::string> indexes = shape.statisticsIndexes;
        // An empty list in the shape means every index that is not a system one.
        if (indexes.empty()) {
            const db::RowSet all = c.query("select trim(rdb$index_name) N from rdb$indices "
                                           "where coalesce(rdb$system_flag, 0) = 0");
            for (std::size_t i = 0; i < all.size(); ++i)
                indexes.push_back(all.at(i, "N").bytes);
        }
        for (const std::string& index : indexes)
            c.execute("set statistics index " + index);
    } else {
        // ANALYZE TABLE answers with a result set, hence query and not execute.
        for (const char* table : {"TSyslog", "TTelNo", "MTokui"})
            c.query(std::string("analyze table ") + table);
    }
}

} // namespace telvane::bench
