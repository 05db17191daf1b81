// The mail memo against a real SMTP server (aiosmtpd, tests/client/smtp_sink.py) on
// 127.0.0.1: what the server receives, parsed by Python's email package; the failures
// the user sees; the memo prepared from a call-log row (real MariaDB with the demo data).
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "IniFile.h"
#include "MailMessage.h"
#include "ScriptedClientUi.h"
#include "TDM1.h"
#include "TFormSelect.h"
#include "TFormSendMail.h"
#include "TRulerEdit.h"
#include "TestDatabases.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTableView>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QTest>
#include <QTextBlock>
#include <QTimer>
#include <QToolButton>
#include <QWheelEvent>

#include <memory>

using namespace telvane;
using namespace telvane::test;

namespace {

// Sends memos through the desk's own mail code to a small SMTP server run as a child process, and
// compares what it received with what was typed. The server writes each message it takes to a
// numbered JSON file; nextMail() reads them in order and nothingArrived() looks for the next
// number, so a test has to consume each message it sends or a later test meets it. Tests of the
// message call SendMailMessage() or BuildMailMessage() directly, those of the window press its
// buttons and wait for Sending() to end. Expected texts are Unicode and become CP932 on the way
// in.
std::string sj(const QString& text)
{
    return toCp932(text);
}

// Listens on port 0 so that the system chooses a port. The probe closes on return, which frees the
// number for a server started next, or leaves a port nobody listens on for the refused connection
// test.
quint16 freeTcpPort()
{
    QTcpServer probe;
    probe.listen(QHostAddress::LocalHost, 0);
    return probe.serverPort();
}

QString python()
{
    // Debian's interpreter: the one python3-aiosmtpd is installed for.
    return QFile::exists("/usr/bin/python3") ? QStringLiteral("/usr/bin/python3")
                                             : QStringLiteral("python3");
}

} // namespace

class TestMail : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    // The shared server, started once in initTestCase() and used by all tests except the TLS one,
    // which runs its own.
    QProcess m_sink;
    quint16 m_port = 0;
    // The folder where the server puts mail1.json, mail2.json and so on.
    QString m_mailDir;
    // How many of the server's messages the tests have read; the next one is expected under this
    // number plus one.
    int m_seen = 0;
    // Numbers the settings files, so that each data module gets its own.
    int m_n = 0;
    TestDatabase m_db; // MariaDB with the demo data, made by the first test that needs it

    // The desk's data module over a settings file with these lines ("Section/Key=value").
    std::unique_ptr<TDM1> dataModule(ScriptedClientUi& ui, Clock& clock, const QStringList& lines)
    {
        // No database settings are written, so these modules serve tests that need only the mail
        // settings. The tests declare ui and clock before the module, so both outlive it.
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(path);
        ini.writeString("General", "Port", "1");
        for (const QString& line : lines) {
            const int slash = line.indexOf('/');
            const int eq = line.indexOf('=');
            // Only the value may hold Japanese, so only it is converted: the settings file is
            // CP932. A line is cut at its first slash and first equals sign, and both must be
            // present.
            ini.writeString(line.left(slash).toStdString(),
                            line.mid(slash + 1, eq - slash - 1).toStdString(),
                            sj(line.mid(eq + 1)));
        }
        auto dm = std::make_unique<TDM1>(path, ui, clock);
        // A null result means the module could not be set up; callers check it before use.
        if (!dm->DataModuleCreate())
            return nullptr;
        return dm;
    }

    // The SMTP line has to stay first, because failuresKeepTheMemo() replaces entry 0 to point at
    // another server.
    QStringList serverSettings(const QString& name = QStringLiteral("山田　太郎")) const
    {
        return {QStringLiteral("Database/SMTP=127.0.0.1:%1").arg(m_port),
                QStringLiteral("Database/Mail=desk@example.com"), "General/Name=" + name};
    }

    // The next message the server took, or an empty object after the wait.
    QJsonObject nextMail(int timeoutMs = 5000)
    {
        const QString path =
            QDir(m_mailDir).filePath(QStringLiteral("mail%1.json").arg(m_seen + 1));
        // The counter moves on only when the file is there, so after a timeout the same number is
        // still the next one expected.
        if (!QTest::qWaitFor([&] { return QFile::exists(path); }, timeoutMs))
            return {};
        ++m_seen;
        QFile f(path);
        f.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(f.readAll()).object();
    }

    // Gives the server 300 ms to write a message that should not exist. This only means something
    // when earlier messages were already read with nextMail(), as an unread one has the very file
    // name looked for here.
    bool nothingArrived()
    {
        QTest::qWait(300);
        return !QFile::exists(
            QDir(m_mailDir).filePath(QStringLiteral("mail%1.json").arg(m_seen + 1)));
    }

private slots:
    void initTestCase()
    {
        m_mailDir = m_dir.filePath("mail");
        QVERIFY(QDir().mkpath(m_mailDir));
        // Chosen here and handed to the server, so that serverSettings() can name the port without
        // asking the process.
        m_port = freeTcpPort();
        // The server's error output goes straight to the test's own, while its standard output
        // stays readable for the READY line.
        m_sink.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        m_sink.start(python(), {sourceDir() + "/tests/client/smtp_sink.py", QString::number(m_port),
                                m_mailDir});
        QVERIFY2(m_sink.waitForStarted(), "python3 does not start");
        // Waiting for READY keeps the first test from connecting before the server listens.
        QVERIFY2(m_sink.waitForReadyRead(20000) && m_sink.readLine().startsWith("READY"),
                 "the SMTP server (python3-aiosmtpd) did not come up");
    }

    void cleanupTestCase()
    {
        // Waits for the end after the kill, so the QProcess isn't destroyed with its process still
        // running.
        m_sink.kill();
        m_sink.waitForFinished();
    }

    // The conversion of the CP932 texts, byte by byte.
    void iso2022jp_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<QByteArray>("jis");
        QTest::newRow("ascii stays") << "TEL: 03" << QByteArray("TEL: 03");
        // 山 is 3B 33 and 田 is 45 44 in JIS, which read as ";3ED" in ASCII. The escape back must
        // come before the A, or the A would be taken as half a kanji.
        QTest::newRow("kanji, back to ascii at the end")
            << "山田A" << QByteArray("\x1b$B;3ED\x1b(BA");
        QTest::newRow("NEC special character") << "㈱" << QByteArray("\x1b$B-j\x1b(B");
        // Each half-width character is one byte with the high bit removed: ｶ is B6 in CP932 and
        // becomes 36, the digit 6.
        QTest::newRow("half-width katakana") << "ｶﾌｪ" << QByteArray("\x1b(I6L*\x1b(B");
        // CP932 holds 髙 twice. The IBM position has no place in the 94 x 94 table of JIS, but its
        // twin does: EE E0 becomes 7C 62, written "|b".
        QTest::newRow("IBM extension kanji as its NEC-selected twin")
            << "髙" << QByteArray("\x1b$B|b\x1b(B");
        // Each line has to start and end in ASCII, so the escape back stands before the CR LF and
        // the next line switches again.
        QTest::newRow("line break in ascii mode")
            << "あ\r\nい" << QByteArray("\x1b$B$\"\x1b(B\r\n\x1b$B$$\x1b(B");
    }
    void iso2022jp()
    {
        QFETCH(QString, text);
        QFETCH(QByteArray, jis);
        QCOMPARE(QByteArray::fromStdString(Cp932ToIso2022Jp(sj(text))), jis);
    }

    void headerTextIsFoldedAndSingleLine()
    {
        // 40 times 山 take 80 bytes before base64, more than one encoded word can hold, so folding
        // is certain. The line break and the Bcc text behind them must end up inside the encoded
        // words.
        const std::string words =
            EncodeHeaderText(sj(QString(40, QChar(0x5C71)) + "\r\nBcc: x@example.com"));
        int lines = 0;
        for (const QByteArray& line : QByteArray::fromStdString(words).split('\n')) {
            ++lines;
            // 75 characters is the limit of RFC 2047 for one encoded word. Trimming removes the CR
            // and the blank that starts a folded line.
            QVERIFY2(line.trimmed().size() <= 75, line.constData());
            QVERIFY(line.trimmed().startsWith("=?ISO-2022-JP?B?"));
        }
        QVERIFY(lines > 1);
        // Folding lines start with a blank: none of them can be a header of its own.
        QVERIFY(!QByteArray::fromStdString(words).contains("\n="));
    }

    // What the server receives, decoded by Python's email package.
    void messageReachesServer_data()
    {
        // An empty name is shown to the recipient as "(UnKnown)". strict marks the row whose text
        // lies wholly in JIS X 0208; the other row has NEC, IBM and half-width characters, which a
        // strict decoder refuses.
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("shownName");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        QTest::addColumn<bool>("strict");
        QTest::newRow("Japanese with NEC, half-width and IBM characters, long subject")
            << "髙橋　ｿｳﾀ"
            << "髙橋　ｿｳﾀ"
            << "㈱山田製作所から電話　ｶﾌｪ ﾐﾄﾞﾘの件も含めて折り返しのお願いです。①番窓口まで"
            << "山田　様から\n折返し電話お願いします。\n㈱ ｶﾌｪ ﾐﾄﾞﾘ 髙橋\nTime:2024/05/31 "
               "9:05:00  TEL:0312345678"
            << false;
        QTest::newRow("empty name, plain JIS X 0208 text") << ""
                                                           << "(UnKnown)"
                                                           << "連絡"
                                                           << "至急電話お願いします。\n"
                                                           << true;
    }
    void messageReachesServer()
    {
        QFETCH(QString, name);
        QFETCH(QString, shownName);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        QFETCH(bool, strict);
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings(name));
        QVERIFY(dm);
        // The window's text has bare line feeds, while the mail code is handed CR LF, the line
        // ending of SMTP.
        QString crlf = body;
        crlf.replace("\n", "\r\n");
        QVERIFY(SendMailMessage(ui, *dm, "sato@example.com", sj(subject), sj(crlf)));
        // Success is silent at this level; the "送信完了" box belongs to the window, see sendButton().
        QVERIFY(ui.boxes.empty());

        const QJsonObject m = nextMail();
        QVERIFY2(!m.isEmpty(), "the server received nothing");
        QCOMPARE(m["subject"].toString(), subject);
        QCOMPARE(m["from_name"].toString(), shownName);
        QCOMPARE(m["from_address"].toString(), QStringLiteral("desk@example.com"));
        QCOMPARE(m["to"].toString(), QStringLiteral("sato@example.com"));
        // The envelope is checked as well as the headers, since the server delivers by RCPT TO and
        // not by the To line.
        QCOMPARE(m["rcpt_tos"].toArray(), QJsonArray({"sato@example.com"}));
        QCOMPARE(m["mail_from"].toString(), QStringLiteral("desk@example.com"));
        QCOMPARE(m["content_type"].toString(), QStringLiteral("text/plain"));
        QCOMPARE(m["charset"].toString(), QStringLiteral("iso-2022-jp"));
        QCOMPARE(m["x_mailer"].toString(), QStringLiteral("VadeziZudeVivara1.0"));
        // No byte above 127 may appear, so the message also passes servers without 8-bit support.
        // 78 characters is the line length RFC 5322 recommends.
        QVERIFY(m["seven_bit"].toBool());
        QVERIFY(m["max_header_line"].toInt() <= 78);
        QString received = m["body"].toString();
        received.replace("\r\n", "\n");
        // A body without a final line break gets one in transit: the first row ends in the number
        // and arrives with a line feed added, the second already has its own.
        const QString expected = body.endsWith('\n') ? body : body + '\n';
        QCOMPARE(received, expected);
        if (strict) {
            // Text inside JIS X 0208 reads with a strict ISO-2022-JP decoder as well.
            QString s = m["strict_body"].toString();
            QCOMPARE(s.replace("\r\n", "\n"), expected);
        }
    }

    // ESC, NUL and other control characters (a customer's name, pasted text) are left out
    // before encoding; every encoded word and line ends in ASCII. A standard MIME parser
    // (python3's email package, strict ISO-2022-JP) reads exactly the cleaned text.
    void controlCharactersLeftOut()
    {
        // "~" stands for NUL, which a C string cannot hold.
        auto text = [](const char* utf8) {
            return sj(QString::fromUtf8(utf8).replace(QLatin1Char('~'), QChar(0)));
        };
        // The message is built without a server here, so the date and the id are set by hand and
        // the raw bytes can be looked at.
        MailParts parts;
        // Only the control character itself goes. ESC followed by "(I" leaves the two visible
        // characters "(I" as ordinary text, so the name arrives as 山田(I太郎.
        parts.fromName = text("山田\x1b(I太郎~");
        parts.fromAddress = "desk@example.com";
        parts.to = "sato@example.com";
        // Kanji right up to each word's end, an ESC $ B of its own, DEL and a BEL.
        parts.subject =
            text("電話のお願い\x1b$B漢字かな交じりの件名が長く続いて\x7fいきます\x07。");
        // Tab and line breaks are the control characters that stay; ESC, NUL and the shift codes
        // 0E and 0F go. The last line ends in kanji without a line break, so both the escape back
        // to ASCII and the line end have to be added.
        parts.body =
            text("至急\x1b$B電話~お願いします。\r\n\x1b(Jかな\tタブ\x0e\x0f\r\n最後の行は漢字");
        parts.date = QDateTime(QDate(2024, 5, 31), QTime(9, 5));
        parts.messageId = "x@example.com";
        const std::optional<std::string> message = BuildMailMessage(parts);
        QVERIFY(message);
        QProcess parser;
        // Python's strict policy raises on a malformed message, which makes the script exit with
        // an error, and get_content() decodes the body by its declared charset.
        parser.start(python(), {"-c", "import email, email.policy, json, sys\n"
                                      "m = email.message_from_bytes(sys.stdin.buffer.read(),"
                                      " policy=email.policy.strict)\n"
                                      "print(json.dumps({'subject': str(m['subject']),"
                                      " 'from': m['from'].addresses[0].display_name, 'body': "
                                      "m.get_content().replace('\\r\\n', '\\n'),"
                                      " 'defects': len(m.defects)}))\n"});
        parser.write(QByteArray::fromStdString(*message));
        // The script reads its input to the end, so without closing the channel it would wait
        // forever.
        parser.closeWriteChannel();
        QVERIFY(parser.waitForFinished(20000));
        const QByteArray out = parser.readAllStandardOutput();
        QVERIFY2(parser.exitCode() == 0, parser.readAllStandardError().constData());
        const QJsonObject m = QJsonDocument::fromJson(out).object();
        // What is left of the subject's ESC $ B is the text "$B"; DEL and BEL vanish without a
        // blank in their place.
        QCOMPARE(m["subject"].toString(),
                 QStringLiteral("電話のお願い$B漢字かな交じりの件名が長く続いていきます。"));
        QCOMPARE(m["from"].toString(), QStringLiteral("山田(I太郎"));
        QCOMPARE(m["body"].toString(),
                 QStringLiteral("至急$B電話お願いします。\n(Jかな\tタブ\n最後の行は漢字\n"));
        QCOMPARE(m["defects"].toInt(), 0);
        // Every line and every encoded word of the raw message is back in ASCII at its end.
        for (const QByteArray& line : QByteArray::fromStdString(*message).split('\n')) {
            const qsizetype esc = line.lastIndexOf('\x1b');
            // The last escape sequence of a line must be ESC ( B; a line without any has been
            // ASCII throughout and passes.
            QVERIFY2(esc < 0 || line.mid(esc, 3) == "\x1b(B", line.constData());
        }
        QVERIFY(!message->empty() && message->find('\0') == std::string::npos);
        // No half-width katakana is in the body, so neither of these two sequences can come from
        // the encoder. Finding one would mean that typed control characters got through.
        QVERIFY(message->find("\x1b(I") == std::string::npos);
        QVERIFY(message->find("\x1b(J") == std::string::npos);
    }

    // A server offering STARTTLS with a self-signed certificate (an office server's
    // usual lot): the message goes out encrypted rather than not at all.
    void selfSignedStartTls()
    {
        // This server has its own folder and port, so its mail1.json doesn't disturb the numbering
        // that nextMail() relies on.
        const QString folder = m_dir.filePath("tlsmail");
        QVERIFY(QDir().mkpath(folder));
        const QString cert = m_dir.filePath("cert.pem");
        const QString key = m_dir.filePath("key.pem");
        QProcess openssl;
        openssl.start("openssl", {"req", "-x509", "-newkey", "ec", "-pkeyopt",
                                  "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                                  "/CN=mail.office.lan", "-keyout", key, "-out", cert});
        QVERIFY2(openssl.waitForFinished(30000) && openssl.exitCode() == 0,
                 "openssl could not make a certificate");
        const quint16 port = freeTcpPort();
        QProcess sink;
        sink.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // The two extra arguments are what makes the script offer STARTTLS.
        sink.start(python(), {sourceDir() + "/tests/client/smtp_sink.py", QString::number(port),
                              folder, cert, key});
        QVERIFY(sink.waitForReadyRead(20000) && sink.readLine().startsWith("READY"));

        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock,
                             {QStringLiteral("Database/SMTP=127.0.0.1:%1").arg(port),
                              QStringLiteral("Database/Mail=desk@example.com"), "General/Name=a"});
        QVERIFY(dm);
        // The result is kept and checked only after the server has been stopped, because a failing
        // check returns at once and would skip the kill.
        const bool sent = SendMailMessage(ui, *dm, "sato@example.com", sj("件名"), sj("本文\r\n"));
        const QString path = QDir(folder).filePath("mail1.json");
        const bool arrived = QTest::qWaitFor([&] { return QFile::exists(path); }, 5000);
        sink.kill();
        sink.waitForFinished();
        QVERIFY2(sent, ui.boxes.empty() ? "" : qPrintable(ui.boxes.back().text));
        QVERIFY(arrived);
        QFile f(path);
        QVERIFY(f.open(QIODevice::ReadOnly));
        const QJsonObject m = QJsonDocument::fromJson(f.readAll()).object();
        QCOMPARE(m["subject"].toString(), QStringLiteral("件名"));
        // Reported by the server, so it shows that the message really came over TLS and not over a
        // plain fallback.
        QVERIFY(m["tls"].toBool());
    }

    // A subject, name or recipient holding CR LF never adds a header or a recipient.
    void lineBreaksAddNoHeaderOrRecipient()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        QVERIFY(SendMailMessage(ui, *dm, "sato@example.com",
                                sj("件名\r\nBcc: evil@example.com\r\nX-Evil: 1"), "body\r\n"));
        const QJsonObject m = nextMail();
        QVERIFY(!m.isEmpty());
        // The address in the subject must not turn up in the envelope either.
        QCOMPARE(m["rcpt_tos"].toArray(), QJsonArray({"sato@example.com"}));
        QStringList names;
        for (const QJsonValue& v : m["header_names"].toArray())
            names << v.toString().toLower();
        // The exact list in its exact order: an added Bcc or X-Evil fails here, and so does a
        // header that appears twice.
        QCOMPARE(names, QStringList({"from", "to", "subject", "date", "message-id", "mime-version",
                                     "content-type", "content-transfer-encoding", "x-mailer"}));
        // CR and LF each become one blank, which explains the two blanks before Bcc and X-Evil.
        // The text is kept, but as part of the subject.
        QCOMPARE(m["subject"].toString(), QStringLiteral("件名  Bcc: evil@example.com  X-Evil: 1"));

        // A recipient with a line break is refused before anything is sent.
        QVERIFY(
            !SendMailMessage(ui, *dm, "sato@example.com\r\nRCPT TO:<evil@example.com>", "s", "b"));
        QVERIFY(nothingArrived());
        QVERIFY2(
            ui.boxes.back().text.startsWith(QStringLiteral("送信に失敗しました。宛先のアドレス")),
            qPrintable(ui.boxes.back().text));
    }

    // The memo window's failures: what happened, in the error box (never a word about the
    // account settings), and the memo kept with what was typed. Servers on 127.0.0.1: none
    // listening, one that never answers, one that hangs up after its greeting, one that
    // refuses the recipient.
    void failuresKeepTheMemo_data()
    {
        // An empty value leaves the setting blank; "closed", "silent", "hangup" and "server"
        // choose the peer that the test sets up. A %1 in the message stands for the port, which is
        // known only at run time.
        QTest::addColumn<QString>("smtp");
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<QString>("message"); // the start of the box's text
        QTest::newRow("mail settings missing") << ""
                                               << "sato@example.com"
                                               << "EMail送信の設定をしてください。";
        QTest::newRow("server refusing the connection")
            << "closed"
            << "sato@example.com"
            << "送信に失敗しました。メールサーバー 127.0.0.1:%1 に接続できませんでした。";
        QTest::newRow("server never answering")
            << "silent"
            << "sato@example.com"
            << "送信に失敗しました。メールサーバー 127.0.0.1:%1 から 2 "
               "秒以内に応答がありませんでした。";
        QTest::newRow("connection lost midway")
            << "hangup"
            << "sato@example.com"
            << "送信に失敗しました。送信の途中でメールサーバー 127.0.0.1:%1 との接続が切れました。";
        QTest::newRow("recipient refused with 550")
            << "server"
            << "unknown@example.com"
            << "送信に失敗しました。アドレスがサーバーに拒否されました。サーバーの応答：\n550 "
               "5.1.1 "
               "<unknown@example.com>: Recipient address rejected: User unknown";
    }
    void failuresKeepTheMemo()
    {
        QFETCH(QString, smtp);
        QFETCH(QString, recipient);
        QFETCH(QString, message);
        QStringList lines = serverSettings();
        QTcpServer peer; // the silent or hanging-up server
        quint16 port = m_port;
        // Replaces entry 0, the SMTP line of serverSettings(); the sender's address and name stay
        // valid, so only the server is missing.
        if (smtp.isEmpty()) {
            lines[0] = "Database/SMTP=";
        } else if (smtp == "closed") {
            port = freeTcpPort();
        } else if (smtp != "server") {
            // The peer runs in the test's own thread and works only while the event loop turns,
            // that is during the wait for Sending(). A send that blocked this thread would never
            // get its greeting. Without a handler it accepts the connection and says nothing.
            QVERIFY(peer.listen(QHostAddress::LocalHost, 0));
            port = peer.serverPort();
            if (smtp == "hangup") {
                connect(&peer, &QTcpServer::newConnection, &peer, [&peer] {
                    QTcpSocket* c = peer.nextPendingConnection();
                    // The greeting lets the client begin; its first command then triggers the
                    // abort, so the connection breaks in mid-dialogue and not at connect.
                    c->write("220 mail.example ESMTP\r\n");
                    connect(c, &QTcpSocket::readyRead, c, [c] { c->abort(); });
                });
            }
        }
        if (!smtp.isEmpty())
            lines[0] = QStringLiteral("Database/SMTP=127.0.0.1:%1").arg(port);
        // QString::arg() prints a warning when the text has no place marker, so rows without a
        // port are left as they are.
        if (message.contains("%1"))
            message = message.arg(port);
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, lines);
        QVERIFY(dm);
        TFormSendMail mail(ui, *dm);
        // Has to agree with the 2 seconds named in the expected text of the "never answering" row,
        // and keeps that row short.
        mail.MailTimeoutSeconds = 2;
        mail.Prepare({});
        mail.show();
        // The blanks around the address are left out when sending, as the server's answer quotes
        // the bare address, but the field must afterwards still hold them as typed.
        mail.findChild<QLineEdit*>("EditToAddr")->setText("  " + recipient + " ");
        mail.findChild<QLineEdit*>("EditSubject")->setText("件名");
        mail.findChild<QPlainTextEdit*>("Editor1")->setPlainText("本文です");
        mail.btnSendClick();
        // Passes at once when the settings are missing, and otherwise covers the connection
        // attempt and the timeout.
        QVERIFY(QTest::qWaitFor([&] { return !mail.Sending(); }, 20000));
        QCOMPARE(ui.boxes.size(), std::size_t(1));
        QVERIFY2(ui.boxes[0].text.startsWith(message), qPrintable(ui.boxes[0].text));
        // None of these failures has to do with a login, so a hint about the account would send
        // the user to the wrong setting.
        QVERIFY(!ui.boxes[0].text.contains(QStringLiteral("アカウント")));
        QCOMPARE(ui.boxes[0].icon, UiSeam::Icon::Error);
        QVERIFY(mail.isVisible());
        QCOMPARE(mail.result(), 0);
        QCOMPARE(mail.findChild<QLineEdit*>("EditToAddr")->text(), "  " + recipient + " ");
        QCOMPARE(mail.findChild<QPlainTextEdit*>("Editor1")->toPlainText(),
                 QStringLiteral("本文です"));
        // The fields are usable again after the failure, so the user can correct the memo and send
        // it once more.
        QVERIFY(!mail.findChild<QPlainTextEdit*>("Editor1")->isReadOnly());
        QVERIFY(mail.findChild<QToolButton*>("btnSend")->isEnabled());
        QVERIFY(nothingArrived());
    }

    // Esc and the close button ask before the memo is thrown away; "Cancel" keeps it.
    void closingAsksFirst()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        TFormSendMail mail(ui, *dm);
        mail.Prepare({});
        mail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mail));
        auto* editor = mail.findChild<QPlainTextEdit*>("Editor1");
        editor->setPlainText("大事なメモ");
        // The scripted answer to the question: stay in the memo.
        ui.confirmAnswer = false;
        // Sent to the editor because that is where the focus is while typing; the key has to get
        // from there to the dialog's question.
        QTest::keyClick(editor, Qt::Key_Escape);
        QCOMPARE(ui.confirms.size(), std::size_t(1));
        QCOMPARE(ui.confirms.back().text, QStringLiteral("中止します。よろしいですか？"));
        QVERIFY(mail.isVisible());
        mail.close();
        // Each attempt asks again: a refusal is not remembered, and closing the window is treated
        // like Esc.
        QCOMPARE(ui.confirms.size(), std::size_t(2));
        QVERIFY(mail.isVisible());
        QCOMPARE(editor->toPlainText(), QStringLiteral("大事なメモ"));
        ui.confirmAnswer = true;
        mail.close();
        QVERIFY(!mail.isVisible());
        QCOMPARE(mail.result(), int(QDialog::Rejected));
    }

    // The stop button: pressed while the server holds the recipient, nothing was sent and
    // the memo says it stopped; pressed after the message's closing "." while the server
    // holds its answer, the server delivers the message anyway, so the memo says that it
    // may have been sent instead of that it stopped. Either way the memo keeps its text.
    void stopBeforeAndAfterTheEnd_data()
    {
        // The recipient's name selects where the server pauses: slowrcpt before it answers RCPT,
        // slowdata after it has taken the whole message.
        QTest::addColumn<QString>("recipient");
        QTest::addColumn<bool>("delivered");
        QTest::newRow("before the data") << "slowrcpt@example.com" << false;
        QTest::newRow("after the final dot") << "slowdata@example.com" << true;
    }
    void stopBeforeAndAfterTheEnd()
    {
        QFETCH(QString, recipient);
        QFETCH(bool, delivered);
        const QString held = QDir(m_mailDir).filePath(QStringLiteral("held"));
        // The file is the server's sign that it is holding. One left by the row before would make
        // this row press stop too early.
        QFile::remove(held);
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        TFormSendMail mail(ui, *dm);
        mail.Prepare({});
        mail.show();
        mail.findChild<QLineEdit*>("EditToAddr")->setText(recipient);
        mail.findChild<QPlainTextEdit*>("Editor1")->setPlainText("本文です");
        mail.btnSendClick();
        QVERIFY(mail.Sending());
        // Stopping only from here on makes the moment certain; a fixed delay could hit the
        // connection phase instead.
        QVERIFY(QTest::qWaitFor([&] { return QFile::exists(held); }, 20000));
        auto* stop = mail.findChild<QPushButton*>("btnStop");
        QVERIFY(stop->isVisible());
        stop->click();
        // Shorter than an ordinary send would be allowed: the stop has to end the wait for the
        // server without its answer.
        QVERIFY(QTest::qWaitFor([&] { return !mail.Sending(); }, 10000));
        const QString state = mail.findChild<QLabel*>("lblState")->text();
        // After the final dot the client can't take the message back, so the only honest report is
        // that the outcome is unknown, given as a warning and not as an error.
        if (delivered) {
            QCOMPARE(state, QStringLiteral("送信されたかどうか分かりません。"));
            QCOMPARE(ui.boxes.size(), std::size_t(1));
            QVERIFY2(ui.boxes[0].text.contains(QStringLiteral("送信された可能性があります")),
                     qPrintable(ui.boxes[0].text));
            QCOMPARE(ui.boxes[0].icon, UiSeam::Icon::Warning);
            // The server did take it.
            QCOMPARE(nextMail().value("rcpt_tos").toArray().at(0).toString(), recipient);
        } else {
            QCOMPARE(state, QStringLiteral("送信を中止しました。"));
            QVERIFY(ui.boxes.empty());
            QTest::qWait(3500); // the server's answer to RCPT was due now
            QVERIFY(nothingArrived());
        }
        QVERIFY(mail.isVisible());
        QCOMPARE(mail.findChild<QPlainTextEdit*>("Editor1")->toPlainText(),
                 QStringLiteral("本文です"));
        QVERIFY(mail.findChild<QToolButton*>("btnSend")->isEnabled());
    }

    // Lines of any length travel through a server that enforces the 998-byte limit, and
    // a modern reader (email.policy.default) decodes exactly what was typed.
    void longLinesTravel_data()
    {
        QTest::addColumn<QString>("body");
        QTest::addColumn<QString>("encoding");
        // 1,000 kanji take 2,000 bytes plus the escapes, far above 998, so the body has to go out
        // in base64, whose lines are short.
        QTest::newRow("1,000 kanji in one line") << QString(1000, QChar(0x6F22)) + "\n"
                                                 << "base64";
        QTest::newRow("2,000 ASCII characters in one line")
            << QString("0123456789").repeated(200) + "\n"
            << "base64";
        // One long line decides for the whole body: "abc漢字" takes 13 bytes with its two escapes,
        // so 300 of them make 3,900. The line of 997 characters would fit by itself.
        QTest::newRow("mixed lines")
            << "山田様から\n\n" + QString("abc漢字").repeated(300) + "\n短い行\n" +
                   QString(997, 'x') + "\nTime:2024/05/31 9:05:00  TEL:0312345678\n"
            << "base64";
        QTest::newRow("ordinary memo stays 7bit")
            << QStringLiteral("折返し電話お願いします。\n") << "7bit";
    }
    void longLinesTravel()
    {
        QFETCH(QString, body);
        QFETCH(QString, encoding);
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        QString crlf = body;
        crlf.replace("\n", "\r\n");
        QVERIFY2(SendMailMessage(ui, *dm, "sato@example.com", sj("長い行"), sj(crlf)),
                 ui.boxes.empty() ? "" : qPrintable(ui.boxes.back().text));
        const QJsonObject m = nextMail();
        QVERIFY2(!m.isEmpty(), "the server received nothing");
        // Base64 is used only when a line needs it; an ordinary memo stays readable in its raw
        // form.
        QCOMPARE(m["transfer_encoding"].toString(), encoding);
        QVERIFY(m["seven_bit"].toBool());
        QString decoded = m["body_default"].toString();
        decoded.replace("\r\n", "\n");
        // The bodies of all rows end in a line break, so nothing is added on the way and the
        // comparison can be exact.
        QCOMPARE(decoded, body);
    }

    // The header a mail reader expects: a Message-ID of the sender's domain, one Date,
    // an empty subject as an empty header.
    void headerFields()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        QStringList ids;
        // Both messages go out under the same fixed clock, so ids made from the clock's time alone
        // would be equal.
        for (int i = 0; i < 2; ++i) {
            QVERIFY(SendMailMessage(ui, *dm, "sato@example.com", "", "body\r\n"));
            const QJsonObject m = nextMail();
            QVERIFY(!m.isEmpty());
            ids << m["message_id"].toString();
            QCOMPARE(m["date_count"].toInt(), 1);
            // The Date header comes from the clock handed to the module, not from the system's.
            QCOMPARE(QDateTime::fromString(m["date_iso"].toString(), Qt::ISODate), clock.now());
            QCOMPARE(m["subject_raw"].toString(), QString());
            // toString() also gives an empty text for a missing value, so this second check tells
            // an empty Subject header from one that isn't there.
            QVERIFY(!m["subject_raw"].isNull());
        }
        for (const QString& id : ids)
            QVERIFY2(QRegularExpression("^<[0-9a-f]+\\.[0-9a-f]{16}\\.telvane@example\\.com>$")
                         .match(id)
                         .hasMatch(),
                     qPrintable(id));
        QVERIFY(ids[0] != ids[1]);
    }

    // The window's own checks, then a message that goes: "送信完了" and the window closes.
    void sendButton()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, serverSettings());
        QVERIFY(dm);
        TFormSendMail mail(ui, *dm);
        mail.Prepare({});
        mail.show();
        auto* to = mail.findChild<QLineEdit*>("EditToAddr");
        auto* subject = mail.findChild<QLineEdit*>("EditSubject");

        // Empty, without an at sign, and two addresses in one field. Each is refused by the window
        // before any connection, and the field is emptied for a new entry.
        for (const char* bad : {"", "no-at-sign", "a@example.com b@example.com"}) {
            to->setText(bad);
            mail.btnSendClick();
            QCOMPARE(ui.boxes.back().text, QStringLiteral("宛先が指定を指定して下さい。"));
            QCOMPARE(ui.boxes.back().caption, QStringLiteral("確認"));
            QVERIFY(to->text().isEmpty());
            QVERIFY(mail.isVisible());
        }
        QVERIFY(nothingArrived());

        // The blanks are dropped and the address accepted. It is typed once for both clicks below,
        // so answering "no" must leave it in the field.
        to->setText(" sato@example.com ");
        subject->clear();
        ui.yesNoAnswer = false;
        mail.btnSendClick();
        QCOMPARE(ui.confirms.back().text,
                 QStringLiteral("件名が入力されていません。\n送信しますか？"));
        QVERIFY(mail.isVisible());
        QVERIFY(nothingArrived());

        ui.yesNoAnswer = true;
        mail.btnSendClick();
        // The click returns while the message is still on its way, which is why the result is
        // checked only after the wait.
        QVERIFY(mail.Sending());
        QVERIFY(QTest::qWaitFor([&] { return !mail.Sending(); }, 10000));
        const QJsonObject m = nextMail();
        QCOMPARE(m["to"].toString(), QStringLiteral("sato@example.com"));
        QCOMPARE(m["subject"].toString(), QString());
        QCOMPARE(ui.boxes.back().text, QStringLiteral("送信完了"));
        QVERIFY(!mail.isVisible());
        QCOMPARE(mail.result(), int(QDialog::Accepted));
    }

    // Preparing from a call-log row: recipient, subject, body lines, phrase buttons.
    void preparedFromRow_data()
    {
        QTest::addColumn<QString>("user");
        QTest::addColumn<QString>("customer");
        QTest::addColumn<int>("mailKubun");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("subject");
        QTest::addColumn<QString>("body");
        // The row's time "2024-05-31 09:05:00" appears with slashes and without the leading zero
        // of the hour.
        const QString time = "Time:2024/05/31 9:05:00  TEL:0312345678";
        QTest::newRow("staff with a second address, contact person")
            << "001"
            << "㈱山田製作所" << 0 << "sato.mobile@example.com"
            << "㈱山田製作所から電話"
            << "山田　様から\n\n" + time;
        QTest::newRow("MailKubun 1 leaves the contact person out")
            << "001"
            << "㈱山田製作所" << 1 << "sato.mobile@example.com"
            << "㈱山田製作所から電話"
            << "\n" + time;
        // With no second address the field stays empty for the user to fill in; no other address
        // is put in its place.
        QTest::newRow("staff without a second address") << "002"
                                                        << "" << 0 << ""
                                                        << "連絡"
                                                        << "山田　様から\n\n" + time;
        QTest::newRow("no staff member") << ""
                                         << "" << 0 << ""
                                         << "連絡"
                                         << "山田　様から\n\n" + time;
    }
    void preparedFromRow()
    {
        QFETCH(QString, user);
        QFETCH(QString, customer);
        QFETCH(int, mailKubun);
        QFETCH(QString, to);
        QFETCH(QString, subject);
        QFETCH(QString, body);
        // Made once and kept in m_db, since creating it is slow; staffMailList() uses the same
        // check, so whichever test runs first makes it.
        if (m_db.databaseName.empty()) {
            QByteArray why;
            QVERIFY2(makeDemoDb(Engine::MySql, "mailmemo", m_db, why), why.constData());
        }
        const TestDatabase& db = m_db;
        ScriptedClientUi ui;
        FixedClock clock;
        const std::string path =
            m_dir.filePath(QStringLiteral("db%1.ini").arg(++m_n)).toStdString();
        {
            IniFile ini(path);
            writeDatabaseSettings(ini, db);
            ini.writeInteger("Database", "MailKubun", mailKubun);
        }
        TDM1 dm(path, ui, clock);
        QVERIFY(dm.DataModuleCreate());
        QVERIFY(dm.isConnected());

        const MailCall call{sj(user), sj(customer), sj("山田　様"), "2024-05-31 09:05:00",
                            "0312345678"};
        {
            // Through the desk's workers the address arrives later, the same.
            DeskDatabase workers(dm.OpenedParams(), dm.SessionStatements());
            // Declared after the workers and so destroyed before them. Here the address comes
            // through a worker, and the checks have to poll for it.
            TFormSendMail later(ui, dm, nullptr, &workers);
            later.Prepare(call);
            QTRY_COMPARE_WITH_TIMEOUT(later.findChild<QLineEdit*>("EditToAddr")->text(), to, 20000);
            // Waits until no request is open, so that no answer is still due when the window and
            // the workers go.
            QTRY_COMPARE_WITH_TIMEOUT(workers.pending(), 0, 20000);
        }
        TFormSendMail mail(ui, dm);
        // Without workers the lookup is done inside Prepare(), so the fields can be checked
        // straight away.
        mail.Prepare(call);
        QCOMPARE(mail.findChild<QLineEdit*>("EditToAddr")->text(), to);
        QCOMPARE(mail.findChild<QLineEdit*>("EditSubject")->text(), subject);
        auto* editor = mail.findChild<QPlainTextEdit*>("Editor1");
        QCOMPARE(editor->toPlainText(), body);

        // Shown: the caret two lines up from the Time line; a phrase goes in as a line there.
        mail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mail));
        mail.findChild<QToolButton*>("btnUrgent")->click();
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            mail.grab().save(QString::fromLocal8Bit(shot) + "/mail.png");
        QStringList lines = body.split('\n');
        // Two lines above the Time line, but never above the first. Three lines with Time at index
        // 2 give 3 - 3 = 0; the MailKubun 1 body has two lines, where 2 - 3 = -1 is raised to 0.
        lines.insert(std::max(0, int(lines.size()) - 3), QStringLiteral("至急電話お願いします。"));
        QCOMPARE(editor->toPlainText(), lines.join('\n'));
    }

    // The body: one line per wheel notch (part notches add up, a turn the other way starts
    // afresh, a sideways wheel leaves the lines); the ruler's column marks stand where the
    // text's columns are, also with the text scrolled sideways.
    void bodyWheelAndRuler()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, {});
        QVERIFY(dm);
        TFormSendMail mail(ui, *dm);
        mail.Prepare({});
        auto* editor = qobject_cast<TRulerEdit*>(mail.findChild<QPlainTextEdit*>("Editor1"));
        QVERIFY(editor);
        QStringList lines;
        // 100 lines of 200 characters, enough to scroll in both directions.
        for (int i = 0; i < 100; ++i)
            lines << QString("0123456789").repeated(20);
        editor->setPlainText(lines.join('\n'));
        mail.show();
        QVERIFY(QTest::qWaitForWindowExposed(&mail));

        QScrollBar* bar = editor->verticalScrollBar();
        QVERIFY(bar->maximum() > 40);
        bar->setValue(20);
        auto wheel = [&](QPoint delta) {
            const QPointF at(editor->viewport()->rect().center());
            // Goes to the viewport, where Qt delivers real wheel events. Only the angle is set;
            // one notch is 120 in Qt's units.
            QWheelEvent e(at, editor->viewport()->mapToGlobal(at), QPoint(), delta, Qt::NoButton,
                          Qt::NoModifier, Qt::NoScrollPhase, false);
            QApplication::sendEvent(editor->viewport(), &e);
        };
        const struct
        {
            int delta;
            int line;
        } turns[] = {{-120, 21}, {-240, 23}, {120, 22}, {-60, 22},
                     {-60, 23},  {-60, 23},  {120, 22}, {60, 22}};
        for (const auto& t : turns) {
            wheel(QPoint(0, t.delta));
            QCOMPARE(bar->value(), t.line);
        }
        // Horizontal movement only: the vertical position must not change.
        wheel(QPoint(-120, 0));
        QCOMPARE(bar->value(), 22);

        QWidget* ruler = editor->Ruler();
        QVERIFY(ruler->isVisible());
        QVERIFY(ruler->geometry().bottom() < editor->viewport()->geometry().top());
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            mail.grab().save(QString::fromLocal8Bit(shot) + "/mail-ruler.png");
        // 37 pixels shifts the text by an amount unrelated to the ruler's column marks, so a ruler
        // that ignored scrolling would show up here.
        for (const int scroll : {0, 37}) {
            editor->horizontalScrollBar()->setValue(scroll);
            for (const int column : {0, 9, 40, 57}) {
                // The scroll bar counts lines and no line is wrapped, so its value is the number
                // of the first visible line. The cursor must be in a visible line for its
                // rectangle to be useful.
                QTextCursor c(editor->document()->findBlockByNumber(bar->value()));
                c.setPosition(c.position() + column);
                const int textX =
                    editor->viewport()->mapTo(editor, editor->cursorRect(c).topLeft()).x();
                // Both positions are mapped into the editor's coordinates, as the ruler and the
                // viewport are separate widgets with their own origins. One pixel of rounding is
                // allowed.
                const int rulerX = ruler->mapTo(editor, QPoint(editor->ColumnX(column), 0)).x();
                QVERIFY2(std::abs(textX - rulerX) <= 1,
                         qPrintable(QString("column %1, scroll %2: text at %3, ruler at %4")
                                        .arg(column)
                                        .arg(scroll)
                                        .arg(textX)
                                        .arg(rulerX)));
            }
        }
    }

    // The staff mail list: the selection dialog over QEMailIchiran; the chosen address
    // goes into the recipient, cancel leaves it.
    void staffMailList()
    {
        if (m_db.databaseName.empty()) {
            QByteArray why;
            QVERIFY2(makeDemoDb(Engine::MySql, "mailmemo", m_db, why), why.constData());
        }
        ScriptedClientUi ui;
        FixedClock clock;
        const std::string path =
            m_dir.filePath(QStringLiteral("db%1.ini").arg(++m_n)).toStdString();
        {
            IniFile ini(path);
            writeDatabaseSettings(ini, m_db);
        }
        TDM1 dm(path, ui, clock);
        QVERIFY(dm.DataModuleCreate());
        TFormSendMail mail(ui, dm);
        mail.Prepare({});
        auto* to = mail.findChild<QLineEdit*>("EditToAddr");

        // Has to be called before the button is pressed: the dialog is modal and holds up click()
        // until it closes. The timer fires inside the dialog's event loop and operates it. row and
        // ok are copied, as pick() has returned by then.
        auto pick = [](int row, bool ok) {
            QTimer::singleShot(0, [row, ok] {
                TFormSelect* select = nullptr;
                QVERIFY(QTest::qWaitFor([&] {
                    select = qobject_cast<TFormSelect*>(QApplication::activeModalWidget());
                    return select != nullptr;
                }));
                QTableView* grid = select->Grid();
                int column = 0;
                // Leading columns may be hidden, so the selection goes into the first one the user
                // can see.
                while (grid->isColumnHidden(column))
                    ++column;
                grid->setCurrentIndex(grid->model()->index(row, column));
                select->findChild<QPushButton*>(ok ? "BitBtn1" : "BitBtn2")->click();
                // If the button didn't close the dialog, this does; otherwise the modal loop would
                // go on and the test would hang.
                if (select->isVisible())
                    select->reject();
            });
        };
        pick(3, true);
        mail.findChild<QToolButton*>("btnMail")->click();
        QCOMPARE(to->text(), QStringLiteral("takahashi@example.com"));
        // The list's query is closed again after the dialog, so the next opening reads the
        // addresses afresh.
        QVERIFY(!dm.QEMailIchiran()->isOpen());
        // Row 0 is another choice than before, so an address taken over despite the cancel would
        // show in the field.
        pick(0, false);
        mail.findChild<QToolButton*>("btnMail")->click();
        QCOMPARE(to->text(), QStringLiteral("takahashi@example.com"));
        QVERIFY(ui.errors.isEmpty());
    }
};

QTEST_MAIN(TestMail)
#include "tst_mail.moc"
