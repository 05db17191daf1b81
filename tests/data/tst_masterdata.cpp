// Master rows that several desks share, at the data layer: two connections as two desks
// on MariaDB, the Firebird server and embedded Firebird. Customer ids from the counter,
// saves checked against the row as read, deletes with what goes with them.
#include "MasterSaves.h"
#include "TestDatabases.h"
#include "TokuiIds.h"

#include <QTest>

#include <map>
#include <set>

using namespace telvane;
using namespace telvane::test;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

db::Value T(const std::string& s)
{
    return db::Value::text(s);
}
db::Value I(std::int32_t v)
{
    return db::Value::int32(v);
}

void addTokui(db::Connection& c, std::int32_t id, const std::string& code, std::int32_t parent)
{
    c.execute("insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, Parentid, ScheduleOn, "
              "TokuiName, TokuiNameS, SaveDate, DelFlag, Tel1, Tel2) values (:id, :code, '01', "
              ":parent, 0, 'name', 'name', '2024-01-02 03:04:05', 0, '0311112222', null)",
              {{"id", I(id)}, {"code", T(code)}, {"parent", I(parent)}});
}

std::string one(db::Connection& c, const std::string& sql, const db::Params& p = {})
{
    db::RowSet rs = c.query(sql, p);
    if (rs.empty() || rs.rows[0][0].null)
        return "NULL";
    return rs.rows[0][0].bytes;
}

struct Desks
{
    TestDatabase db;
    std::unique_ptr<db::Connection> a;
    std::unique_ptr<db::Connection> b;
};

Desks twoDesks(Engine engine, const char* tag)
{
    Desks d{createTestDatabase(engine, tag), nullptr, nullptr};
    d.a = connectTo(d.db);
    d.b = connectTo(d.db);
    return d;
}

} // namespace

class TestMasterData : public QObject
{
    Q_OBJECT

    // One database per engine for the tests that leave its schema as it is (each keeps
    // to ids of its own); the counter test makes its own.
    std::map<Engine, Desks> m_shared;
    Desks& shared(Engine engine)
    {
        auto it = m_shared.find(engine);
        if (it == m_shared.end())
            it = m_shared.emplace(engine, twoDesks(engine, "shared")).first;
        return it->second;
    }

    void engines()
    {
        QTest::addColumn<Engine>("engine");
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }

private slots:
    // Ids only grow: a deleted highest id is not given again, not on another desk, not
    // on a new connection (a restart); rows written past the counter are stepped over;
    // an existing database without the counter gets one above its highest id.
    void idsNeverReused_data() { engines(); }
    void idsNeverReused()
    {
        QFETCH(Engine, engine);
        Desks d;
        try {
            d = twoDesks(engine, "ids");
            const std::int32_t first = NextTokuiID(*d.a);
            addTokui(*d.a, first, "1", first);
            const std::int32_t second = NextTokuiID(*d.b);
            QVERIFY(second > first);
            addTokui(*d.b, second, "2", second);
            d.a->execute("delete from MTokui where TokuiID = :id", {{"id", I(second)}});
            const std::int32_t third = NextTokuiID(*d.a);
            QVERIFY(third > second);

            auto restarted = connectTo(d.db);
            QVERIFY(NextTokuiID(*restarted) > third);

            // An older desk's "highest + 1" or a loaded export wrote past the counter.
            addTokui(*d.a, 500, "500", 500);
            std::set<std::int32_t> seen;
            for (int i = 0; i < 6; ++i)
                seen.insert(NextTokuiID(i % 2 ? *d.a : *d.b));
            QCOMPARE(seen.size(), std::size_t(6));
            QVERIFY(*seen.begin() > 500);
            // A block: consecutive after the last id given; written past again, the whole
            // block above the row and apart from another desk's id.
            const std::int32_t block = NextTokuiIDs(*d.a, 10);
            QCOMPARE(block, *seen.rbegin() + 1);
            QCOMPARE(NextTokuiID(*d.b), block + 10);
            addTokui(*d.a, block + 15, "past", block + 15);
            const std::int32_t above = NextTokuiIDs(*d.b, 10);
            QVERIFY(above > block + 15);
            const std::int32_t other = NextTokuiID(*d.a);
            QVERIFY(other < above || other >= above + 10);

            // A database from before the counter, holding ids up to 41.
            if (engine == Engine::MySql)
                d.a->execute("drop table MTokuiSeq");
            else
                d.a->execute("drop sequence MTokuiSeq");
            addTokui(*d.a, 41, "41", 41);
            d.a->execute("delete from MTokui where TokuiID > 41");
            d.a.reset();
            d.b.reset();
            restarted.reset();
            bool refused = false;
            try {
                auto old = connectTo(d.db);
                NextTokuiID(*old);
            } catch (const db::DbError& e) {
                refused = QString::fromUtf8(e.what()).contains(QStringLiteral("telvane-create-db"));
            }
            QVERIFY2(refused, "a database without the counter says how to upgrade it");
            upgradeTestDatabase(d.db);
            auto upgraded = connectTo(d.db);
            QCOMPARE(NextTokuiID(*upgraded), 42);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // Desk A read a customer, desk B deleted it or changed another field: A's save says
    // so and writes nothing; with B's row as the new base A writes only its own field,
    // and B's change stays. A save without changes writes nothing, SaveDate included.
    void saveAgainstBase_data() { engines(); }
    void saveAgainstBase()
    {
        QFETCH(Engine, engine);
        try {
            Desks& d = shared(engine);
            addTokui(*d.a, 7, "7", 7);
            const auto base = ReadMasterRow(*d.a, MasterTable::Tokui, I(7));
            QVERIFY(base);
            const std::string savedAt = one(*d.a, "select SaveDate from MTokui where TokuiID = 7");

            MasterSaveResult r = UpdateMasterRow(*d.a, MasterTable::Tokui, I(7), *base, {},
                                                 T("2030-01-01 00:00:00"));
            QCOMPARE(int(r.outcome), int(MasterSaveResult::Unchanged));
            QCOMPARE(one(*d.a, "select SaveDate from MTokui where TokuiID = 7"), savedAt);

            // B stores a new TEL2; A changes the name from its stale copy.
            const auto baseB = ReadMasterRow(*d.b, MasterTable::Tokui, I(7));
            r = UpdateMasterRow(*d.b, MasterTable::Tokui, I(7), *baseB, {{"Tel2", T("0399998888")}},
                                T("2024-02-02 00:00:00"));
            QCOMPARE(int(r.outcome), int(MasterSaveResult::Saved));
            const std::vector<ColumnChange> mine{{"TokuiName", T("renamed")}};
            r = UpdateMasterRow(*d.a, MasterTable::Tokui, I(7), *base, mine,
                                T("2024-03-03 00:00:00"));
            QCOMPARE(int(r.outcome), int(MasterSaveResult::ChangedElsewhere));
            QStringList moved;
            for (const ColumnDiff& diff : r.theirs)
                moved << QString::fromStdString(diff.column).toUpper();
            moved.sort();
            QCOMPARE(moved, QStringList({"SAVEDATE", "TEL2"}));
            QCOMPARE(one(*d.a, "select TokuiName from MTokui where TokuiID = 7"),
                     std::string("name"));
            QVERIFY(r.current);
            r = UpdateMasterRow(*d.a, MasterTable::Tokui, I(7), *r.current, mine,
                                T("2024-03-03 00:00:00"));
            QCOMPARE(int(r.outcome), int(MasterSaveResult::Saved));
            QCOMPARE(one(*d.a, "select TokuiName from MTokui where TokuiID = 7"),
                     std::string("renamed"));
            QCOMPARE(one(*d.a, "select Tel2 from MTokui where TokuiID = 7"),
                     std::string("0399998888"));

            // B deletes; A's save finds nothing and writes nothing.
            const auto stale = ReadMasterRow(*d.a, MasterTable::Tokui, I(7));
            QVERIFY(DeleteTokuiCascade(*d.b, 7));
            r = UpdateMasterRow(*d.a, MasterTable::Tokui, I(7), *stale, mine,
                                T("2024-04-04 00:00:00"));
            QCOMPARE(int(r.outcome), int(MasterSaveResult::Gone));
            QCOMPARE(one(*d.a, "select count(*) from MTokui where TokuiID = 7"), std::string("0"));
            QVERIFY(!DeleteTokuiCascade(*d.a, 7)); // gone already: says so

            // A column outside the table's writable ones is refused before any statement.
            bool refused = false;
            try {
                UpdateMasterRow(*d.a, MasterTable::User, T("x"), *stale,
                                {{"UserName = 'x', UserPasswd", T("y")}}, db::Value::null());
            } catch (const db::DbError&) {
                refused = true;
            }
            QVERIFY(refused);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // A number is stored only against a customer that exists; changing a number over to
    // a customer deleted meanwhile is refused too; an old number with a leading blank is
    // changed in place.
    void numberNeedsCustomer_data() { engines(); }
    void numberNeedsCustomer()
    {
        QFETCH(Engine, engine);
        try {
            Desks& d = shared(engine);
            addTokui(*d.a, 1, "1", 1);
            addTokui(*d.a, 2, "2", 2);
            auto values = [](const char* telNo, std::int32_t id) {
                return db::Params{{"TelNo", T(telNo)},
                                  {"TokuiID", I(id)},
                                  {"TokuiUserName", db::Value::null()},
                                  {"JishaUserID", db::Value::null()},
                                  {"Tokki", T("memo")}};
            };
            QVERIFY(InsertTelNoChecked(*d.a, values(" 0355550000", 1), 1));
            QVERIFY(DeleteTokuiCascade(*d.b, 2));
            QVERIFY(!InsertTelNoChecked(*d.a, values("0366660000", 2), 2));
            QCOMPARE(one(*d.a, "select count(*) from TTelNo where TokuiID = 2"), std::string("0"));

            const auto base = ReadMasterRow(*d.a, MasterTable::TelNo, T(" 0355550000"));
            QVERIFY(base);
            MasterSaveResult r = UpdateMasterRow(*d.a, MasterTable::TelNo, T(" 0355550000"), *base,
                                                 {{"TokuiID", I(2)}}, db::Value::null(), 2);
            QCOMPARE(int(r.outcome), int(MasterSaveResult::TokuiGone));
            r = UpdateMasterRow(*d.a, MasterTable::TelNo, T(" 0355550000"), *base,
                                {{"Tokki", T("new memo")}}, db::Value::null());
            QCOMPARE(int(r.outcome), int(MasterSaveResult::Saved));
            QCOMPARE(one(*d.a, "select count(*) from TTelNo where TokuiID in (1, 2)"),
                     std::string("1"));
            QCOMPARE(one(*d.a, "select Tokki from TTelNo where TelNo = ' 0355550000'"),
                     std::string("new memo"));
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }

    // Deleting a customer takes its numbers and links, and its children become their own
    // parents; deleting a staff member takes its links and its place on numbers.
    void deletesTakeDependants_data() { engines(); }
    void deletesTakeDependants()
    {
        QFETCH(Engine, engine);
        try {
            Desks& d = shared(engine);
            db::Connection& c = *d.a;
            addTokui(c, 10, "10", 10);
            addTokui(c, 11, "11", 10);
            addTokui(c, 12, "12", 10);
            addTokui(c, 13, "13", 13);
            for (const char* no : {"0311110001", "0311110002", "0311110003"})
                c.execute("insert into TTelNo (TelNo, TokuiID, JishaUserID) values (:t, 10, 'u1')",
                          {{"t", T(no)}});
            c.execute(
                "insert into TTelNo (TelNo, TokuiID, JishaUserID) values ('0322220000', 13, 'u1')");
            c.execute("insert into MUser (UserID, UserName, SaveDate) values ('u1', 'one', "
                      "'2024-01-01 00:00:00')");
            c.execute("insert into MTokuiUser (TokuiID, UserID) values (10, 'u1')");
            c.execute("insert into MTokuiUser (TokuiID, UserID) values (13, 'u1')");

            const TokuiDeleteCounts n = CountTokuiDependants(c, 10);
            QCOMPARE(n.telNos, std::int64_t(3));
            QCOMPARE(n.children, std::int64_t(2));
            QCOMPARE(n.links, std::int64_t(1));
            QVERIFY(DeleteTokuiCascade(*d.b, 10));
            QCOMPARE(one(c, "select count(*) from TTelNo where TokuiID = 10"), std::string("0"));
            QCOMPARE(one(c, "select count(*) from MTokuiUser where TokuiID = 10"),
                     std::string("0"));
            QCOMPARE(one(c, "select Parentid from MTokui where TokuiID = 11"), std::string("11"));
            QCOMPARE(one(c, "select Parentid from MTokui where TokuiID = 12"), std::string("12"));
            QCOMPARE(one(c, "select count(*) from MTokui where Parentid = 10"), std::string("0"));
            QVERIFY(!TokuiExists(c, 10));
            QVERIFY(TokuiExists(c, 13));

            const UserDeleteCounts u = CountUserDependants(c, "u1");
            QCOMPARE(u.links, std::int64_t(1));
            QCOMPARE(u.telNos, std::int64_t(1));
            QVERIFY(DeleteUserCascade(*d.b, "u1"));
            QVERIFY(!DeleteUserCascade(c, "u1"));
            QCOMPARE(one(c, "select count(*) from MTokuiUser where UserID = 'u1'"),
                     std::string("0"));
            QCOMPARE(one(c, "select JishaUserID from TTelNo where TelNo = '0322220000'"),
                     std::string("NULL"));
            QVERIFY(DeleteTelNoRow(c, "0322220000"));
            QVERIFY(!DeleteTelNoRow(*d.b, "0322220000"));
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
    }
};

QTEST_GUILESS_MAIN(TestMasterData)
#include "tst_masterdata.moc"
