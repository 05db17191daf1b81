// The desk client in-process under the offscreen platform, against real databases made
// by scripts/create-db with the demo data, and real UDP datagrams on 127.0.0.1.
#include "Autostart.h"
#include "CallIn.h"
#include "CallReport.h"
#include "ClientSession.h"
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "EucSjis.h"
#include "IniFile.h"
#include "ScriptedClientUi.h"
#include "SingleInstance.h"
#include "SummaryRead.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSendMail.h"
#include "TLogGridDelegate.h"
#include "TSyslogMessage.h"
#include "TTelvane.h"
#include "TestDatabases.h"

#include <QAction>
#include <QApplication>
#include <QClipboard>
#include <QDialog>
#include <QDir>
#include <QElapsedTimer>
#include <QEventLoop>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QHeaderView>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMenuBar>
#include <QPainterPath>
#include <QPlainTextEdit>
#include <QProcess>
#include <QPushButton>
#include <QScreen>
#include <QStatusBar>
#include <QStyle>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>

#include <atomic>
#include <chrono>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <thread>
#include <unistd.h>

using namespace telvane;
using namespace telvane::test;

Q_DECLARE_METATYPE(telvane::test::Engine)
Q_DECLARE_METATYPE(std::optional<QString>)

namespace {

std::string sj(const char* utf8)
{
    return toCp932(QString::fromUtf8(utf8));
}

int freePort()
{
    QUdpSocket probe;
    if (!probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress))
        return 0;
    return probe.localPort();
}

void sendDatagram(int port, const QByteArray& bytes)
{
    QUdpSocket out;
    out.writeDatagram(bytes, QHostAddress::LocalHost, quint16(port));
}

QList<TFormPop*> openPops()
{
    QList<TFormPop*> pops;
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (auto* p = qobject_cast<TFormPop*>(w); p && p->isVisible())
            pops << p;
    }
    std::sort(pops.begin(), pops.end(), [](TFormPop* a, TFormPop* b) { return a->Slot < b->Slot; });
    return pops;
}

QString labelText(QWidget* pop, const char* name)
{
    auto* l = pop->findChild<QLabel*>(QLatin1String(name));
    return l ? l->text() : QStringLiteral("<missing %1>").arg(QLatin1String(name));
}

// The pop-up showing that customer name, if one is open.
TFormPop* popFor(const QString& name)
{
    for (TFormPop* p : openPops()) {
        if (labelText(p, "CustName") == name)
            return p;
    }
    return nullptr;
}

void closeAllPops()
{
    for (TFormPop* p : openPops())
        p->close();
}

// Runs the event loop as the desk's own loop runs it until `done` holds or `ms` pass.
// (QTest::qWaitFor sleeps between its rounds of events: under a flood that measures the
// test's pauses, not the desk.)
bool runUntil(const std::function<bool()>& done, int ms)
{
    if (done())
        return true;
    QEventLoop loop;
    QElapsedTimer elapsed;
    elapsed.start();
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &loop, [&] {
        if (done() || elapsed.elapsed() >= ms)
            loop.quit();
    });
    poll.start(1);
    loop.exec();
    return done();
}

// Resident memory of this process in KiB.
long residentKb()
{
    QFile f(QStringLiteral("/proc/self/statm"));
    if (!f.open(QIODevice::ReadOnly))
        return -1;
    const QList<QByteArray> parts = f.readAll().split(' ');
    return parts.size() > 1 ? parts[1].toLong() * 4 : -1;
}

// Sends "Speak:" lines to 127.0.0.1 from a thread of its own, so the desk drains them
// while they come: `count` lines, `perTick` of them every `tick` (0: as fast as it can).
class Flood
{
public:
    Flood(int port, int count, int perTick, std::chrono::milliseconds tick)
        : m_thread([=, this] {
              QUdpSocket out;
              for (int i = 0; i < count && !m_stop; ++i) {
                  const QByteArray line = "Speak:flood <b>" + QByteArray::number(i) + "</b>";
                  out.writeDatagram(line, QHostAddress::LocalHost, quint16(port));
                  ++m_sent;
                  if (tick.count() > 0 && (i + 1) % perTick == 0)
                      std::this_thread::sleep_for(tick);
              }
              m_done = true;
          })
    {
    }
    ~Flood()
    {
        m_stop = true;
        m_thread.join();
    }
    int sent() const { return m_sent; }
    bool done() const { return m_done; }

private:
    std::atomic<bool> m_stop{false};
    std::atomic<bool> m_done{false};
    std::atomic<int> m_sent{0};
    std::thread m_thread;
};

db::Value T(const std::string& s)
{
    return db::Value::text(s);
}

// A fresh demo database; false with the reason when the servers do not answer.

#define MAKE_DB(var, engine, tag)                                                                  \
    TestDatabase var;                                                                              \
    {                                                                                              \
        QByteArray why;                                                                            \
        QVERIFY2(makeDemoDb(engine, tag, var, why), why.constData());                              \
    }

// A desk under test: its own tsyslog.ini, port, fake person and clock.
struct Desk
{
    ScriptedClientUi ui;
    SteppedClock clock;
    std::string ini;
    int port = 0;
    std::unique_ptr<ClientSession> session;

    TFormMain* main() const { return session->MainWindow(); }
    TDM1* dm() const { return session->DataModule(); }

    ClientSession::Result start(bool hide = false)
    {
        ClientOptions o;
        o.iniPath = QString::fromStdString(ini);
        o.hide = hide;
        session = std::make_unique<ClientSession>(ui, clock, o);
        const ClientSession::Result result = session->Start();
        // The connection opens, and the first call log comes, in the background.
        if (result == ClientSession::Result::Running && session->Database())
            (void)QTest::qWaitFor(
                [this] { return dm()->isConnected() && dm()->QSyslog()->isOpen(); }, 20000);
        return result;
    }

    // Sends the datagrams, then a mark, and returns once the mark reached the raw-text
    // panel: every datagram before it has been handled by then.
    bool send(const QList<QByteArray>& datagrams)
    {
        static int mark = 0;
        const QString end = QStringLiteral("END-%1").arg(++mark);
        for (const QByteArray& d : datagrams)
            sendDatagram(port, d);
        sendDatagram(port, end.toLatin1());
        // Callers are looked up off the GUI thread: wait for their pop-ups too.
        return QTest::qWaitFor(
            [&] {
                return main()->Memo1()->toPlainText().contains(end) && main()->PendingCalls() == 0;
            },
            5000);
    }
};

// How long a call may take to pop up during a flood in these tests.
constexpr int kFloodPopMs = 3000;

QByteArray incoming(const char* number)
{
    return QByteArray("<30>TEL2 InComing Call from ") + number + " ring";
}

} // namespace

class TestClient : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;
    TestDatabase m_db; // MariaDB with the demo data, shared by most tests
    int m_n = 0;

    // A settings file for a database, plus extra "Section/Key=value" lines.
    std::string writeIni(const TestDatabase& db, const QStringList& extra = {},
                         bool withPort = true, int* port = nullptr)
    {
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(path);
        writeDatabaseSettings(ini, db);
        if (withPort) {
            const int p = freePort();
            ini.writeInteger("General", "Port", p);
            if (port)
                *port = p;
        }
        for (const QString& line : extra) {
            const int slash = line.indexOf('/');
            const int eq = line.indexOf('=');
            ini.writeString(line.left(slash).toStdString(),
                            line.mid(slash + 1, eq - slash - 1).toStdString(),
                            toCp932(line.mid(eq + 1)));
        }
        return path;
    }

    std::unique_ptr<Desk> startDesk(const TestDatabase& db, const QStringList& extra = {})
    {
        auto d = std::make_unique<Desk>();
        d->ini = writeIni(db, extra, true, &d->port);
        if (d->start() != ClientSession::Result::Running)
            return nullptr;
        return d;
    }

    // A call time written for the desk's day (the clock's 2024-05-31) moved to the same
    // day of the server's clock, whose days the call log lists.
    static std::string onServerDay(db::Connection& c, const std::string& when)
    {
        const QDate deskDay =
            QDate::fromString(QString::fromStdString(when.substr(0, 10)), Qt::ISODate);
        const QDate serverDay =
            QDate::fromString(QString::fromStdString(db::serverToday(c)), Qt::ISODate);
        return serverDay.addDays(QDate(2024, 5, 31).daysTo(deskDay))
                   .toString(Qt::ISODate)
                   .toStdString() +
               when.substr(10);
    }

    void addLog(const TestDatabase& db, const std::string& when, const std::string& telNo,
                const char* sr)
    {
        auto c = connectTo(db);
        c->execute("insert into TSyslog (LogDate, TelNo, SR, SyslogHost, PeerName) values "
                   "(:d, :t, :sr, '192.168.0.1', '1')",
                   {{"d", T(onServerDay(*c, when))}, {"t", T(telNo)}, {"sr", T(sr)}});
    }

private slots:
    void initTestCase()
    {
        qRegisterMetaType<Engine>();
        // A private runtime folder: the guard's lock never meets a desk the user runs.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "client", m_db, why), why.constData());
    }

    // The road of an incoming call inside the desk, on each engine.
    void incomingCallPopsUp_data()
    {
        QTest::addColumn<Engine>("engine");
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }
    void incomingCallPopsUp()
    {
        QFETCH(Engine, engine);
        MAKE_DB(fresh, engine, "clientpop");
        const TestDatabase& db = fresh;
        auto desk = startDesk(db);
        QVERIFY(desk);
        QVERIFY(desk->main()->Telvane1()->Active());

        QVERIFY(desk->send({incoming("0312345678")}));
        const auto pops = openPops();
        QCOMPARE(pops.size(), 1);
        TFormPop* pop = pops.first();
        QCOMPARE(FormPop(), pop);
        QCOMPARE(labelText(pop, "TelNo"), QStringLiteral("0312345678"));
        QCOMPARE(labelText(pop, "CustName"), QStringLiteral("㈱山田製作所"));
        QCOMPARE(labelText(pop, "Tokki"), QStringLiteral("請求書は月末締め。折り返し希望"));
        QCOMPARE(labelText(pop, "JishaUserName"), QStringLiteral("(佐藤　一郎)"));
        QCOMPARE(labelText(pop, "TokuiUserName"), QStringLiteral("山田　様"));
        // Window lists and screen readers name the caller.
        QCOMPARE(pop->windowTitle(), QStringLiteral("㈱山田製作所 0312345678"));
        QVERIFY(pop->findChild<QToolButton*>("btnTokki")->isVisible());
        QCOMPARE(pop->Slot, 1);
        QCOMPARE(pop->TokuiID, std::string("1"));
        const int screenWidth = QGuiApplication::primaryScreen()->geometry().width();
        QCOMPARE(pop->geometry(), QRect(screenWidth - 203 - 30, 30, 203, 105));
        QVERIFY(pop->testAttribute(Qt::WA_ShowWithoutActivating));
        QVERIFY(pop->windowFlags() & Qt::WindowStaysOnTopHint);
        QVERIFY(pop->windowFlags() & Qt::WindowDoesNotAcceptFocus);
        QVERIFY(desk->dm()->PopSlotBusy[0]);
        QVERIFY(desk->main()->Memo1()->toPlainText().contains(
            QString::fromLatin1(incoming("0312345678"))));
    }

    // The desk's index of callers read, then numbers changed on another desk: each call
    // pops up at once from the index and the look-up behind it puts the database's
    // record in the pop-up (renamed, unregistered, registered since).
    void indexedCallerCorrected_data()
    {
        QTest::addColumn<Engine>("engine");
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }
    void indexedCallerCorrected()
    {
        QFETCH(Engine, engine);
        MAKE_DB(fresh, engine, "clientindex");
        auto desk = startDesk(fresh);
        QVERIFY(desk);
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);
        // The summary's master tables too are read when the desk starts ...
        const std::shared_ptr<SummaryMasters> masters = desk->dm()->SummaryMasterCache();
        QTRY_VERIFY(masters->kept());
        QCOMPARE(masters->reads(), 1);
        {
            auto other = connectTo(fresh);
            other->execute("update MTokui set TokuiNameS = :n where TokuiID = 1",
                           {{"n", T(sj("改名商事"))}});
            other->execute("delete from TTelNo where TelNo = '0612345678'");
            other->execute("insert into TTelNo (TelNo, TokuiID, JishaUserID, TokuiUserName, Tokki) "
                           "values ('0399990000', 2, '002', '', '')");
        }
        const struct
        {
            const char* number;
            QString name;
            std::string tokuiId;
        } calls[] = {
            {"0312345678", QStringLiteral("改名商事"), "1"},
            {"0612345678", QStringLiteral("未登録"), "-1"},
            {"0399990000", QStringLiteral("山田製作所 横浜工場"), "2"},
        };
        for (const auto& c : calls) {
            desk->clock.current = desk->clock.current.addSecs(10);
            QVERIFY(desk->send({incoming(c.number)}));
            QTRY_VERIFY(popFor(c.name));
            TFormPop* pop = popFor(c.name);
            QCOMPARE(labelText(pop, "TelNo"), QString::fromLatin1(c.number));
            QCOMPARE(pop->TokuiID, c.tokuiId);
        }
        // The answers went into the index: the number registered since is held now.
        QCOMPARE(desk->main()->Calls()->IndexedNumbers(), 5);
        // ... and read again by the desk's next look at their record, only after a change.
        QCOMPARE(masters->reads(), 1);
        desk->main()->RefreshSummaryMasters();
        QTRY_COMPARE(masters->reads(), 2);
    }

    // An EUC-JP database (MojiCode 1): the index holds the names as Shift_JIS, as the
    // look-up gives them (a call while the database is away shows the index's).
    void indexedCallerEuc()
    {
        MAKE_DB(euc, Engine::MySql, "clientindexeuc");
        connectTo(euc)->execute(
            "update MTokui set TokuiNameS = :n where TokuiID = 1",
            {{"n", db::Value::text(SjisToEuc(toCp932(QStringLiteral("表計算㈱"))))}});
        auto desk = startDesk(euc, {"Database/MojiCode=1"});
        QVERIFY(desk);
        QTRY_COMPARE(desk->main()->Calls()->IndexedNumbers(), 4);
        const auto caller = desk->main()->Calls()->IndexedCaller("0312345678");
        QVERIFY(caller);
        QCOMPARE(fromCp932(caller->Name), QStringLiteral("表計算㈱"));
        QCOMPARE(caller->TokuiID, std::string("1"));
    }

    // Numbers that are not registered as reported.
    void lookUpFallbacks_data()
    {
        QTest::addColumn<QByteArray>("number");
        QTest::addColumn<QString>("name");
        QTest::addColumn<QString>("staff");
        QTest::addColumn<QString>("tokuiId");
        QTest::newRow("unregistered") << QByteArray("0399990000") << QStringLiteral("未登録")
                                      << QString() << QStringLiteral("-1");
        QTest::newRow("local number, registered in full")
            << QByteArray("12345678") << QStringLiteral("㈱山田製作所")
            << QStringLiteral("(佐藤　一郎)") << QStringLiteral("1");
        QTest::newRow("prefix 184 removed")
            << QByteArray("1840455551234") << QStringLiteral("山田製作所 横浜工場")
            << QStringLiteral("(鈴木　花子)") << QStringLiteral("2");
        QTest::newRow("registered without area code, reported so")
            << QByteArray("55559876") << QStringLiteral("ｶﾌｪ ﾐﾄﾞﾘ")
            << QStringLiteral("(佐藤　一郎)") << QStringLiteral("4");
    }
    void lookUpFallbacks()
    {
        QFETCH(QByteArray, number);
        QFETCH(QString, name);
        QFETCH(QString, staff);
        QFETCH(QString, tokuiId);
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QVERIFY(desk->send({incoming(number.constData())}));
        const auto pops = openPops();
        QCOMPARE(pops.size(), 1);
        QCOMPARE(labelText(pops[0], "CustName"), name);
        QCOMPARE(labelText(pops[0], "TelNo"), QString::fromLatin1(number));
        QCOMPARE(labelText(pops[0], "JishaUserName"), staff);
        QCOMPARE(QString::fromStdString(pops[0]->TokuiID), tokuiId);
        if (tokuiId == "-1") {
            QVERIFY(labelText(pops[0], "Tokki").isEmpty());
            QVERIFY(!pops[0]->findChild<QToolButton*>("btnTokki")->isVisible());
        }
    }

    // The 3-second gate on the name, with the time moved by the clock seam.
    void repeatGate_data()
    {
        QTest::addColumn<QByteArray>("first");
        QTest::addColumn<QByteArray>("second");
        QTest::addColumn<int>("gapMs");
        QTest::addColumn<QList<int>>("popSlots");
        QTest::newRow("same customer 2 s apart")
            << QByteArray("0312345678") << QByteArray("0312345678") << 2000 << QList<int>{1};
        QTest::newRow("same customer 2.999 s apart")
            << QByteArray("0312345678") << QByteArray("0312345678") << 2999 << QList<int>{1};
        QTest::newRow("same customer 3 s apart")
            << QByteArray("0312345678") << QByteArray("0312345678") << 3000 << QList<int>{1, 2};
        QTest::newRow("same customer 4 s apart")
            << QByteArray("0312345678") << QByteArray("0312345678") << 4000 << QList<int>{1, 2};
        QTest::newRow("same customer, other number")
            << QByteArray("0312345678") << QByteArray("12345678") << 1000 << QList<int>{1};
        QTest::newRow("two unregistered numbers 1 s apart")
            << QByteArray("0399990000") << QByteArray("0399990001") << 1000 << QList<int>{1};
        QTest::newRow("two customers at once")
            << QByteArray("0312345678") << QByteArray("0612345678") << 0 << QList<int>{1, 2};
    }
    void repeatGate()
    {
        QFETCH(QByteArray, first);
        QFETCH(QByteArray, second);
        QFETCH(int, gapMs);
        QFETCH(QList<int>, popSlots);
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        // Start time plus a moment: the gate also holds against the start-up time.
        desk->clock.current = desk->clock.current.addSecs(10);
        QVERIFY(desk->send({incoming(first.constData())}));
        desk->clock.current = desk->clock.current.addMSecs(gapMs);
        QVERIFY(desk->send({incoming(second.constData())}));
        QList<int> got;
        for (TFormPop* p : openPops())
            got << p->Slot;
        QCOMPARE(got, popSlots);
        for (int s = 1; s <= 3; ++s)
            QCOMPARE(desk->dm()->PopSlotBusy[std::size_t(s - 1)], popSlots.contains(s));
    }

    void threeSlotsAndNoFourth()
    {
        auto desk = startDesk(m_db, {"General/Pop=0"});
        QVERIFY(desk);
        desk->clock.nextRandom = 9999;
        QVERIFY(desk->send({incoming("0312345678"), incoming("0455551234"), incoming("0612345678"),
                            incoming("55559876")}));
        auto pops = openPops();
        QCOMPARE(pops.size(), 3);
        QCOMPARE(labelText(pops[0], "CustName"), QStringLiteral("㈱山田製作所"));
        QCOMPARE(labelText(pops[1], "CustName"), QStringLiteral("山田製作所 横浜工場"));
        QCOMPARE(labelText(pops[2], "CustName"), QStringLiteral("ソフト表計算"));
        QCOMPARE(pops[0]->y(), 30);
        QCOMPARE(pops[1]->y(), 150);
        QCOMPARE(pops[2]->y(), 260);
        // The fourth call still refreshes the log.
        QVERIFY(desk->dm()->OpenTimer()->isActive());

        pops[1]->findChild<QPushButton*>("BitBtn1")->click();
        QTRY_COMPARE(openPops().size(), 2);
        QCOMPARE(desk->dm()->PopSlotBusy, (std::array<bool, 3>{true, false, true}));
        QCOMPARE(FormPop(), nullptr);

        desk->clock.current = desk->clock.current.addSecs(10);
        QVERIFY(desk->send({incoming("55559876")}));
        pops = openPops();
        QCOMPARE(pops.size(), 3);
        QCOMPARE(pops[1]->Slot, 2);
        QCOMPARE(pops[1]->y(), 150);
        QCOMPARE(labelText(pops[1], "CustName"), QStringLiteral("ｶﾌｪ ﾐﾄﾞﾘ"));
    }

    // The countdown, tick by tick, for Pop settings around its edges.
    void countdown_data()
    {
        QTest::addColumn<int>("pop");
        QTest::addColumn<int>("ticks");
        QTest::addColumn<QString>("counter");
        QTest::addColumn<bool>("open");
        QTest::newRow("Pop 20, before the first tick") << 20 << 0 << "30" << true;
        QTest::newRow("Pop 20, one tick") << 20 << 1 << "19" << true;
        QTest::newRow("Pop 20, 19 ticks") << 20 << 19 << "1" << true;
        QTest::newRow("Pop 20, 20 ticks") << 20 << 20 << "" << false;
        QTest::newRow("Pop 2, two ticks") << 2 << 2 << "" << false;
        QTest::newRow("Pop 0 runs negative") << 0 << 3 << "-3" << true;
        QTest::newRow("Pop -5 runs on") << -5 << 2 << "-7" << true;
    }
    void countdown()
    {
        QFETCH(int, pop);
        QFETCH(int, ticks);
        QFETCH(QString, counter);
        QFETCH(bool, open);
        auto desk = startDesk(m_db, {QStringLiteral("General/Pop=%1").arg(pop)});
        QVERIFY(desk);
        QVERIFY(desk->send({incoming("0312345678")}));
        QPointer<TFormPop> p = FormPop();
        QVERIFY(p);
        p->findChild<QTimer*>("Timer1")->stop(); // the test ticks by itself
        for (int i = 0; i < ticks && p; ++i)
            p->Timer1Timer();
        if (!open) {
            QTRY_VERIFY(!p || !p->isVisible());
            QVERIFY(!desk->dm()->PopSlotBusy[0]);
            return;
        }
        QVERIFY(p->isVisible());
        QCOMPARE(labelText(p, "lblCounter"), counter);
    }

    // Pop = 1 with the real timer: gone at its first tick, about a second later.
    void popOneClosesAtFirstTick()
    {
        auto desk = startDesk(m_db, {"General/Pop=1"});
        QVERIFY(desk);
        QVERIFY(desk->send({incoming("0312345678")}));
        QPointer<TFormPop> p = FormPop();
        QVERIFY(p);
        QCOMPARE(labelText(p, "lblCounter"), QStringLiteral("30"));
        QTRY_VERIFY_WITH_TIMEOUT(!p || !p->isVisible(), 2500);
        QVERIFY(!desk->dm()->PopSlotBusy[0]);
    }

    // Buttons that will open later windows stop the countdown; OK and close free the slot.
    void popButtons()
    {
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QVERIFY(desk->send({incoming("0312345678")}));
        TFormPop* p = FormPop();
        QVERIFY(p);
        // The customer list and the number dialog are modal: each is cancelled as it
        // comes up.
        QStringList opened;
        QTimer closer;
        closer.setInterval(10);
        connect(&closer, &QTimer::timeout, [&opened] {
            if (auto* d = qobject_cast<QDialog*>(QApplication::activeModalWidget())) {
                opened << d->windowTitle();
                d->reject();
            }
        });
        closer.start();
        for (const char* name : {"btnCust", "btnTelNo", "btnSpeak"}) {
            p->findChild<QTimer*>("Timer1")->start();
            p->findChild<QPushButton*>(name)->click();
            QVERIFY2(!p->IsCounting(), name);
        }
        closer.stop();
        QVERIFY(opened.contains(QStringLiteral("顧客マスタ一覧")));
        QVERIFY(opened.contains(QStringLiteral("番号登録")));
        p->findChild<QTimer*>("Timer1")->start();
        p->findChild<QToolButton*>("btnTokki")->click();
        QVERIFY(!p->IsCounting());
        QCOMPARE(desk->ui.boxes.back().text, QStringLiteral("請求書は月末締め。折り返し希望"));

        p->findChild<QTimer*>("Timer1")->start();
        p->findChild<QPushButton*>("sbTool")->click();
        QVERIFY(p->IsCounting());
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0312345678"));
        desk->main()->ToolPop()->hide();
    }

    // Standby with two pop-ups closes only the later one, then hides the window.
    void standbyClosesLatestPop()
    {
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QVERIFY(desk->main()->isVisible());
        QVERIFY(desk->send({incoming("0312345678"), incoming("0612345678")}));
        QCOMPARE(openPops().size(), 2);
        desk->main()->Action("Minimize")->trigger();
        QTRY_COMPARE(openPops().size(), 1);
        QCOMPARE(openPops().first()->Slot, 1);
        QCOMPARE(desk->dm()->PopSlotBusy, (std::array<bool, 3>{true, false, false}));
        if (desk->main()->HasTray())
            QVERIFY(!desk->main()->isVisible());
        else
            QVERIFY(desk->main()->isMinimized());
        // FormPop was cleared: a second standby closes nothing.
        desk->main()->Standby();
        QTest::qWait(50);
        QCOMPARE(openPops().size(), 1);
        // The tray click brings the window back.
        desk->main()->IconTray1Click();
        QVERIFY(desk->main()->isVisible());
        QVERIFY(!desk->main()->isMinimized());
        QCOMPARE(desk->main()->Action("Minimize")->shortcut(), QKeySequence(Qt::CTRL | Qt::Key_Q));
    }

    // Outgoing calls and charges refresh the grid after the random delay (the clock
    // seam's, made short here); no pop-up.
    void outgoingCallRefreshesGrid_data()
    {
        QTest::addColumn<QByteArray>("line");
        QTest::newRow("outgoing") << QByteArray("<30>TEL1 Calling 0612345678 ok");
        QTest::newRow("charge") << QByteArray("<30>TEL1 Charge is 80 yen");
    }
    void outgoingCallRefreshesGrid()
    {
        QFETCH(QByteArray, line);
        MAKE_DB(db, Engine::MySql, "clientlog");
        auto desk = startDesk(db);
        QVERIFY(desk);
        desk->clock.nextRandom = 30;
        QCOMPARE(desk->dm()->QSyslog()->recordCount(), 0);
        addLog(db, "2024-05-31 09:59:00", "0612345678", "S");
        QVERIFY(desk->send({line}));
        QCOMPARE(desk->dm()->OpenTimer()->interval(), 30);
        QTRY_COMPARE_WITH_TIMEOUT(desk->dm()->QSyslog()->recordCount(), 1, 2000);
        QCOMPARE(openPops().size(), 0);
        QCOMPARE(desk->main()->LogGrid()->model()->rowCount(), 1);
        QVERIFY(!desk->dm()->OpenTimer()->isActive());
    }

    // Grid: headings, widths, hidden fields, the short date, the coloured cells.
    void logGridCells()
    {
        MAKE_DB(db, Engine::MySql, "clientgrid");
        addLog(db, "2024-05-31 09:00:00", "12345678", "R");   // local form of 0312345678
        addLog(db, "2024-05-31 09:01:00", "99998888", "S");   // not registered at all
        addLog(db, "2024-05-31 09:02:00", "0612345678", "X"); // registered; odd direction
        addLog(db, "2024-05-31 09:03:00", "P", "R");          // withheld: user refused
        auto desk = startDesk(db);
        QVERIFY(desk);
        QTableView* grid = desk->main()->LogGrid();
        grid->resize(900, 300);
        DataSet* log = desk->dm()->QSyslog();
        QCOMPARE(log->recordCount(), 4);

        QStringList headings;
        for (int c = 0; c < log->columnCount(); ++c) {
            if (!grid->isColumnHidden(c))
                headings << log->headerData(c, Qt::Horizontal).toString();
        }
        QCOMPARE(headings, QStringList({"日付", "電話番号", "区分", "相手先", "担当者", "相手担当",
                                        "特記", "料金", "終了"}));
        for (const char* hidden :
             {"Rem", "FromHost", "ToHost", "SyslogHost", "PeerName", "JishaUserID", "TokuiID"})
            QVERIFY2(grid->isColumnHidden(log->fieldIndex(hidden)), hidden);
        const int digit = QFontMetrics(grid->font()).horizontalAdvance('0');
        QVERIFY(grid->columnWidth(log->fieldIndex("TelNo")) >= 15 * digit);
        QVERIFY(grid->columnWidth(log->fieldIndex("UserName")) <
                grid->columnWidth(log->fieldIndex("TelNo")));
        QCOMPARE(grid->verticalHeader()->defaultSectionSize(), 17);

        auto* delegate = qobject_cast<TLogGridDelegate*>(grid->itemDelegate());
        QVERIFY(delegate);
        QCOMPARE(TLogGridDelegate::ShortLogDate("2024-05-31 09:03:27"),
                 QStringLiteral("24/05/31 09:03"));

        // Newest first: P, 0612345678, 99998888, 12345678.
        const int name = log->fieldIndex("TokuiNameS");
        QCOMPARE(log->text(0, log->fieldIndex("TelNo")), std::string("P"));
        struct Expect
        {
            int row;
            QString text;
            bool found;
        };
        const Expect expect[] = {{0, QStringLiteral("ユーザー拒否"), false},
                                 {2, QStringLiteral("0399998888"), false},
                                 {3, QStringLiteral("㈱山田製作所"), true}};
        for (const Expect& e : expect) {
            QVERIFY(log->bytes(e.row, name).empty());
            // The name is asked of the worker; the cell shows the number until it answers.
            const std::string telNo = log->text(e.row, log->fieldIndex("TelNo"));
            QTRY_COMPARE(fromCp932(delegate->FallbackName(telNo).text), e.text);
            QCOMPARE(delegate->FallbackName(telNo).found, e.found);
        }
        QCOMPARE(fromCp932(log->bytes(1, name)), QStringLiteral("ソフト表計算"));

        // What the grid paints: green name, gray number, blue 受, red 送, X as it is.
        grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(grid));
        const QImage image = grid->viewport()->grab().toImage();
        auto cellHas = [&](int row, int column, auto&& match) {
            const QRect r = grid->visualRect(log->index(row, column));
            for (int y = r.top(); y <= r.bottom(); ++y)
                for (int x = r.left(); x <= r.right(); ++x)
                    if (match(image.pixelColor(x, y)))
                        return true;
            return false;
        };
        auto green = [](QColor c) { return c.green() > 90 && c.red() < 60 && c.blue() < 60; };
        auto blue = [](QColor c) { return c.blue() > 150 && c.red() < 80 && c.green() < 80; };
        auto red = [](QColor c) { return c.red() > 150 && c.green() < 80 && c.blue() < 80; };
        auto gray = [](QColor c) {
            return std::abs(c.red() - 128) < 40 && std::abs(c.green() - c.red()) < 8 &&
                   std::abs(c.blue() - c.red()) < 8;
        };
        const int sr = log->fieldIndex("SR");
        // Row 3 is the current row (selected); check unselected rows for colours.
        grid->clearSelection();
        QVERIFY(cellHas(3, name, green));
        QVERIFY(cellHas(2, name, gray));
        QVERIFY(cellHas(0, sr, blue));
        QVERIFY(cellHas(2, sr, red));
        QVERIFY(!cellHas(1, sr, red) && !cellHas(1, sr, blue));
        QCOMPARE(log->index(1, sr).data().toString(), QStringLiteral("X"));
    }

    // RefreshLog returns to the remembered number, or to the newest row when it is gone.
    void refreshLogKeepsNumber()
    {
        MAKE_DB(db, Engine::MySql, "clientrefresh");
        addLog(db, "2024-05-31 09:00:00", "0312345678", "R");
        addLog(db, "2024-05-31 09:01:00", "0455551234", "S");
        auto desk = startDesk(db);
        QVERIFY(desk);
        DataSet* log = desk->dm()->QSyslog();
        QTableView* grid = desk->main()->LogGrid();
        grid->setCurrentIndex(log->index(1, 1));
        QCOMPARE(log->currentRow(), 1);
        addLog(db, "2024-05-31 09:02:00", "0612345678", "R");
        desk->main()->RefreshLog();
        QTRY_COMPARE(log->recordCount(), 3);
        QCOMPARE(log->text(log->currentRow(), log->fieldIndex("TelNo")), std::string("0312345678"));
        QCOMPARE(grid->currentIndex().row(), log->currentRow());

        connectTo(db)->execute("delete from TSyslog where TelNo = '0312345678'");
        desk->main()->RefreshLog();
        QTRY_COMPARE(log->recordCount(), 2);
        QCOMPARE(log->currentRow(), 0);
    }

    // The refresh after a call event reads in the background and swaps the rows in: the
    // grid keeps the record under its cursor and the record at its top, or stays at the
    // top to show the new call.
    void backgroundRefreshKeepsPlace_data()
    {
        QTest::addColumn<bool>("atTop");
        QTest::newRow("scrolled down") << false;
        QTest::newRow("at the top") << true;
    }
    void backgroundRefreshKeepsPlace()
    {
        QFETCH(bool, atTop);
        MAKE_DB(db, Engine::MySql, "clientplace");
        {
            auto c = connectTo(db);
            for (int i = 0; i < 120; ++i)
                c->execute(
                    "insert into TSyslog (LogDate, TelNo, SR, SyslogHost, PeerName) values "
                    "(:d, :t, 'R', '192.168.0.1', '1')",
                    {{"d", T(onServerDay(*c, QDateTime(QDate(2024, 5, 30), QTime(8, 0))
                                                 .addSecs(60 * i)
                                                 .toString(QStringLiteral("yyyy-MM-dd HH:mm:ss"))
                                                 .toStdString()))},
                     {"t", T("03" + std::to_string(10000000 + i))}});
        }
        auto desk = startDesk(db);
        QVERIFY(desk);
        DataSet* log = desk->dm()->QSyslog();
        QTableView* grid = desk->main()->LogGrid();
        grid->resize(700, 300);
        grid->show();
        QVERIFY(QTest::qWaitForWindowExposed(grid));
        QCOMPARE(log->recordCount(), 120);
        const int telNo = log->fieldIndex("TelNo");
        if (!atTop)
            grid->scrollTo(log->index(60, telNo), QAbstractItemView::PositionAtTop);
        grid->setCurrentIndex(log->index(atTop ? 2 : 64, telNo));
        const std::string cursorNo = log->text(log->currentRow(), telNo);
        const std::string topNo = log->text(grid->rowAt(0), telNo);

        addLog(db, "2024-05-31 09:30:00", "0612345678", "R");
        desk->clock.nextRandom = 0;
        QVERIFY(desk->send({"<30>TEL1 Calling 0612345678 ok"}));
        QTRY_COMPARE(log->recordCount(), 121);
        QCOMPARE(log->text(log->currentRow(), telNo), cursorNo);
        QCOMPARE(grid->currentIndex().row(), log->currentRow());
        if (atTop)
            QCOMPARE(grid->rowAt(0), 0);
        else
            QCOMPARE(log->text(grid->rowAt(0), telNo), topNo);
    }

    // A running desk holds its two workers' connections and no other: the start's login
    // check closes its own, and nothing runs on the GUI thread's connection.
    void deskHoldsOnlyItsWorkersConnections()
    {
        MAKE_DB(db, Engine::MySql, "clientconns");
        addLog(db, "2024-05-31 09:00:00", "0312345678", "R");
        auto desk = startDesk(db);
        QVERIFY(desk);
        QTRY_COMPARE(desk->dm()->QSyslog()->recordCount(), 1);
        QVERIFY(desk->dm()->isConnected());
        // A statement on the Calls lane, so that its worker has connected too.
        bool answered = false;
        DbRequest request;
        request.statements.push_back({"select 1 as One", {}});
        desk->session->Database()->submit(DeskDatabase::Lane::Calls, std::move(request),
                                          desk->main(), [&](DbReply& r) { answered = r.ok; });
        QTRY_VERIFY(answered);
        auto c = connectTo(db);
        const auto sessions = [&] {
            return c
                ->query("select ID from information_schema.processlist where DB = :db and "
                        "ID <> connection_id()",
                        {{"db", T(db.databaseName)}})
                .size();
        };
        QTRY_COMPARE(sessions(), std::size_t(2));
        QTest::qWait(500);
        QCOMPARE(sessions(), std::size_t(2));
    }

    // The exports and the log clean-ups read and delete on the Work worker: the window
    // shows it is busy, the save dialog follows when the rows are in, and a clean-up
    // ends with the log read again.
    void exportsAndCleanUpsInTheBackground()
    {
        MAKE_DB(db, Engine::MySql, "clientjobs");
        addLog(db, "2024-05-31 09:00:00", "0312345678", "R");
        auto desk = startDesk(db);
        QVERIFY(desk);
        TFormMain* main = desk->main();
        QCOMPARE(desk->dm()->QSyslog()->recordCount(), 1);

        const QString sqlPath = m_dir.filePath(QStringLiteral("jobs-Tokui.sql"));
        desk->ui.savePath = sqlPath;
        main->Action("CustSQLExport")->trigger();
        QCOMPARE(main->BackgroundJobs(), 1);
        QCOMPARE(main->cursor().shape(), Qt::BusyCursor);
        QTRY_VERIFY(QFile::exists(sqlPath));
        QCOMPARE(main->BackgroundJobs(), 0);
        QCOMPARE(desk->ui.proposedNames.last(), QStringLiteral("Tokui.sql"));
        QFile sql(sqlPath);
        QVERIFY(sql.open(QIODevice::ReadOnly));
        QVERIFY(sql.readLine().startsWith("insert into MTokui ("));

        const QString csvPath = m_dir.filePath(QStringLiteral("jobs-Tokui.csv"));
        desk->ui.savePath = csvPath;
        main->Action("CustExport")->trigger();
        QTRY_VERIFY(QFile::exists(csvPath));
        QFile csv(csvPath);
        QVERIFY(csv.open(QIODevice::ReadOnly));
        QVERIFY(csv.readLine().startsWith("TokuiId,"));
        QVERIFY(!desk->dm()->QTokuiAll()->isOpen());

        desk->ui.confirmAnswer = true;
        main->Action("LogAllClear")->trigger();
        QCOMPARE(main->BackgroundJobs(), 1);
        QTRY_COMPARE(desk->dm()->QSyslog()->recordCount(), 0);
        QCOMPARE(main->BackgroundJobs(), 0);
        QVERIFY(connectTo(db)->query("select TelNo from TSyslog").empty());
        QVERIFY(desk->ui.errors.isEmpty());
    }

    // A login without SELECT on MUser (a GRANT forgotten): every call's log refresh is
    // refused; twenty calls say so once, in the status bar, and open no box.
    void missingGrantSaidOnce()
    {
        MAKE_DB(db, Engine::MySql, "clientgrant");
        TestDatabase limited = db;
        limited.userName = "tvnomuser";
        limited.password = "nomuser";
        // The test account may not grant: the server's root (socket authentication) does.
        TestDatabase root = db;
        root.params.userName = "root";
        root.params.password.clear();
        {
            auto c = connectTo(root);
            for (const char* host : {"localhost", "%"}) {
                const std::string user = std::string("'tvnomuser'@'") + host + "'";
                c->execute("create user if not exists " + user + " identified by 'nomuser'");
                for (const auto& row : c->query("show tables").rows) {
                    if (!db::sameName(row[0].bytes, "MUser"))
                        c->execute("grant select, insert, update, delete on " + db.databaseName +
                                   "." + row[0].bytes + " to " + user);
                }
            }
        }
        auto drop = qScopeGuard([&] {
            auto c = connectTo(root);
            for (const char* host : {"localhost", "%"})
                c->execute(std::string("drop user if exists 'tvnomuser'@'") + host + "'");
        });
        addLog(db, "2024-05-31 09:00:00", "0312345678", "R");
        auto desk = startDesk(limited);
        QVERIFY(desk);
        auto* status = desk->main()->findChild<QLabel*>(QStringLiteral("DbStatus"));
        QVERIFY(status);
        QTRY_VERIFY(status->text().contains(QStringLiteral("MUser"), Qt::CaseInsensitive));
        int said = 0;
        QString last = status->text();
        QTimer watch;
        connect(&watch, &QTimer::timeout, [&] {
            if (status->text() != last && status->text().contains(QStringLiteral("MUser")))
                ++said;
            last = status->text();
        });
        watch.start(5);
        desk->clock.nextRandom = 0; // each call refreshes the log at once
        for (int i = 0; i < 20; ++i) {
            desk->clock.current = desk->clock.current.addSecs(10);
            QVERIFY(desk->send(
                {QByteArray("<30>TEL1 Calling 03") + QByteArray::number(20000000 + i) + " ok"}));
        }
        QTest::qWait(500);
        QVERIFY2(desk->ui.boxes.empty(), qPrintable(desk->ui.boxTexts().join('|')));
        QVERIFY2(desk->ui.errors.isEmpty(), qPrintable(desk->ui.errors.join('|')));
        QVERIFY(status->text().contains(QStringLiteral("MUser"), Qt::CaseInsensitive));
        QCOMPARE(said, 0); // said at the first refusal, not again
    }

    // The tray's 終了 ends the desk (an action that only hid the window would leave it
    // running, deaf to nothing and holding the single-instance lock).
    void trayExitEndsTheDesk()
    {
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QAction* exit = desk->main()->PopupMenu1()->findChild<QAction*>("TrayClose");
        QVERIFY(exit);
        QCOMPARE(exit->text(), QStringLiteral("終了"));
        exit->trigger();
        QVERIFY(desk->session->Ended());
        QCOMPARE(desk->ui.calls.count(QStringLiteral("quit")), 1);
        QVERIFY(!desk->main()->Telvane1()->Active());
        desk.reset();
        auto again = startDesk(m_db);
        QVERIFY(again);
    }

    // A second OnTelvane's 「既に起動しています。」 box ends on SIGTERM (a log-out must not
    // wait for someone to press OK).
    void alreadyRunningBoxEndsOnSignal()
    {
        Desk desk;
        desk.ini = writeIni(m_db, {}, true, &desk.port);
        const QString program = qEnvironmentVariable("TELVANE_BINARY_DIR") + "/bin/OnTelvane";
        QProcess first;
        first.start(program, {"/hide", "--config", QString::fromStdString(desk.ini)});
        QVERIFY(first.waitForStarted(10000));
        QTRY_VERIFY_WITH_TIMEOUT(!QUdpSocket().bind(QHostAddress::AnyIPv4, quint16(desk.port),
                                                    QAbstractSocket::DontShareAddress),
                                 20000);
        QProcess second;
        second.start(program, {"/hide", "--config", QString::fromStdString(desk.ini)});
        QVERIFY(second.waitForStarted(10000));
        QVERIFY(!second.waitForFinished(2000)); // its box waits for OK
        QElapsedTimer ending;
        ending.start();
        second.terminate();
        QVERIFY2(second.waitForFinished(5000), "the box outlived SIGTERM");
        QCOMPARE(second.exitStatus(), QProcess::NormalExit);
        first.terminate();
        QVERIFY(first.waitForFinished(10000));
        QCOMPARE(first.exitCode(), 0);
    }

    void secondStartShowsMessage()
    {
        auto first = startDesk(m_db);
        QVERIFY(first);
        Desk second;
        second.ini = writeIni(m_db);
        QCOMPARE(second.start(), ClientSession::Result::AlreadyRunning);
        QCOMPARE(second.ui.boxTexts(), QStringList({"既に起動しています。"}));
        QCOMPARE(second.ui.boxes[0].icon, UiSeam::Icon::None);
        QCOMPARE(second.main(), nullptr);
        QCOMPARE(second.dm(), nullptr);
        // The first keeps running, and once it ends a new start works.
        QVERIFY(first->main()->Telvane1()->Active());
        first.reset();
        Desk third;
        third.ini = writeIni(m_db);
        QCOMPARE(third.start(), ClientSession::Result::Running);
    }

    void commandLine_data()
    {
        QTest::addColumn<QStringList>("args");
        QTest::addColumn<bool>("hide");
        QTest::addColumn<QString>("ini");
        QTest::newRow("none") << QStringList{"/opt/t/OnTelvane"} << false << "/opt/t/tsyslog.ini";
        QTest::newRow("/hide") << QStringList{"/opt/t/OnTelvane", "/hide"} << true
                               << "/opt/t/tsyslog.ini";
        QTest::newRow("/HIDE") << QStringList{"/opt/t/OnTelvane", "/HIDE"} << false
                               << "/opt/t/tsyslog.ini";
        QTest::newRow("-hide") << QStringList{"/opt/t/OnTelvane", "-hide"} << false
                               << "/opt/t/tsyslog.ini";
        QTest::newRow("second argument")
            << QStringList{"/opt/t/OnTelvane", "x", "/hide"} << false << "/opt/t/tsyslog.ini";
        QTest::newRow("--config then /hide")
            << QStringList{"/opt/t/OnTelvane", "--config", "/etc/t.ini", "/hide"} << true
            << "/etc/t.ini";
    }
    void commandLine()
    {
        QFETCH(QStringList, args);
        QFETCH(bool, hide);
        QFETCH(QString, ini);
        const ClientOptions o = ParseClientArguments(args, QStringLiteral("/opt/t"));
        QVERIFY(o.error.isEmpty());
        QCOMPARE(o.hide, hide);
        QCOMPARE(o.iniPath, ini);
    }

    // An installed desk keeps each user's settings private, started from the machine's.
    void userConfigDir()
    {
        QTemporaryDir home, machine;
        const QByteArray oldHome = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", home.path().toLocal8Bit());
        const QString machineIni = QDir(machine.path()).filePath("tsyslog.ini");
        IniFile(machineIni.toStdString()).writeInteger("General", "Port", 50123);
        // The template is world-readable, as an administrator leaves it.
        QVERIFY(QFile::setPermissions(machineIni, QFile::ReadOwner | QFile::WriteOwner |
                                                      QFile::ReadGroup | QFile::ReadOther));

        const QString dir = UserConfigDir(machine.path());
        QCOMPARE(dir, QDir(home.path()).filePath("telvane"));
        const QString own = QDir(dir).filePath("tsyslog.ini");
        QCOMPARE(IniFile(own.toStdString()).readInteger("General", "Port", -1), 50123);
        QCOMPARE(QFile::permissions(own) &
                     (QFile::ReadOther | QFile::WriteOther | QFile::ReadGroup | QFile::WriteGroup),
                 QFile::Permissions());
        QCOMPARE(QFileInfo(own).permissions() &
                     (QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadGroup |
                      QFile::WriteGroup | QFile::ExeGroup | QFile::ReadOther | QFile::WriteOther |
                      QFile::ExeOther),
                 QFile::ReadOwner | QFile::WriteOwner);

        // The user's own values are never replaced by the machine's again.
        IniFile(own.toStdString()).writeInteger("General", "Port", 50999);
        QCOMPARE(UserConfigDir(machine.path()), dir);
        QCOMPARE(IniFile(own.toStdString()).readInteger("General", "Port", -1), 50999);
        qputenv("XDG_CONFIG_HOME", oldHome);
    }

    void hideStartsWithoutWindow()
    {
        Desk desk;
        desk.ini = writeIni(m_db, {}, true, &desk.port);
        QCOMPARE(desk.start(true), ClientSession::Result::Running);
        QTest::qWait(50);
        if (desk.main()->HasTray())
            QVERIFY(!desk.main()->isVisible());
        else
            QVERIFY(desk.main()->isMinimized()); // no tray: reachable, but not shown
        QVERIFY(desk.main()->Telvane1()->Active());
        // Calls still pop up.
        QVERIFY(desk.send({incoming("0312345678")}));
        QCOMPARE(openPops().size(), 1);
    }

    // The port question and what it leaves in the file.
    void portQuestion_data()
    {
        QTest::addColumn<QString>("portLine"); // empty: no Port key
        QTest::addColumn<std::optional<QString>>("answer");
        QTest::addColumn<int>("port");
        QTest::addColumn<QStringList>("messages");
        const QString warning = QStringLiteral(
            "\nポート番号が設定されていません。\n\nサービスと同じポートを指定してください。");
        QTest::newRow("absent, cancelled") << QString() << std::optional<QString>() << 50000
                                           << QStringList{warning, "ポートは50000に設定しました。"};
        QTest::newRow("-1, not a number")
            << "-1" << std::optional<QString>("abc") << 50000
            << QStringList{warning, "入力エラー：ポートは50000に設定しました。"};
        QTest::newRow("absent, answered")
            << QString() << std::optional<QString>("PORT") << -2 << QStringList{warning};
        QTest::newRow("set") << "PORT" << std::optional<QString>() << -2 << QStringList{};
    }
    void portQuestion()
    {
        QFETCH(QString, portLine);
        QFETCH(std::optional<QString>, answer);
        QFETCH(int, port);
        QFETCH(QStringList, messages);
        // 50000 may be taken on a busy machine; -2 stands for a fresh free port.
        const int free = freePort();
        if (port == -2)
            port = free;
        if (answer && *answer == "PORT")
            answer = QString::number(free);
        if (portLine == "PORT")
            portLine = QString::number(free);

        Desk desk;
        desk.ini = writeIni(m_db, {}, false);
        if (!portLine.isEmpty())
            IniFile(desk.ini).writeString("General", "Port", portLine.toStdString());
        desk.ui.inputAnswer = answer;
        QCOMPARE(desk.start(), ClientSession::Result::Running);
        QCOMPARE(desk.ui.boxTexts(), messages);
        if (!messages.isEmpty()) {
            QCOMPARE(desk.ui.boxes[0].icon, UiSeam::Icon::Warning);
            QCOMPARE(desk.ui.inputs, QStringList({"ポート番号|ポート番号は？|50000"}));
        } else {
            QVERIFY(desk.ui.inputs.isEmpty());
        }
        QCOMPARE(IniFile(desk.ini).readString("General", "Port"), std::to_string(port));
        QCOMPARE(desk.main()->Telvane1()->PortNo(), port);
        // 50000 can be held by something else on this machine; then the error box shows.
        QVERIFY(desk.main()->Telvane1()->Active() || !desk.ui.errors.isEmpty());
    }

    void missingSettingsFile()
    {
        Desk desk;
        desk.ini = m_dir.filePath("absent/tsyslog.ini").toStdString();
        QCOMPARE(desk.start(), ClientSession::Result::Running);
        QCOMPARE(desk.ui.calls.first(), QStringLiteral("settings"));
        QVERIFY(!desk.main()->Telvane1()->Active());
        QVERIFY(desk.ui.inputs.isEmpty());
        QVERIFY(!desk.dm()->isConnected());
    }

    void portInUseShowsErrorAndGoesOn()
    {
        QUdpSocket holder;
        QVERIFY(holder.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress));
        Desk desk;
        desk.ini =
            writeIni(m_db, {QStringLiteral("General/Port=%1").arg(holder.localPort())}, false);
        QCOMPARE(desk.start(), ClientSession::Result::Running);
        // In Japanese, with the port and the program that holds it (this test).
        const QString port = QString::number(holder.localPort());
        QCOMPARE(desk.ui.errors.size(), 1);
        QCOMPARE(
            desk.ui.errors.first(),
            QStringLiteral("UDP ポート %1 は他のプログラム（tst_client (PID %2)）が使用中のため、"
                           "着信を受け取れません。\nポートが空きしだい受信を始めます（5 "
                           "秒ごとに再試行します）。")
                .arg(port)
                .arg(QCoreApplication::applicationPid()));
        QVERIFY(desk.dm()->isConnected());
        QVERIFY(desk.main()->isVisible());
        // Not deaf for the rest of the run: once the port is free the desk listens.
        QVERIFY(!desk.main()->Telvane1()->Active());
        holder.close();
        QTRY_VERIFY_WITH_TIMEOUT(desk.main()->Telvane1()->Active(), 12000);
        QVERIFY(!desk.main()->BindRetry()->isActive());
        QVERIFY(desk.main()->statusBar()->currentMessage().contains(port));
    }

    void commandsAndMenus()
    {
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        TFormMain* w = desk->main();
        QCOMPARE(w->windowTitle(), QStringLiteral("Telvane"));
        QVERIFY(!(w->windowFlags() & Qt::WindowCloseButtonHint));
        QVERIFY(w->windowFlags() & Qt::WindowMinimizeButtonHint);

        struct Cmd
        {
            const char* name;
            const char* caption;
            const char* tip;
            const char* status;
        };
        // Standby's hint names where "終了" is on this desktop.
        const char* closeHint =
            w->HasTray() ? "終了は，タスクトレイアイコンを右クリックして終了を選んでください。"
                         : "終了は，メニューの「ファイル」→「終了」を選んでください。";
        const Cmd cmds[] = {
            {"Minimize", "待機", "待機", closeHint},
            {"Export", "ログ保存", "ログ保存", "CSV形式でデータを保存します。"},
            {"CustExport", "顧客ﾃﾞｰﾀCSV保存", "顧客データ保存",
             "CSV形式で顧客データを保存します。"},
            {"Speak", "同報", "同報メッセージ送信", "すべてのマシンにメッセージを送ります。"},
            {"CustMaster", "顧客ﾏｽﾀ", "顧客マスタ", "顧客登録，編集用画面を表示します。"},
            {"UserList", "担当者ﾏｽﾀ", "担当者の登録編集画面を表示します。",
             "担当者の登録編集画面を表示します。"},
            {"Version", "バージョン", "バージョン情報を表示します。",
             "バージョン情報を表示します。"},
            {"AccountZeroClear", "課金ゼロのログデータを削除する",
             "課金ゼロの発信データをクリアします。（受信データは消えません）",
             "課金ゼロの発信データをクリアします。（受信データは消えません）"},
            {"MonthBeforeLogClear", "3ヶ月以上前のログを削除する", "", ""},
        };
        for (const Cmd& c : cmds) {
            QAction* a = w->Action(QLatin1String(c.name));
            QVERIFY2(a, c.name);
            QCOMPARE(a->text(), QString::fromUtf8(c.caption));
            if (*c.tip)
                QCOMPARE(a->toolTip(), QString::fromUtf8(c.tip));
            QCOMPARE(a->statusTip(), QString::fromUtf8(c.status));
        }
        QCOMPARE(w->findChild<QToolButton*>("btnTelNoList")->text(), QStringLiteral("番号リスト"));
        QCOMPARE(w->findChild<QToolButton*>("btnSendMail")->text(), QStringLiteral("ﾒｰﾙ送信"));
        QCOMPARE(w->findChild<QToolButton*>("btnAddNo")->toolTip(),
                 QStringLiteral("電話番号登録画面を表示します。"));

        // The clean-ups each ask their question.
        QMenu* clear = w->findChild<QMenu*>("LogClearMenu");
        QVERIFY(clear);
        QCOMPARE(clear->title(), QStringLiteral("ログ削除"));
        QCOMPARE(clear->actions().size(), 3);
        for (QAction* a : clear->actions())
            a->trigger();
        QCOMPARE(desk->ui.confirms.size(), std::size_t(3));
        QCOMPARE(desk->ui.confirms[0].text,
                 QStringLiteral("課金ゼロの発信データ（区分S）を削除します。\n"
                                "料金がまだ届いていない通話を残すため、24時間以内のデータは削除"
                                "しません。よろしいですか？"));
        QCOMPARE(desk->ui.confirms[2].text,
                 QStringLiteral("データをすべて削除します。よろしいですか？"));

        // Export asks Yes/No first; No stops it.
        w->Action("Export")->trigger();
        QCOMPARE(desk->ui.confirms.back().text, QStringLiteral("ログを保存しますか？"));
        QCOMPARE(desk->ui.confirms.back().caption, QStringLiteral("確認"));
        QVERIFY(!desk->ui.calls.contains("save"));

        w->Action("Version")->trigger();
        QCOMPARE(desk->ui.boxes.back().text,
                 QStringLiteral("Telvane  Ver.1.0.0.1\n\n for RT50i/57i ＆ MN128-SOHO SL11 "));
        QCOMPARE(desk->ui.boxes.back().icon, UiSeam::Icon::Information);

        w->Action("Setting")->trigger();
        QCOMPARE(desk->ui.calls.back(), QStringLiteral("settings"));

        QVERIFY(w->Action("UserList")->isVisible());
    }

    // Tools: the current row's number on the clipboard, then the menu under the button
    // (an empty menu opens nothing visible).
    void toolsCommand()
    {
        MAKE_DB(db, Engine::MySql, "clienttools");
        addLog(db, "2024-05-31 09:59:00", "0612345678", "S");
        auto desk = startDesk(db);
        QVERIFY(desk);
        QCOMPARE(desk->dm()->QSyslog()->recordCount(), 1);
        QMenu* menu = desk->main()->ToolPop();
        QVERIFY(menu->actions().isEmpty());
        QGuiApplication::clipboard()->setText("before");
        desk->main()->Action("Tools")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0612345678"));
        QVERIFY(!menu->isVisible());

        IniFile(desk->ini).writeString("Tool", "ToolPath1", "/bin/true");
        IniFile(desk->ini).writeString("Tool", "ToolName1", "tool");
        desk->dm()->BuildToolMenu();
        desk->main()->Action("Tools")->trigger();
        QTRY_VERIFY(menu->isVisible());
        auto* button = desk->main()->findChild<QToolButton*>("sbTool");
        QCOMPARE(menu->pos(), button->mapToGlobal(QPoint(10, button->height())));
        menu->hide();
    }

    // After "ログ保存" the log stands on its last row, and so does the grid's cursor: the
    // row commands (here Tools, which copies the number) use the row the user sees.
    void exportMovesTheCursor()
    {
        MAKE_DB(db, Engine::MySql, "clientexport");
        addLog(db, "2024-05-31 09:59:00", "0612345678", "S");
        addLog(db, "2024-05-31 09:00:00", "0399990000", "R");
        auto desk = startDesk(db);
        QVERIFY(desk);
        QTableView* grid = desk->main()->LogGrid();
        QVERIFY(grid);
        QCOMPARE(grid->currentIndex().row(), 0);
        desk->ui.yesNoAnswer = true;
        desk->ui.savePath = m_dir.filePath(QStringLiteral("export.csv"));
        desk->main()->Action("Export")->trigger();
        QVERIFY(QFile::exists(*desk->ui.savePath));
        QCOMPARE(desk->dm()->QSyslog()->currentRow(), 1);
        QCOMPARE(grid->currentIndex().row(), 1);
        desk->main()->Action("Tools")->trigger();
        QCOMPARE(QGuiApplication::clipboard()->text(), QStringLiteral("0399990000"));
    }

    void vexoHidesUserList()
    {
        auto desk = startDesk(m_db, {"Hide/Vexo=yes"});
        QVERIFY(desk);
        QAction* a = desk->main()->Action("UserList");
        QVERIFY(!a->isVisible());
        QVERIFY(!a->isEnabled());
        a->trigger();
        QVERIFY(desk->ui.calls.isEmpty());
    }

    // ViewSyslog, the View setting it leaves at the end, and the next start.
    void viewSyslogRoundTrip()
    {
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QVERIFY(!desk->main()->Memo1()->isVisible());
        QAction* view = desk->main()->Action("ViewSyslog");
        view->trigger();
        QVERIFY(view->isChecked());
        QVERIFY(desk->main()->Memo1()->isVisible());
        desk->main()->Action("Closes")->trigger();
        QCOMPARE(desk->ui.calls.back(), QStringLiteral("quit"));
        QCOMPARE(IniFile(desk->ini).readString("Syslog", "View"), std::string("yes"));
        QVERIFY(!desk->main()->Telvane1()->Active());
        const std::string ini = desk->ini;
        desk.reset();

        Desk next;
        next.ini = ini;
        QCOMPARE(next.start(), ClientSession::Result::Running);
        QVERIFY(next.main()->Action("ViewSyslog")->isChecked());
        QVERIFY(next.main()->Memo1()->isVisible());
        next.main()->Action("ViewSyslog")->trigger();
        next.main()->close();
        QCOMPARE(IniFile(ini).readString("Syslog", "View"), std::string("no"));
    }

    // The program itself: SIGTERM (log-out, shut-down) ends it through the main window's
    // close, which stores View and frees the port; a second copy says so and ends.
    void terminationSignalEndsLikeExit()
    {
        Desk desk;
        desk.ini = writeIni(m_db, {"Syslog/View=yes"}, true, &desk.port);
        QProcess program;
        program.setProgram(qEnvironmentVariable("TELVANE_BINARY_DIR") + "/bin/OnTelvane");
        program.setArguments({"--config", QString::fromStdString(desk.ini)});
        program.start();
        QVERIFY(program.waitForStarted(10000));
        // Up once its receiver holds the port.
        QTRY_VERIFY_WITH_TIMEOUT(!QUdpSocket().bind(QHostAddress::AnyIPv4, quint16(desk.port),
                                                    QAbstractSocket::DontShareAddress),
                                 20000);
        // The port is held before the data module reads its settings; the watch on the
        // termination signals (a signalfd) comes once the start has finished.
        const auto watching = [pid = program.processId()] {
            const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
            for (const QString& name : fds.entryList(QDir::System | QDir::NoDotAndDotDot)) {
                char target[256] = {};
                const QByteArray path = fds.filePath(name).toLocal8Bit();
                if (::readlink(path.constData(), target, sizeof target - 1) > 0 &&
                    std::strstr(target, "signalfd"))
                    return true;
            }
            return false;
        };
        QTRY_VERIFY_WITH_TIMEOUT(watching(), 20000);
        IniFile(desk.ini).writeString("Syslog", "View", "unchanged");
        program.terminate();
        QVERIFY(program.waitForFinished(15000));
        QCOMPARE(program.exitStatus(), QProcess::NormalExit);
        QCOMPARE(program.exitCode(), 0);
        QCOMPARE(IniFile(desk.ini).readString("Syslog", "View"), std::string("yes"));
        QVERIFY(QUdpSocket().bind(QHostAddress::AnyIPv4, quint16(desk.port),
                                  QAbstractSocket::DontShareAddress));
    }

    void startupEntry()
    {
        const QByteArray text = AutostartEntryText(QStringLiteral("/opt/tel vane/OnTelvane"));
        QVERIFY(text.contains("Exec=\"/opt/tel vane/OnTelvane\" /hide\n"));
        QVERIFY(text.contains("Path=/opt/tel vane/\n"));
        QVERIFY(text.contains("Icon=ontelvane\n"));
        QVERIFY(text.startsWith("[Desktop Entry]\n"));
        QVERIFY(AutostartEntryText("/usr/bin/OnTelvane", "/srv/desk one/tsyslog.ini")
                    .contains(
                        "Exec=/usr/bin/OnTelvane /hide --config \"/srv/desk one/tsyslog.ini\"\n"));

        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QAction* reg = desk->main()->PopupMenu1()->findChild<QAction*>("RegisterStartup");
        QVERIFY(reg);
        QCOMPARE(reg->text(), QStringLiteral("スタートアップへ登録"));
        // Also in the ファイル menu: a desktop without a tray has no tray menu.
        QAction* menu = desk->main()->Action("Startup");
        QVERIFY(menu);
        QCOMPARE(menu->text(), QStringLiteral("スタートアップへ登録"));
        const QMenu* file = desk->main()->menuBar()->actions().first()->menu();
        QVERIFY(file->actions().contains(menu));
        QVERIFY(file->actions().contains(desk->main()->Action("Closes")));
        for (QAction* command : {reg, menu}) {
            QFile::remove(m_dir.filePath("config/autostart/Telvane.desktop"));
            command->trigger();
            QFile entry(m_dir.filePath("config/autostart/Telvane.desktop"));
            QVERIFY(entry.open(QIODevice::ReadOnly));
            // Started at login on the settings file it runs on now.
            QVERIFY(entry.readAll().contains(
                "Exec=" + QCoreApplication::applicationFilePath().toUtf8() + " /hide --config " +
                QFileInfo(QString::fromStdString(desk->ini)).absoluteFilePath().toUtf8() + "\n"));
        }
        QFile entry(m_dir.filePath("config/autostart/Telvane.desktop"));
        QVERIFY(entry.open(QIODevice::ReadOnly));
        const QByteArray written = entry.readAll();
        QVERIFY(written.contains("Exec=" + QCoreApplication::applicationFilePath().toUtf8() +
                                 " /hide"));
        QVERIFY(
            written.contains("Path=" + QCoreApplication::applicationDirPath().toUtf8() + "/\n"));
        QVERIFY(desk->ui.boxes.empty());
    }

    // The demo callers' pop-ups in the office fonts' substitutes: from each label's
    // geometry and its font's metrics, no two texts overlap and none reaches the rim
    // (the outline inset 3 pixels, rounded) of a window without opacity.
    void popTextsStayApart_data()
    {
        QTest::addColumn<QByteArray>("number");
        for (const char* n : {"0312345678", "0455551234", "0612345678", "55559876", "0399990000"})
            QTest::newRow(n) << QByteArray(n);
    }
    void popTextsStayApart()
    {
        QFETCH(QByteArray, number);
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        QVERIFY(desk->send({incoming(number.constData())}));
        const auto pops = openPops();
        QCOMPARE(pops.size(), 1);
        TFormPop* pop = pops.first();
        QVERIFY(!pop->Layered()); // offscreen: the rounded region and its rim
        QPainterPath inside;
        // Inside the outline, which covers the fourth row and column from each edge; a text
        // box may start right after it.
        inside.addRoundedRect(QRectF(3.9, 3.9, TFormPop::kWidth - 7.8, TFormPop::kHeight - 7.8),
                              4.6, 4.6);

        struct Text
        {
            QString label;
            QRectF rect;
        };
        QList<Text> texts;
        for (QLabel* l : pop->findChildren<QLabel*>()) {
            if (l->text().isEmpty() || !l->isVisibleTo(pop))
                continue;
            const QFontInfo info(l->font());
            QVERIFY2(info.family().startsWith("IPA"),
                     qPrintable(l->objectName() + ": " + info.family()));
            const QFontMetrics fm(l->font());
            const QRect contents = l->contentsRect().translated(l->pos());
            // A label cuts its text at its own edges.
            const QRect text =
                QStyle::alignedRect(Qt::LeftToRight, l->alignment(),
                                    QSize(fm.horizontalAdvance(l->text()), fm.height()), contents)
                    .intersected(l->geometry());
            QVERIFY2(inside.contains(QRectF(text)),
                     qPrintable(QStringLiteral("%1 \"%2\" at %3,%4 %5x%6 crosses the rim")
                                    .arg(l->objectName(), l->text())
                                    .arg(text.x())
                                    .arg(text.y())
                                    .arg(text.width())
                                    .arg(text.height())));
            // Only the note is cut at its box's end (and continues behind the "→" button).
            if (l->objectName() != "Tokki")
                QVERIFY2(fm.horizontalAdvance(l->text()) <= contents.width(),
                         qPrintable(l->objectName() + " \"" + l->text() + "\" is cut"));
            for (const Text& other : texts)
                QVERIFY2(
                    !other.rect.intersects(text),
                    qPrintable(l->objectName() + " \"" + l->text() + "\" overlaps " + other.label));
            texts.append({l->objectName() + " \"" + l->text() + "\"", QRectF(text)});
        }
        QVERIFY(texts.size() >= 3); // the number, the name and the counter at least
        // The staff name keeps its parentheses and the office font's size where it fits.
        const QString staff = labelText(pop, "JishaUserName");
        if (!staff.isEmpty()) {
            QVERIFY2(staff.startsWith('(') && staff.endsWith(')'), qPrintable(staff));
            QCOMPARE(pop->findChild<QLabel*>("JishaUserName")->font().pixelSize(), 12);
        }
        pop->close();
    }

    // Datagrams anyone on the LAN can send to a desk: each pop-up or broadcast window
    // shows its literal text, and an ordinary call sent right after still pops up
    // within a second.
    void hostileDatagrams_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("mariadb") << Engine::MySql;
        QTest::newRow("firebird-embedded") << Engine::FirebirdEmbedded;
    }
    void hostileDatagrams()
    {
        QFETCH(Engine, engine);
        MAKE_DB(fresh, engine, "clienthostile");
        auto desk = startDesk(fresh, {"General/Pop=0"});
        QVERIFY(desk);
        desk->clock.nextRandom = 9999;

        QByteArray nested = "<30>TEL1 InComing Call from ";
        for (int i = 0; i < 20; ++i)
            nested += "<table><tr><td>";
        nested += "0312345678";
        for (int i = 0; i < 20; ++i)
            nested += "</td></tr></table>";
        nested += " x";
        static const char controls[] =
            "<30>TEL1 InComing Call from 03\x01\x1b[31m\x7f<b>9</b> x\0<h1>after</h1>";
        const QList<std::pair<const char*, QByteArray>> cases = {
            {"nested markup", nested},
            {"8 KB number", "<30>TEL1 InComing Call from " + QByteArray(8100, '7') + " x"},
            {"control and zero bytes", QByteArray(controls, sizeof controls - 1)},
            {"invalid shift_jis", "<30>TEL1 InComing Call from 03\x82\xff\x81\x80<i>\xfd x"},
            {"speak with markup", "Speak:<b>bold</b><br><img src=x><table><tr><td>cell&amp;"},
            {"speak invalid shift_jis", "Speak:\x81\x7f\xa0\xff<br><u>\x82"},
        };
        const QString yamada = QStringLiteral("㈱山田製作所");
        for (const auto& [tag, datagram] : cases) {
            // The text ends at the first zero byte, as the receiver reads it.
            const std::string text(datagram.constData(),
                                   strnlen(datagram.constData(), std::size_t(datagram.size())));
            const TCallReport r = ParseCallReport(text, "127.0.0.1");
            QVERIFY2(r.Kind == rkTelIn || r.Kind == rkSpeak, tag);
            desk->clock.current = desk->clock.current.addSecs(10); // past the repeat gate

            sendDatagram(desk->port, datagram);
            QElapsedTimer clock;
            clock.start();
            sendDatagram(desk->port, incoming("0312345678"));
            QVERIFY2(QTest::qWaitFor([&] { return popFor(yamada) != nullptr; }, 1000), tag);
            popFor(yamada)->grab(); // painted, not only laid out
            QVERIFY2(clock.elapsed() < 1000, tag);

            const QString literal = fromCp932(r.Value);
            if (r.Kind == rkTelIn) {
                TFormPop* pop = popFor(QStringLiteral("未登録"));
                QVERIFY2(pop, tag);
                auto* number = pop->findChild<QLabel*>("TelNo");
                QCOMPARE(number->textFormat(), Qt::PlainText);
                QCOMPARE(number->text(), literal);
                for (QLabel* l : pop->findChildren<QLabel*>())
                    QCOMPARE(l->textFormat(), Qt::PlainText);
            } else {
                const QList<TSyslogMessage*> windows = desk->main()->Telvane1()->MessageWindows();
                QVERIFY2(!windows.isEmpty(), tag);
                auto* memo = windows.last()->findChild<QPlainTextEdit*>("Memo1");
                QCOMPARE(memo->toPlainText(), QString(literal).replace("\r\n", "\n"));
                QVERIFY(memo->toPlainText().contains("<b>") || memo->toPlainText().contains("<u>"));
                windows.last()->close();
            }
            closeAllPops();
            QTRY_COMPARE(openPops().size(), 0);
        }
    }

    // "Speak:" floods: the desk keeps a bounded number of broadcast windows, its memory
    // stays bounded, its countdowns run and a call during the flood pops up promptly:
    // within a second on a quiet machine, bounded here with slack for a shared one
    // (the figures are printed).
    void broadcastFlood()
    {
        auto desk = startDesk(m_db, {"General/Pop=3"});
        QVERIFY(desk);
        desk->clock.nextRandom = 9999;
        TTelvane* telvane = desk->main()->Telvane1();
        const QString yamada = QStringLiteral("㈱山田製作所");
        const auto yamadaShown = [&] { return popFor(yamada) != nullptr; };
        const long before = residentKb();

        // 5,000 lines in a burst, a call in the middle of it.
        {
            Flood burst(desk->port, 5000, 0, std::chrono::milliseconds(0));
            QVERIFY(runUntil([&] { return burst.sent() >= 2500; }, 10000));
            QElapsedTimer clock;
            clock.start();
            sendDatagram(desk->port, incoming("0312345678"));
            QVERIFY(runUntil(yamadaShown, kFloodPopMs));
            qInfo("call popped up after %lld ms", clock.elapsed());
            QVERIFY2(clock.elapsed() < kFloodPopMs, qPrintable(QString::number(clock.elapsed())));
            QVERIFY(runUntil([&] { return burst.done(); }, 20000));
            // Drained once the raw-text panel stops growing (the kernel may have dropped
            // part of the burst, so no end mark is sure to arrive).
            for (int lines = -1; lines != desk->main()->Memo1()->blockCount();) {
                lines = desk->main()->Memo1()->blockCount();
                (void)runUntil([] { return false; }, 300);
            }
            QCOMPARE(telvane->MessageWindows().size(), TTelvane::kMaxMessageWindows);
        }
        // The pop-up and the broadcast windows count down and close by themselves.
        QVERIFY(runUntil([&] { return !yamadaShown(); }, 8000));
        QVERIFY(runUntil([&] { return telvane->MessageWindows().isEmpty(); }, 8000));

        // A 30 s stream at 300 lines/s; a call after 2 s must pop up and count down
        // while the stream goes on.
        {
            desk->clock.current = desk->clock.current.addSecs(10);
            Flood stream(desk->port, 9000, 30, std::chrono::milliseconds(100));
            int most = 0;
            const auto watch = [&] {
                most = std::max(most, int(telvane->MessageWindows().size()));
                return false;
            };
            (void)runUntil(watch, 2000);
            QElapsedTimer clock;
            clock.start();
            sendDatagram(desk->port, incoming("0312345678"));
            QVERIFY(runUntil(yamadaShown, kFloodPopMs));

            qInfo("call popped up after %lld ms", clock.elapsed());
            QVERIFY2(clock.elapsed() < kFloodPopMs, qPrintable(QString::number(clock.elapsed())));
            QPointer<TFormPop> pop = popFor(yamada);
            // Pop 3: closes at the third tick, with slack for a busy machine.
            QVERIFY(runUntil([&] { return watch() || pop.isNull(); }, 8000));
            QVERIFY(!stream.done());
            QVERIFY(runUntil([&] { return watch() || stream.done(); }, 60000));
            QVERIFY(desk->send({}));
            QVERIFY(most <= TTelvane::kMaxMessageWindows);
            QVERIFY(most > 0);
        }
        const long grown = residentKb() - before;
        qInfo("resident memory grew by %ld KiB over both floods", grown);
        QVERIFY2(grown < 150 * 1024, qPrintable(QString::number(grown)));
    }

    // Datagrams queued up at the desk: a call sent behind them is handled before the
    // queued lines that are no call (which keep their order), and nothing is dropped.
    // The burst is sent as fast as the desk reads it (never faster than its socket
    // holds), so every datagram is still waiting in the desk when the call comes.
    void callsBeforeQueuedLines_data()
    {
        QTest::addColumn<int>("count");
        QTest::addColumn<QByteArray>("datagram");
        QTest::addColumn<int>("chunk"); // datagrams the desk's socket surely holds at once
        QTest::newRow("5,000 Speak: lines") << 5000 << QByteArray("Speak:burst <b>line</b>") << 100;
        QTest::newRow("1,000 datagrams of 8 KB of line breaks")
            << 1000 << QByteArray(TTelvane::kBufferSize, '\n') << 16;
    }
    void callsBeforeQueuedLines()
    {
        QFETCH(int, count);
        QFETCH(QByteArray, datagram);
        QFETCH(int, chunk);
        auto desk = startDesk(m_db, {"General/Pop=0"});
        QVERIFY(desk);
        desk->clock.nextRandom = 9999;
        desk->clock.current = desk->clock.current.addSecs(3600);
        TTelvane* telvane = desk->main()->Telvane1();
        const quint64 before = telvane->DatagramsRead();
        QUdpSocket out;
        QElapsedTimer clock;
        for (int sent = 0; sent < count;) {
            for (int i = 0; i < chunk && sent < count; ++i, ++sent)
                out.writeDatagram(datagram, QHostAddress::LocalHost, quint16(desk->port));
            if (sent == count)
                break; // the call goes right behind the last chunk
            QVERIFY(runUntil([&] { return telvane->DatagramsRead() - before >= quint64(sent); },
                             10000));
        }
        clock.start();
        sendDatagram(desk->port, incoming("0312345678"));
        const QString yamada = QStringLiteral("㈱山田製作所");
        QVERIFY(runUntil([&] { return popFor(yamada) != nullptr; }, kFloodPopMs));
        popFor(yamada)->grab();
        const qint64 popped = clock.elapsed();
        const std::size_t waiting = telvane->Queued();
        qInfo("call popped up after %lld ms with %zu datagrams still queued", popped, waiting);
        QVERIFY2(popped < kFloodPopMs, qPrintable(QString::number(popped)));
        // Handled ahead of the lines that came before it.
        QVERIFY(waiting > 0);

        // The rest is handled in order, every datagram of it.
        QVERIFY(runUntil([&] { return telvane->Queued() == 0; }, 120000));
        QVERIFY(desk->send({}));
        QCOMPARE(telvane->DatagramsRead() - before, quint64(count + 2));
        closeAllPops();
        for (TSyslogMessage* w : telvane->MessageWindows())
            w->close();
    }

    // A memo to a mail server that accepts the connection and never answers: the desk goes
    // on (a call pops up meanwhile), the memo shows that it is sending, keeps its text,
    // and its stop button ends the sending.
    void mailToSilentServer()
    {
        QTcpServer silent;
        QVERIFY(silent.listen(QHostAddress::LocalHost, 0));
        auto desk =
            startDesk(m_db, {QStringLiteral("Database/SMTP=127.0.0.1:%1").arg(silent.serverPort()),
                             "Database/Mail=desk@example.com"});
        QVERIFY(desk);
        desk->clock.nextRandom = 9999;
        desk->clock.current = desk->clock.current.addSecs(7200);
        TFormSendMail mail(desk->ui, *desk->dm(), desk->main());
        mail.Prepare({});
        mail.show();
        mail.findChild<QLineEdit*>("EditToAddr")->setText("sato@example.com");
        mail.findChild<QLineEdit*>("EditSubject")->setText("件名");
        auto* editor = mail.findChild<QPlainTextEdit*>("Editor1");
        editor->setPlainText("折返し電話お願いします。");
        mail.findChild<QToolButton*>("btnSend")->click();
        QVERIFY(mail.Sending());
        QVERIFY(!mail.findChild<QLabel*>("lblState")->text().isEmpty());
        QVERIFY(mail.findChild<QPushButton*>("btnStop")->isVisible());
        QVERIFY(QTest::qWaitFor([&] { return silent.hasPendingConnections(); }, 5000));

        QElapsedTimer clock;
        clock.start();
        sendDatagram(desk->port, incoming("0312345678"));
        const QString yamada = QStringLiteral("㈱山田製作所");
        QVERIFY(runUntil([&] { return popFor(yamada) != nullptr; }, 1000));
        qInfo("call popped up after %lld ms while the mail waited", clock.elapsed());
        QVERIFY(mail.Sending());

        mail.findChild<QPushButton*>("btnStop")->click();
        QVERIFY(QTest::qWaitFor([&] { return !mail.Sending(); }, 5000));
        QVERIFY(mail.isVisible());
        QCOMPARE(editor->toPlainText(), QStringLiteral("折返し電話お願いします。"));
        QVERIFY(desk->ui.boxes.empty());
        QVERIFY(!mail.findChild<QPushButton*>("btnStop")->isVisible());
        closeAllPops();
    }

    // "スタートアップへ登録" where the entry cannot be written: an error box with the reason.
    void startupEntryFailureShowsError_data()
    {
        QTest::addColumn<QString>("blocker"); // made a file or a folder
        QTest::addColumn<bool>("folder");
        QTest::newRow("autostart is a file") << "autostart" << false;
        QTest::newRow("entry is a folder") << "autostart/Telvane.desktop" << true;
    }
    void startupEntryFailureShowsError()
    {
        QFETCH(QString, blocker);
        QFETCH(bool, folder);
        QTemporaryDir config;
        const QString path = config.filePath(blocker);
        if (folder) {
            QVERIFY(QDir().mkpath(path + "/keep"));
        } else {
            QFile f(path);
            QVERIFY(f.open(QIODevice::WriteOnly));
        }
        const QByteArray saved = qgetenv("XDG_CONFIG_HOME");
        qputenv("XDG_CONFIG_HOME", config.path().toLocal8Bit());
        auto desk = startDesk(m_db);
        QVERIFY(desk);
        desk->main()->PopupMenu1()->findChild<QAction*>("RegisterStartup")->trigger();
        qputenv("XDG_CONFIG_HOME", saved);
        QCOMPARE(desk->ui.boxes.size(), std::size_t(1));
        QCOMPARE(desk->ui.boxes.back().caption, QStringLiteral("エラー"));
        QCOMPARE(desk->ui.boxes.back().icon, UiSeam::Icon::Error);
        QVERIFY(desk->ui.boxes.back().text.startsWith(
            QStringLiteral("スタートアップへ登録できませんでした。\n")));
        QVERIFY2(desk->ui.boxes.back().text.contains(config.path()),
                 qPrintable(desk->ui.boxes.back().text));
    }

    // Looks of the pop-up: colours, opacity and region.
    void popLooks_data()
    {
        QTest::addColumn<bool>("layered");
        QTest::addColumn<QStringList>("settings");
        QTest::addColumn<QColor>("back");
        QTest::addColumn<QColor>("font");
        QTest::addColumn<double>("opacity");
        QTest::newRow("defaults, no opacity")
            << false << QStringList{} << QColor(255, 255, 0) << QColor(0, 0, 128) << 1.0;
        QTest::newRow("numbers, no opacity")
            << false << QStringList{"General/BackColor=$00FFCC99", "General/FontColor=$000000FF"}
            << QColor(0x99, 0xCC, 0xFF) << QColor(255, 0, 0) << 1.0;
        QTest::newRow("names, opacity 128")
            << true
            << QStringList{"General/BackColor=clWhite", "General/FontColor=clMaroon",
                           "General/TomeiLevel=128"}
            << QColor(255, 255, 255) << QColor(128, 0, 0) << 128 / 255.0;
        QTest::newRow("Tomei has no effect with opacity")
            << true << QStringList{"General/Tomei=yes", "General/TomeiLevel=200"}
            << QColor(255, 255, 0) << QColor(0, 0, 128) << 200 / 255.0;
        QTest::newRow("TomeiLevel low 8 bits") << true << QStringList{"General/TomeiLevel=511"}
                                               << QColor(255, 255, 0) << QColor(0, 0, 128) << 1.0;
    }
    void popLooks()
    {
        QFETCH(bool, layered);
        QFETCH(QStringList, settings);
        QFETCH(QColor, back);
        QFETCH(QColor, font);
        QFETCH(double, opacity);
        auto desk = startDesk(m_db, settings);
        QVERIFY(desk);
        auto* pop = new TFormPop(*desk->dm(), layered);
        pop->SetCall("0312345678", sj("テスト"), "", "", "", 30);
        const QImage img = pop->grab().toImage();
        QCOMPARE(img.pixelColor(100, 64), back); // an empty spot between the labels
        QCOMPARE(pop->windowOpacity(), opacity);
        if (layered) {
            QVERIFY(pop->mask().isEmpty());
        } else {
            QVERIFY(pop->mask().contains(QPoint(100, 50)));
            QVERIFY(!pop->mask().contains(QPoint(0, 0))); // rounded corner
            QVERIFY(pop->mask().contains(QPoint(1, 50)));
            QCOMPARE(img.pixelColor(1, 50), font); // the rim inside the region
        }
        for (const char* label : {"TelNo", "CustName", "TokuiUserName"})
            QCOMPARE(pop->findChild<QLabel*>(label)->palette().color(QPalette::WindowText), font);
        QCOMPARE(pop->findChild<QLabel*>("Tokki")->palette().color(QPalette::WindowText),
                 QColor(255, 0, 0));
        delete pop;
    }

    // Tomei without window opacity: nothing of BackColor or FontColor is painted; the
    // window shows what was on the screen under it (nothing to grab off-screen).
    void popSeeThroughWithoutOpacity()
    {
        auto desk = startDesk(m_db, {"General/Tomei=yes"});
        QVERIFY(desk);
        auto* pop = new TFormPop(*desk->dm(), false);
        pop->SetCall("0312345678", sj("テスト"), "", "", "", 30);
        const QImage img = pop->grab().toImage();
        for (QPoint p : {QPoint(100, 64), QPoint(1, 50)}) {
            QVERIFY(img.pixelColor(p) != QColor(255, 255, 0));
            QVERIFY(img.pixelColor(p) != QColor(0, 0, 128));
        }
        QVERIFY(!pop->mask().isEmpty()); // still the rounded region
        delete pop;
    }
};

QTEST_MAIN(TestClient)
#include "tst_client.moc"
