#pragma once
// The desk's copy of what a caller look-up answers, for every registered number: read
// whole in the background from time to time, and kept up by each look-up's answer. A
// call pops up from it at once; the look-up still runs and corrects the pop-up when the
// database says otherwise (a number registered or changed on another desk since the
// read). While the database is away it still names the regular callers.
//
// Plain data, GUI thread only once handed over; built on a worker from a result.

#include "DataSet.h"

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace telvane {

// The values a pop-up shows, CP932 bytes.
struct CallerValues
{
    std::string Name;
    std::string Tokki;
    std::string UserName;
    std::string TokuiUserName;
    std::string TokuiID;
    // The database did not answer in time (or failed): Name holds the note instead of a
    // customer, and the repeat gate goes by the number.
    bool unknown = false;

    bool operator==(const CallerValues&) const = default;
};

class CallerIndex
{
public:
    // More numbers than an office registers; a larger table is read up to this many and
    // the index then answers for those only (complete() is false).
    static constexpr std::size_t kMaxNumbers = 300000;

    CallerIndex() = default;
    // rows: CallerIndexSql's result, shaped (text converted to CP932).
    explicit CallerIndex(const ShapedResult& rows);

    // The SELECT of every registered number with its caller values: the look-up's joins
    // (TDM1::CustomerSql) without its WHERE, one row more than kMaxNumbers at most (so a
    // huge table written by another program is never read whole). Columns TelNo,
    // TokuiNameS, Tokki, UserName, TokuiUserName, TokuiID. driver: 0 Firebird, 1 MySQL.
    static std::string Sql(int driver);
    // The shape a worker gives Sql()'s result (euc: MojiCode 1).
    static DataSetShape Shape(bool euc);

    // The values of the number as the database compares it (trailing blanks ignored).
    std::optional<CallerValues> find(std::string_view telNo) const;
    // A look-up's answer for a number as reported (registered or not); beyond kMaxNumbers
    // only numbers already held are updated.
    void put(std::string_view telNo, const CallerValues& values);

    // Every registered number of the read is held: a number not found was not registered
    // when it was read.
    bool complete() const { return m_complete; }
    std::size_t size() const { return m_values.size(); }

private:
    // The values of a number packed into one string, each ended by a zero byte (CP932
    // text holds none): a large office's index stays a fraction of its size as values.
    std::unordered_map<std::string, std::string> m_values;
    bool m_complete = false;
};

} // namespace telvane
