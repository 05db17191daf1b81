/*
 * Returns the pieces of SQL that Firebird and MySQL spell differently, chosen by the driver passed
 * in. Nothing is executed or remembered here; columns, expressions and parameter names go in
 * unquoted, so they must never carry user input.
 */
#include "SqlDialect.h"

namespace telvane::db {

std::string RowLimit(Driver driver, int n)
{
    return (driver == Driver::Firebird ? " rows " : " limit ") + std::to_string(n);
}

std::string RowPage(Driver driver, int offset, int limit)
{
    // A negative offset counts as 0, and a limit of 0 or less means no limit.
    if (offset < 0)
        offset = 0;
    std::string page;
    if (driver == Driver::Firebird) {
        if (offset > 0)
            page += " offset " + std::to_string(offset) + " rows";
        if (limit > 0)
            page += " fetch next " + std::to_string(limit) + " rows only";
    } else if (limit > 0) {
        page = " limit " + std::to_string(limit) + " offset " + std::to_string(offset);
    } else if (offset > 0) {
        // MySQL has no OFFSET without LIMIT, so the largest unsigned 64-bit number stands for "all
        // rows".
        page = " limit 18446744073709551615 offset " + std::to_string(offset);
    }
    return page;
}

const char* RowLock(Driver driver)
{
    return driver == Driver::Firebird ? " with lock" : " for update";
}

std::string SecondsBetween(Driver driver, std::string_view from, std::string_view to)
{
    return std::string(driver == Driver::Firebird ? "DATEDIFF" : "TIMESTAMPDIFF") + "(SECOND, " +
           std::string(from) + ", " + std::string(to) + ")";
}

std::string LikeEscaped(Driver driver, std::string_view column, std::string_view param)
{
    std::string sql = std::string(column) + " like ";
    // Appended piece by piece: GCC 12 at -O3 takes ":" + std::string(param) for an
    // overlapping copy (-Wrestrict, a known false positive) and the package build fails.
    if (driver == Driver::Firebird) {
        sql += "cast(:";
        sql += param;
        sql += " as varchar(128) character set none)";
    } else {
        sql += ':';
        sql += param;
    }
    // The bound value must already be escaped: a literal "50%" is passed as "50!%".
    sql += " escape '!'";
    return sql;
}

std::string StampText(Driver driver, std::string localTime)
{
    // Firebird converts the text NOW to its own current time, so localTime is ignored there.
    return driver == Driver::Firebird ? std::string("NOW") : std::move(localTime);
}

} // namespace telvane::db
