// telvane-parse, run as installers run it: lines on standard input, one result per line.
#include <QCoreApplication>
#include <QProcess>
#include <QTest>

class TelvaneParseTest : public QObject
{
    Q_OBJECT

private slots:
    void lines_data();
    void lines();
    void help();
    void unknownArgument();

private:
    // The tool is looked for beside the test program, so both must be built into the same folder.
    static QString Program() { return QCoreApplication::applicationDirPath() + "/telvane-parse"; }
};

void TelvaneParseTest::lines_data()
{
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("output");

    // The last line, a SIP call, is not recognised: it still gives an output line, with kind
    // rkNone and two empty fields, so output lines stay matched to input lines.
    QTest::newRow("examples") << QStringList{}
                              << QByteArray(
                                     "<30>TEL1 Calling 0312345678 ok\n"
                                     "<30>TEL2 InComing Call from 0455551234 ring\n"
                                     "<30>[TEL1:1] Call terminate by local charge[80 yen]\n"
                                     "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] connected\n")
                              << QByteArray("rkTelOut\t0312345678\tTEL1\n"
                                            "rkTelIn\t0455551234\tTEL2\n"
                                            "rkCharge\t80\t[TEL1\n"
                                            "rkNone\t\t\n");
    // CR stays part of the line; only LF splits.
    QTest::newRow("crlf") << QStringList{"--host", "192.0.2.10"}
                          << QByteArray("<30>TEL1 Calling 0312\r\nSpeak:a\r\n")
                          << QByteArray("rkTelOut\t\tTEL1\nrkSpeak\ta\\r\t\n");
    // The <br> becomes CR LF in the value, and escaping turns that into the text \r\n, so a value
    // can't break the one-line, tab-separated format. A literal backslash is doubled to stay
    // distinct from an escape.
    QTest::newRow("escapes") << QStringList{"--host=10.0.0.1"}
                             << QByteArray("Speak:a\\b\tc<br>\x01\x7f\x80\xff\x89\xef\n")
                             << QByteArray(
                                    "rkSpeak\ta\\\\b\\tc\\r\\n\\x01\\x7f\\x80\\xff\\x89\\xef\t\n");
    // Unlike the UDP receiver, the tool does not end the text at a zero byte: the number runs on
    // to the blank and is printed as "0\x00". The byte 0x64 is a plain "d", so it appears
    // unescaped after \x93.
    QTest::newRow("zero byte and tag escapes")
        << QStringList{} << QByteArray("<30>T\tX\x93\x64 Calling 0\0 z\n", 23)
        << QByteArray("rkTelOut\t0\\x00\tT\\tX\\x93d\n");
    // An empty line counts as a line, and a last line without LF is still handled.
    QTest::newRow("last line without lf")
        << QStringList{} << QByteArray("\n<30>TEL1 Charge is 80 yen")
        << QByteArray("rkNone\t\t\nrkCharge\t80\tTEL1\n");
    QTest::newRow("no input") << QStringList{} << QByteArray() << QByteArray();
}

void TelvaneParseTest::lines()
{
    QFETCH(QStringList, args);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, output);

    QProcess p;
    p.start(Program(), args);
    QVERIFY(p.waitForStarted());
    p.write(input);
    // Signals end of input. Without it the tool would keep waiting for lines and the wait below
    // would time out.
    p.closeWriteChannel();
    QVERIFY(p.waitForFinished(10000));
    // Checked before the exit code, which means nothing after a crash.
    QCOMPARE(p.exitStatus(), QProcess::NormalExit);
    QCOMPARE(p.exitCode(), 0);
    QCOMPARE(p.readAllStandardOutput(), output);
}

void TelvaneParseTest::help()
{
    QProcess p;
    p.start(Program(), {"--help"});
    // Standard input is still open here, so finishing shows that the tool prints its help without
    // reading any lines.
    QVERIFY(p.waitForFinished(10000));
    QCOMPARE(p.exitCode(), 0);
    const QByteArray text = p.readAllStandardOutput();
    QVERIFY(text.startsWith("Usage: telvane-parse [--host ADDR]"));
    QVERIFY(text.contains("KIND<TAB>VALUE<TAB>PEER"));
}

void TelvaneParseTest::unknownArgument()
{
    QProcess p;
    p.start(Program(), {"--port", "514"});
    QVERIFY(p.waitForFinished(10000));
    // Bad usage has its own exit code and goes to standard error, so it can't be mistaken for
    // results.
    QCOMPARE(p.exitCode(), 2);
    QVERIFY(p.readAllStandardError().contains("unknown argument '--port'"));
}

QTEST_GUILESS_MAIN(TelvaneParseTest)
#include "TelvaneParseTest.moc"
