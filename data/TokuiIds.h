#pragma once
// Customer ids (MTokui.TokuiID) come from a counter that only grows, so an id is never
// given twice, not even after its customer was deleted: a number, a call-log row or a
// child still pointing at a deleted id can never point at a new, unrelated customer.
//
// The counter: on Firebird the sequence MTokuiSeq (not transactional: a value taken is
// gone even when the insert that wanted it fails); on MySQL/MariaDB the one row of the
// table MTokuiSeq (LastID), advanced by one statement under its row lock. create-db makes
// both and sets them above the highest id of an existing database.
//
// Rows written past the counter (an SQL export loaded, an older desk's "highest id + 1")
// are stepped over: the id given is always above the highest id stored at that moment.
//
// Runs on whatever thread owns the connection. Throws db::DbError: the engine's error, or
// one saying the counter is missing (a database not yet upgraded by create-db).

#include "db/Database.h"

#include <cstdint>

namespace telvane {

std::int32_t NextTokuiID(db::Connection& connection);

// The first of count (>= 1) consecutive new ids, drawn at once: the same ids count calls
// of NextTokuiID would give on a counter no other desk moves meanwhile, in two or three
// round trips instead of count times that. On Firebird the whole block is above every id
// stored when it was drawn, though another desk may draw in between.
std::int32_t NextTokuiIDs(db::Connection& connection, std::int32_t count);

} // namespace telvane
