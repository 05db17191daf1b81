#include "SummaryRead.h"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace telvane {

// Each number's customer id (by the number without its trailing blanks), each customer by
// id.
struct SummaryMasterTables
{
    // Looks a number up by a view of its bytes, without making a string of them.
    struct TextHash
    {
        using is_transparent = void;
        std::size_t operator()(std::string_view v) const
        {
            return std::hash<std::string_view>{}(v);
        }
    };
    struct Customer
    {
        db::Cell code1;
        db::Cell code2;
        db::Cell name;
        const Customer* parent = nullptr; // none, or a parent id no customer has
        std::uint32_t group = 0; // the same for customers a GROUP BY of the three takes as one
        std::uint32_t order = 0; // the place of its codes in the engines' order (ties equal)
    };

    std::unordered_map<std::int32_t, Customer> customers;
    // Group and place of "no customer" (all three NULL), and how many groups there are.
    std::uint32_t noCustomerGroup = 0;
    std::uint32_t noCustomerOrder = 0;
    std::uint32_t groups = 0;
    // Each number's customer; null for a customer id no customer has.
    std::unordered_map<std::string, const Customer*, TextHash, std::equal_to<>> owner;
};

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

using Customer = SummaryMasterTables::Customer;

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

struct Total
{
    db::Cell telNo;
    std::int64_t calls = 0;
    std::optional<std::int64_t> account;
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

// The group of a customer: equal when the engine's GROUP BY of code 1, code 2 and short
// name takes them as equal (NULLs as one value, texts without their trailing blanks).
std::string groupKey(const db::Cell& code1, const db::Cell& code2, const db::Cell& name)
{
    std::string key;
    for (const db::Cell* cell : {&code1, &code2, &name}) {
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

// The order of two customers' codes (code 1, then code 2) as the engines order them.
int compareCodes(const Customer* a, const Customer* b)
{
    if (const int c = CompareSqlText(a ? a->code1 : kNull, b ? b->code1 : kNull))
        return c;
    return CompareSqlText(a ? a->code2 : kNull, b ? b->code2 : kNull);
}

// The numbers' customers and the customers, read whole; ids, groups and the order of
// codes worked out once here for every summary that uses them.
std::shared_ptr<SummaryMasterTables> readMasterTables(db::Connection& connection)
{
    auto tables = std::make_shared<SummaryMasterTables>();
    auto customer = [&tables](std::int32_t id) -> const Customer* {
        const auto it = tables->customers.find(id);
        return it == tables->customers.end() ? nullptr : &it->second;
    };
    std::vector<std::pair<Customer*, std::int32_t>> parents;
    {
        db::RowSet customers = connection.query(
            "select TokuiID, TokuiCode1, TokuiCode2, TokuiNameS, Parentid from MTokui");
        tables->customers.reserve(customers.size());
        for (auto& row : customers.rows) {
            auto [at, added] = tables->customers.emplace(
                std::int32_t(integer(row[0], "MTokui.TokuiID")),
                Customer{std::move(row[1]), std::move(row[2]), std::move(row[3]), nullptr});
            if (added && !row[4].null)
                parents.emplace_back(&at->second, std::int32_t(integer(row[4], "MTokui.Parentid")));
        }
    }
    for (const auto& [c, parent] : parents)
        c->parent = customer(parent);
    {
        std::unordered_map<std::string, std::uint32_t> groups;
        groups.reserve(tables->customers.size() + 1);
        tables->noCustomerGroup = groups.emplace(groupKey(kNull, kNull, kNull), 0).first->second;
        std::vector<Customer*> byCode;
        byCode.reserve(tables->customers.size() + 1);
        byCode.push_back(nullptr);
        for (auto& [id, c] : tables->customers) {
            c.group =
                groups.emplace(groupKey(c.code1, c.code2, c.name), std::uint32_t(groups.size()))
                    .first->second;
            byCode.push_back(&c);
        }
        tables->groups = std::uint32_t(groups.size());
        std::sort(byCode.begin(), byCode.end(),
                  [](const Customer* a, const Customer* b) { return compareCodes(a, b) < 0; });
        std::uint32_t order = 0;
        for (std::size_t i = 0; i < byCode.size(); ++i) {
            if (i > 0 && compareCodes(byCode[i - 1], byCode[i]) != 0)
                ++order;
            (byCode[i] ? byCode[i]->order : tables->noCustomerOrder) = order;
        }
    }
    const db::RowSet numbers = connection.query("select TelNo, TokuiID from TTelNo");
    tables->owner.reserve(numbers.size());
    for (const auto& row : numbers.rows)
        tables->owner.emplace(matchKey(row[0].bytes),
                              customer(std::int32_t(integer(row[1], "TTelNo.TokuiID"))));
    return tables;
}

// The database and the state of its record of master changes, read before the tables;
// empty when the database keeps no record (made before it). Firebird's record has a row
// per transaction (its count and highest id), MySQL's a growing count per session (the
// number of sessions and the sum).
std::string masterSign(db::Connection& connection)
{
    const bool firebird = connection.driver() == db::Driver::Firebird;
    db::RowSet sign;
    try {
        sign = connection.query(
            firebird ? "select (select count(*) from TMasterChange), (select max(ChangeID) from "
                       "TMasterChange), rdb$get_context('SYSTEM', 'DB_NAME') from rdb$database"
                     : "select (select count(*) from TMasterChange), (select sum(Changes) from "
                       "TMasterChange), database()");
    } catch (const db::DbError& e) {
        if (e.connectionLost())
            throw;
        return {};
    }
    if (sign.size() != 1)
        return {};
    std::string text;
    for (const db::Cell& cell : sign.rows[0])
        text += (cell.null ? std::string("-") : cell.bytes) + '\n';
    return text;
}

} // namespace

SummaryMasters::SummaryMasters() = default;
SummaryMasters::~SummaryMasters() = default;

std::shared_ptr<const SummaryMasterTables> SummaryMasters::tables(db::Connection& connection,
                                                                  bool recordedOnly)
{
    // One read at a time; the state's own lock is held only to look and to swap, so that
    // kept() and reads() (the GUI thread's) never wait for a database.
    const std::lock_guard reading(m_readMutex);
    const std::string sign = masterSign(connection);
    std::shared_ptr<const SummaryMasterTables> doomed; // freed here, outside the lock
    if (sign.empty()) {
        {
            const std::lock_guard lock(m_mutex);
            m_sign.clear();
            doomed = std::exchange(m_tables, nullptr);
        }
        if (recordedOnly)
            return nullptr;
        return readMasterTables(connection);
    }
    {
        const std::lock_guard lock(m_mutex);
        if (sign == m_sign && m_tables)
            return m_tables;
        m_sign.clear();
        doomed = std::exchange(m_tables, nullptr);
    }
    doomed.reset();
    std::shared_ptr<const SummaryMasterTables> fresh = readMasterTables(connection);
    const std::lock_guard lock(m_mutex);
    m_tables = fresh;
    m_sign = sign;
    ++m_reads;
    return fresh;
}

void SummaryMasters::refresh(db::Connection& connection)
{
    if (kept())
        tables(connection, true);
}

bool SummaryMasters::kept() const
{
    const std::lock_guard lock(m_mutex);
    return m_tables != nullptr;
}

int SummaryMasters::reads() const
{
    const std::lock_guard lock(m_mutex);
    return m_reads;
}

db::RowSet ReadSummary(db::Connection& connection, int rg1, int rg2, int rg3, int rg4, int driver,
                       QDate today, SummaryJoin join, SummaryMasters* masters)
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
    std::shared_ptr<const SummaryMasterTables> tables;
    if (join == SummaryJoin::Best) {
        if (masters)
            tables = masters->tables(connection, rg1 != 0 || driver != 0);
        join = tables || (driver == 0 && rg1 == 0) ? SummaryJoin::Desk : SummaryJoin::Engine;
    }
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
    std::vector<Total> totals;
    totals.reserve(totalRows.size());
    for (auto& row : totalRows.rows) {
        Total t{std::move(row[0]), integer(row[1], "TSyslogTotal calls"), std::nullopt};
        if (!row[2].null)
            t.account = integer(row[2], "TSyslogTotal charges");
        totals.push_back(std::move(t));
    }
    totalRows = {};
    if (!tables)
        tables = readMasterTables(connection);
    const SummaryMasterTables& in = *tables;

    // Grouped: customers the engine's GROUP BY takes as one (same codes and short name)
    // share a line.
    std::vector<Line> lines;
    std::vector<std::int32_t> lineOfGroup(rg4 == 0 ? 0 : in.groups, -1);
    lines.reserve(rg4 == 0 ? totals.size() : 1024);
    for (const Total& total : totals) {
        const db::Cell& telNo = total.telNo;
        const Customer* c = nullptr;
        if (!telNo.null) {
            const auto it = in.owner.find(matchKey(telNo.bytes));
            if (it != in.owner.end())
                c = it->second;
        }
        if (rg4 == 0) {
            lines.push_back(Line{c, &telNo, total.calls, total.account});
            continue;
        }
        if (rg4 == 2)
            c = c ? c->parent : nullptr;
        std::int32_t& at = lineOfGroup[c ? c->group : in.noCustomerGroup];
        if (at < 0) {
            at = std::int32_t(lines.size());
            lines.push_back(Line{c, nullptr, 0, std::nullopt});
        }
        Line& line = lines[std::size_t(at)];
        line.calls += total.calls;
        if (total.account)
            line.account = line.account.value_or(0) + *total.account;
    }

    if (driver == 0 || driver == 1) {
        // The chosen order's keys as the engine orders them; ties in code, then number
        // order.
        auto byCode = [&in](const Line& a, const Line& b) {
            const std::uint32_t x = a.customer ? a.customer->order : in.noCustomerOrder;
            const std::uint32_t y = b.customer ? b.customer->order : in.noCustomerOrder;
            if (x != y)
                return x < y ? -1 : 1;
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
