#include "TokuiIds.h"

#include <cstdint>
#include <string>

namespace telvane {
namespace {

const char* const kSqlFbNext = "select gen_id(MTokuiSeq, 1) ID from rdb$database";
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
    "0) from MTokui)) + 1)";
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
    if (id <= 0 || id > INT32_MAX)
        throw db::DbError("customer id out of range: " + std::to_string(id), false, 0,
                          db::ErrorKind::RefusedValue);
}

} // namespace

std::int32_t NextTokuiID(db::Connection& c)
{
    if (c.driver() == db::Driver::MySql) {
        std::int64_t changed = 0;
        try {
            changed = c.execute(kSqlMyAdvance);
        } catch (const db::DbError& e) {
            if (e.kind() == db::ErrorKind::MissingObject)
                counterMissing(e);
            throw;
        }
        if (changed != 1)
            counterMissing(
                db::DbError("MTokuiSeq has no row", false, 0, db::ErrorKind::MissingObject));
        const std::int64_t id = integerCell(c.query(kSqlMyLast), "ID");
        checkRange(id);
        return std::int32_t(id);
    }

    std::int64_t id = 0;
    try {
        id = integerCell(c.query(kSqlFbNext), "ID");
    } catch (const db::DbError& e) {
        // Firebird names a missing sequence in its text only ("Generator/Sequence ...
        // not found"), without a code of its own.
        if (e.kind() == db::ErrorKind::MissingObject ||
            std::string(e.what()).find("MTOKUISEQ") != std::string::npos)
            counterMissing(e);
        throw;
    }
    checkRange(id);
    if (c.query(kSqlFbAtOrPast, {{"ID", db::Value::int32(std::int32_t(id))}}).empty())
        return std::int32_t(id);
    const std::int64_t highest = integerCell(c.query(kSqlFbMax), "M");
    if (id <= highest) {
        // Every desk that gets here adds its own step, so the values stay distinct, and
        // each lands above the highest id it saw.
        const std::int64_t step = highest - id + 1;
        id = integerCell(c.query(kSqlFbStep, {{"Step", db::Value::int32(std::int32_t(step))}}),
                         "ID");
    }
    checkRange(id);
    return std::int32_t(id);
}

} // namespace telvane
