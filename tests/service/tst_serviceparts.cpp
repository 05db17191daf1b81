// The daemon's parts that need no database: sr.ini, port names, the charge conversion,
// the spool file and the systemd unit switches (through the real executable).

#include "ServiceHarness.h"
#include "ServiceSettings.h"
#include "ServiceUnit.h"
#include "Spool.h"
#include "TCTIService.h"

#include <QDir>
#include <QProcessEnvironment>
#include <QtTest>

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
    void spoolKeepsRecordsAcrossRestarts();
    void spoolDiscardsCutOffLine();
    void switches_data();
    void switches();
    void installAndUninstall();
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
    const std::vector<TCallRecord> first = {
        record(TCallRecord::Kind::Outgoing, "0312345678", 0, "TEL1"),
        record(TCallRecord::Kind::Incoming, std::string("a\tb\r\nc%d\0e\x95\x5c", 12), 0, "[TEL1"),
        record(TCallRecord::Kind::Charge, "", -1, "TEL1"),
    };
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

void TestServiceParts::installAndUninstall()
{
    QTemporaryDir units;
    const QString unit = units.path() + "/CTIService.service";
    auto run = [&](const QStringList& arguments, QByteArray* out) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("TELVANE_SYSTEMD_UNIT_DIR", units.path());
        p.setProcessEnvironment(env);
        p.start(test::serviceExecutable(), arguments);
        if (!p.waitForFinished(20000))
            return -1;
        *out = p.readAllStandardOutput();
        return p.exitCode();
    };
    const QString exe = QFileInfo(test::serviceExecutable()).canonicalFilePath();

    QByteArray out;
    QCOMPARE(run({"-install"}, &out), 0);
    QVERIFY(QFile::exists(unit));
    QFile file(unit);
    QVERIFY(file.open(QIODevice::ReadOnly));
    const QByteArray text = file.readAll();
    QCOMPARE(text, QByteArray::fromStdString(ServiceUnitText(exe.toStdString())));
    QVERIFY(text.contains("Description=TelvaneService\n"));
    QVERIFY(text.contains("ExecStart=\"" + exe.toUtf8() + "\"\n"));
    QVERIFY(text.contains("WorkingDirectory=" + QFileInfo(exe).path().toUtf8() + "\n"));
    QVERIFY(text.contains("Restart=on-failure\n"));
    QVERIFY(text.contains("WantedBy=multi-user.target\n"));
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

QTEST_GUILESS_MAIN(TestServiceParts)
#include "tst_serviceparts.moc"
