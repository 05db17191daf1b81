#include "TokuiIds.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <string>

namespace telvane {
namespace {

const char* const kSqlFbNext =
    "select gen_id(MTokuiSeq, cast(:Count as bigint)) ID from rdb$database";
// Firebird finds MAX through an ascending key only by reading the whole table: whether a
// row is stored at or past the new value is asked through the key first.
const char* const kSqlFbAtOrPast = "select first 1 TokuiID from MTokui where TokuiID >= :ID";
const char* const kSqlFbMax = "select coalesce(max(TokuiID), 0) M from MTokui";
const char* const kSqlFbStep =
    "select gen_id(MTokuiSeq, cast(:Step as bigint)) ID from rdb$database";

// One statement: the counter row is locked for its duration, so two desks never read the
// same value; GREATEST steps over rows stored past the counter.
const char* const kSqlMyAdvance =
    "update MTokuiSeq set LastID = last_insert_id(greatest(LastID, (select coalesce(max(TokuiID), "
    "0) from MTokui)) + :Count)";
const char* const kSqlMyLast = "select last_insert_id() ID";

std::int64_t integerCell(const db::RowSet& rs, const char* column)
{
    if (rs.empty() || rs.at(0, column).null || rs.at(0, column).bytes.empty())
        throw db::DbError(std::string("no value for ") + column, false);
    return std::stoll(rs.at(0, column).bytes);
}

[[noreturn]] void counterMissing(const db::DbError& e)
{
    throw db::DbError("顧客IDの採番カウンタ (MTokuiSeq) がありません。telvane-create-db で"
                      "データベースを更新してください。(" +
                          std::string(e.what()) + ")",
                      e.connectionLost(), e.code(), e.kind());
}

void checkRange(std::int64_t id)
{
    if (id <= 0 || id > std::numeric_limits<std::int32_t>::max())
        throw db::DbError("customer id out of range: " + std::to_string(id), false, 0,
                          db::ErrorKind::RefusedValue);
}

} // namespace

std::int32_t NextTokuiID(db::Connection& c)
{
    return NextTokuiIDs(c, 1);
}

std::int32_t NextTokuiIDs(db::Connection& c, std::int32_t count)
{
    if (count < 1)
        throw db::DbError("customer id block of " + std::to_string(count), false, 0,
                          db::ErrorKind::RefusedValue);
    const db::Params counted = {{"Count", db::Value::int32(count)}};
    if (c.driver() == db::Driver::MySql) {
        std::int64_t changed = 0;
        try {
            changed = c.execute(kSqlMyAdvance, counted);
        } catch (const db::DbError& e) {
            if (e.kind() == db::ErrorKind::MissingObject)
                counterMissing(e);
            throw;
        }
        if (changed != 1)
            counterMissing(
                db::DbError("MTokuiSeq has no row", false, 0, db::ErrorKind::MissingObject));
        const std::int64_t last = integerCell(c.query(kSqlMyLast), "ID");
        checkRange(last);
        return std::int32_t(last - count + 1);
    }

    // The sequence's value is the block's last id.
    std::int64_t last = 0;
    try {
        last = integerCell(c.query(kSqlFbNext, counted), "ID");
    } catch (const db::DbError& e) {
        // Firebird names a missing sequence in its text only ("Generator/Sequence ...
        // not found"), without a code of its own.
        if (e.kind() == db::ErrorKind::MissingObject ||
            std::string(e.what()).find("MTOKUISEQ") != std::string::npos)
            counterMissing(e);
        throw;
    }
    checkRange(last);
    const std::int64_t first = last - count + 1;
    if (c.query(kSqlFbAtOrPast, {{"ID", db::Value::int32(std::int32_t(first))}}).empty())
        return std::int32_t(first);
    const std::int64_t highest = integerCell(c.query(kSqlFbMax), "M");
    if (first <= highest) {
        // Every desk that gets here adds its own step, so the values stay distinct: the
        // step's own range, at least count long, ends at the value given, and that is at
        // least the highest id seen + count.
        const std::int64_t step = std::max<std::int64_t>(count, highest + count - last);
        if (step > std::numeric_limits<std::int32_t>::max())
            checkRange(step);
        last = integerCell(c.query(kSqlFbStep, {{"Step", db::Value::int32(std::int32_t(step))}}),
                           "ID");
    }
    checkRange(last);
    return std::int32_t(last - count + 1);
}

} // namespace telvane
