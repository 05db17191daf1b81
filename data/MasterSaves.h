#pragma once
// The master tables' writes that several desks share: a change dialog's save that never
// vanishes and never overwrites another desk's save silently, and the deletes with what
// goes with them. Plain values in, plain values out, on any db::Connection: the desk's
// data module runs them on its connection, a worker can run them on its own.
//
// Text: every value here is in the database's own encoding (after ToDbText); rows read
// are the database's bytes, unconverted.
//
// A change is written as "only the columns the user changed" against the row as it was
// when the dialog opened (the base): in one transaction the row is read again under a
// row lock and compared column by column with the base. Gone: nothing written. Changed by
// someone else: nothing written, and the result says which columns moved, so the person
// can choose; calling again with the row just read as the base writes over it.
// Errors: db::DbError from the engine (the transaction rolled back).

#include "db/Database.h"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace telvane {

enum class MasterTable
{
    Tokui, // MTokui, key TokuiID (integer)
    TelNo, // TTelNo, key TelNo (text, as stored: an old row's leading blank included)
    User   // MUser, key UserID (text)
};

// A row as the database holds it: each column's name (as the engine reports it) and cell.
struct MasterRow
{
    std::vector<std::string> names;
    std::vector<db::Cell> cells;

    // The cell of a column (letter case ignored); nullptr when there is none.
    const db::Cell* find(std::string_view column) const;
};

// The row of key, read without a lock; nullopt when there is none.
std::optional<MasterRow> ReadMasterRow(db::Connection& c, MasterTable table, const db::Value& key);

struct ColumnChange
{
    std::string column; // one of the table's writable columns (others are refused)
    db::Value value;
};

struct ColumnDiff
{
    std::string column;
    db::Cell before; // in the base
    db::Cell now;    // in the database
};

struct MasterSaveResult
{
    enum Outcome
    {
        Saved,            // the changed columns (and SaveDate) written
        Unchanged,        // nothing to write; the row is still there
        Gone,             // the row is no longer there (another desk deleted it)
        ChangedElsewhere, // the row differs from the base: nothing written
        TokuiGone         // the customer the row is to point at is gone: nothing written
    };
    Outcome outcome = Saved;
    std::vector<ColumnDiff> theirs;   // ChangedElsewhere: columns that moved since the base
    std::optional<MasterRow> current; // ChangedElsewhere: the row as it is now
};

// saveDate: the SaveDate value to write along (MTokui, MUser); null for none (TTelNo has
// no such column). With no changes nothing is written, SaveDate included. requiredTokui:
// a customer that must exist for the write (a number's), locked as InsertTelNoChecked
// does.
MasterSaveResult UpdateMasterRow(db::Connection& c, MasterTable table, const db::Value& key,
                                 const MasterRow& base, const std::vector<ColumnChange>& changes,
                                 const db::Value& saveDate,
                                 std::optional<std::int32_t> requiredTokui = std::nullopt);

// What deleting a customer takes with it, for the confirmation.
struct TokuiDeleteCounts
{
    std::int64_t telNos = 0;   // its numbers (and their notes)
    std::int64_t children = 0; // customers whose parent it is (themselves excepted)
    std::int64_t links = 0;    // staff links
};
TokuiDeleteCounts CountTokuiDependants(db::Connection& c, std::int32_t tokuiId);

// Deletes a customer in one transaction: its numbers and staff links go; its children
// become their own parents (Parentid = their own id), so no total and no later customer
// inherits them. False when the customer was no longer there (nothing changed).
bool DeleteTokuiCascade(db::Connection& c, std::int32_t tokuiId);

// What deleting a staff member takes with it.
struct UserDeleteCounts
{
    std::int64_t links = 0;  // customer links (MTokuiUser)
    std::int64_t telNos = 0; // numbers naming it as own staff (JishaUserID)
};
UserDeleteCounts CountUserDependants(db::Connection& c, const std::string& userId);

// Deletes a staff member in one transaction with its customer links, and clears it as
// the own staff of its numbers, so a later staff member with the same id inherits
// nothing. False when it was no longer there.
bool DeleteUserCascade(db::Connection& c, const std::string& userId);

// Deletes a number. False when it was no longer there.
bool DeleteTelNoRow(db::Connection& c, const std::string& telNo);

// Inserts or updates a number only while its customer exists: the customer row is locked
// for the transaction, so a delete on another desk waits for it or comes first. values:
// TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki (database encoding). False (nothing
// written) when the customer is gone.
bool InsertTelNoChecked(db::Connection& c, const db::Params& values, std::int32_t tokuiId);

// True when the customer exists now.
bool TokuiExists(db::Connection& c, std::int32_t tokuiId);

} // namespace telvane
