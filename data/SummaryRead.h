#pragma once
// The call summary as the desk reads it. The summary may be read in parts and joined in
// the desk: the range's totals, every number's customer and every customer, then grouped
// and ordered here. The engine would join each of a busy office's numbers to its number
// and customer one index look-up at a time (about 3 µs each on Firebird), so over all time
// on Firebird reading the two master tables whole costs less; and where the desk keeps
// those tables between summaries (SummaryMasters) every range is joined here, on either
// engine (measured with DataModuleBench).

#include "SummarySql.h"
#include "db/Database.h"

#include <QDate>

#include <memory>
#include <mutex>
#include <string>

namespace telvane {

struct SummaryMasterTables;

// The customers and numbers the desk's join reads, kept between summaries. On a database
// that records changes to them (TMasterChange, written by triggers on TTelNo and MTokui
// whoever writes) they are read again only when the record is no longer what it was when
// read before the tables, or the connection is to another database. Shared between
// threads: one read at a time; kept() and reads() never wait for one.
class SummaryMasters
{
public:
    SummaryMasters();
    ~SummaryMasters();
    SummaryMasters(const SummaryMasters&) = delete;
    SummaryMasters& operator=(const SummaryMasters&) = delete;

    // The tables as connection's database holds them now; nullptr when the database
    // keeps no record of changes and recordedOnly is true (they are then not read). Throws
    // db::DbError as a statement would.
    std::shared_ptr<const SummaryMasterTables> tables(db::Connection& connection,
                                                      bool recordedOnly);
    // Reads the tables again if the record moved since the last read; nothing when none
    // were read yet or the database keeps no record.
    void refresh(db::Connection& connection);
    // Whether tables read from a database that keeps the record are held.
    bool kept() const;
    // How many times the tables were read from a database that keeps the record.
    int reads() const;

private:
    std::mutex m_readMutex;     // held through a read of the database
    mutable std::mutex m_mutex; // held only to look at or swap what is kept
    std::string m_sign;         // the database and the state of its record; empty: none
    std::shared_ptr<const SummaryMasterTables> m_tables;
    int m_reads = 0;
};

enum class SummaryJoin
{
    Best,   // as above
    Engine, // BuildSummarySql's statement
    Desk,   // the parts joined in the desk
};

// The rows of BuildSummarySql's statement of those choices (same columns, names and types,
// same values), ordered by the same keys; rows whose keys tie come in any order (the desk's
// join: code, then number order). A database without the totals (a table the engine does
// not know) is summed from the call rows by the engine instead. With masters, Best joins
// every range in the desk on a database that records changes to its masters (the kept
// tables make the desk's join cheaper than the engine's). Throws db::DbError as a
// statement would.
db::RowSet ReadSummary(db::Connection& connection, int rg1, int rg2, int rg3, int rg4, int driver,
                       QDate today, SummaryJoin join = SummaryJoin::Best,
                       SummaryMasters* masters = nullptr);

// The order of two text keys as both engines' text columns compare them: byte by byte,
// the shorter padded with blanks (trailing blanks never count); a NULL before any text.
int CompareSqlText(const db::Cell& a, const db::Cell& b);

} // namespace telvane
