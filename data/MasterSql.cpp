#include "MasterSql.h"

#include "db/SqlDialect.h"

#include <cstddef>

namespace telvane {

namespace MasterSql {

const char* const kCustomerByCode =
    "select * from MTokui Where TokuiCode1 = :TokuiCode1 and   TokuiCode2 = :TokuiCode2";
const char* const kStaffById = "select * from MUser Where UserID = :UserID";
const char* const kRankById = "select * from MRank Where RankID = :RankID";
const char* const kGyoushuById = "select * from MGyoushu Where GyoushuID = :GyoushuID";

const char* const kLinkedUsers =
    "select MU.UserID, MU.UserName from MUser MU left outer join MTokuiUser MTU on (MTU.UserID "
    "= MU.UserID) Where MTU.TokuiID = :TokuiID order by MU.UserID";
const char* const kNotLinkedUsers =
    "select MU.UserID, MU.UserName from MUser MU left outer join MTokuiUser MTU on (MTU.UserID "
    "= MU.UserID and MTU.TokuiID = :TokuiID) Where MTU.UserID is null order by MU.UserID";
const char* const kCodeTaken =
    "select Count(*) C from MTokui Where TokuiCode1 = :TokuiCode1 and   TokuiCode2 = "
    ":TokuiCode2 and   TokuiID <> :TokuiID";

const char* const kUserIdTaken = "select Count(*) C from MUser Where UserID = :UserID";

const char* const kTokuiIdOfTelNo = "select TokuiID from TTelNo where TelNo = :TelNo";
const char* const kTelNosOfUser = "select Count(*) C from TTelNo Where JishaUserID = :UserID";

} // namespace MasterSql

namespace {

// The list statement of a mode: what it reads, the filter's column and width, the order.
struct ListStatement
{
    const char* base;
    const char* order;
    const char* filterField;
    std::size_t filterBytes; // the filter column's width: a longer text is in no row
};

const ListStatement kTel{"select TT.*, MT.TokuiCode1, MT.TokuiCode2, MT.TokuiNameS, MU.UserName "
                         "JishaUserName from TTelNo TT left outer join MTokui MT on (MT.TokuiID = "
                         "TT.TokuiID) left outer join MUser MU on (MU.UserID = TT.JishaUserID)",
                         " order by MT.TokuiCode1, MT.TokuiCode2, TT.TelNo", "TokuiNameS", 50};
const ListStatement kTokui{"select * from MTokui", " order by TokuiCode1, TokuiCode2", "TokuiNameS",
                           50};
const ListStatement kUser{"select * from MUser", " order by UserID", "UserName", 20};

const ListStatement& listStatement(const QString& mode)
{
    if (mode == QLatin1String("Tel"))
        return kTel;
    if (mode == QLatin1String("User"))
        return kUser;
    return kTokui;
}

} // namespace

ExtractStatement BuildExtract(const QString& mode, const std::string& text, int driver)
{
    const ListStatement& m = listStatement(mode);
    ExtractStatement st;
    st.sql = m.base;
    if (!text.empty() && text.size() > m.filterBytes) {
        // No stored name is that long; Firebird would refuse the pattern besides.
        st.sql += " where 1 = 0";
    } else if (!text.empty()) {
        st.sql +=
            " where " + db::LikeEscaped(driver == 1 ? db::Driver::MySql : db::Driver::Firebird,
                                        m.filterField, "Pattern");
        // Byte by byte, as the engines compare: a "%", "_" or "!" byte is taken literally,
        // the second byte of a character (ダ is 83 5F) included. "!" is never a second
        // byte in Shift_JIS, and neither engine reads a backslash in it.
        std::string escaped;
        for (char c : text) {
            if (c == '%' || c == '_' || c == '!')
                escaped += '!';
            escaped += c;
        }
        st.pattern = "%" + escaped + "%";
        st.filterField = m.filterField;
        st.needle = text;
    }
    st.sql += m.order;
    return st;
}

} // namespace telvane
