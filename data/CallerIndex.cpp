#include "CallerIndex.h"

#include "db/SqlDialect.h"

namespace telvane {

namespace {

std::string_view key(std::string_view telNo)
{
    // Both engines compare the number blank-padded: "0312 " is "0312".
    while (!telNo.empty() && telNo.back() == ' ')
        telNo.remove_suffix(1);
    return telNo;
}

std::string pack(const CallerValues& v)
{
    std::string packed;
    // The 5 is for the zero byte that closes each field.
    packed.reserve(v.Name.size() + v.Tokki.size() + v.UserName.size() + v.TokuiUserName.size() +
                   v.TokuiID.size() + 5);
    for (const std::string* field :
         {&v.Name, &v.Tokki, &v.UserName, &v.TokuiUserName, &v.TokuiID}) {
        // A zero byte would end the field early: the text up to it, as a widget shows it.
        packed.append(field->c_str());
        packed.push_back('\0');
    }
    return packed;
}

CallerValues unpack(const std::string& packed)
{
    CallerValues v;
    std::size_t at = 0;
    // The order must be the one in pack, since the fields carry no names.
    for (std::string* field : {&v.Name, &v.Tokki, &v.UserName, &v.TokuiUserName, &v.TokuiID}) {
        const std::size_t end = packed.find('\0', at);
        if (end == std::string::npos)
            break;
        field->assign(packed, at, end - at);
        at = end + 1;
    }
    return v;
}

} // namespace

std::string CallerIndex::Sql(int driver)
{
    return "select TT.TelNo, MT.TokuiNameS, TT.Tokki, MU.UserName, TT.TokuiUserName, "
           "MT.TokuiID\r\nfrom TTelNo TT\r\n"
           "left outer join MTokui MT on (MT.TokuiID = TT.TokuiID)\r\n"
           "left outer join MUser MU on (MU.UserID = TT.JishaUserID)\r\n" +
           db::RowLimit(db::Driver(driver), kMaxNumbers + 1) + "\r\n";
}

DataSetShape CallerIndex::Shape(bool euc)
{
    DataSetShape shape;
    shape.name = "CallerIndex";
    shape.afterOpen = int(DataSet::AfterOpen::MultiRow);
    shape.convertColumns = {"TokuiNameS", "Tokki", "UserName", "TokuiUserName"};
    shape.euc = euc;
    return shape;
}

CallerIndex::CallerIndex(const ShapedResult& rows)
{
    m_complete = rows.rows.size() <= kMaxNumbers;
    const std::size_t n = std::min(rows.rows.size(), kMaxNumbers);
    m_values.reserve(n);
    const auto text = [](const db::Cell& c) { return c.null ? std::string() : c.bytes; };
    for (std::size_t i = 0; i < n; ++i) {
        const std::vector<db::Cell>& row = rows.rows[i];
        // A null number has no key to be found by; null in the other columns becomes an empty
        // text.
        if (row.size() < 6 || row[0].null)
            continue;
        CallerValues v;
        v.Name = text(row[1]);
        v.Tokki = text(row[2]);
        v.UserName = text(row[3]);
        v.TokuiUserName = text(row[4]);
        v.TokuiID = text(row[5]);
        // emplace keeps the first row of a number: after "0312", a row with "0312 " has the same
        // key and is ignored.
        m_values.emplace(std::string(key(row[0].bytes)), pack(v));
    }
}

std::optional<CallerValues> CallerIndex::find(std::string_view telNo) const
{
    const auto it = m_values.find(std::string(key(telNo)));
    if (it == m_values.end())
        return std::nullopt;
    return unpack(it->second);
}

void CallerIndex::put(std::string_view telNo, const CallerValues& values)
{
    std::string k(key(telNo));
    // A number already held is updated even when the index is full; a new one is then left out.
    if (auto it = m_values.find(k); it != m_values.end())
        it->second = pack(values);
    else if (m_values.size() < kMaxNumbers)
        m_values.emplace(std::move(k), pack(values));
}

} // namespace telvane
