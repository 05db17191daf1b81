#include "SummaryRead.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>

namespace telvane {

int CompareSqlText(const db::Cell& a, const db::Cell& b)
{
    if (a.null || b.null)
        return a.null == b.null ? 0 : a.null ? -1 : 1;
    const std::size_t n = std::min(a.bytes.size(), b.bytes.size());
    if (const int c = n == 0 ? 0 : std::memcmp(a.bytes.data(), b.bytes.data(), n))
        return c < 0 ? -1 : 1;
    // The longer one's rest against blanks: the first byte that is not one decides.
    const std::string& longer = a.bytes.size() > n ? a.bytes : b.bytes;
    const std::size_t at = longer.find_first_not_of(' ', n);
    if (at == std::string::npos)
        return 0;
    const int c = static_cast<unsigned char>(longer[at]) < static_cast<unsigned char>(' ') ? -1 : 1;
    return &longer == &a.bytes ? c : -c;
}

namespace {

// A text as the engines match it in a join or a group: without its trailing blanks.
std::string_view matchKey(const std::string& bytes)
{
    std::string_view v(bytes);
    while (!v.empty() && v.back() == ' ')
        v.remove_suffix(1);
    return v;
}

std::int64_t integer(const db::Cell& cell, const char* what)
{
    std::int64_t v = 0;
    const char* end = cell.bytes.data() + cell.bytes.size();
    const auto [at, ec] = std::from_chars(cell.bytes.data(), end, v);
    if (ec != std::errc() || at != end)
        throw db::DbError(std::string("summary: not a whole number in ") + what + ": " + cell.bytes,
                          false);
    return v;
}

// Looks a number up by a view of its bytes, without making a string of them.
struct TextHash
{
    using is_transparent = void;
    std::size_t operator()(std::string_view v) const { return std::hash<std::string_view>{}(v); }
};

struct Customer
{
    db::Cell code1;
    db::Cell code2;
    db::Cell name;
    std::optional<std::int32_t> parent;
};

struct Total
{
    db::Cell telNo;
    std::int64_t calls = 0;
    std::optional<std::int64_t> account;
};

// What the summary is made of: the range's totals, each number's customer id (by the
// number without its trailing blanks), each customer by id.
struct Inputs
{
    std::vector<Total> totals;
    std::unordered_map<std::string, std::int32_t, TextHash, std::equal_to<>> owner;
    std::unordered_map<std::int32_t, Customer> customers;
};

// One line of the summary before it becomes a row: a number (by number) or a group.
struct Line
{
    const Customer* customer = nullptr; // null: no customer (an unregistered number...)
    const db::Cell* telNo = nullptr;    // by number
    std::int64_t calls = 0;
    std::optional<std::int64_t> account;
};

const db::Cell kNull{};

const db::Cell& code1(const Line& l)
{
    return l.customer ? l.customer->code1 : kNull;
}
const db::Cell& code2(const Line& l)
{
    return l.customer ? l.customer->code2 : kNull;
}
const db::Cell& name(const Line& l)
{
    return l.customer ? l.customer->name : kNull;
}

// The group a line of grouped customers falls in: equal when the engine's GROUP BY of
// code 1, code 2 and short name takes them as equal.
std::string groupKey(const Customer* c)
{
    if (!c)
        return {};
    std::string key = "+";
    for (const db::Cell* cell : {&c->code1, &c->code2, &c->name}) {
        if (cell->null) {
            key += 'N';
            continue;
        }
        const std::string_view v = matchKey(cell->bytes);
        key += 'T' + std::to_string(v.size()) + ':';
        key += v;
    }
    return key;
}

db::Cell numberCell(std::int64_t v)
{
    return db::Cell{false, std::to_string(v)};
}

db::Cell accountCell(const std::optional<std::int64_t>& v)
{
    return v ? numberCell(*v) : db::Cell{};
}

// Descending by a value whose NULL is below every number (last in a descending order).
int compareAccount(const std::optional<std::int64_t>& a, const std::optional<std::int64_t>& b)
{
    if (!a || !b)
        return bool(a) == bool(b) ? 0 : a ? -1 : 1;
    return *a == *b ? 0 : *a > *b ? -1 : 1;
}

} // namespace

db::RowSet ReadSummary(db::Connection& connection, int rg1, int rg2, int rg3, int rg4, int driver,
                       QDate today, SummaryJoin join)
{
    if (rg4 < 0 || rg4 > 2)
        rg4 = 0;
    // A database not yet given the call totals (create-db adds them) is summed from the
    // call rows when the engine does not know the totals. Called in the handler: a lost
    // connection is thrown on as it came.
    auto callRowsUnless = [&](const db::DbError& e) {
        if (e.connectionLost())
            throw;
        return connection.query(BuildSummarySql(rg1, rg2, rg3, rg4, driver, today, false).sql);
    };
    if (join == SummaryJoin::Best)
        join = driver == 0 && rg1 == 0 ? SummaryJoin::Desk : SummaryJoin::Engine;
    if (join == SummaryJoin::Engine) {
        try {
            return connection.query(BuildSummarySql(rg1, rg2, rg3, rg4, driver, today).sql);
        } catch (const db::DbError& e) {
            return callRowsUnless(e);
        }
    }
    db::RowSet result;
    db::RowSet totalRows;
    try {
        result = connection.query(BuildSummaryColumnsSql(rg2, rg3, rg4, driver).sql);
        totalRows = connection.query(BuildSummaryTotalsSql(rg1, rg3, today));
    } catch (const db::DbError& e) {
        return callRowsUnless(e);
    }
    Inputs in;
    in.totals.reserve(totalRows.size());
    for (auto& row : totalRows.rows) {
        Total t{std::move(row[0]), integer(row[1], "TSyslogTotal calls"), std::nullopt};
        if (!row[2].null)
            t.account = integer(row[2], "TSyslogTotal charges");
        in.totals.push_back(std::move(t));
    }
    const db::RowSet numbers = connection.query("select TelNo, TokuiID from TTelNo");
    in.owner.reserve(numbers.size());
    for (const auto& row : numbers.rows)
        in.owner.emplace(matchKey(row[0].bytes), std::int32_t(integer(row[1], "TTelNo.TokuiID")));
    {
        db::RowSet customers = connection.query(
            "select TokuiID, TokuiCode1, TokuiCode2, TokuiNameS, Parentid from MTokui");
        in.customers.reserve(customers.size());
        for (auto& row : customers.rows) {
            Customer c{std::move(row[1]), std::move(row[2]), std::move(row[3]), std::nullopt};
            if (!row[4].null)
                c.parent = std::int32_t(integer(row[4], "MTokui.Parentid"));
            in.customers.emplace(std::int32_t(integer(row[0], "MTokui.TokuiID")), std::move(c));
        }
    }
    auto customer = [&in](std::optional<std::int32_t> id) -> const Customer* {
        if (!id)
            return nullptr;
        const auto it = in.customers.find(*id);
        return it == in.customers.end() ? nullptr : &it->second;
    };

    std::vector<Line> lines;
    std::unordered_map<std::string, std::size_t> groups;
    lines.reserve(rg4 == 0 ? in.totals.size() : 1024);
    for (const Total& total : in.totals) {
        const db::Cell& telNo = total.telNo;
        const std::int64_t calls = total.calls;
        const std::optional<std::int64_t> account = total.account;
        const Customer* c = nullptr;
        if (!telNo.null) {
            const auto it = in.owner.find(matchKey(telNo.bytes));
            if (it != in.owner.end())
                c = customer(it->second);
        }
        if (rg4 == 0) {
            lines.push_back(Line{c, &telNo, calls, account});
            continue;
        }
        if (rg4 == 2)
            c = c ? customer(c->parent) : nullptr;
        const auto [at, added] = groups.emplace(groupKey(c), lines.size());
        if (added)
            lines.push_back(Line{c, nullptr, 0, std::nullopt});
        Line& line = lines[at->second];
        line.calls += calls;
        if (account)
            line.account = line.account.value_or(0) + *account;
    }

    if (driver == 0 || driver == 1) {
        // The chosen order's keys as the engine orders them; ties in code, then number
        // order.
        auto byCode = [](const Line& a, const Line& b) {
            if (const int c = CompareSqlText(code1(a), code1(b)))
                return c;
            if (const int c = CompareSqlText(code2(a), code2(b)))
                return c;
            return CompareSqlText(a.telNo ? *a.telNo : kNull, b.telNo ? *b.telNo : kNull);
        };
        std::stable_sort(lines.begin(), lines.end(), [&](const Line& a, const Line& b) {
            int c = 0;
            if (rg2 == 1)
                c = compareAccount(a.account, b.account);
            else if (rg2 == 2)
                c = a.calls == b.calls ? 0 : a.calls > b.calls ? -1 : 1;
            return (c != 0 ? c : byCode(a, b)) < 0;
        });
    }

    // Each column of the engine's statement from its name.
    enum class Source
    {
        Code1,
        Code2,
        TelNo,
        Account,
        Calls,
        Name
    };
    std::vector<Source> sources;
    for (const db::Column& column : result.columns) {
        std::string n = column.name;
        std::transform(n.begin(), n.end(), n.begin(),
                       [](unsigned char ch) { return char(std::toupper(ch)); });
        if (n == "TOKUICODE1")
            sources.push_back(Source::Code1);
        else if (n == "TOKUICODE2")
            sources.push_back(Source::Code2);
        else if (n == "TELNO")
            sources.push_back(Source::TelNo);
        else if (n == "ACCOUNT")
            sources.push_back(Source::Account);
        else if (n == "C")
            sources.push_back(Source::Calls);
        else if (n == "TOKUINAMES")
            sources.push_back(Source::Name);
        else
            throw db::DbError("summary: unexpected column " + column.name, false);
    }
    result.rows.reserve(lines.size());
    for (const Line& line : lines) {
        std::vector<db::Cell> row;
        row.reserve(sources.size());
        for (const Source s : sources) {
            switch (s) {
            case Source::Code1:
                row.push_back(code1(line));
                break;
            case Source::Code2:
                row.push_back(code2(line));
                break;
            // Grouped lines show their group's code 1 there.
            case Source::TelNo:
                row.push_back(line.telNo ? *line.telNo : code1(line));
                break;
            case Source::Account:
                row.push_back(accountCell(line.account));
                break;
            case Source::Calls:
                row.push_back(numberCell(line.calls));
                break;
            case Source::Name:
                row.push_back(name(line));
                break;
            }
        }
        result.rows.push_back(std::move(row));
    }
    return result;
}

} // namespace telvane
