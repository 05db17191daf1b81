/*
 * Composes the settings text that points a daemon at a test database, and queries TSyslog over a
 * connection the caller passes in, so a test can compare stored calls with what it sent.
 */
#pragma once
// Reading back what the daemon wrote: the [Database] section of sr.ini for a test
// database, and TSyslog's rows.

#include "TestDatabases.h"

#include "Passwd.h"
#include "db/Database.h"

#include <QByteArray>

#include <string>
#include <vector>

namespace telvane::test {

inline QByteArray databaseSection(const TestDatabase& db)
{
    QByteArray s = "[Database]\r\nDriver=" + QByteArray::number(db.driver) + "\r\n";
    // An empty host name leaves the HostName line out altogether rather than writing an empty
    // value.
    if (!db.hostName.empty())
        s += "HostName=" + QByteArray::fromStdString(db.hostName) + "\r\n";
    s += "DatabaseName=" + QByteArray::fromStdString(db.databaseName) + "\r\n";
    s += "Id=" + QByteArray::fromStdString(db.userName) + "\r\n";
    s += "Passwd=" + QByteArray::fromStdString(EncodePasswd(db.password)) + "\r\n";
    return s;
}

struct Row
{
    QByteArray LogDate, TelNo, SR, Charge, EndDate, SyslogHost, PeerName;
    // The null flags sit beside the bytes so that a test can tell NULL from an empty value.
    bool chargeNull = true;
    bool endDateNull = true;
};

// The condition is pasted into the SQL as it stands, so callers quote their own values; rows equal
// in LogDate, SR and TelNo have no fixed order among themselves.
inline std::vector<Row> readRows(db::Connection& c, const char* where = "1=1")
{
    const db::RowSet set =
        c.query(std::string("select LogDate, TelNo, SR, Charge, EndDate, SyslogHost, "
                            "PeerName from TSyslog where ") +
                where + " order by LogDate, SR, TelNo");
    std::vector<Row> rows;
    for (std::size_t i = 0; i < set.size(); ++i) {
        Row r;
        auto bytes = [&](const char* name) {
            return QByteArray::fromStdString(set.at(i, name).bytes);
        };
        r.LogDate = bytes("LogDate");
        r.TelNo = bytes("TelNo");
        r.SR = bytes("SR");
        r.Charge = bytes("Charge");
        r.EndDate = bytes("EndDate");
        r.SyslogHost = bytes("SyslogHost");
        r.PeerName = bytes("PeerName");
        r.chargeNull = set.at(i, "Charge").null;
        r.endDateNull = set.at(i, "EndDate").null;
        rows.push_back(std::move(r));
    }
    return rows;
}

inline int countRows(db::Connection& c, const char* where)
{
    // count(*) yields one row even when nothing matches, so row 0 exists and gives 0.
    const db::RowSet set = c.query(std::string("select count(*) as N from TSyslog where ") + where);
    return std::stoi(set.at(0, "N").bytes);
}

} // namespace telvane::test
