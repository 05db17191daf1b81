#pragma once
// The pieces of statement text in which the two engines differ, so that every statement
// elsewhere is written once with these put in. Pure: text in, text out.

#include "Database.h"

#include <string>
#include <string_view>

namespace telvane::db {

// A statement's tail that keeps at most n rows: Firebird " rows n", MySQL " limit n"
// (both engines take it on a select, an update and a delete, after any order by).
std::string RowLimit(Driver driver, int n);

// A select's tail for the rows from offset (0: the first) on, at most limit of them (0:
// all): Firebird's offset / fetch, MySQL's limit / offset.
std::string RowPage(Driver driver, int offset, int limit);

// A select's tail that locks the rows it reads until the transaction ends.
const char* RowLock(Driver driver);

// Whole seconds from the time stamp `from` to `to` (expressions), null when either is.
std::string SecondsBetween(Driver driver, std::string_view from, std::string_view to);

// "column like :param escape '!'". Firebird gives a parameter the width of the column it
// is compared with, which "%", the text and its escapes outgrow: there the pattern is
// widened, as bytes, to hold any text that fits the column.
std::string LikeEscaped(Driver driver, std::string_view column, std::string_view param);

// The text bound to a time-stamp column written now: Firebird's "NOW" (the server's
// clock), MySQL the desk's local time as given in localTime.
std::string StampText(Driver driver, std::string localTime);

} // namespace telvane::db
