// From a call-report datagram reaching the desk to its caller pop-up on the screen, on a
// heavy office's database (the data module benchmark's shape: 50,000 customers, 100,000
// registered numbers, 1.5 million call rows over two years).
//
//   PopUpBench [--rows N] [--calls N] [--engines mariadb,firebird-server,firebird-embedded]
//              [--frozen SECONDS]
//
// --frozen: after the quiet calls, the database server is stopped (SIGSTOP, the test
// servers' freeze) for that long while a call comes every second (not for embedded
// Firebird, which has no server). Both runs report the GUI thread's longest stall (a 5 ms
// timer's latest turn) beside the pop-up times.
//
// The desk runs in this process exactly as OnTelvane starts it (ClientSession); each
// call is one UDP datagram to its port on 127.0.0.1. Measured per call: until the
// pop-up's show event and until its first paint. Callers: registered numbers as
// reported, registered numbers with a call prefix (both look-ups run), and unregistered
// numbers. Needs the test servers (scripts/test-servers start; source their env file);
// run it under Xvfb (xvfb-run -a) for real painting, or QT_QPA_PLATFORM=offscreen.

#include "ClientSession.h"
#include "ClientUi.h"
#include "DeskDatabase.h"
#include "HeavyOffice.h"
#include "IniFile.h"
#include "PrintingClientUi.h"
#include "StallMeter.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TestDatabases.h"

#include <QApplication>
#include <QElapsedTimer>
#include <QTemporaryDir>
#include <QUdpSocket>

#include <cstdio>
#include <optional>
#include <random>

using namespace telvane;
using namespace telvane::bench;
using telvane::test::Engine;

namespace {

// Ten seconds pass between calls, so the repeat gate never holds one back; the log
// refresh waits long enough never to run inside a measurement.
class BenchClock : public Clock
{
public:
    QDateTime current = QDateTime::currentDateTime();
    QDateTime now() const override { return current; }
    int random(int bound) override { return bound - 1; }
};

// Time stamps of the pop-up's show event and first paint.
class PopWatch : public QObject
{
public:
    QElapsedTimer clock;
    qint64 shownNs = -1;
    qint64 paintedNs = -1;

    bool eventFilter(QObject* watched, QEvent* event) override
    {
        if (qobject_cast<TFormPop*>(watched)) {
            if (event->type() == QEvent::Show && shownNs < 0)
                shownNs = clock.nsecsElapsed();
            else if (event->type() == QEvent::Paint && paintedNs < 0)
                paintedNs = clock.nsecsElapsed();
        }
        return false;
    }
};

// Customers without parents, each number with a staff member and a note, a charge on
// every call.
void load(db::Connection& c, bool firebird, int rows, QDate today)
{
    HeavyOfficeShape shape;
    shape.staffAndNotes = true;
    shape.statisticsIndexes = {"IX_TSyslog_LogDate", "IX_TSyslog_Line",   "IX_TSyslog_TelNo",
                               "PK_TTelNo",          "IX_TTelNo_TokuiID", "PK_MTokui"};
    QElapsedTimer t;
    t.start();
    loadDirectory(c, firebird, shape);
    loadCalls(c, firebird, rows, today, shape);
    std::printf("  loaded 50,000 customers, 100,000 numbers, %d call rows in %.1f s\n", rows,
                double(t.elapsed()) / 1000);
    std::fflush(stdout);
}

void measure(const telvane::test::TestDatabase& database, int calls, int frozenSeconds);

void run(Engine engine, int rows, int calls, int frozenSeconds)
{
    std::printf("%s\n", qPrintable(telvane::test::engineName(engine)));
    std::fflush(stdout);
    const auto database = telvane::test::createTestDatabase(engine, "bench_pop");
    {
        auto c = telvane::test::connectTo(database);
        load(*c, database.driver == 0, rows, QDate::currentDate());
    }
    try {
        measure(database, calls, engine == Engine::FirebirdEmbedded ? 0 : frozenSeconds);
    } catch (...) {
        test::dropTestDatabase(database);
        throw;
    }
    test::dropTestDatabase(database);
}

void measure(const telvane::test::TestDatabase& database, int calls, int frozenSeconds)
{
    QTemporaryDir dir;
    const std::string iniPath = dir.filePath("tsyslog.ini").toStdString();
    IniFile ini(iniPath);
    telvane::test::writeDatabaseSettings(ini, database);
    QUdpSocket probe;
    probe.bind(QHostAddress::AnyIPv4, 0, QAbstractSocket::DontShareAddress);
    const quint16 port = probe.localPort();
    probe.close();
    ini.writeInteger("General", "Port", port);

    PrintingClientUi ui;
    BenchClock clock;
    ClientOptions options;
    options.iniPath = QString::fromStdString(iniPath);
    options.hide = true;
    ClientSession session(ui, clock, options);
    if (session.Start() != ClientSession::Result::Running)
        throw std::runtime_error("the desk did not start");
    // The connection opens, and the first call log comes, in the background.
    QElapsedTimer loading;
    loading.start();
    while (!(session.DataModule()->isConnected() && session.DataModule()->QSyslog()->isOpen()) &&
           loading.elapsed() < 120000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
    if (!session.DataModule()->isConnected())
        throw std::runtime_error("the desk did not connect");
    std::printf("  desk started: %d call rows in the ten-day grid\n",
                session.DataModule()->QSyslog()->recordCount());

    PopWatch watch;
    qApp->installEventFilter(&watch);
    QUdpSocket router;
    std::mt19937 rng(7);
    const char* kinds[] = {"registered", "with prefix 184 (two look-ups)",
                           "unregistered (two look-ups)"};
    std::vector<double> shown[3], painted[3];
    std::optional<test::StallMeter> stalls;
    for (int i = 0; i < calls + 3; ++i) {
        if (i == 3)
            stalls.emplace(); // after the warm-up calls
        const int kind = i % 3;
        const int idx = int(rng() % 100000);
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", 10000000 + idx);
        const std::string number = kind == 0   ? "03" + std::string(digits)
                                   : kind == 1 ? "18403" + std::string(digits)
                                               : "04" + std::string(digits);
        const QByteArray line =
            "<30>TEL2 InComing Call from " + QByteArray::fromStdString(number) + " ring";
        clock.current = clock.current.addSecs(10);
        watch.shownNs = watch.paintedNs = -1;
        watch.clock.start();
        router.writeDatagram(line, QHostAddress::LocalHost, port);
        QElapsedTimer limit;
        limit.start();
        while (watch.paintedNs < 0 && limit.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        if (watch.paintedNs < 0)
            throw std::runtime_error("no pop-up painted for " + number);
        if (i >= 3) { // the first calls warm the connection and the fonts
            shown[kind].push_back(double(watch.shownNs) / 1e6);
            painted[kind].push_back(double(watch.paintedNs) / 1e6);
        }
        if (TFormPop* pop = FormPop())
            pop->close();
        session.DataModule()->OpenTimer()->stop();
        QCoreApplication::processEvents();
    }
    qApp->removeEventFilter(&watch);

    std::vector<double> allPainted;
    for (int k = 0; k < 3; ++k) {
        std::printf("  %-32s shown p50 %6.2f ms p99 %6.2f ms | painted p50 %6.2f ms p99 %6.2f ms "
                    "max %6.2f ms\n",
                    kinds[k], percentile(shown[k], 0.5), percentile(shown[k], 0.99),
                    percentile(painted[k], 0.5), percentile(painted[k], 0.99),
                    percentile(painted[k], 1.0));
        allPainted.insert(allPainted.end(), painted[k].begin(), painted[k].end());
    }
    std::printf("  all %zu calls: datagram -> pop-up painted p50 %.2f ms, p99 %.2f ms; "
                "longest GUI-thread stall %lld ms\n",
                allPainted.size(), percentile(allPainted, 0.5), percentile(allPainted, 0.99),
                stalls ? static_cast<long long>(stalls->longest()) : 0LL);
    std::fflush(stdout);
    if (frozenSeconds <= 0)
        return;

    // The database hangs: a call every second; each pops up with the note after the
    // look-up's 0.6 s, or with its customer when one is known from before.
    const QString server = database.driver == 1 ? "mysql" : "firebird";
    if (!test::controlServers(server + "-freeze"))
        throw std::runtime_error("cannot freeze the server");
    std::vector<double> frozenPainted;
    std::optional<test::StallMeter> frozenStalls;
    frozenStalls.emplace();
    QElapsedTimer frozenFor;
    frozenFor.start();
    watch.clock.start();
    qApp->installEventFilter(&watch);
    for (int i = 0; frozenFor.elapsed() < qint64(frozenSeconds) * 1000; ++i) {
        char digits[16];
        std::snprintf(digits, sizeof digits, "%d", 20000000 + i);
        const QByteArray line = "<30>TEL2 InComing Call from 06" + QByteArray(digits) + " ring";
        clock.current = clock.current.addSecs(10);
        watch.shownNs = watch.paintedNs = -1;
        QElapsedTimer sent;
        sent.start();
        watch.clock.start();
        router.writeDatagram(line, QHostAddress::LocalHost, port);
        while (watch.paintedNs < 0 && sent.elapsed() < 5000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        frozenPainted.push_back(watch.paintedNs < 0 ? 5000.0 : double(watch.paintedNs) / 1e6);
        if (TFormPop* pop = FormPop())
            pop->close();
        session.DataModule()->OpenTimer()->stop();
        while (sent.elapsed() < 1000)
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
    }
    qApp->removeEventFilter(&watch);
    const qint64 longest = frozenStalls->longest();
    if (!test::controlServers(server + "-thaw"))
        throw std::runtime_error("cannot thaw the server");
    std::printf("  server frozen %d s, %zu calls: datagram -> pop-up painted p50 %.2f ms, "
                "p99 %.2f ms, max %.2f ms; longest GUI-thread stall %lld ms\n",
                frozenSeconds, frozenPainted.size(), percentile(frozenPainted, 0.5),
                percentile(frozenPainted, 0.99), percentile(frozenPainted, 1.0),
                static_cast<long long>(longest));
    std::fflush(stdout);
    // The desk's workers reconnect before the session ends.
    QElapsedTimer back;
    back.start();
    while (session.Database() && !session.Database()->available() && back.elapsed() < 60000)
        QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
}

} // namespace

int main(int argc, char** argv)
{
    // A runtime folder of its own: the single-instance guard must not meet a desk that
    // runs on this machine.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    QApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    int rows = 1500000;
    int calls = 300;
    QStringList engines = {"mariadb", "firebird-server", "firebird-embedded"};
    int frozenSeconds = 0;
    const QStringList args = app.arguments();
    for (int i = 1; i + 1 < args.size(); i += 2) {
        if (args[i] == "--rows")
            rows = args[i + 1].toInt();
        else if (args[i] == "--calls")
            calls = args[i + 1].toInt();
        else if (args[i] == "--engines")
            engines = args[i + 1].split(',');
        else if (args[i] == "--frozen")
            frozenSeconds = args[i + 1].toInt();
    }
    std::printf("PopUpBench: platform %s, %d call rows, %d calls per engine\n",
                qPrintable(QGuiApplication::platformName()), rows, calls);
    try {
        for (Engine e : telvane::test::allEngines()) {
            if (engines.contains(telvane::test::engineName(e)))
                run(e, rows, calls, frozenSeconds);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PopUpBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
