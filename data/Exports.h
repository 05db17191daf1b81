#pragma once
// The export files' lines, built in memory (CP932 bytes, without line ends); the data
// module asks for the file name and writes them with CR LF after every line.

#include "db/Database.h"

#include <string>
#include <string_view>
#include <vector>

namespace telvane {

class DataSet;

// One CSV value. A value holding a comma, a double quote, CR or LF is enclosed in double
// quotes with its inner quotes doubled, so that a line never shifts or splits; every
// other value is written as it is.
std::string CsvValue(std::string_view value);

// A text value that a spreadsheet would take for a formula (it begins with "=", "+",
// "-", "@", TAB or CR) gets a leading "'", which spreadsheets show as plain text. Any
// host may send a line tag and any desk may type a name: neither may run as a formula
// where an office opens the export. StripFormulaGuard undoes it on import.
std::string FormulaSafeText(std::string value);
std::string StripFormulaGuard(std::string value);

// The caption line and one line per row of a data set: every column's caption (its
// name where it has none) or value, each followed by ",". apostropheColumn: the value of
// the column of that name gets a leading "'" (the call log's TelNo); empty for none.
// Text columns are made formula-safe (FormulaSafeText); numbers and dates stand as
// they are.
std::vector<std::string> DataSetCsvLines(const DataSet& set, std::string_view apostropheColumn);

// One item of an SQL export's value list, a literal that MySQL/MariaDB and Firebird read
// alike whatever the loading client's character set. Integer columns (16 and 32 bits)
// give their decimal text unquoted, NULL as NULL. Every other column gives its text
// form (date-times as "YYYY/MM/DD hh:nn:ss"), converted with EucToSjis when eucToSjis is
// set, apostrophes turned into the full-width "’" (CP932 0x81 0x66): printable ASCII
// without a backslash enclosed in apostrophes, any other text as a hexadecimal byte
// literal X'…' (Shift_JIS, whose second bytes may be 0x5C, which MySQL reads as an
// escape; line breaks, which a client may rewrite). A NULL text is '' and a NULL
// date-time NULL (an empty literal does not load into a time-stamp column).
std::string SqlValue(const db::Column& column, const db::Cell& cell, bool eucToSjis);

// "insert into T (" + columns + ") values (" + values + ");" per row.
std::vector<std::string> SqlInsertLines(const db::RowSet& rows, std::string_view head,
                                        bool eucToSjis);

// The file's bytes: every line followed by CR LF, no byte-order mark.
std::string JoinCrLf(const std::vector<std::string>& lines);

} // namespace telvane
