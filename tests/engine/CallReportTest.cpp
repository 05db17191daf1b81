// ParseCallReport: the router's lines and the broadcast line, byte for byte.
#include "CallReport.h"

#include <QByteArray>
#include <QTest>

using namespace telvane;

namespace {

// The same host goes into each parse() row and has to come back untouched. Odd host values are
// covered separately by hostIsPassedThrough().
constexpr std::string_view kHost = "192.0.2.10";

// Hands the parser the row's bytes without copying them, so b must outlive the view. The length
// comes from size(), not from a terminator, so a zero byte inside a line reaches the parser.
std::string_view View(const QByteArray& b)
{
    return {b.constData(), static_cast<std::size_t>(b.size())};
}

// Copies by explicit length, so a zero byte inside a result still counts in the comparison. An
// empty string compares equal to a default-constructed QByteArray, which is why rows may use
// either.
QByteArray Bytes(const std::string& s)
{
    return QByteArray(s.data(), static_cast<qsizetype>(s.size()));
}

} // namespace

// Qt Test pairs each test slot with the slot of the same name plus _data. The _data slot runs
// first and fills a table, then the test slot runs once per row and fetches the columns by name. A
// new grammar case therefore needs only another row in parse_data(), while parse() stays the
// single place where a report is checked.
class CallReportTest : public QObject
{
    Q_OBJECT

private slots:
    void parse_data();
    void parse();
    void hostIsPassedThrough_data();
    void hostIsPassedThrough();
};

void CallReportTest::parse_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<int>("kind");
    QTest::addColumn<QByteArray>("value");
    QTest::addColumn<QByteArray>("peerNo");

    // Streams the cells in the order of the addColumn calls. Value and peer share one type, so
    // swapping them would not be caught as a type mismatch. The kind travels as int, which needs
    // no metatype registration, and parse() casts it back. Plain literals turn into QByteArray up
    // to their first zero byte.
    auto row = [](const char* name, const QByteArray& line, TReportKind kind,
                  const QByteArray& value, const QByteArray& peer) {
        QTest::newRow(name) << line << int(kind) << value << peer;
    };

    // The worked examples of the line grammar.
    row("calling", "<30>TEL1 Calling 0312345678 ok", rkTelOut, "0312345678", "TEL1");
    row("incoming", "<30>TEL2 InComing Call from 0455551234 ring", rkTelIn, "0455551234", "TEL2");
    // The peer for setup and terminate lines is cut from the bracket up to the colon, with the
    // bracket kept: "[TEL1:1]" gives "[TEL1".
    row("setup remote", "<30>Call setup by remote[TEL1:1] number[0612345678]", rkTelIn,
        "0612345678", "[TEL1");
    row("setup local", "<30>Call setup by local[TEL1:1] number[0312345678]", rkTelOut, "0312345678",
        "[TEL1");
    row("sip from", "<30>[SIP] SIP Call from [sip:0312345678@192.0.2.1] to [sip:201@192.0.2.2]",
        rkTelIn, "0312345678", "[SIP]");
    row("sip to", "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9]", rkTelOut, "0312345678",
        "[SIP]");
    row("charge is", "<30>TEL1 Charge is 80 yen", rkCharge, "80", "TEL1");
    // The amount ends at the blank, not at the bracket, so "charge[80 yen]" gives "80". The row
    // "terminate charge ends line" shows the other side: "charge[80]" has no blank and gives an
    // empty value.
    row("terminate", "<30>[TEL1:1] Call terminate by local charge[80 yen]", rkCharge, "80",
        "[TEL1");
    // "disconnected" contains "connected", yet the two give different results here: a charge of
    // 120 against no report at all. The longer word has to be recognised before the shorter one
    // rules the line out.
    row("sip disconnected", "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] disconnected (120)",
        rkCharge, "120", "[SIP]");
    row("sip connected", "<30>[SIP] SIP Call to [sip:0312345678@192.0.2.9] connected", rkNone, "",
        "");
    row("speak", "Speak:Meeting at 3<br>Room B", rkSpeak, "Meeting at 3\r\nRoom B", "");

    // The order of the steps decides, wherever the marker stands.
    row("calling before charge", "<30>TEL1 Calling 0312345678 Charge is 80 yen", rkTelOut,
        "0312345678", "TEL1");
    // A broadcast is never a call report, whatever words its text holds.
    row("calling in a broadcast", "Speak:Calling all staff", rkSpeak, "Calling all staff", "");
    row("incoming call words in a broadcast", "Speak:TEL1 InComing Call from 0312345678 x", rkSpeak,
        "TEL1 InComing Call from 0312345678 x", "");
    row("charge words in a broadcast", "Speak:<30>[TEL1:1] Call terminate by local charge[80 yen]",
        rkSpeak, "<30>[TEL1:1] Call terminate by local charge[80 yen]", "");
    row("broadcast prefix not at the start", "<30>TEL1 Calling 0312 Speak:x", rkTelOut, "0312",
        "TEL1");
    // The remote marker wins although the local one stands first in the line, and the peer comes
    // from the remote bracket, TEL1 and not TEL2.
    row("remote before local",
        "<30>Call setup by local[TEL2:1] Call setup by remote[TEL1:1] number[06]", rkTelIn, "06",
        "[TEL1");
    row("outgoing", "<30>TEL3 OutGoing Call for 0399998888 x", rkTelOut, "0399998888", "TEL3");
    row("incoming before charge", "<30>TEL2 Charge is 5 InComing Call from 0455 x", rkTelIn, "0455",
        "TEL2");
    row("sip to before charge is", "<30>[SIP] SIP Call to [sip:1@h] Charge is 80 yen", rkTelOut,
        "1", "[SIP]");

    // Markers match exactly, also inside longer words; nothing is trimmed.
    row("lower case marker", "<30>TEL2 incoming call from 0455551234 ring", rkNone, "", "");
    // One character is skipped behind "Calling", whatever it is. Here that is the "y", so the
    // number starts at the blank and is empty. In the next row the skipped character is "_" and
    // "0312" remains.
    row("marker inside a word", "<30>TEL1 xCallingy 0312 z", rkTelOut, "", "TEL1");
    row("skipped character is any", "<30>TEL1 Calling_0312 z", rkTelOut, "0312", "TEL1");
    // Only a blank ends the number. CR LF does not, so this line counts as having no end for its
    // number and the value is empty.
    row("line end kept", "<30>TEL1 Calling 0312345678\r\n", rkTelOut, "", "TEL1");
    row("leading blank", " <30>TEL1 Calling 0312 x", rkTelOut, "0312", "");

    // Rule N: no blank behind the number gives an empty number, the event still comes.
    row("number ends line", "<30>TEL2 InComing Call from 0455551234", rkTelIn, "", "TEL2");
    row("charge ends line", "<30>TEL1 Charge is 80", rkCharge, "", "TEL1");

    // Rule W: first word without ">" loses its last character; no blank gives nothing.
    row("first word without >", "TEL1: Calling 0312345678 ok", rkTelOut, "0312345678", "TEL1");
    // The cut is made at the first ">", so the later one stays in the peer: "<30>a>b" gives "a>b".
    row("two > in first word", "<30>a>b Calling 1 x", rkTelOut, "1", "a>b");
    row("no blank at all", "Calling0312", rkTelOut, "", "");
    row("one-character first word", "> Calling 1 x", rkTelOut, "1", "");

    // Missing sub-markers: the formula runs with Find = 0.
    row("remote without number[", "<30>Call setup by remote[TEL1:1] x]y", rkTelIn,
        "ll setup by remote[TEL1:1", "[TEL1");
    row("remote without anything", "<30>Call setup by remote", rkTelIn, "", "");
    row("local without colon", "<30>Call setup by local[TEL1] number[03]", rkTelOut, "03", "");
    // The same arithmetic with "charge[", also 7 characters: the 7th character is the "E" of
    // "TEL1", and the value runs to the next blank, giving "EL1:1]". In "terminate without [" the
    // 7th character is the "a" of "Call", hence "all".
    row("terminate without charge[", "<30>[TEL1:1] Call terminate by remote", rkCharge, "EL1:1]",
        "[TEL1");
    row("terminate charge ends line", "<30>[TEL1:1] Call terminate by local charge[80]", rkCharge,
        "", "[TEL1");
    row("terminate without [", "TEL1 Call terminate by x", rkCharge, "all", "");
    // Without the "[sip:" prefix the value starts at the 10th character and stops before "@". The
    // peer is "[SIP]" although the first word is "<30>SIP", so for SIP calls it is a fixed text
    // and not cut from the line.
    row("sip from without prefix", "<30>SIP Call from 0312@host x", rkTelIn, "all from 0312",
        "[SIP]");
    row("sip to without @", "<30>[SIP] SIP Call to [sip:0312 x", rkTelOut, "", "[SIP]");
    row("sip disconnected without (", "<30>[SIP] SIP Call to [sip:0312@h] disconnected", rkCharge,
        "", "[SIP]");

    // Step 6: 20 characters stay, 21 give "P" (bytes are counted).
    row("sip user 20", "<30>[SIP] SIP Call from [sip:12345678901234567890@h] to [sip:2@h]", rkTelIn,
        "12345678901234567890", "[SIP]");
    row("sip user 21", "<30>[SIP] SIP Call from [sip:123456789012345678901@h] to [sip:2@h]",
        rkTelIn, "P", "[SIP]");
    // replace() turns each of the 10 single bytes into a two-byte character, which makes 20 bytes
    // and just fits. The next row has 11 characters but 22 bytes and becomes "P", so a limit
    // counted in characters would fail there.
    row("sip user 10 kanji",
        QByteArray("<30>[SIP] SIP Call from [sip:") +
            QByteArray(10, '\x88').replace("\x88", "\x88\x9f") + "@h]",
        rkTelIn, QByteArray(10, '\x88').replace("\x88", "\x88\x9f"), "[SIP]");
    row("sip user 11 kanji",
        QByteArray("<30>[SIP] SIP Call from [sip:") +
            QByteArray(11, '\x88').replace("\x88", "\x88\x9f") + "@h]",
        rkTelIn, "P", "[SIP]");
    row("sip to has no length rule", "<30>[SIP] SIP Call to [sip:123456789012345678901@h]",
        rkTelOut, "123456789012345678901", "[SIP]");

    // "connected" and "disconnected" with the SIP markers.
    row("sip from connected", "<30>[SIP] SIP Call from [sip:0312@h] to [sip:2@h] connected", rkNone,
        "", "");
    // A disconnected line yields a charge only with "SIP Call to". With "SIP Call from" it yields
    // nothing, even though a number in parentheses follows.
    row("sip from disconnected",
        "<30>[SIP] SIP Call from [sip:0312@h] to [sip:2@h] disconnected (5)", rkNone, "", "");
    // "connected" also matches inside "unconnected" and suppresses the report. With a capital C it
    // does not match, so the next row is an ordinary outgoing call.
    row("sip to unconnected", "<30>[SIP] SIP Call to [sip:1@h] unconnected", rkNone, "", "");
    row("sip to Connected", "<30>[SIP] SIP Call to [sip:1@h] Connected", rkTelOut, "1", "[SIP]");

    // The broadcast line.
    row("speak alone", "Speak:", rkSpeak, "", "");
    row("speak not first", " Speak:hello", rkNone, "", "");
    row("speak twice", "xSpeak:Speak:hello", rkNone, "", "");
    row("speak lower case", "speak:hello", rkNone, "", "");
    row("speak breaks", "Speak:<br>a<br><br>b<br>", rkSpeak, "\r\na\r\n\r\nb\r\n", "");
    row("speak upper BR", "Speak:a<BR>b<br", rkSpeak, "a<BR>b<br", "");
    row("speak nested br", "Speak:<b<br>r>", rkSpeak, "<b\r\nr>", "");
    row("speak shift_jis", "Speak:\x89\xef\x8b\x63<br>\x8e\x4f\x8a\x4b", rkSpeak,
        "\x89\xef\x8b\x63\r\n\x8e\x4f\x8a\x4b", "");
    row("speak trailing newline kept", "Speak:hi\r\n", rkSpeak, "hi\r\n", "");

    // Shift_JIS bytes elsewhere travel unchanged.
    row("shift_jis tag", "<30>\x93\x64\x98\x62 Calling 03 x", rkTelOut, "03", "\x93\x64\x98\x62");
    // The explicit lengths keep the zero byte and what follows it; without them the literal would
    // end after "03". The zero byte does not end the number, the blank behind it does, so the
    // value has 3 bytes.
    row("zero byte is a byte", QByteArray("<30>TEL1 Calling 03\0 x", 22), rkTelOut,
        QByteArray("03\0", 3), "TEL1");

    row("empty", "", rkNone, "", "");
    row("plain syslog", "<30>Dec 13 09:00:00 router: PP[01] connected", rkNone, "", "");
}

void CallReportTest::parse()
{
    QFETCH(QByteArray, line);
    QFETCH(int, kind);
    QFETCH(QByteArray, value);
    QFETCH(QByteArray, peerNo);

    // The views point into line, which lives until the end of this slot.
    const TCallReport r = ParseCallReport(View(line), kHost);
    QCOMPARE(ReportKindName(r.Kind), ReportKindName(TReportKind(kind)));
    QCOMPARE(Bytes(r.Value), value);
    QCOMPARE(Bytes(r.PeerNo), peerNo);
    QCOMPARE(r.SyslogHost, std::string(kHost));
}

void CallReportTest::hostIsPassedThrough_data()
{
    QTest::addColumn<QByteArray>("host");
    QTest::newRow("dotted") << QByteArray("10.1.2.3");
    QTest::newRow("empty") << QByteArray();
    QTest::newRow("not an address") << QByteArray(" x\x81 ");
}

void CallReportTest::hostIsPassedThrough()
{
    QFETCH(QByteArray, host);
    // One line each for an outgoing call, a charge and an incoming call, so the host is checked
    // for three kinds of report. QCOMPARE leaves the slot at the first mismatch, and the remaining
    // lines are then not tried for that host.
    for (const char* line : {"<30>TEL1 Calling 0312 x", "<30>TEL1 Charge is 8 yen",
                             "<30>TEL2 InComing Call from 0455 x"}) {
        const TCallReport r = ParseCallReport(line, View(host));
        QCOMPARE(Bytes(r.SyslogHost), host);
    }
}

// Runs the slots under a QCoreApplication, so no display is needed. The .moc include below must
// stay because Q_OBJECT is used in a class defined in a .cpp file.
QTEST_GUILESS_MAIN(CallReportTest)
#include "CallReportTest.moc"
