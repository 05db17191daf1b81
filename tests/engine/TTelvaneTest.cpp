// TTelvane with real UDP datagrams on 127.0.0.1.
#include "TTelvane.h"
#include "TSyslogMessage.h"

#include <QApplication>
#include <QEventLoop>
#include <QPlainTextEdit>
#include <QTest>
#include <QTimer>
#include <QUdpSocket>

#include <memory>

using namespace telvane;

namespace {

// A port that was free a moment ago on every IPv4 address.
int FreePort()
{
    // Binding to port 0 lets the system choose a port. The probe releases it on return, so the
    // receiver can take it. On failure the result is 0, which Open rejects with an exception.
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

QString Text(const std::string& s)
{
    // Latin-1 maps each byte to one character, so Shift_JIS bytes compare byte for byte without
    // being decoded. Passing the size keeps zero bytes from ending the text early.
    return QString::fromLatin1(s.data(), static_cast<qsizetype>(s.size()));
}

// A receiver on a fresh port whose events are written down in order of raising.
struct Recorder
{
    TTelvane telvane;
    QStringList events;
    int port = 0;

    // The handlers capture this, so a Recorder must stay at its address once they are set. Tests
    // that want their own handler assign it after this call, which would otherwise overwrite it.
    void bindAll()
    {
        telvane.OnReceive = [this](const std::string& log) { events << "Receive:" + Text(log); };
        telvane.OnTelIn = [this](const std::string& no, const std::string& host,
                                 const std::string& peer) {
            events << "TelIn:" + Text(no) + "|" + Text(host) + "|" + Text(peer);
        };
        telvane.OnTelOut = [this](const std::string& no, const std::string& host,
                                  const std::string& peer) {
            events << "TelOut:" + Text(no) + "|" + Text(host) + "|" + Text(peer);
        };
        telvane.OnCharge = [this](const std::string& charge, const std::string& host,
                                  const std::string& peer) {
            events << "Charge:" + Text(charge) + "|" + Text(host) + "|" + Text(peer);
        };
        // No expected list holds a "Digit:" entry, so raising this event by mistake makes the list
        // comparisons fail.
        telvane.OnTelInDigit = [this](const std::string& no, const std::string&,
                                      const std::string&) { events << "Digit:" + Text(no); };
    }

    bool open()
    {
        // The chosen port is kept because Send and Drain need it, and because a test may close and
        // reopen the receiver on the same number. Open reports failure by throwing, not through
        // the returned flag.
        port = FreePort();
        telvane.SetPortNo(port);
        telvane.Open();
        return telvane.Active();
    }
};

void Send(int port, const QByteArray& datagram)
{
    QUdpSocket out;
    // A failed QCOMPARE marks the test as failed but returns from this helper, not from the test
    // that called it. An empty datagram is valid and reports 0 bytes written.
    QCOMPARE(out.writeDatagram(datagram, QHostAddress::LocalHost, static_cast<quint16>(port)),
             qint64(datagram.size()));
}

// Sends an end mark after the datagrams under test and waits for it, so that everything
// sent before it has been handled when this returns.
bool Drain(Recorder& r)
{
    // The mark holds no call words, so it raises nothing but "Receive:END". OnReceive must record
    // into events first, or the wait runs out after five seconds. The mark is removed afterwards
    // so that expected lists name just the datagrams under test.
    Send(r.port, "END");
    if (!QTest::qWaitFor([&] { return r.events.contains("Receive:END"); }, 5000))
        return false;
    r.events.removeAll("Receive:END");
    return true;
}

} // namespace

class TTelvaneTest : public QObject
{
    Q_OBJECT

private slots:
    void cleanup();
    void defaults();
    void events_data();
    void events();
    void shorterAfterLonger();
    void burstArrivesInOrder();
    void noEventsSetStillConsumes();
    void twoBroadcastsOpenTwoWindows();
    void broadcastWindowsAreBounded();
    void openErrors_data();
    void openErrors();
    void portHeldByAnotherSocket_data();
    void portHeldByAnotherSocket();
    void closeThenOpenAgain();
    void throwingHandlerDoesNotStopReceiving();
    void nestedEventLoopKeepsOneAtATime();
    void windowsDieWithTheReceiver();
};

void TTelvaneTest::cleanup()
{
    // Message windows go with their receiver, so this catches what is left over. Unlike the
    // message window's own test, it does not reset Pop.
    for (QWidget* w : QApplication::topLevelWidgets())
        delete w;
}

void TTelvaneTest::defaults()
{
    TTelvane t;
    QCOMPARE(t.PortNo(), 514);
    QVERIFY(!t.Active());
    t.Close(); // not listening: nothing happens
    QVERIFY(!t.Active());
}

void TTelvaneTest::events_data()
{
    QTest::addColumn<QByteArray>("datagram");
    QTest::addColumn<QStringList>("expected");

    // Each event carries the number or charge, the sender's address and the peer. OnReceive comes
    // first with the whole line, then the event for its kind.
    const QByteArray in = "<30>TEL2 InComing Call from 0455551234 ring";
    QTest::newRow("incoming") << in
                              << QStringList{"Receive:" + QString(in),
                                             "TelIn:0455551234|127.0.0.1|TEL2"};
    const QByteArray out = "<30>Call setup by local[TEL1:1] number[0312345678]";
    // The peer is cut at the colon but keeps its opening bracket: "[TEL1:1]" gives "[TEL1".
    QTest::newRow("outgoing") << out
                              << QStringList{"Receive:" + QString(out),
                                             "TelOut:0312345678|127.0.0.1|[TEL1"};
    // The charge ends at the blank, so "80 yen" gives "80".
    const QByteArray charge = "<30>[TEL1:1] Call terminate by local charge[80 yen]";
    QTest::newRow("charge") << charge
                            << QStringList{"Receive:" + QString(charge),
                                           "Charge:80|127.0.0.1|[TEL1"};
    QTest::newRow("no marker") << QByteArray("<30>PP[01] connected")
                               << QStringList{"Receive:<30>PP[01] connected"};
    // A datagram of zero bytes is still reported, with an empty text.
    QTest::newRow("empty datagram") << QByteArray() << QStringList{"Receive:"};
    // The zero byte ends the text: nothing behind it reaches the parser.
    QTest::newRow("zero byte cuts the marker off")
        << QByteArray("<30>TEL1 x\0 Calling 0312 y", 26) << QStringList{"Receive:<30>TEL1 x"};
    // The explicit length of 24 keeps the bytes after the zero, where a plain C string would stop.
    // Cut at the zero, the number has no blank behind it, so TelOut is still raised but with an
    // empty number.
    QTest::newRow("zero byte cuts the number's blank")
        << QByteArray("<30>TEL1 Calling 0312\0 y", 24)
        << QStringList{"Receive:<30>TEL1 Calling 0312", "TelOut:|127.0.0.1|TEL1"};
    QTest::newRow("leading zero byte") << QByteArray("\0Speak:x", 8) << QStringList{"Receive:"};
    QTest::newRow("shift_jis bytes")
        << QByteArray("<30>TEL1 Charge is \x82\x50 yen")
        << QStringList{"Receive:" + QString::fromLatin1("<30>TEL1 Charge is \x82\x50 yen"),
                       "Charge:" + QString::fromLatin1("\x82\x50") + "|127.0.0.1|TEL1"};
}

void TTelvaneTest::events()
{
    QFETCH(QByteArray, datagram);
    QFETCH(QStringList, expected);

    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    Send(r.port, datagram);
    // Draining before the comparison makes absence count too: an event that should not have been
    // raised would be in the list by now.
    QVERIFY(Drain(r));
    QCOMPARE(r.events, expected);
}

void TTelvaneTest::shorterAfterLonger()
{
    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    // Checks that nothing of an earlier datagram stays behind in the receive buffer. The second
    // line is 19 bytes long; with the first one's tail still after it, the parser would read
    // "03all" up to the next blank. The clean result is an empty number, because "03" has no blank
    // behind it.
    Send(r.port, "<30>TEL2 InComing Call from 0455551234 ring and a long tail");
    Send(r.port, "<30>TEL1 Calling 03");
    Send(r.port, QByteArray(9000, 'x'));
    Send(r.port, "abc");
    QVERIFY(Drain(r));
    // Two events each for the first two datagrams and one each for the last two make six.
    QCOMPARE(r.events.size(), 6);
    QCOMPARE(r.events[2], "Receive:<30>TEL1 Calling 03");
    QCOMPARE(r.events[3], "TelOut:|127.0.0.1|TEL1");
    // Longer than the buffer: cut to it.
    QCOMPARE(r.events[4], "Receive:" + QString(8192, 'x'));
    QCOMPARE(r.events[5], "Receive:abc");
}

void TTelvaneTest::burstArrivesInOrder()
{
    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    // Nothing here returns to the event loop before Drain, so all 300 datagrams and the end mark
    // wait in the socket and are then read as one backlog.
    constexpr int kCount = 300;
    QUdpSocket out;
    for (int i = 0; i < kCount; ++i) {
        const QByteArray line = "<30>TEL1 Calling " + QByteArray::number(i) + " x";
        out.writeDatagram(line, QHostAddress::LocalHost, static_cast<quint16>(r.port));
    }
    QVERIFY(Drain(r));
    QCOMPARE(r.events.size(), 2 * kCount);
    // Each datagram gives a pair of events, so datagram i owns entries 2i and 2i+1. A lost,
    // swapped or interleaved datagram shifts the pairs.
    for (int i = 0; i < kCount; ++i) {
        QCOMPARE(r.events[2 * i], QString("Receive:<30>TEL1 Calling %1 x").arg(i));
        QCOMPARE(r.events[2 * i + 1], QString("TelOut:%1|127.0.0.1|TEL1").arg(i));
    }
}

void TTelvaneTest::noEventsSetStillConsumes()
{
    Recorder r;
    QVERIFY(r.open());
    Send(r.port, "<30>TEL2 InComing Call from 0455551234 ring");
    Send(r.port, "<30>TEL1 Charge is 80 yen");
    Send(r.port, "Speak:hello");
    // Without handlers Drain cannot work, so the test waits for the window of the last datagram
    // instead. Its arrival shows that the two before it were taken off the socket.
    QTRY_COMPARE_WITH_TIMEOUT(r.telvane.MessageWindows().size(), 1, 5000);
    QVERIFY(r.telvane.MessageWindows().first()->isVisible());

    // The earlier datagrams were read, not left waiting for a handler.
    r.bindAll();
    Send(r.port, "<30>TEL1 Calling 0312 x");
    QVERIFY(Drain(r));
    QCOMPARE(r.events,
             QStringList({"Receive:<30>TEL1 Calling 0312 x", "TelOut:0312|127.0.0.1|TEL1"}));
}

void TTelvaneTest::twoBroadcastsOpenTwoWindows()
{
    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    Send(r.port, "Speak:Meeting at 3<br>Room B");
    Send(r.port, "Speak:\x89\xef\x8b\x63");
    QVERIFY(Drain(r));
    // A broadcast raises OnReceive with its raw text, the <br> included, and no call event. The
    // break becomes a new line only in the window.
    QCOMPARE(r.events, QStringList({"Receive:Speak:Meeting at 3<br>Room B",
                                    "Receive:Speak:" + QString::fromLatin1("\x89\xef\x8b\x63")}));

    // A new window a turn: the second opens on the turn after the first.
    QTRY_COMPARE(r.telvane.MessageWindows().size(), 2);
    const QList<TSyslogMessage*> windows = r.telvane.MessageWindows();
    QCOMPARE(TSyslogMessage::Current(), windows[1]);
    auto memoText = [](TSyslogMessage* w) {
        return w->findChild<QPlainTextEdit*>("Memo1")->toPlainText();
    };
    QCOMPARE(memoText(windows[0]), "Meeting at 3\nRoom B");
    QCOMPARE(memoText(windows[1]), QStringLiteral("会議"));
    QVERIFY(windows[0]->isVisible());
    QVERIFY(windows[1]->isVisible());

    // A broadcast text that holds call-report words is a message all the same.
    Send(r.port, "Speak:Calling all staff");
    QVERIFY(Drain(r));
    QCOMPARE(r.events.last(), "Receive:Speak:Calling all staff");
    QTRY_COMPARE(r.telvane.MessageWindows().size(), 3);
    QCOMPARE(memoText(r.telvane.MessageWindows().last()), QStringLiteral("Calling all staff"));
}

void TTelvaneTest::broadcastWindowsAreBounded()
{
    TSyslogMessage::SetPop(20);
    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    const int lines = TTelvane::kMaxMessageWindows + 5;
    QPointer<TSyslogMessage> first;
    for (int i = 0; i < lines; ++i) {
        Send(r.port, "Speak:line " + QByteArray::number(i));
        if (i == 0) {
            QVERIFY(Drain(r));
            first = TSyslogMessage::Current();
        }
    }
    Send(r.port, "<30>TEL1 InComing Call from 0312345678 x");
    QVERIFY(Drain(r));
    // Every line and the call reached the handlers; the windows stayed bounded, the
    // newest text is in the window shown last and the first window took a later text.
    QCOMPARE(r.events.filter("Receive:Speak:").size(), lines);
    QVERIFY(r.events.contains("TelIn:0312345678|127.0.0.1|TEL1"));
    // The windows open one a turn, after the call was handled.
    QTRY_COMPARE(
        r.telvane.MessageWindows().last()->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
        QStringLiteral("line %1").arg(lines - 1));
    const QList<TSyslogMessage*> windows = r.telvane.MessageWindows();
    QCOMPARE(windows.size(), TTelvane::kMaxMessageWindows);
    QCOMPARE(TSyslogMessage::Current(), windows.last());
    QCOMPARE(windows.last()->findChild<QPlainTextEdit*>("Memo1")->toPlainText(),
             QStringLiteral("line %1").arg(lines - 1));
    QCOMPARE(windows.last()->Remaining(), 20);
    for (TSyslogMessage* w : windows)
        QVERIFY(w->isVisible());
    QVERIFY(first && windows.contains(first.data()));
    QVERIFY(first->findChild<QPlainTextEdit*>("Memo1")->toPlainText() != QStringLiteral("line 0"));
}

void TTelvaneTest::openErrors_data()
{
    QTest::addColumn<int>("port");
    QTest::addColumn<QString>("message");
    // SetPortNo takes any number; the check comes in Open. Cut to 16 bits, 70000 would become 4464
    // and open an unrelated port, so it must be refused by its own message.
    QTest::newRow("zero") << 0 << "No bindings specified.";
    QTest::newRow("negative") << -5 << "No bindings specified.";
    QTest::newRow("too large") << 70000 << "Port 70000 is out of range.";
}

void TTelvaneTest::openErrors()
{
    QFETCH(int, port);
    QFETCH(QString, message);
    TTelvane t;
    t.SetPortNo(port);
    try {
        t.Open();
        QFAIL("Open succeeded");
    } catch (const ESocketError& e) {
        QCOMPARE(QString(e.what()), message);
    }
    QVERIFY(!t.Active());
}

void TTelvaneTest::portHeldByAnotherSocket_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<int>("mode");
    // A holder that allows sharing, or one bound to loopback alone, must count as a conflict too.
    // If both sockets were bound, datagrams could end up at the other one and the receiver would
    // seem to work while missing calls.
    QTest::newRow("any, platform default") << "0.0.0.0" << int(QAbstractSocket::DefaultForPlatform);
    QTest::newRow("any, shared") << "0.0.0.0" << int(QAbstractSocket::ShareAddress);
    QTest::newRow("loopback, exclusive") << "127.0.0.1" << int(QAbstractSocket::DontShareAddress);
}

void TTelvaneTest::portHeldByAnotherSocket()
{
    QFETCH(QString, address);
    QFETCH(int, mode);
    QUdpSocket holder;
    QVERIFY(holder.bind(QHostAddress(address), 0, QAbstractSocket::BindMode(mode)));

    TTelvane t;
    t.SetPortNo(holder.localPort());
    try {
        t.Open();
        QFAIL("Open succeeded on a port that is in use");
    } catch (const ESocketError& e) {
        QCOMPARE(QString(e.what()), "Could not bind socket. Address and port are already in use.");
    }
    QVERIFY(!t.Active());

    // Once the port is free again the same component opens on it.
    holder.close();
    // A failed Open must leave the object usable: the same one, with the same port number, opens
    // without being set up again.
    t.Open();
    QVERIFY(t.Active());
}

void TTelvaneTest::closeThenOpenAgain()
{
    Recorder r;
    r.bindAll();
    QVERIFY(r.open());
    r.telvane.Open(); // already listening: nothing happens
    Send(r.port, "one");
    QVERIFY(Drain(r));

    r.telvane.Close();
    QVERIFY(!r.telvane.Active());
    r.telvane.Close();
    // Nobody listens now: this one is lost, and must not turn up after the reopen.
    Send(r.port, "while closed");
    // Gives a stray datagram time to turn up before the list is checked.
    QTest::qWait(50);
    QVERIFY(r.events == QStringList{"Receive:one"});

    r.telvane.Open();
    QVERIFY(r.telvane.Active());
    Send(r.port, "two");
    QVERIFY(Drain(r));
    QCOMPARE(r.events, QStringList({"Receive:one", "Receive:two"}));

    // The port is really free after Close: another socket can take it.
    r.telvane.Close();
    QUdpSocket other;
    // An exclusive bind on all addresses fails while any socket still holds the port, so success
    // shows that Close released it.
    QVERIFY(other.bind(QHostAddress::AnyIPv4, static_cast<quint16>(r.port),
                       QAbstractSocket::DontShareAddress));
}

void TTelvaneTest::throwingHandlerDoesNotStopReceiving()
{
    Recorder r;
    r.bindAll();
    // Has to follow bindAll, which sets OnTelIn as well.
    r.telvane.OnTelIn = [](const std::string&, const std::string&, const std::string&) {
        throw std::runtime_error("lookup failed");
    };
    QVERIFY(r.open());
    // Must be registered before the datagram is handled. Qt Test also fails the test if this exact
    // warning does not appear, so the text is part of what is checked.
    QTest::ignoreMessage(QtWarningMsg,
                         "Telvane1: an event handler failed on a datagram from 127.0.0.1: "
                         "lookup failed");
    Send(r.port, "<30>TEL2 InComing Call from 0455551234 ring");
    Send(r.port, "<30>TEL1 Calling 0312 x");
    QVERIFY(Drain(r));
    // The failing line has no TelIn entry because its recorder was replaced, but its Receive entry
    // was written before the throw. The next line is handled in full.
    QCOMPARE(r.events,
             QStringList({"Receive:<30>TEL2 InComing Call from 0455551234 ring",
                          "Receive:<30>TEL1 Calling 0312 x", "TelOut:0312|127.0.0.1|TEL1"}));
}

void TTelvaneTest::nestedEventLoopKeepsOneAtATime()
{
    // A handler that spins the event loop (as a message box does) while more datagrams
    // arrive: the next datagram is handled only after it returns.
    Recorder r;
    int depth = 0;
    int deepest = 0;
    r.telvane.OnReceive = [&](const std::string& log) {
        ++depth;
        deepest = std::max(deepest, depth);
        r.events << "Receive:" + Text(log);
        if (log == "first") {
            // Sent from inside the handler, so both datagrams arrive while "first" is still being
            // handled. The nested loop then gives the receiver 300 ms in which it could wrongly
            // start on them.
            QUdpSocket out;
            for (const char* next : {"second", "third"})
                out.writeDatagram(next, QHostAddress::LocalHost, static_cast<quint16>(r.port));
            QEventLoop loop;
            QTimer::singleShot(300, &loop, &QEventLoop::quit);
            loop.exec();
        }
        r.events << "Done:" + Text(log);
        --depth;
    };
    QVERIFY(r.open());
    Send(r.port, "first");
    // Drain is not used, because this handler would also log "Done:END", which Drain leaves in the
    // list.
    QVERIFY(QTest::qWaitFor([&] { return r.events.contains("Done:third"); }, 5000));
    QCOMPARE(deepest, 1);
    // With nesting, "Receive:second" would come before "Done:first" and depth would reach 2.
    QCOMPARE(r.events, QStringList({"Receive:first", "Done:first", "Receive:second", "Done:second",
                                    "Receive:third", "Done:third"}));
}

void TTelvaneTest::windowsDieWithTheReceiver()
{
    // Held by pointer so that the receiver can be destroyed in mid-test while the window is still
    // open.
    auto r = std::make_unique<Recorder>();
    QVERIFY(r->open());
    Send(r->port, "Speak:bye");
    QTRY_COMPARE_WITH_TIMEOUT(r->telvane.MessageWindows().size(), 1, 5000);
    QPointer<TSyslogMessage> window = r->telvane.MessageWindows().first();
    r.reset();
    // Checked without waiting: the window must be gone when the receiver's destructor returns, not
    // on a later turn of the event loop.
    QVERIFY(window.isNull());
}

QTEST_MAIN(TTelvaneTest)
#include "TTelvaneTest.moc"
