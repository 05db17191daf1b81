#pragma once
// A fresh database with the demo data for the desk's tests.

#include "TestDatabases.h"

#include <QByteArray>

namespace telvane::test {

// create-db now and then skips the demo data on embedded Firebird while other programs
// use the shared lock folder (it reads "customers exist already" from a failed count);
// such a database is useless here, so it is made again. False with the reason when the
// servers do not answer.
inline bool makeDemoDb(Engine engine, const char* tag, TestDatabase& out, QByteArray& why)
{
    for (int attempt = 0; attempt < 3; ++attempt) {
        try {
            out = createTestDatabase(engine, tag, 0, true);
            if (!connectTo(out)->query("select TelNo from TTelNo").empty())
                return true;
            why = "the demo data was not loaded";
        } catch (const std::exception& e) {
            why = e.what();
        }
    }
    return false;
}

} // namespace telvane::test
