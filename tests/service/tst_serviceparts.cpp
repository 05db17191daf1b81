// The daemon's parts that need no database: sr.ini, port names, the charge conversion,
// the spool file and the systemd unit switches (through the real executable).

#include "CallChannel.h"
#include "IniFile.h"
#include "Passwd.h"
#include "RelayTargets.h"
#include "ServiceHarness.h"
#include "ServiceSettings.h"
#include "ServiceUnit.h"
#include "Spool.h"
#include "TCTIService.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QScopeGuard>
#include <QStandardPaths>
#include <QtTest>

#include <cstring>
#include <set>
#include <sstream>

#include <grp.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

using namespace telvane;
using namespace telvane::service;

class TestServiceParts : public QObject
{
    Q_OBJECT

private slots:
    void settings_data();
    void settings();
    void udpPorts_data();
    void udpPorts();
    void chargeValue_data();
    void chargeValue();
    void callChannel_data();
    void callChannel();
    void batchIds();
    void spoolKeepsRecordsAcrossRestarts();
    void spoolDiscardsCutOffLine();
    void spoolRecoversByItself();
    void spoolPositionFitsItsContent();
    void defaultSpoolFolder_data();
    void defaultSpoolFolder();
    void switches_data();
    void switches();
    void installAndUninstall();
    void installUsesPackagedUnit();
    void handStartNamesTheProblem_data();
    void handStartNamesTheProblem();
    void installFromAwkwardFolders_data();
    void installFromAwkwardFolders();
    void helpAndVersion();
    void unknownOptionsRefused();
    void setPassword();
    void relayTargets_data();
    void relayTargets();
    void relayToEveryTarget();
    void selfRelayRefused_data();
    void selfRelayRefused();
    void selfRelayToBroadcastRefused();
    void lineFromRelaySocketDropped();
};

void TestServiceParts::settings_data()
{
    QTest::addColumn<QByteArray>("ini");
    QTest::addColumn<bool>("logHost");
    QTest::addColumn<int>("driver");
    QTest::addColumn<QString>("portBegin");

    QTest::newRow("missing file") << QByteArray() << false << 0 << "";
    QTest::newRow("yes") << QByteArray(
                                "[General]\nLogHost=yes\nPortBegin=514\n[Database]\nDriver=1\n")
                         << true << 1 << "514";
    QTest::newRow("Yes is off") << QByteArray("[general]\nloghost=Yes\n") << false << 0 << "";
    QTest::newRow("YES is off") << QByteArray("[General]\nLogHost=YES\n") << false << 0 << "";
    QTest::newRow("blanks around yes")
        << QByteArray("[General]\nLogHost = yes \n") << true << 0 << "";
    QTest::newRow("driver not a number")
        << QByteArray("[Database]\nDriver=x\n") << false << 0 << "";

    // The sample in the README, as an administrator would copy it.
    QFile readme(qEnvironmentVariable("TELVANE_SOURCE_DIR") + "/README.md");
    QVERIFY(readme.open(QIODevice::ReadOnly));
    const QByteArray text = readme.readAll();
    const qsizetype begin = text.indexOf("```ini\n");
    const qsizetype general = text.indexOf("[General]", begin);
    const qsizetype end = text.indexOf("```", general);
    QVERIFY(begin >= 0 && general > begin && end > general);
    QTest::newRow("README's sample") << text.mid(begin + 7, end - begin - 7) << true << 1 << "514";
}

void TestServiceParts::settings()
{
    QFETCH(QByteArray, ini);
    QFETCH(bool, logHost);
    QFETCH(int, driver);
    QFETCH(QString, portBegin);
    QTemporaryDir dir;
    const QString path = dir.path() + "/sr.ini";
    if (!ini.isNull()) {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(ini);
    }
    const TServiceSettings s = ReadServiceSettings(path.toStdString());
    QCOMPARE(s.LogHost, logHost);
    QCOMPARE(s.Driver, driver);
    QCOMPARE(QString::fromStdString(s.PortBegin), portBegin);
    QVERIFY(s.PortEnd.empty() || !ini.isEmpty());
}

void TestServiceParts::udpPorts_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<int>("port"); // -1: not a port
    QTest::newRow("number") << "514" << 514;
    QTest::newRow("blanks") << " 8150 " << 8150;
    QTest::newRow("highest") << "65535" << 65535;
    QTest::newRow("zero") << "0" << -1;
    QTest::newRow("too high") << "65536" << -1;
    QTest::newRow("empty") << "" << -1;
    QTest::newRow("service name") << "syslog" << 514;
    QTest::newRow("tcp-only name") << "ssh" << -1;
    QTest::newRow("unknown name") << "no-such-service" << -1;
    QTest::newRow("trailing junk") << "514x" << -1;
}

void TestServiceParts::udpPorts()
{
    QFETCH(QString, text);
    QFETCH(int, port);
    const auto got = ResolveUdpPort(text.toStdString());
    if (port < 0) {
        QVERIFY(!got);
    } else {
        QVERIFY(got);
        QCOMPARE(int(*got), port);
    }
}

void TestServiceParts::chargeValue_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << QByteArray("80") << 80;
    QTest::newRow("zero") << QByteArray("0") << 0;
    QTest::newRow("negative") << QByteArray("-5") << -5;
    QTest::newRow("with unit") << QByteArray("80yen") << -1;
    QTest::newRow("empty") << QByteArray("") << -1;
    QTest::newRow("blank") << QByteArray(" 80") << -1;
    QTest::newRow("hex") << QByteArray("$50") << -1;
    QTest::newRow("beyond 32 bits") << QByteArray("2147483648") << -1;
    QTest::newRow("largest") << QByteArray("2147483647") << 2147483647;
    QTest::newRow("sign only") << QByteArray("-") << -1;
}

void TestServiceParts::chargeValue()
{
    QFETCH(QByteArray, text);
    QFETCH(int, value);
    QCOMPARE(ChargeValue(text.toStdString()), value);
}

void TestServiceParts::callChannel_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("channel");
    QTest::newRow("setup local") << QByteArray("<30>Call setup by local[TEL1:2] number[0312345678]")
                                 << QByteArray("TEL1:2");
    QTest::newRow("setup remote") << QByteArray("<30>Call setup by remote[TEL1:1] number[06123]")
                                  << QByteArray("TEL1:1");
    QTest::newRow("terminate") << QByteArray("<30>[TEL1:2] Call terminate by local charge[80 yen]")
                               << QByteArray("TEL1:2");
    QTest::newRow("sip outgoing") << QByteArray("<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9]")
                                  << QByteArray("0312345678");
    QTest::newRow("sip disconnect")
        << QByteArray("<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] disconnected (120)")
        << QByteArray("0312345678");
    QTest::newRow("sip incoming") << QByteArray(
                                         "<30>[SIP] SIP Call from [sip:031@x] to [sip:201@y]")
                                  << QByteArray();
    QTest::newRow("plain tag") << QByteArray("<30>TEL1 Calling 0312345678 ok") << QByteArray();
    QTest::newRow("charge is") << QByteArray("<30>TEL1 Charge is 80 yen") << QByteArray();
    QTest::newRow("bracket never closes")
        << QByteArray("<30>[TEL1:2 Call terminate by local charge[80 yen") << QByteArray();
    QTest::newRow("longer than a channel")
        << QByteArray("<30>Call setup by local[TEL1:" + QByteArray(70, '9') + "] number[0312]")
        << QByteArray();
}

void TestServiceParts::callChannel()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, channel);
    const std::string text = line.toStdString();
    const TCallReport report = ParseCallReport(text, "192.0.2.1");
    QVERIFY(report.Kind != rkNone);
    QCOMPARE(QByteArray::fromStdString(CallChannel(text, report)), channel);
}

// Batch ids of two daemons sharing a database never meet, however fast each draws them,
// and each daemon's ids rise; the daemon's number outlives a restart.
void TestServiceParts::batchIds()
{
    QTemporaryDir dir;
    const std::string first = dir.path().toStdString() + "/a";
    const std::string second = dir.path().toStdString() + "/b";
    std::string error;
    const std::uint16_t a = DaemonId(first, &error);
    QVERIFY2(error.empty(), error.c_str());
    QCOMPARE(DaemonId(first, &error), a);
    QFile kept(QString::fromStdString(first + "/" + kDaemonIdName));
    QVERIFY(kept.open(QIODevice::ReadOnly));
    QCOMPARE(kept.readAll(), QByteArray::number(a) + "\n");
    std::uint16_t b = DaemonId(second, &error);
    if (b == a) // one chance in 65536: the rest of the test needs two numbers
        b = static_cast<std::uint16_t>(a + 1);

    // Both daemons draw in the same nanoseconds, a burst faster than the id slots.
    const std::int64_t now = 1765700000123456789;
    std::set<std::uint64_t> ids;
    std::uint64_t lastA = 0;
    std::uint64_t lastB = 0;
    for (int i = 0; i < 1000; ++i) {
        const std::int64_t at = now + i * 1000;
        const std::uint64_t idA = NextBatchId(lastA, at, a);
        const std::uint64_t idB = NextBatchId(lastB, at, b);
        QVERIFY(idA > lastA && idB > lastB);
        QCOMPARE(idA & 0xFFFF, std::uint64_t{a});
        QCOMPARE(idB & 0xFFFF, std::uint64_t{b});
        QVERIFY(ids.insert(idA).second && ids.insert(idB).second);
        lastA = idA;
        lastB = idB;
    }
    // They follow the clock (old markers are pruned by it), within the burst's lead.
    QVERIFY(lastA <= std::uint64_t(now) + 2000 * 65536);
    QVERIFY(NextBatchId(lastA, now + 3600LL * 1000000000, a) >
            std::uint64_t(now) + 3599LL * 1000000000);
    // A clock set back keeps the ids rising.
    QVERIFY(NextBatchId(lastA, now - 1000000000, a) > lastA);

    // A folder that cannot be written still gives a number, and says why.
    error.clear();
    DaemonId("/proc/no-such-folder", &error);
    QVERIFY(!error.empty());
}

void TestServiceParts::spoolKeepsRecordsAcrossRestarts()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString() + "/spool";
    auto record = [](TCallRecord::Kind kind, std::string telNo, int charge, std::string peer) {
        TCallRecord r;
        r.kind = kind;
        r.TelNo = std::move(telNo);
        r.Charge = charge;
        r.SyslogHost = "192.0.2.1";
        r.PeerNo = std::move(peer);
        r.Arrival = "2026-01-02 03:04:05";
        return r;
    };
    // Bytes that the line format must carry: tab, line breaks, %, NUL, Shift_JIS.
    std::vector<TCallRecord> first = {
        record(TCallRecord::Kind::Outgoing, "0312345678", 0, "TEL1"),
        record(TCallRecord::Kind::Incoming, std::string("a\tb\r\nc%d\0e\x95\x5c", 12), 0, "[TEL1"),
        record(TCallRecord::Kind::Charge, "", -1, "TEL1"),
    };
    first[1].Channel = "TEL1:2\t%";
    first[2].Channel = "TEL1:2";
    std::string error;
    {
        Spool spool(folder);
        QVERIFY2(spool.open(&error), error.c_str());
        QVERIFY(spool.empty());
        QVERIFY2(spool.append(first, &error), error.c_str());
        QVERIFY2(spool.append({record(TCallRecord::Kind::Charge, "", 80, "TEL2")}, &error),
                 error.c_str());
        QCOMPARE(spool.pending(), std::size_t{4});
        const auto peeked = spool.peek(2);
        QCOMPARE(peeked.size(), std::size_t{2});
        QVERIFY(peeked[0] == first[0]);
        QVERIFY(peeked[1] == first[1]);
        QVERIFY2(spool.consumePeeked(&error), error.c_str());
        QCOMPARE(spool.pending(), std::size_t{2});
    }
    {
        // A restart goes on after the records already written.
        Spool spool(folder);
        QVERIFY2(spool.open(&error), error.c_str());
        QCOMPARE(spool.pending(), std::size_t{2});
        const auto rest = spool.peek(10);
        QCOMPARE(rest.size(), std::size_t{2});
        QVERIFY(rest[0] == first[2]);
        QCOMPARE(rest[1].Charge, 80);
        QVERIFY2(spool.consumePeeked(&error), error.c_str());
        QVERIFY(spool.empty());
        QCOMPARE(QFileInfo(QString::fromStdString(spool.filePath())).size(), qint64(0));
    }
    Spool again(folder);
    QVERIFY2(again.open(&error), error.c_str());
    QVERIFY(again.empty());
}

// A spool whose folder cannot be used: records wait in memory, and come first once it
// can; a peek of them that the recorder has not consumed (its write failed) does not hold
// them in memory, and consuming it later takes them from the file. Calls lost past the
// memory bound are reported when the database takes the memory's records.
void TestServiceParts::spoolRecoversByItself()
{
    QTemporaryDir dir;
    const QString blocker = dir.path() + "/blocker";
    QFile file(blocker);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.close();
    std::vector<std::string> reports;
    auto collect = [&reports](const std::string& text) { reports.push_back(text); };
    TCallRecord r;
    r.SyslogHost = "192.0.2.1";
    r.PeerNo = "TEL1";
    r.Arrival = "2026-01-02 03:04:05";
    std::vector<TCallRecord> records(3, r);
    for (std::size_t i = 0; i < records.size(); ++i) {
        records[i].TelNo = "031" + std::to_string(i);
        records[i].BatchId = i + 1;
    }
    std::string error;
    {
        Spool spool(blocker.toStdString() + "/spool", collect);
        QVERIFY(!spool.open(&error));
        QVERIFY(spool.holdsBack());
        QVERIFY(!spool.append(records, &error));
        QCOMPARE(spool.peek(10).size(), std::size_t{3});
        // The write of the peeked records failed; the folder is repaired meanwhile.
        QVERIFY(QFile::remove(blocker));
        QVERIFY(QDir().mkpath(blocker + "/spool"));
        QTest::qSleep(1100);
        spool.retry();
        QVERIFY(!spool.holdsBack());
        QCOMPARE(spool.pending(), std::size_t{3});
        QCOMPARE(QFileInfo(QString::fromStdString(spool.filePath())).size(),
                 qint64(3 * Spool::encode(records[0]).size()));
        const auto again = spool.peek(10);
        QCOMPARE(again.size(), std::size_t{3});
        QVERIFY(again[2] == records[2]);
        QVERIFY(spool.consumePeeked(&error));
        QVERIFY(spool.empty());
    }

    reports.clear();
    Spool full(dir.path().toStdString() + "/blocker/spool/CTIService.spool/spool", collect);
    QVERIFY(!full.open(&error));
    std::vector<TCallRecord> many(Spool::kMaxMemoryRecords + 5, r);
    QVERIFY(!full.append(many, &error));
    QCOMPARE(full.peek(many.size()).size(), Spool::kMaxMemoryRecords);
    QVERIFY(full.consumePeeked(&error));
    QVERIFY(full.empty());
    QVERIFY(!reports.empty());
    QVERIFY2(reports.back().find(": 5 件") != std::string::npos, reports.back().c_str());
}

void TestServiceParts::spoolDiscardsCutOffLine()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    QFile file(dir.path() + "/" + Spool::kFileName);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("S\t2026-01-02 03:04:05\t031\t10.0.0.1\tTEL1\n"
               "X\tnot a record\n"
               "S\t2026-01-02 03:04:06\t032\t10.0.0.1\tTE"); // cut off by a crash
    file.close();
    Spool spool(folder);
    std::string error;
    QVERIFY2(spool.open(&error), error.c_str());
    QCOMPARE(spool.pending(), std::size_t{2});
    const auto records = spool.peek(10);
    QCOMPARE(records.size(), std::size_t{1}); // the damaged line is passed over
    QCOMPARE(records[0].TelNo, std::string("031"));
    QVERIFY(spool.consumePeeked(&error));
    QVERIFY(spool.empty());
    // New records start on a line of their own.
    TCallRecord r;
    r.TelNo = "033";
    r.Arrival = "2026-01-02 03:04:07";
    QVERIFY(spool.append({r}, &error));
    QCOMPARE(spool.peek(10).at(0).TelNo, std::string("033"));
}

// A position saved for one content is never applied to another: a crash after the spool
// was emptied but before its position was removed, then new records of the same lengths.
// Reading from the start is safe (the batches already written are skipped by their ids);
// skipping would lose calls.
void TestServiceParts::spoolPositionFitsItsContent()
{
    QTemporaryDir dir;
    const std::string folder = dir.path().toStdString();
    auto records = [](const char* first) {
        std::vector<TCallRecord> r(3);
        for (int i = 0; i < 3; ++i) {
            r[std::size_t(i)].TelNo = first + std::to_string(i);
            r[std::size_t(i)].Arrival = "2026-01-02 03:04:05";
            r[std::size_t(i)].SyslogHost = "10.0.0.1";
            r[std::size_t(i)].PeerNo = "TEL1";
            r[std::size_t(i)].BatchId = 100 + std::uint64_t(i);
        }
        return r;
    };
    std::string error;
    {
        Spool spool(folder);
        QVERIFY(spool.open(&error));
        QVERIFY(spool.append(records("031"), &error));
        QCOMPARE(spool.peek(1).size(), std::size_t{1});
        QVERIFY(spool.consumePeeked(&error));
    }
    QFile file(dir.path() + "/" + Spool::kFileName);
    QVERIFY(file.resize(0));
    {
        Spool spool(folder);
        QVERIFY(spool.open(&error));
        QVERIFY(spool.append(records("032"), &error));
    }
    Spool spool(folder);
    QVERIFY(spool.open(&error));
    QCOMPARE(spool.pending(), std::size_t{3});
    const auto back = spool.peek(10);
    QCOMPARE(back.size(), std::size_t{3});
    QCOMPARE(back[0].TelNo, std::string("0320"));
    QCOMPARE(back[2].BatchId, std::uint64_t{102});
}

void TestServiceParts::defaultSpoolFolder_data()
{
    // STATE_DIRECTORY as systemd sets it ("<state>" stands for a temporary folder), and
    // the folder the spool must be in, relative to that folder or to sr.ini's.
    QTest::addColumn<QString>("stateDirectory");
    QTest::addColumn<QString>("expected");
    QTest::newRow("unit's state folder") << "<state>"
                                         << "<state>";
    QTest::newRow("first of several") << "<state>:<state>/second"
                                      << "<state>";
    QTest::newRow("empty") << ""
                           << "<ini>/spool";
    QTest::newRow("not set") << QString() << "<ini>/spool";
}

// sr.ini without SpoolDir: a call that cannot be recorded yet (the database opens only
// after a minute) waits in the spool file of the unit's state folder when there is one.
void TestServiceParts::defaultSpoolFolder()
{
    QFETCH(QString, stateDirectory);
    QFETCH(QString, expected);
    QTemporaryDir state;
    test::UdpPeer router;
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    if (stateDirectory.isNull())
        daemon.removeEnvironmentValue("STATE_DIRECTORY");
    else
        daemon.setEnvironmentValue("STATE_DIRECTORY",
                                   stateDirectory.replace("<state>", state.path()));
    expected.replace("<state>", state.path()).replace("<ini>", daemon.folder());
    daemon.writeIni(daemon.generalSection(desk.port(), true) +
                    "[Database]\r\nDriver=1\r\nHostName=127.0.0.1:1\r\nDatabaseName=none\r\n");
    QVERIFY(daemon.start(false, 60000));
    const QByteArray line = "<30>TEL2 InComing Call from 0312345678 ring";
    QVERIFY(router.sendTo(daemon.listenPort(), line));
    // The call is in the spool file before its line is relayed.
    QCOMPARE(desk.receive(10000).value_or(QByteArray()), line);
    const QString spoolFile = expected + "/" + Spool::kFileName;
    QVERIFY2(QFileInfo(spoolFile).size() > 0, qPrintable(spoolFile));
    QVERIFY(daemon.stop());
    for (const QString& other : {daemon.folder() + "/spool", state.path() + "/second"}) {
        if (other != expected)
            QVERIFY2(!QFileInfo::exists(other + "/" + Spool::kFileName), qPrintable(other));
    }
}

void TestServiceParts::switches_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("action");
    QTest::addColumn<bool>("silent");
    QTest::newRow("none") << QStringList{} << int(TServiceAction::Run) << false;
    QTest::newRow("-install") << QStringList{"-install"} << int(TServiceAction::Install) << false;
    QTest::newRow("/INSTALL") << QStringList{"/INSTALL"} << int(TServiceAction::Install) << false;
    QTest::newRow("/Uninstall /silent")
        << QStringList{"/Uninstall", "/silent"} << int(TServiceAction::Uninstall) << true;
    QTest::newRow("SILENT without prefix")
        << QStringList{"-install", "SILENT"} << int(TServiceAction::Install) << false;
    QTest::newRow("no prefix") << QStringList{"install"} << int(TServiceAction::Run) << false;
    QTest::newRow("double dash") << QStringList{"--install"} << int(TServiceAction::Run) << false;
}

void TestServiceParts::switches()
{
    QFETCH(QStringList, arguments);
    QFETCH(int, action);
    QFETCH(bool, silent);
    std::vector<std::string> args;
    for (const QString& a : arguments)
        args.push_back(a.toStdString());
    const TServiceSwitches s = ParseServiceSwitches(args);
    QCOMPARE(int(s.action), action);
    QCOMPARE(s.silent, silent);
}

namespace {

// Runs the executable with the unit folder redirected; stdout and stderr to out and err.
int runService(const QString& exe, const QString& unitDir, const QStringList& arguments,
               QByteArray* out, QByteArray* err = nullptr)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("TELVANE_SYSTEMD_UNIT_DIR", unitDir);
    p.setProcessEnvironment(env);
    p.start(exe, arguments);
    if (!p.waitForFinished(20000))
        return -1;
    *out = p.readAllStandardOutput();
    if (err)
        *err = p.readAllStandardError();
    return p.exitCode();
}

// A copy of the daemon in folder (created), as systemd and a shell would see it there.
QString copyServiceInto(const QString& folder)
{
    QDir().mkpath(folder);
    const QString copy = folder + "/TelvaneService";
    QFile::remove(copy);
    if (!QFile::copy(test::serviceExecutable(), copy))
        return {};
    QFile(copy).setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    return copy;
}

} // namespace

void TestServiceParts::installAndUninstall()
{
    QTemporaryDir units;
    const QString unit = units.path() + "/CTIService.service";
    const QString exe = QFileInfo(test::serviceExecutable()).canonicalFilePath();
    const QString ini = QFileInfo(exe).path() + "/sr.ini";
    auto run = [&](const QStringList& arguments, QByteArray* out) {
        return runService(test::serviceExecutable(), units.path(), arguments, out);
    };

    QByteArray out;
    QCOMPARE(run({"-install"}, &out), 0);
    QVERIFY(QFile::exists(unit));
    QFile file(unit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QCOMPARE(text,
             QByteArray::fromStdString(ServiceUnitText(exe.toStdString(), ini.toStdString())));
    QVERIFY(text.contains("Description=TelvaneService\n"));
    QVERIFY(
        text.contains("ExecStart=\"" + exe.toUtf8() + "\" --config \"" + ini.toUtf8() + "\"\n"));
    QVERIFY(text.contains("WorkingDirectory=" + QFileInfo(exe).path().toUtf8() + "\n"));
    QVERIFY(text.contains("Restart=on-failure\n"));
    QVERIFY(text.contains("WantedBy=multi-user.target\n"));
    // Unprivileged, with the one capability it needs for port 514.
    QVERIFY(text.contains("User=telvane\n"));
    QVERIFY(text.contains("AmbientCapabilities=CAP_NET_BIND_SERVICE\n"));
    QVERIFY(text.contains("CapabilityBoundingSet=CAP_NET_BIND_SERVICE\n"));
    QVERIFY(text.contains("StateDirectory=telvane\n"));
    // The hardening systemd scores (the package test checks the score, and the traced
    // system calls against the filter).
    for (const char* line :
         {"SystemCallFilter=@system-service\n", "SystemCallFilter=~@privileged @resources\n",
          "SystemCallErrorNumber=EPERM\n", "MemoryDenyWriteExecute=yes\n", "PrivateMounts=yes\n",
          "ProtectProc=invisible\n", "UMask=0007\n", "RestartPreventExitStatus=78\n"})
        QVERIFY2(text.contains(line), line);
    QVERIFY2(out.contains("CTIService"), out.constData());
    // No systemd here (or a folder of its own): the message says how to start by hand.
    QVERIFY2(out.contains(exe.toUtf8()), out.constData());

    QCOMPARE(run({"/UNINSTALL", "/SILENT"}, &out), 0);
    QVERIFY(!QFile::exists(unit));
    QCOMPARE(out, QByteArray());

    QCOMPARE(run({"/Install", "-silent"}, &out), 0);
    QVERIFY(QFile::exists(unit));
    QCOMPARE(out, QByteArray());
    QCOMPARE(run({"-uninstall"}, &out), 0);
    QVERIFY(!QFile::exists(unit));
    QVERIFY(out.contains("CTIService"));
}

// With the package's unit in place, -INSTALL writes no copy that would shadow it (and
// outlive the package) and -UNINSTALL leaves the package's file alone.
void TestServiceParts::installUsesPackagedUnit()
{
    QTemporaryDir etc, lib;
    const QString packaged = lib.path() + "/CTIService.service";
    QFile file(packaged);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write("[Service]\nExecStart=/usr/bin/TelvaneService\n");
    file.close();
    TUnitPlace place;
    place.unitDir = etc.path().toStdString();
    place.useSystemctl = false;
    place.packagedUnitDirs = {"/nonexistent", lib.path().toStdString()};
    std::ostringstream out, err;
    QCOMPARE(
        InstallService("/usr/bin/TelvaneService", "/etc/telvane/sr.ini", place, false, out, err),
        0);
    QVERIFY(!QFile::exists(etc.path() + "/CTIService.service"));
    QVERIFY2(out.str().find(packaged.toStdString()) != std::string::npos, out.str().c_str());
    QCOMPARE(UninstallService("/usr/bin/TelvaneService", place, true, out, err), 0);
    QVERIFY(QFile::exists(packaged));

    // Without a packaged unit the unit is written as before.
    place.packagedUnitDirs = {"/nonexistent"};
    QCOMPARE(
        InstallService("/usr/bin/TelvaneService", "/etc/telvane/sr.ini", place, true, out, err), 0);
    QVERIFY(QFile::exists(etc.path() + "/CTIService.service"));
}

void TestServiceParts::handStartNamesTheProblem_data()
{
    QTest::addColumn<QString>("problem");
    QTest::newRow("missing settings file") << "missing";
    QTest::newRow("port taken") << "port";
}

// Started by hand (no journal behind standard error, maybe no syslog daemon), the daemon
// names on its terminal what keeps it from listening: the settings file, the port.
void TestServiceParts::handStartNamesTheProblem()
{
    QFETCH(QString, problem);
    QTemporaryDir dir;
    QString ini = dir.path() + "/missing.ini";
    QByteArray expected;
    const int holder = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    QVERIFY(holder >= 0);
    const auto closeHolder = qScopeGuard([holder] { ::close(holder); });
    if (problem == "missing") {
        expected = "CTIService: 設定ファイルを読めません: " + ini.toUtf8();
    } else {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        socklen_t length = sizeof address;
        QCOMPARE(::bind(holder, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
        QCOMPARE(::getsockname(holder, reinterpret_cast<sockaddr*>(&address), &length), 0);
        const QByteArray port = QByteArray::number(ntohs(address.sin_port));
        ini = dir.path() + "/sr.ini";
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("[General]\r\nPortBegin=" + port + "\r\nSpoolDir=" + dir.path().toUtf8() +
                   "\r\n");
        file.close();
        expected =
            "CTIService: 待ち受けポートを開けません: UDP " + port + ": Address already in use";
    }
    for (const bool underJournal : {false, true}) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove("JOURNAL_STREAM");
        env.remove("TELVANE_EVENT_LOG");
        if (underJournal)
            env.insert("JOURNAL_STREAM", "8:12345");
        p.setProcessEnvironment(env);
        p.start(test::serviceExecutable(), {"--config", ini, "--open-delay", "60000"});
        QVERIFY(p.waitForStarted());
        if (!p.waitForFinished(1500)) {
            p.terminate();
            QVERIFY(p.waitForFinished(10000));
        }
        const QByteArray err = p.readAllStandardError();
        QCOMPARE(err.contains(expected), !underJournal);
        QVERIFY2(err.contains("started (no listener)"), err.constData());
    }
}

void TestServiceParts::installFromAwkwardFolders_data()
{
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("blank, $, %, ;") << "off ice $HOME %h;x" << true;
    QTest::newRow("backquote and !") << "a`b!c" << true;
    QTest::newRow("single quote") << "it's" << false;
    QTest::newRow("double quote") << "say \"hi\"" << false;
    QTest::newRow("backslash") << "back\\slash" << false;
}

// systemd refuses to start a program whose path holds a quote or a backslash: -INSTALL
// says so and writes nothing. Any other folder gets a unit systemd accepts and a hint
// that a shell runs as printed.
void TestServiceParts::installFromAwkwardFolders()
{
    QFETCH(QString, folder);
    QFETCH(bool, accepted);
    QTemporaryDir root;
    QTemporaryDir units;
    const QString exe = copyServiceInto(root.path() + "/" + folder);
    QVERIFY(!exe.isEmpty());
    const QString unit = units.path() + "/CTIService.service";

    QByteArray out, err;
    const int code = runService(exe, units.path(), {"-INSTALL"}, &out, &err);
    if (!accepted) {
        QCOMPARE(code, 1);
        QVERIFY2(err.contains("systemd"), err.constData());
        QVERIFY2(!out.contains("インストールしました"), out.constData());
        QVERIFY(!QFile::exists(unit));
        return;
    }
    QCOMPARE(code, 0);
    QVERIFY(QFile::exists(unit));

    const QByteArray marker = "手動で起動するには";
    const qsizetype at = out.indexOf(marker);
    QVERIFY2(at >= 0, out.constData());
    const QByteArray hint = out.mid(at + marker.size()).trimmed();
    // The last line starts the daemon as the unit does: its user, only the capability to
    // bind port 514. Without the drop (the user need not exist here), the printed
    // command with --version added starts this very copy from its folder.
    const QByteArray start = hint.mid(hint.lastIndexOf('\n') + 1).trimmed();
    QVERIFY2(start.contains(kManualDropCommand), hint.constData());
    QVERIFY2(start.contains("STATE_DIRECTORY=/var/lib/telvane "), hint.constData());
    QVERIFY2(hint.contains("install -d -o telvane -g telvane -m 0750 /var/lib/telvane\n"),
             hint.constData());
    const QString command =
        QString::fromUtf8(start).remove(QString::fromUtf8(kManualDropCommand) + " ");
    QProcess shell;
    shell.start("sh", {"-c", command + " --version && pwd"});
    QVERIFY(shell.waitForFinished(20000));
    QCOMPARE(shell.exitCode(), 0);
    const QByteArray shown = shell.readAllStandardOutput();
    QVERIFY2(shown.startsWith("Telvane  Ver."), shown.constData());
    QVERIFY2(shown.trimmed().endsWith(QFileInfo(exe).path().toUtf8()), shown.constData());

    if (QStandardPaths::findExecutable("systemd-analyze").isEmpty())
        return;
    // systemd's own reading of the unit: it finds the program and takes every setting.
    QProcess verify;
    verify.start("systemd-analyze", {"verify", "--man=no", unit});
    QVERIFY(verify.waitForFinished(60000));
    const QByteArray said = verify.readAllStandardError() + verify.readAllStandardOutput();
    QVERIFY2(!said.contains("special characters") && !said.contains("bad unit file"),
             said.constData());
}

void TestServiceParts::helpAndVersion()
{
    QByteArray out;
    QCOMPARE(runService(test::serviceExecutable(), "/nonexistent", {"--help"}, &out), 0);
    QVERIFY2(out.contains("--config FILE") && out.contains("-INSTALL"), out.constData());
    // The settings file it reads without --config, named as it stands.
    const QString configDir = TELVANE_TEST_CONFIG_DIR;
    const QString defaultConfig =
        (configDir.isEmpty() ? QFileInfo(test::serviceExecutable()).canonicalPath() : configDir) +
        "/sr.ini";
    QVERIFY2(out.contains("(既定: " + defaultConfig.toUtf8() + ")"), out.constData());
    QCOMPARE(runService(test::serviceExecutable(), "/nonexistent", {"--version"}, &out), 0);
    QCOMPARE(out, QByteArray("Telvane  Ver.") + TELVANE_TEST_VERSION +
                      "\n\n for RT50i/57i ＆ MN128-SOHO SL11 \n");
}

// A mistyped option must not run the daemon on settings it was not meant to read.
void TestServiceParts::unknownOptionsRefused()
{
    for (const QStringList& arguments :
         {QStringList{"--confg", "/etc/telvane/sr.ini"}, QStringList{"-INSTAL"}}) {
        QByteArray out, err;
        QCOMPARE(runService(test::serviceExecutable(), "/nonexistent", arguments, &out, &err), 2);
        QVERIFY2(err.contains("unknown option '" + arguments[0].toUtf8() + "'"), err.constData());
        QVERIFY2(err.contains("usage: TelvaneService"), err.constData());
        QCOMPARE(out, QByteArray());
    }
}

// --set-password writes the scrambled Passwd the daemon decodes, with the file's own
// key, keeping every other line and the file's owner, group and mode.
void TestServiceParts::setPassword()
{
    QTemporaryDir dir;
    const QString ini = dir.path() + "/sr.ini";
    const QByteArray before = "; office\r\n[General]\r\nPortBegin=514\r\n[Database]\r\n"
                              "PasswdKey=7\r\nPasswd=0046\r\nId=telvane\r\n";
    {
        QFile file(ini);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(before);
    }
    QVERIFY(::chmod(ini.toLocal8Bit().constData(), 0640) == 0);
    if (::geteuid() == 0)
        QVERIFY(::chown(ini.toLocal8Bit().constData(), 65534, 65534) == 0);
    struct stat was;
    QVERIFY(::stat(ini.toLocal8Bit().constData(), &was) == 0);
    auto run = [&](const QString& config, const QByteArray& input, QByteArray* err) {
        QProcess p;
        p.start(test::serviceExecutable(), {"--config", config, "--set-password"});
        p.write(input);
        p.closeWriteChannel();
        if (!p.waitForFinished(20000))
            return -1;
        *err = p.readAllStandardError();
        return p.exitCode();
    };
    auto content = [&] {
        QFile file(ini);
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    };

    QByteArray err;
    // Nothing on standard input: nothing written.
    QCOMPARE(run(ini, "", &err), 1);
    QVERIFY2(!err.isEmpty(), err.constData());
    QCOMPARE(content(), before);
    // A file that is not there is named, not made.
    const QString missing = dir.path() + "/none/sr.ini";
    QCOMPARE(run(missing, "x\n", &err), 1);
    QVERIFY2(err.contains(missing.toUtf8()), err.constData());

    const std::string plain = "Sh0p pa$$ \x95\x5C";
    QCOMPARE(run(ini, QByteArray::fromStdString(plain) + "\n", &err), 0);
    const IniFile written(ini.toStdString());
    QCOMPARE(DecodePasswd(written.readString("Database", "Passwd"), 7), plain);
    QCOMPARE(content(),
             QByteArray(before).replace(
                 "Passwd=0046", "Passwd=" + QByteArray::fromStdString(EncodePasswd(plain, 7))));
    struct stat now;
    QVERIFY(::stat(ini.toLocal8Bit().constData(), &now) == 0);
    QCOMPARE(now.st_mode & 07777, mode_t(0640));
    QCOMPARE(now.st_uid, was.st_uid);
    QCOMPARE(now.st_gid, was.st_gid);

    // A file anybody may read is the daemon's group's only before the password goes in
    // (root:telvane where that group exists), and the administrator is told.
    QVERIFY(::chmod(ini.toLocal8Bit().constData(), 0644) == 0);
    QCOMPARE(run(ini, "second\n", &err), 0);
    QVERIFY2(err.contains("0640"), err.constData());
    QVERIFY(::stat(ini.toLocal8Bit().constData(), &now) == 0);
    QCOMPARE(now.st_mode & 07777, mode_t(0640));
    if (const group* g = ::getgrnam(kServiceUser); g && ::geteuid() == 0) {
        QCOMPARE(now.st_uid, uid_t(0));
        QCOMPARE(now.st_gid, g->gr_gid);
    }
    QCOMPARE(DecodePasswd(IniFile(ini.toStdString()).readString("Database", "Passwd"), 7),
             std::string("second"));
}

void TestServiceParts::relayTargets_data()
{
    QTest::addColumn<QString>("sendAddr");
    QTest::addColumn<QString>("portEnd");
    QTest::addColumn<QStringList>("expected"); // host|port|from PortEnd
    QTest::newRow("one address") << "192.168.1.255"
                                 << "50000" << QStringList{"192.168.1.255|50000|1"};
    QTest::newRow("empty") << ""
                           << "50000" << QStringList{};
    QTest::newRow("several, blanks, empty entry")
        << " 192.168.1.255 , desk2:50001,,127.0.0.1:syslog "
        << " 50000 " << QStringList{"192.168.1.255|50000|1", "desk2|50001|0", "127.0.0.1|syslog|0"};
}

void TestServiceParts::relayTargets()
{
    QFETCH(QString, sendAddr);
    QFETCH(QString, portEnd);
    QFETCH(QStringList, expected);
    QStringList got;
    for (const TRelayTarget& t : ParseRelayTargets(sendAddr.toStdString(), portEnd.toStdString()))
        got << QString::fromStdString(t.host + "|" + t.port + "|" + (t.portEnd ? "1" : "0"));
    QCOMPARE(got, expected);
}

namespace {

QByteArray relaySettings(const test::ServiceProcess& daemon, const QByteArray& sendAddr,
                         const QByteArray& portEnd)
{
    // No database driver: these cases are about the relay alone.
    return "[General]\r\nPortBegin=" + QByteArray::number(daemon.listenPort()) +
           "\r\nPortEnd=" + portEnd + "\r\nSendAddr=" + sendAddr +
           "\r\nLogHost=no\r\n[Database]\r\nDriver=9\r\n";
}

} // namespace

// Every target of SendAddr gets every line, a bare address on PortEnd; a second daemon
// relaying into the first is an administrator's choice and works.
void TestServiceParts::relayToEveryTarget()
{
    test::UdpPeer router;
    test::UdpPeer desk1;
    test::UdpPeer desk2;
    test::ServiceProcess first;
    test::ServiceProcess second;
    first.writeIni(relaySettings(first,
                                 "127.0.0.1, 127.0.0.1:" + QByteArray::number(second.listenPort()),
                                 QByteArray::number(desk1.port())));
    second.writeIni(relaySettings(second, "localhost:" + QByteArray::number(desk2.port()), ""));
    QVERIFY(first.start(false));
    QVERIFY(second.start(false));
    const QByteArray line = "<30>TEL1 InComing Call from 0312345678 ring";
    QVERIFY(router.sendTo(first.listenPort(), line));
    QCOMPARE(desk1.receive(5000), std::optional<QByteArray>(line));
    QCOMPARE(desk2.receive(5000), std::optional<QByteArray>(line));
    QCOMPARE(desk1.receive(300), std::optional<QByteArray>());
    QCOMPARE(desk2.receive(300), std::optional<QByteArray>());
    QVERIFY(first.stop());
    QVERIFY(second.stop());
}

void TestServiceParts::selfRelayRefused_data()
{
    QTest::addColumn<QByteArray>("sendAddr");
    QTest::addColumn<bool>("portEnd"); // PortEnd = PortBegin, else the entry's own port
    QTest::newRow("loopback, PortEnd=PortBegin") << QByteArray("127.0.0.1") << true;
    QTest::newRow("loopback net") << QByteArray("127.1.2.3") << true;
    QTest::newRow("host name") << QByteArray("localhost") << true;
    QTest::newRow("any address") << QByteArray("0.0.0.0") << true;
    QTest::newRow("limited broadcast") << QByteArray("255.255.255.255") << true;
    QTest::newRow("second of two, own port") << QByteArray("192.0.2.1, 127.0.0.1:") << false;
}

// A target that is the daemon's own listener would send each line back, to be relayed
// again without end: the daemon does not start, and says which settings clash.
void TestServiceParts::selfRelayRefused()
{
    QFETCH(QByteArray, sendAddr);
    QFETCH(bool, portEnd);
    test::ServiceProcess daemon;
    const QByteArray port = QByteArray::number(daemon.listenPort());
    daemon.writeIni(
        relaySettings(daemon, portEnd ? sendAddr : sendAddr + port, portEnd ? port : "50000"));
    daemon.start(false);
    QCOMPARE(daemon.waitForExit(10000), TCTIService::kExitSelfRelay);
    const auto entries = daemon.eventLog();
    QCOMPARE(entries.size(), std::size_t(1));
    const QByteArray text = entries[0].text;
    QVERIFY2(text.contains("SendAddr") && text.contains("PortBegin " + port), text.constData());
    QCOMPARE(text.contains("PortEnd"), portEnd);
}

// The office's broadcast address reaches the daemon's own listener too. Inside a network
// namespace of the test's own, with an interface whose broadcast address is known.
void TestServiceParts::selfRelayToBroadcastRefused()
{
    if (::geteuid() != 0)
        QSKIP("needs root to make a network namespace (ip netns)");
    const QString ns = "telvane-relay-" + QString::number(::getpid());
    auto ip = [](const QStringList& arguments) {
        QProcess p;
        p.start("ip", arguments);
        p.waitForFinished(10000);
        return p.exitStatus() == QProcess::NormalExit && p.exitCode() == 0;
    };
    QVERIFY(ip({"netns", "add", ns}));
    const auto cleanup = qScopeGuard([&] { ip({"netns", "delete", ns}); });
    QVERIFY(ip({"-n", ns, "link", "set", "lo", "up"}));
    QVERIFY(ip({"-n", ns, "link", "add", "office0", "type", "veth", "peer", "name", "office1"}));
    QVERIFY(ip({"-n", ns, "addr", "add", "10.77.5.1/24", "brd", "+", "dev", "office0"}));
    QVERIFY(ip({"-n", ns, "link", "set", "office0", "up"}));
    QVERIFY(ip({"-n", ns, "link", "set", "office1", "up"}));

    auto runIn = [&](const QByteArray& sendAddr, const QByteArray& portEnd, QByteArray* log) {
        QTemporaryDir dir;
        QFile ini(dir.path() + "/sr.ini");
        if (!ini.open(QIODevice::WriteOnly))
            return -2;
        ini.write("[General]\r\nPortBegin=514\r\nPortEnd=" + portEnd + "\r\nSendAddr=" + sendAddr +
                  "\r\nLogHost=no\r\n[Database]\r\nDriver=9\r\n");
        ini.close();
        QProcess p;
        p.start("ip", {"netns", "exec", ns, test::serviceExecutable(), "--config", ini.fileName(),
                       "--event-log", dir.path() + "/event.log"});
        // A daemon that starts is stopped after a moment: its settings were taken.
        if (!p.waitForFinished(3000)) {
            p.terminate();
            p.waitForFinished(10000);
        }
        QFile file(dir.path() + "/event.log");
        *log = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    };
    QByteArray log;
    QCOMPARE(runIn("10.77.5.255", "514", &log), TCTIService::kExitSelfRelay);
    QVERIFY2(log.contains("SendAddr '10.77.5.255'") && log.contains("PortBegin 514"),
             log.constData());
    QCOMPARE(runIn("10.77.5.1", "514", &log), TCTIService::kExitSelfRelay);
    // The same broadcast address on the desks' port is the usual setting.
    QCOMPARE(runIn("10.77.5.255", "50000", &log), 0);
    QVERIFY2(!log.contains("SendAddr"), log.constData());
}

namespace {

// The UDP ports of a process's sockets, from /proc (its fds' socket inodes in
// /proc/net/udp).
std::set<quint16> udpPortsOf(qint64 pid)
{
    std::set<QByteArray> inodes;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System)) {
        const QString target = fd.symLinkTarget();
        if (target.contains("socket:["))
            inodes.insert(target.section('[', 1).section(']', 0, 0).toLatin1());
    }
    std::set<quint16> ports;
    QFile udp("/proc/net/udp");
    if (!udp.open(QIODevice::ReadOnly))
        return ports;
    for (const QByteArray& line : udp.readAll().split('\n')) {
        const QList<QByteArray> f = line.simplified().split(' ');
        if (f.size() > 9 && inodes.count(f[9]))
            ports.insert(quint16(f[1].mid(f[1].indexOf(':') + 1).toUInt(nullptr, 16)));
    }
    return ports;
}

// One UDP datagram to 127.0.0.1:toPort that claims to come from fromPort (a raw socket:
// the port is taken by the daemon itself).
bool sendFromPort(quint16 fromPort, quint16 toPort, const QByteArray& payload)
{
    const int fd = ::socket(AF_INET, SOCK_RAW | SOCK_CLOEXEC, IPPROTO_UDP);
    if (fd < 0)
        return false;
    QByteArray packet(8, '\0');
    const quint16 header[4] = {htons(fromPort), htons(toPort), htons(quint16(8 + payload.size())),
                               0};
    std::memcpy(packet.data(), header, 8);
    packet += payload;
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const bool sent = ::sendto(fd, packet.constData(), size_t(packet.size()), 0,
                               reinterpret_cast<sockaddr*>(&to), sizeof to) == packet.size();
    ::close(fd);
    return sent;
}

} // namespace

// A line that comes back from the daemon's own relay socket (a target that has come to
// be one of its own addresses since start) is not relayed again; a line from any other
// port of this machine is (a second daemon relaying into this one).
void TestServiceParts::lineFromRelaySocketDropped()
{
    if (::geteuid() != 0)
        QSKIP("needs root for a raw socket (a datagram from the daemon's own relay port)");
    test::UdpPeer desk;
    test::ServiceProcess daemon;
    daemon.writeIni(relaySettings(daemon, "127.0.0.1", QByteArray::number(desk.port())));
    QVERIFY(daemon.start(false));
    std::set<quint16> ports = udpPortsOf(daemon.processId());
    QCOMPARE(ports.size(), std::size_t(2));
    ports.erase(daemon.listenPort());
    QCOMPARE(ports.size(), std::size_t(1));
    const quint16 relayPort = *ports.begin();

    QVERIFY(sendFromPort(relayPort, daemon.listenPort(), "<30>TEL1 Calling 0312345678 echo"));
    QVERIFY(sendFromPort(quint16(relayPort ^ 1), daemon.listenPort(),
                         "<30>TEL1 Calling 0312345678 ok"));
    QCOMPARE(desk.receive(5000), std::optional<QByteArray>("<30>TEL1 Calling 0312345678 ok"));
    QCOMPARE(desk.receive(500), std::optional<QByteArray>());
    QVERIFY(daemon.waitForOutput("came back from the relay socket", 5000));
    QVERIFY(daemon.stop());
}

QTEST_GUILESS_MAIN(TestServiceParts)
#include "tst_serviceparts.moc"
