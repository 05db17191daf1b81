// Inserts COUNT call rows into a local (embedded) Firebird database, one statement per
// transaction, tagging them with TAG in SR. Used by the test of two processes sharing
// one embedded database.
#include "db/Database.h"

#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv)
{
    if (argc != 4) {
        std::fprintf(stderr, "usage: db_insert_worker DATABASE COUNT TAG\n");
        return 2;
    }
    try {
        auto c = telvane::db::Connection::create(0);
        telvane::db::ConnectionParams params;
        params.driver = 0;
        params.database = argv[1];
        params.userName = "SYSDBA";
        params.charset = "SJIS_0208";
        c->open(params);
        auto insert = c->prepare("insert into TSyslog (LogDate, TelNo, SR, SyslogHost, PeerName) "
                                 "values ('Now', :t, :sr, '127.0.0.1', 'W')");
        const int count = std::atoi(argv[2]);
        for (int i = 0; i < count; ++i)
            insert->execute({{"t", telvane::db::Value::text(std::to_string(i))},
                             {"sr", telvane::db::Value::text(argv[3])}});
    } catch (const std::exception& e) {
        std::fprintf(stderr, "db_insert_worker: %s\n", e.what());
        return 1;
    }
    return 0;
}
