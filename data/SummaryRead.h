#pragma once
// The call summary as the desk reads it. Over all time on Firebird the summary is read in
// parts and joined in the desk: every number's totals, every number's customer and every
// customer, each read whole, then grouped and ordered here. The engine would join each of
// a busy office's 120,000 numbers to its number and customer one index look-up at a time
// (about 3 µs each on Firebird); reading the two master tables whole costs less. A month
// totals fewer numbers and the engine's join wins again, as it does on MariaDB for every
// range (measured with DataModuleBench).

#include "SummarySql.h"
#include "db/Database.h"

#include <QDate>

namespace telvane {

enum class SummaryJoin
{
    Best,   // as above
    Engine, // BuildSummarySql's statement
    Desk,   // the parts joined in the desk
};

// The rows of BuildSummarySql's statement of those choices (same columns, names and types,
// same values), ordered by the same keys; rows whose keys tie come in any order (the desk's
// join: code, then number order). A database without the totals (a table the engine does
// not know) is summed from the call rows by the engine instead. Throws db::DbError as a
// statement would.
db::RowSet ReadSummary(db::Connection& connection, int rg1, int rg2, int rg3, int rg4, int driver,
                       QDate today, SummaryJoin join = SummaryJoin::Best);

// The order of two text keys as both engines' text columns compare them: byte by byte,
// the shorter padded with blanks (trailing blanks never count); a NULL before any text.
int CompareSqlText(const db::Cell& a, const db::Cell& b);

} // namespace telvane
