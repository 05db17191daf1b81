/*
 * Writes and deletes rows of the customer, number and staff tables so that desks working at once
 * don't lose each other's changes. A save reads its row again under a lock, compares it with the
 * caller's earlier copy and updates only if nothing moved. Operations of several statements run
 * through one transaction helper, which joins a transaction the caller already has open. Outcomes
 * a person must decide on come back as values, while engine errors and refused columns are thrown.
 * Table and column names in the SQL come from fixed texts here; values are bound as parameters.
 */
#include "MasterSaves.h"

#include "db/SqlDialect.h"

#include <algorithm>
#include <array>
#include <string_view>

namespace telvane {
namespace {

struct TableInfo
{
    const char* table;
    const char* key;
    // The columns a dialog may write; the statement is built from these names only.
    std::vector<std::string_view> writable;
};

// The key columns and SaveDate are in no writable list, so a dialog can't rename a row or set its
// save time through a change. User leaves the switch by break so that the function ends in a
// return whatever the value.
const TableInfo& info(MasterTable t)
{
    static const TableInfo tokui{
        "MTokui", "TokuiID", {"TokuiCode1", "TokuiCode2", "TokuiKubun", "TokuiRank",  "GyoushuID",
                              "Parentid",   "ScheduleOn", "TokuiName",  "TokuiNameS", "TokuiKana",
                              "DelFlag",    "Zip",        "Addr1",      "Addr2",      "Tel1",
                              "Tel2",       "Fax",        "EMail",      "URL",        "Rem",
                              "Delegate"}};
    static const TableInfo telNo{
        "TTelNo", "TelNo", {"TokuiID", "JishaUserID", "TokuiUserName", "Tokki"}};
    static const TableInfo user{
        "MUser", "UserID", {"UserName", "PhoneNo", "EMailAddress", "EMailAddress2"}};
    switch (t) {
    case MasterTable::Tokui:
        return tokui;
    case MasterTable::TelNo:
        return telNo;
    case MasterTable::User:
        break;
    }
    return user;
}

// Selects every column, not just the writable ones, so the comparison in UpdateMasterRow also
// notices a moved SaveDate.
std::string selectRow(const TableInfo& t, bool lock, db::Driver driver)
{
    std::string sql = std::string("select * from ") + t.table + " where " + t.key + " = :Key";
    if (lock)
        sql += db::RowLock(driver);
    return sql;
}

// The caller must have checked that there is a row: front() on an empty set is undefined. The
// cells are moved out, so the row set is spent afterwards.
MasterRow toRow(db::RowSet&& rs)
{
    MasterRow row;
    for (const db::Column& c : rs.columns)
        row.names.push_back(c.name);
    row.cells = std::move(rs.rows.front());
    return row;
}

// Two NULLs are the same, but NULL and an empty text differ. Bytes are compared exactly, so "A"
// and "A " count as a change.
bool sameCell(const db::Cell& a, const db::Cell& b)
{
    return a.null == b.null && (a.null || a.bytes == b.bytes);
}

std::int64_t countOf(db::Connection& c, const char* sql, const db::Params& params)
{
    db::RowSet rs = c.query(sql, params);
    if (rs.empty() || rs.at(0, "C").null || rs.at(0, "C").bytes.empty())
        return 0;
    return std::stoll(rs.at(0, "C").bytes);
}

// Runs fn inside a transaction of its own (or the caller's, when one is open), rolling
// back on any failure.
template <class Fn> auto inTransaction(db::Connection& c, Fn fn)
{
    // With the caller's transaction nothing is committed or rolled back here; an exception passes
    // through and the caller must end the transaction.
    if (c.inTransaction())
        return fn();
    c.begin();
    try {
        // Any normal return commits, a result such as Gone or false included, so fn must find its
        // reasons to refuse before it writes. A commit that throws is rolled back too.
        auto result = fn();
        c.commit();
        return result;
    } catch (...) {
        c.rollback();
        throw;
    }
}

std::string lockTokuiSql(db::Driver d)
{
    return std::string("select TokuiID from MTokui where TokuiID = :TokuiID") + db::RowLock(d);
}

} // namespace

// The pointer leads into this row's cells and holds only while they are neither moved nor changed.
const db::Cell* MasterRow::find(std::string_view column) const
{
    for (std::size_t i = 0; i < names.size() && i < cells.size(); ++i) {
        if (db::sameName(names[i], column))
            return &cells[i];
    }
    return nullptr;
}

std::optional<MasterRow> ReadMasterRow(db::Connection& c, MasterTable table, const db::Value& key)
{
    db::RowSet rs = c.query(selectRow(info(table), false, c.driver()), {{"Key", key}});
    if (rs.empty())
        return std::nullopt;
    return toRow(std::move(rs));
}

// Any moved column stops the save, even one the user didn't touch: if the user edits Tel1 while
// another desk has changed Fax, the result is ChangedElsewhere with Fax in theirs.
MasterSaveResult UpdateMasterRow(db::Connection& c, MasterTable table, const db::Value& key,
                                 const MasterRow& base, const std::vector<ColumnChange>& changes,
                                 const db::Value& saveDate,
                                 std::optional<std::int32_t> requiredTokui)
{
    const TableInfo& t = info(table);
    std::string assignments;
    db::Params params{{"Key", key}};
    for (const ColumnChange& change : changes) {
        const auto known =
            std::find_if(t.writable.begin(), t.writable.end(),
                         [&](std::string_view w) { return db::sameName(w, change.column); });
        // Refused before a transaction is opened, so a bad column name leaves the database
        // untouched.
        if (known == t.writable.end())
            throw db::DbError(std::string(t.table) + " has no writable column " + change.column,
                              false, 0, db::ErrorKind::MissingObject);
        // Takes the list's spelling, not the caller's, so no caller text enters the statement.
        // Changes to "tel1" and "fax" give "Tel1 = :Tel1, Fax = :Fax".
        const std::string name(*known);
        assignments += (assignments.empty() ? "" : ", ") + name + " = :" + name;
        params.emplace_back(name, change.value);
    }

    return inTransaction(c, [&]() -> MasterSaveResult {
        MasterSaveResult result;
        // The lock lasts until the transaction ends, so the row can't change between the
        // comparison and the update.
        db::RowSet rs = c.query(selectRow(t, true, c.driver()), {{"Key", key}});
        if (rs.empty()) {
            result.outcome = MasterSaveResult::Gone;
            return result;
        }
        MasterRow now = toRow(std::move(rs));
        for (std::size_t i = 0; i < now.names.size(); ++i) {
            const db::Cell* before = base.find(now.names[i]);
            // A column the base lacks counts as moved, with a NULL cell as its earlier value.
            if (!before || !sameCell(*before, now.cells[i]))
                result.theirs.push_back(
                    {now.names[i], before ? *before : db::Cell{}, now.cells[i]});
        }
        // Tested before the empty-changes case, so a save without changes still reports another
        // desk's edit.
        if (!result.theirs.empty()) {
            result.outcome = MasterSaveResult::ChangedElsewhere;
            result.current = std::move(now);
            return result;
        }
        // Also keeps the update below from having an empty set list, and lets the SaveDate part
        // start with a comma.
        if (assignments.empty()) {
            result.outcome = MasterSaveResult::Unchanged;
            return result;
        }
        if (requiredTokui &&
            c.query(lockTokuiSql(c.driver()), {{"TokuiID", db::Value::int32(*requiredTokui)}})
                .empty()) {
            result.outcome = MasterSaveResult::TokuiGone;
            return result;
        }
        std::string sql = std::string("update ") + t.table + " set " + assignments;
        if (!saveDate.isNull()) {
            sql += ", SaveDate = :SaveDate";
            params.emplace_back("SaveDate", saveDate);
        }
        sql += std::string(" where ") + t.key + " = :Key";
        if (c.execute(sql, params) != 1) {
            result.outcome = MasterSaveResult::Gone;
            return result;
        }
        result.outcome = MasterSaveResult::Saved;
        return result;
    });
}

// Counts without a lock or transaction of its own, so the numbers can be out of date by the time
// of the delete. A customer that is its own parent isn't counted as its own child.
TokuiDeleteCounts CountTokuiDependants(db::Connection& c, std::int32_t tokuiId)
{
    const db::Params p{{"TokuiID", db::Value::int32(tokuiId)}};
    TokuiDeleteCounts n;
    n.telNos = countOf(c, "select count(*) C from TTelNo where TokuiID = :TokuiID", p);
    n.children = countOf(
        c, "select count(*) C from MTokui where Parentid = :TokuiID and TokuiID <> :TokuiID", p);
    n.links = countOf(c, "select count(*) C from MTokuiUser where TokuiID = :TokuiID", p);
    return n;
}

bool DeleteTokuiCascade(db::Connection& c, std::int32_t tokuiId)
{
    const db::Params p{{"TokuiID", db::Value::int32(tokuiId)}};
    return inTransaction(c, [&] {
        // The customer row first: it locks the row, and a customer already gone leaves
        // everything else as it is.
        if (c.query(lockTokuiSql(c.driver()), p).empty())
            return false;
        c.execute("delete from TTelNo where TokuiID = :TokuiID", p);
        c.execute("delete from MTokuiUser where TokuiID = :TokuiID", p);
        // Runs while the old parent id can still be matched. Deleting customer 7 with children 8
        // and 9 leaves 8 with Parentid 8 and 9 with Parentid 9.
        c.execute("update MTokui set Parentid = TokuiID where Parentid = :TokuiID and TokuiID <> "
                  ":TokuiID",
                  p);
        return c.execute("delete from MTokui where TokuiID = :TokuiID", p) == 1;
    });
}

UserDeleteCounts CountUserDependants(db::Connection& c, const std::string& userId)
{
    const db::Params p{{"UserID", db::Value::text(userId)}};
    UserDeleteCounts n;
    n.links = countOf(c, "select count(*) C from MTokuiUser where UserID = :UserID", p);
    n.telNos = countOf(c, "select count(*) C from TTelNo where JishaUserID = :UserID", p);
    return n;
}

bool DeleteUserCascade(db::Connection& c, const std::string& userId)
{
    const db::Params p{{"UserID", db::Value::text(userId)}};
    return inTransaction(c, [&] {
        // The delete is itself the test for existence: zero rows means another desk was first, and
        // the links and numbers stay as they are.
        const std::int64_t deleted = c.execute("delete from MUser where UserID = :UserID", p);
        if (deleted == 0)
            return false;
        c.execute("delete from MTokuiUser where UserID = :UserID", p);
        // The numbers belong to customers, so they stay and only lose their staff id.
        c.execute("update TTelNo set JishaUserID = null where JishaUserID = :UserID", p);
        return true;
    });
}

// A single statement needs no transaction helper; inside a caller's transaction it is committed or
// rolled back with the rest.
bool DeleteTelNoRow(db::Connection& c, const std::string& telNo)
{
    return c.execute("delete from TTelNo where TelNo = :TelNo",
                     {{"TelNo", db::Value::text(telNo)}}) > 0;
}

// The id locked is tokuiId, but the id stored is the TokuiID in values, so the caller must give
// the same one in both.
bool InsertTelNoChecked(db::Connection& c, const db::Params& values, std::int32_t tokuiId)
{
    return inTransaction(c, [&] {
        if (c.query(lockTokuiSql(c.driver()), {{"TokuiID", db::Value::int32(tokuiId)}}).empty())
            return false;
        c.execute("insert into TTelNo (TelNo, TokuiID, TokuiUserName, JishaUserID, Tokki) values "
                  "(:TelNo, :TokuiID, :TokuiUserName, :JishaUserID, :Tokki)",
                  values);
        return true;
    });
}

// Takes no lock, so the answer can be out of date at once; a write that depends on the customer
// needs the locked read InsertTelNoChecked uses.
bool TokuiExists(db::Connection& c, std::int32_t tokuiId)
{
    return countOf(c, "select count(*) C from MTokui where TokuiID = :TokuiID",
                   {{"TokuiID", db::Value::int32(tokuiId)}}) > 0;
}

} // namespace telvane
