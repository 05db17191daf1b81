#pragma once
// A fresh database with the demo data for the desk's tests.

#include "Cp932Qt.h"
#include "TestDatabases.h"

#include <QByteArray>
#include <QFile>

#include <stdexcept>

namespace telvane::test {

// Runs schema/demo-data.sql (UTF-8 there) statement by statement as Shift_JIS bytes.
inline void runDemoStatements(db::Connection& c)
{
    // Shift_JIS puts 0x5C (a backslash) in second bytes (表, ソ, 能): MySQL literals must
    // not read it as an escape.
    if (c.driver() == db::Driver::MySql)
        c.execute("set session sql_mode = concat(@@session.sql_mode, ',NO_BACKSLASH_ESCAPES')");
    QFile file(sourceDir() + "/schema/demo-data.sql");
    if (!file.open(QIODevice::ReadOnly))
        throw std::runtime_error("cannot read schema/demo-data.sql");
    QString statement;
    for (const QString& line : QString::fromUtf8(file.readAll()).split('\n')) {
        if (line.trimmed().startsWith(QLatin1String("--")))
            continue;
        statement += line + '\n';
        if (line.trimmed().endsWith(';')) {
            statement = statement.trimmed();
            statement.chop(1);
            c.execute(toCp932(statement));
            statement.clear();
        }
    }
}

// create-db now and then skips the demo data on embedded Firebird while other programs
// use the shared lock folder (it takes a failed count for "customers exist already").
// Then the demo statements are run here, one by one, as Shift_JIS bytes. False with the
// reason when the servers do not answer.
inline bool makeDemoDb(Engine engine, const char* tag, TestDatabase& out, QByteArray& why)
{
    try {
        out = createTestDatabase(engine, tag, 0, true);
        auto c = connectTo(out);
        if (!c->query("select TelNo from TTelNo").empty())
            return true;
        runDemoStatements(*c);
        return !c->query("select TelNo from TTelNo").empty();
    } catch (const std::exception& e) {
        why = e.what();
        return false;
    }
}

} // namespace telvane::test
