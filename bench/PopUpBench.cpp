// The desk as a person at it feels it, on a heavy office's database (the data module
// benchmark's shape: 50,000 customers, 100,000 registered numbers, 1.5 million call rows
// over two years): how long a call takes from its datagram to the caller's pop-up painted
// on the screen, and the GUI thread's longest stall, in a row per scenario.
//
//   PopUpBench [--rows N] [--calls N] [--engines mariadb,firebird-server,firebird-embedded]
//              [--scenarios quiet,frozen,dropped,mail,resolver,summary,speak,flood]
//              [--frozen SECONDS] [--via-daemon] [--keep] [--reuse DATABASE] [--trace MS]
//
// Scenarios (every call is a registered number, the same with call prefix 184 or an
// unregistered one, in turn, so that both look-ups of a caller run):
//   quiet     --calls calls (default 100), one a second, after three warm-up calls.
//   frozen    the database server stopped (SIGSTOP) for --frozen seconds (default 20)
//             while a call comes every second (not embedded Firebird: no server).
//   dropped   the server ends every connection to the database but this benchmark's own
//             (MariaDB KILL, Firebird's monitoring tables), a call a second; after five
//             calls the server is stopped and started again (not embedded Firebird).
//   mail      a memo (TFormSendMail) sent to a mail server that takes the connection and
//             never answers, a call a second meanwhile.
//   resolver  the broadcast composer (TFormSpeak) sends to a host name every second
//             while the name server never answers, a call a second. The benchmark makes
//             such a name server itself: it needs root, and then runs in a mount
//             namespace of its own where /etc/resolv.conf names 127.0.0.153, whose port
//             53 is a UDP socket that nobody reads (the machine's own file is not
//             touched). Without root the scenario is left out.
//   summary   the summary window (TFormSum) over all time, read again as soon as it
//             has its rows, a call a second.
//   speak     5,000 "Speak:" lines sent as fast as the socket takes them; a call when
//             half are out, then a call a second.
//   flood     1,000 datagrams of 8 KB queued at the desk (sent as fast as the desk
//             reads them), a call right behind the last one; five times.
//
// --via-daemon: every line goes to TelvaneService (started by the benchmark with its own
// sr.ini on the same database; RecordWait as shipped) as the router sends it, and reaches
// the desk through its relay; the times are then router line -> painted pop-up. Without
// it the lines go straight to the desk's port.
// --keep leaves each generated database in place and prints its name; --reuse measures
// such a database again without generating it (one engine in --engines).
// --trace MS: for every call slower than MS, the GUI thread's events from its datagram to
// its paint (each event taking 0.2 ms or more, and every show, expose and paint), with
// their start and length in ms from the datagram; and per scenario, where its longest
// stall came from: the GUI thread's events in it, its processor time in it and its time
// ready to run but waiting for a processor (the kernel's schedstat), when it ended after
// the last call's line, and every event of 8 ms or more in the scenario.
//
// The desk runs in this process exactly as OnTelvane starts it (ClientSession), with its
// call log refreshed as after real calls (the refresh's random delay included). A call's
// time runs from sending its datagram to the first paint of its pop-up; a call not
// painted within 5 s counts as 5 s. The stall is the GUI thread's longest pause between
// the turns of a 5 ms timer over the whole scenario; beside it, the processor time the
// host took from this machine over the scenario (steal: on a virtual machine a thread
// can wait for a processor while none of the machine's is busy). Needs the test servers
// (scripts/test-servers start; source their env file); run it under Xvfb (xvfb-run -a)
// for real painting, or QT_QPA_PLATFORM=offscreen.

#include "ClientSession.h"
#include "ClientUi.h"
#include "DeskDatabase.h"
#include "HeavyOffice.h"
#include "IniFile.h"
#include "PrintingClientUi.h"
#include "ServiceDb.h"
#include "ServiceHarness.h"
#include "StallMeter.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSendMail.h"
#include "TFormSpeak.h"
#include "TFormSum.h"
#include "TSyslogMessage.h"
#include "TTelvane.h"
#include "TestDatabases.h"

#include <QAbstractItemModel>
#include <QApplication>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QTableView>
#include <QTcpServer>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <functional>
#include <future>
#include <optional>
#include <random>
#include <thread>

using namespace telvane;
using namespace telvane::bench;
using telvane::test::Engine;

namespace {

constexpr double kLateMs = 1000; // a call later than this is one the person noticed
constexpr int kGiveUpMs = 5000;  // a call not painted by then counts as this
const char* const kSilentResolver = "127.0.0.153";

// The clock moves ten seconds per call, so the repeat gate never holds one back; the
// log refresh after a call waits a random delay as on a real desk.
class BenchClock : public Clock
{
public:
    QDateTime current = QDateTime::currentDateTime();
    std::mt19937 rng{11};
    QDateTime now() const override { return current; }
    int random(int bound) override { return bound > 0 ? int(rng() % unsigned(bound)) : 0; }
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

// The GUI thread's events as the application delivers them, kept while a call is on its
// way (--trace).
class TracingApplication : public QApplication
{
public:
    using QApplication::QApplication;

    struct Record
    {
        qint64 startNs;
        qint64 lengthNs;
        int type;
        const char* receiver;
        QString name;
    };
    bool tracing = false;
    QElapsedTimer* clock = nullptr; // the call's, from its datagram
    std::vector<Record> records;

    // --trace: the GUI thread's outermost events of 0.3 ms or more since the scenario
    // began, on the steady clock, to show what filled the stall meter's longest pause.
    struct GuiEvent
    {
        qint64 startNs;
        qint64 lengthNs;
        int type;
        const char* receiver;
        QString name;
    };
    bool watchingGui = false;
    std::vector<GuiEvent> guiEvents;

    static qint64 steadyNs()
    {
        return std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::steady_clock::now().time_since_epoch())
            .count();
    }

    bool notify(QObject* receiver, QEvent* event) override
    {
        if (watchingGui && m_depth == 0 && QThread::currentThread() == thread()) {
            // A timer is known by its owner.
            const QObject* owner = receiver->parent() && qobject_cast<QTimer*>(receiver)
                                       ? receiver->parent()
                                       : receiver;
            const char* className = owner->metaObject()->className();
            const QString name =
                owner == receiver ? receiver->objectName() : QStringLiteral("(its timer)");
            const int type = event->type();
            const qint64 start = steadyNs();
            ++m_depth;
            const bool result = traced(receiver, event);
            --m_depth;
            if (const qint64 ns = steadyNs() - start; ns >= 300000)
                guiEvents.push_back({start, ns, type, className, name});
            return result;
        }
        return traced(receiver, event);
    }

private:
    int m_depth = 0;

    bool traced(QObject* receiver, QEvent* event)
    {
        if (!tracing || !clock)
            return QApplication::notify(receiver, event);
        // Named before delivery: a deferred delete ends its receiver.
        const char* className = receiver->metaObject()->className();
        const QString name = receiver->objectName();
        const qint64 start = clock->nsecsElapsed();
        const int type = event->type();
        const bool result = QApplication::notify(receiver, event);
        const qint64 length = clock->nsecsElapsed() - start;
        if (length >= 200000 || type == QEvent::Show || type == QEvent::Expose ||
            type == QEvent::Paint || type == QEvent::UpdateRequest)
            records.push_back({start, length, type, className, name});
        return result;
    }
};

struct Options
{
    int rows = 1500000;
    int calls = 100;
    int frozenSeconds = 20;
    QStringList scenarios = {"quiet",    "frozen",  "dropped", "mail",
                             "resolver", "summary", "speak",   "flood"};
    bool viaDaemon = false;
    bool keep = false;
    std::string reuse;
    bool silentResolver = false; // set up in main
    double traceMs = 0;          // --trace: calls slower than this are traced
};

struct ScenarioResult
{
    QString name;
    std::vector<double> painted; // ms per call
    qint64 stall = 0;
    double stolenMs = 0;      // the host's steal over the scenario
    qint64 stallEndedNs = 0;  // steady clock
    qint64 stallCpuNs = 0;    // the GUI thread's processor time in it
    qint64 stallQueuedNs = 0; // its time ready to run, waiting for a processor
    QString note;
};

// Runs work on a thread of its own while the GUI thread goes on (a server command or a
// statement must not stall the desk's event loop, which is being measured).
template <class F> auto inBackground(F work)
{
    return std::async(std::launch::async, std::move(work));
}

// The machine's processors' time taken by the host that runs it (a virtual machine's
// steal), in ms since boot, all processors together: while it grows, the desk's threads
// may wait although no processor of the machine is busy.
double stolenMs()
{
    FILE* f = std::fopen("/proc/stat", "r");
    if (!f)
        return 0;
    unsigned long long v[8] = {};
    const int n = std::fscanf(f, "cpu %llu %llu %llu %llu %llu %llu %llu %llu", &v[0], &v[1], &v[2],
                              &v[3], &v[4], &v[5], &v[6], &v[7]);
    std::fclose(f);
    return n == 8 ? double(v[7]) * 1000.0 / double(::sysconf(_SC_CLK_TCK)) : 0;
}

// One turn of the GUI thread's event loop, waiting for an event: main's 5 ms pacer
// bounds the wait, and the thread does not spin, taking a core from the daemon, the
// database and the desk's workers.
void turn()
{
    QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
}

void pump(int msecs)
{
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < msecs)
        turn();
}

template <class T> T waitFor(std::future<T>& f)
{
    while (f.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready)
        turn();
    return f.get();
}

// One engine's desk (and daemon) and the scenarios run on it.
class DeskBench
{
public:
    DeskBench(const test::TestDatabase& database, const Options& options)
        : m_database(database), m_options(options)
    {
    }

    void start();
    void stop();
    void runScenario(const QString& name);
    const std::vector<ScenarioResult>& results() const { return m_results; }

private:
    // The next caller: registered, with prefix 184, unregistered, in turn.
    QByteArray nextLine();
    // Sends the line (to the daemon or the desk) and returns the ms until the pop-up's
    // first paint; the pop-up is closed again.
    double call(const QByteArray& line);
    void send(const QByteArray& datagram);
    quint16 target() const { return m_daemon ? m_daemon->listenPort() : m_deskPort; }
    // count calls, one a second; before(i) runs ahead of call i.
    void pacedCalls(ScenarioResult& r, int count, const std::function<void(int)>& before = {});
    void closeWindows();
    // --trace: the GUI thread's events of 8 ms or more, and those inside the longest stall.
    void printStall(const ScenarioResult& r,
                    const std::vector<TracingApplication::GuiEvent>& events) const;
    void waitForDatabase();
    bool isServer() const { return m_database.engine != Engine::FirebirdEmbedded; }
    QString serverName() const { return m_database.driver == 1 ? "mysql" : "firebird"; }
    // Ends every connection to the database but the one it uses itself.
    static int dropConnections(const test::TestDatabase& database);

    void quiet(ScenarioResult& r);
    void frozen(ScenarioResult& r);
    void dropped(ScenarioResult& r);
    void mail(ScenarioResult& r);
    void resolver(ScenarioResult& r);
    void summary(ScenarioResult& r);
    void speak(ScenarioResult& r);
    void flood(ScenarioResult& r);

    const test::TestDatabase& m_database;
    const Options& m_options;
    QTemporaryDir m_dir;
    PrintingClientUi m_ui;
    BenchClock m_clock;
    std::unique_ptr<ClientSession> m_session;
    std::unique_ptr<test::ServiceProcess> m_daemon;
    quint16 m_deskPort = 0;
    QTcpServer m_silentMail;
    PopWatch m_watch;
    QUdpSocket m_router;
    std::mt19937 m_rng{7};
    int m_kind = 0;
    int m_lastKind = 0;
    // Per call of the running scenario (warm-up calls too): until the pop-up's show event,
    // and the kind of caller.
    std::vector<double> m_shown;
    std::vector<int> m_callKinds;
    std::vector<qint64> m_sentNs; // --trace: when each call's line went out (steady clock)
    std::vector<ScenarioResult> m_results;
};

void DeskBench::start()
{
    if (!m_silentMail.listen(QHostAddress::LocalHost, 0))
        throw std::runtime_error("no port for the silent mail server");
    const std::string iniPath = m_dir.filePath("tsyslog.ini").toStdString();
    IniFile ini(iniPath);
    telvane::test::writeDatabaseSettings(ini, m_database);
    m_deskPort = test::freeUdpPort();
    ini.writeInteger("General", "Port", m_deskPort);
    ini.writeString("Database", "SMTP",
                    QStringLiteral("127.0.0.1:%1").arg(m_silentMail.serverPort()).toStdString());
    ini.writeString("Database", "Mail", "desk@example.com");

    if (m_options.viaDaemon) {
        m_daemon = std::make_unique<test::ServiceProcess>();
        const QByteArray spool = (m_daemon->folder() + "/spool").toUtf8();
        m_daemon->writeIni(m_daemon->generalSection(m_deskPort, true) + "SpoolDir=" + spool +
                           "\r\n" + test::databaseSection(m_database));
        if (!m_daemon->start(true))
            throw std::runtime_error("the daemon did not open the database: " +
                                     m_daemon->stderrText().toStdString());
    }

    ClientOptions options;
    options.iniPath = QString::fromStdString(iniPath);
    options.hide = true;
    m_session = std::make_unique<ClientSession>(m_ui, m_clock, options);
    if (m_session->Start() != ClientSession::Result::Running)
        throw std::runtime_error("the desk did not start");
    // The connection opens, and the first call log comes, in the background.
    QElapsedTimer loading;
    loading.start();
    TDM1* dm = m_session->DataModule();
    while (!(dm->isConnected() && dm->QSyslog()->isOpen()) && loading.elapsed() < 120000)
        turn();
    if (!dm->isConnected())
        throw std::runtime_error("the desk did not connect");
    std::printf("  desk started: %d call rows in the ten-day grid%s\n",
                dm->QSyslog()->recordCount(), m_daemon ? "; lines go through TelvaneService" : "");
    std::fflush(stdout);
    qApp->installEventFilter(&m_watch);
}

void DeskBench::stop()
{
    qApp->removeEventFilter(&m_watch);
    closeWindows();
    m_session.reset();
    if (m_daemon && !m_daemon->stop())
        std::fprintf(stderr, "PopUpBench: the daemon did not end cleanly: %s\n",
                     m_daemon->stderrText().constData());
    m_daemon.reset();
}

QByteArray DeskBench::nextLine()
{
    const int kind = m_kind++ % 3;
    m_lastKind = kind;
    const QByteArray digits = QByteArray::number(10000000 + int(m_rng() % 100000));
    static const char* const prefixes[] = {"03", "18403", "04"};
    const QByteArray number = prefixes[kind] + digits;
    return "<30>TEL2 InComing Call from " + number + " ring";
}

void DeskBench::send(const QByteArray& datagram)
{
    m_router.writeDatagram(datagram, QHostAddress::LocalHost, target());
}

double DeskBench::call(const QByteArray& line)
{
    m_clock.current = m_clock.current.addSecs(10);
    m_watch.shownNs = m_watch.paintedNs = -1;
    auto* app = static_cast<TracingApplication*>(qApp);
    app->records.clear();
    app->clock = &m_watch.clock;
    app->tracing = m_options.traceMs > 0;
    m_watch.clock.start();
    m_sentNs.push_back(TracingApplication::steadyNs());
    send(line);
    while (m_watch.paintedNs < 0 && m_watch.clock.elapsed() < kGiveUpMs)
        turn();
    app->tracing = false;
    const double ms = m_watch.paintedNs < 0 ? kGiveUpMs : double(m_watch.paintedNs) / 1e6;
    if (m_options.traceMs > 0 && ms > m_options.traceMs) {
        std::printf("    trace of a %.2f ms call (%s):", ms, line.constData());
        for (const auto& r : app->records)
            std::printf(" [%.2f +%.2f %d %s%s%s]", double(r.startNs) / 1e6,
                        double(r.lengthNs) / 1e6, r.type, r.receiver, r.name.isEmpty() ? "" : " ",
                        qPrintable(r.name));
        std::printf("\n");
    }
    m_shown.push_back(m_watch.shownNs < 0 ? kGiveUpMs : double(m_watch.shownNs) / 1e6);
    m_callKinds.push_back(m_lastKind);
    if (TFormPop* pop = FormPop())
        pop->close();
    return ms;
}

void DeskBench::pacedCalls(ScenarioResult& r, int count, const std::function<void(int)>& before)
{
    QElapsedTimer since;
    since.start();
    for (int i = 0; i < count; ++i) {
        while (since.elapsed() < qint64(i) * 1000)
            turn();
        if (before)
            before(i);
        r.painted.push_back(call(nextLine()));
    }
}

void DeskBench::closeWindows()
{
    while (TFormPop* pop = FormPop()) {
        pop->close();
        QCoreApplication::processEvents();
    }
    if (m_session && m_session->MainWindow())
        for (TSyslogMessage* w : m_session->MainWindow()->Telvane1()->MessageWindows())
            w->close();
    QCoreApplication::processEvents();
}

// The desk's workers are back on the database (after an outage scenario).
void DeskBench::waitForDatabase()
{
    QElapsedTimer back;
    back.start();
    DeskDatabase* database = m_session->Database();
    while (database && !database->available() && back.elapsed() < 60000)
        turn();
    if (database && !database->available())
        std::printf("  (the desk's workers were still away a minute later)\n");
    pump(1000);
}

int DeskBench::dropConnections(const test::TestDatabase& database)
{
    auto c = test::connectTo(database);
    std::vector<std::string> ids;
    if (database.driver == 1) {
        std::string sql("select ID from information_schema.PROCESSLIST where ID <> "
                        "connection_id() and DB = '");
        sql.append(database.databaseName).append("'");
        const db::RowSet rows = c->query(sql);
        for (std::size_t i = 0; i < rows.size(); ++i)
            ids.push_back(rows.at(i, "ID").bytes);
        for (const std::string& id : ids) {
            try {
                c->execute(std::string("kill connection ").append(id));
            } catch (const std::exception&) {
                // Gone by itself meanwhile.
            }
        }
        return int(ids.size());
    }
    const db::RowSet rows = c->query("select count(*) N from mon$attachments where "
                                     "mon$attachment_id <> current_connection and "
                                     "mon$system_flag = 0");
    c->execute("delete from mon$attachments where mon$attachment_id <> current_connection and "
               "mon$system_flag = 0");
    return std::atoi(rows.at(0, "N").bytes.c_str());
}

void DeskBench::printStall(const ScenarioResult& r,
                           const std::vector<TracingApplication::GuiEvent>& events) const
{
    const qint64 from = r.stallEndedNs - r.stall * 1000000 - 2000000;
    double covered = 0;
    for (const auto& e : events) {
        const bool inStall = e.startNs + e.lengthNs >= from && e.startNs <= r.stallEndedNs;
        if (inStall)
            covered += double(e.lengthNs) / 1e6;
        if (inStall || e.lengthNs >= 8000000)
            std::printf("    %s event at %+.2f ms from the stall's end: %.2f ms, type %d, %s%s%s\n",
                        inStall ? "stall" : "long", double(e.startNs - r.stallEndedNs) / 1e6,
                        double(e.lengthNs) / 1e6, e.type, e.receiver, e.name.isEmpty() ? "" : " ",
                        qPrintable(e.name));
    }
    qint64 lastSent = 0;
    for (const qint64 sent : m_sentNs)
        if (sent <= r.stallEndedNs)
            lastSent = sent;
    std::printf("    the %lld ms stall: %.2f ms of it in events of 0.3 ms or more, %.2f ms of "
                "the GUI thread's processor time, %.2f ms waiting for one; it ended %.2f ms "
                "after the last call's line\n",
                static_cast<long long>(r.stall), covered, double(r.stallCpuNs) / 1e6,
                double(r.stallQueuedNs) / 1e6,
                lastSent ? double(r.stallEndedNs - lastSent) / 1e6 : -1.0);
}

void DeskBench::runScenario(const QString& name)
{
    if (name.isEmpty()) // --scenarios "": only the heavy office is made (with --keep)
        return;
    static const std::pair<const char*, void (DeskBench::*)(ScenarioResult&)> scenarios[] = {
        {"quiet", &DeskBench::quiet},       {"frozen", &DeskBench::frozen},
        {"dropped", &DeskBench::dropped},   {"mail", &DeskBench::mail},
        {"resolver", &DeskBench::resolver}, {"summary", &DeskBench::summary},
        {"speak", &DeskBench::speak},       {"flood", &DeskBench::flood},
    };
    for (const auto& [key, method] : scenarios) {
        if (name != key)
            continue;
        ScenarioResult r;
        r.name = name;
        m_shown.clear();
        m_callKinds.clear();
        m_sentNs.clear();
        auto* app = static_cast<TracingApplication*>(qApp);
        app->guiEvents.clear();
        app->watchingGui = m_options.traceMs > 0;
        const double stolenBefore = stolenMs();
        (this->*method)(r);
        r.stolenMs = stolenMs() - stolenBefore;
        app->watchingGui = false;
        if (m_options.traceMs > 0 && !r.painted.empty())
            printStall(r, app->guiEvents);
        closeWindows();
        pump(500);
        if (!r.painted.empty() || !r.note.isEmpty()) {
            std::printf("  %-9s %3zu calls, p50 %7.2f ms, p99 %7.2f ms, max %7.2f ms, stall %lld "
                        "ms, steal %.0f ms%s%s\n",
                        qPrintable(name), r.painted.size(), percentile(r.painted, 0.5),
                        percentile(r.painted, 0.99), percentile(r.painted, 1.0),
                        static_cast<long long>(r.stall), r.stolenMs, r.note.isEmpty() ? "" : "; ",
                        qPrintable(r.note));
            // Where the time goes: until the show event, and each kind of caller.
            const std::size_t warm = m_shown.size() - r.painted.size();
            const std::vector<double> shown(m_shown.begin() + long(warm), m_shown.end());
            std::printf("            shown p50 %7.2f ms, p99 %7.2f ms", percentile(shown, 0.5),
                        percentile(shown, 0.99));
            static const char* const kinds[] = {"registered", "prefix 184", "unregistered"};
            for (int k = 0; k < 3; ++k) {
                std::vector<double> painted;
                for (std::size_t i = 0; i < r.painted.size(); ++i)
                    if (m_callKinds[warm + i] == k)
                        painted.push_back(r.painted[i]);
                std::printf("; %s painted p50 %.2f p99 %.2f", kinds[k], percentile(painted, 0.5),
                            percentile(painted, 0.99));
            }
            std::printf("\n");
            std::fflush(stdout);
            m_results.push_back(std::move(r));
        }
        return;
    }
    throw std::runtime_error("unknown scenario " + name.toStdString());
}

void DeskBench::quiet(ScenarioResult& r)
{
    for (int i = 0; i < 3; ++i) // the connection and the fonts warm up
        call(nextLine());
    pump(1000);
    test::StallMeter stalls;
    pacedCalls(r, m_options.calls);
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
}

void DeskBench::frozen(ScenarioResult& r)
{
    if (!isServer()) {
        std::printf("  frozen: left out (embedded Firebird has no server to stop)\n");
        return;
    }
    auto freeze = inBackground([this] { return test::controlServers(serverName() + "-freeze"); });
    if (!waitFor(freeze))
        throw std::runtime_error("cannot freeze the server");
    test::StallMeter stalls;
    pacedCalls(r, m_options.frozenSeconds);
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    auto thaw = inBackground([this] { return test::controlServers(serverName() + "-thaw"); });
    if (!waitFor(thaw))
        throw std::runtime_error("cannot thaw the server");
    r.note = QStringLiteral("server frozen %1 s").arg(m_options.frozenSeconds);
    waitForDatabase();
}

void DeskBench::dropped(ScenarioResult& r)
{
    test::StallMeter stalls;
    std::future<int> killing;
    std::future<bool> restart;
    int killed = 0;
    pacedCalls(r, 10, [&](int i) {
        if (i == 0)
            killing = inBackground([this] { return dropConnections(m_database); });
        if (i == 5 && isServer())
            restart = inBackground([this] {
                return test::controlServers(serverName() + "-stop") &&
                       test::controlServers(serverName() + "-start");
            });
    });
    killed = waitFor(killing);
    if (restart.valid() && !waitFor(restart))
        throw std::runtime_error("cannot restart the server");
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    r.note = QStringLiteral("%1 connections killed%2")
                 .arg(killed)
                 .arg(isServer() ? ", server restarted after call 5" : "");
    waitForDatabase();
}

void DeskBench::mail(ScenarioResult& r)
{
    test::StallMeter stalls;
    TFormSendMail form(m_ui, *m_session->DataModule(), m_session->MainWindow(),
                       m_session->Database());
    form.Prepare({});
    form.show();
    form.findChild<QLineEdit*>("EditToAddr")->setText("sato@example.com");
    form.findChild<QLineEdit*>("EditSubject")->setText(QStringLiteral("件名"));
    form.findChild<QPlainTextEdit*>("Editor1")->setPlainText(
        QStringLiteral("折返し電話お願いします。"));
    form.findChild<QToolButton*>("btnSend")->click();
    QElapsedTimer accepted;
    accepted.start();
    while (!m_silentMail.hasPendingConnections() && accepted.elapsed() < 5000)
        turn();
    if (!form.Sending() || !m_silentMail.hasPendingConnections())
        throw std::runtime_error("the memo did not reach the mail server");
    pacedCalls(r, 10);
    r.note = form.Sending() ? QStringLiteral("memo still sending at the end")
                            : QStringLiteral("the memo's sending ended early");
    form.findChild<QPushButton*>("btnStop")->click();
    QElapsedTimer stopping;
    stopping.start();
    while (form.Sending() && stopping.elapsed() < 10000)
        turn();
    if (form.Sending())
        throw std::runtime_error("the memo's stop button did not stop the sending");
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    while (QTcpSocket* s = m_silentMail.nextPendingConnection())
        s->deleteLater();
}

void DeskBench::resolver(ScenarioResult& r)
{
    if (!m_options.silentResolver) {
        std::printf("  resolver: left out (the silent name server needs root)\n");
        return;
    }
    test::StallMeter stalls;
    int sent = 0;
    pacedCalls(r, 10, [&](int) {
        TFormSpeak form(*m_session->DataModule(), m_session->MainWindow());
        form.SpeakAddress = "speak.telvane-office.lan";
        form.SpeakPort = test::freeUdpPort();
        form.btnSendClick();
        ++sent;
    });
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    r.note = QStringLiteral("%1 broadcasts to a name nobody resolves").arg(sent);
}

void DeskBench::summary(ScenarioResult& r)
{
    test::StallMeter stalls;
    TFormSum form(*m_session->DataModule(), m_session->MainWindow(), m_session->Database());
    form.show(); // all time: the window's first choice, as a fresh tsyslog.ini has it
    int reads = 0;
    QElapsedTimer took;
    took.start();
    std::vector<double> readMs;
    const auto again = [&] {
        if (form.Busy())
            return;
        if (reads > 0)
            readMs.push_back(double(took.elapsed()));
        ++reads;
        took.restart();
        form.RefreshSummary();
    };
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, again);
    poll.start(20);
    pacedCalls(r, 10);
    poll.stop();
    while (form.Busy())
        turn();
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    r.note = QStringLiteral("%1 summaries of all time (%2 rows), each read p50 %3 ms")
                 .arg(reads)
                 .arg(form.DBGrid1()->model() ? form.DBGrid1()->model()->rowCount() : 0)
                 .arg(percentile(readMs, 0.5), 0, 'f', 0);
    form.close();
}

void DeskBench::speak(ScenarioResult& r)
{
    test::StallMeter stalls;
    std::atomic<int> sent{0};
    const quint16 port = target();
    std::thread burst([&sent, port] {
        test::UdpPeer out;
        for (int i = 0; i < 5000; ++i) {
            out.sendTo(port, "Speak:burst <b>" + QByteArray::number(i) + "</b>");
            ++sent;
        }
    });
    while (sent < 2500)
        turn();
    r.painted.push_back(call(nextLine()));
    burst.join();
    pacedCalls(r, 9, [&](int i) {
        if (i == 0)
            pump(1000);
    });
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    r.note = QStringLiteral("the first call halfway through the burst");
}

void DeskBench::flood(ScenarioResult& r)
{
    test::StallMeter stalls;
    TTelvane* telvane = m_session->MainWindow()->Telvane1();
    const QByteArray datagram(TTelvane::kBufferSize, '\n');
    int waited = 0;
    std::size_t queued = 0;
    for (int round = 0; round < 5; ++round) {
        const quint64 before = telvane->DatagramsRead();
        for (int sent = 0; sent < 1000;) {
            for (int i = 0; i < 16 && sent < 1000; ++i, ++sent)
                send(datagram);
            if (sent == 1000)
                break; // the call goes right behind the last chunk
            QElapsedTimer limit;
            limit.start();
            while (telvane->DatagramsRead() - before < quint64(sent) && limit.elapsed() < 2000)
                turn();
            if (limit.elapsed() >= 2000)
                ++waited;
        }
        r.painted.push_back(call(nextLine()));
        queued = std::max(queued, telvane->Queued());
        QElapsedTimer drain;
        drain.start();
        while (telvane->Queued() > 0 && drain.elapsed() < 60000)
            turn();
        pump(1000);
    }
    r.stall = stalls.longest();
    r.stallEndedNs = stalls.longestEndedNs();
    r.stallCpuNs = stalls.longestCpuNs();
    r.stallQueuedNs = stalls.longestQueuedNs();
    r.note = QStringLiteral("up to %1 datagrams still queued behind the call").arg(queued);
    if (waited > 0)
        r.note += QStringLiteral(", %1 chunks never fully read (lost)").arg(waited);
}

void printTable(const QString& engine, const Options& options,
                const std::vector<ScenarioResult>& results)
{
    std::printf("\n| %s%s | calls | p50 ms | p99 ms | max ms | longest stall ms | over 1 s |\n"
                "|---|---|---|---|---|---|---|\n",
                qPrintable(engine), options.viaDaemon ? ", router line -> pop-up" : "");
    for (const ScenarioResult& r : results) {
        const auto late = std::count_if(r.painted.begin(), r.painted.end(),
                                        [](double ms) { return ms > kLateMs; });
        std::printf("| %s | %zu | %.2f | %.2f | %.2f | %lld | %ld |\n", qPrintable(r.name),
                    r.painted.size(), percentile(r.painted, 0.5), percentile(r.painted, 0.99),
                    percentile(r.painted, 1.0), static_cast<long long>(r.stall), long(late));
    }
    std::printf("\n");
    std::fflush(stdout);
}

void measure(const test::TestDatabase& database, const Options& options, const QString& engine)
{
    DeskBench bench(database, options);
    bench.start();
    try {
        for (const QString& scenario : options.scenarios)
            bench.runScenario(scenario);
    } catch (...) {
        bench.stop();
        throw;
    }
    bench.stop();
    printTable(engine, options, bench.results());
}

void run(Engine engine, const Options& options)
{
    const QString name = telvane::test::engineName(engine);
    std::printf("%s\n", qPrintable(name));
    std::fflush(stdout);
    if (!options.reuse.empty()) {
        measure(telvane::test::existingTestDatabase(engine, options.reuse), options, name);
        return;
    }
    const auto database = telvane::test::createTestDatabase(engine, "bench_pop");
    try {
        {
            auto c = telvane::test::connectTo(database);
            load(*c, database.driver == 0, options.rows, QDate::currentDate());
        }
        measure(database, options, name);
    } catch (...) {
        if (!options.keep)
            test::dropTestDatabase(database);
        throw;
    }
    if (options.keep)
        std::printf("  kept: --engines %s --reuse %s\n", qPrintable(name),
                    database.databaseName.c_str());
    else
        test::dropTestDatabase(database);
}

// A name server that never answers, for this process and its children only: a mount
// namespace of its own where /etc/resolv.conf names kSilentResolver, and on its port 53 a
// UDP socket that nobody reads. Must run before any thread starts; needs root. The
// socket stays open for the life of the process.
bool makeSilentResolver(const QString& folder)
{
    const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(53);
    ::inet_pton(AF_INET, kSilentResolver, &a.sin_addr);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        std::perror("PopUpBench: silent name server");
        return false;
    }
    const QByteArray conf = (folder + "/resolv.conf").toLocal8Bit();
    if (FILE* f = std::fopen(conf.constData(), "w")) {
        std::fprintf(f, "nameserver %s\n", kSilentResolver);
        std::fclose(f);
    } else {
        return false;
    }
    if (::unshare(CLONE_NEWNS) != 0 ||
        ::mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount(conf.constData(), "/etc/resolv.conf", nullptr, MS_BIND, nullptr) != 0) {
        std::perror("PopUpBench: private /etc/resolv.conf");
        return false;
    }
    return true;
}

} // namespace

int main(int argc, char** argv)
{
    // A runtime folder of its own: the single-instance guard must not meet a desk that
    // runs on this machine.
    QTemporaryDir runtime;
    qputenv("XDG_RUNTIME_DIR", runtime.path().toLocal8Bit());
    Options options;
    QStringList engines = {"mariadb", "firebird-server", "firebird-embedded"};
    {
        QStringList args;
        for (int i = 1; i < argc; ++i)
            args << QString::fromLocal8Bit(argv[i]);
        for (int i = 0; i < args.size(); ++i) {
            const bool value = i + 1 < args.size();
            if (args[i] == "--rows" && value)
                options.rows = args[++i].toInt();
            else if (args[i] == "--calls" && value)
                options.calls = args[++i].toInt();
            else if (args[i] == "--engines" && value)
                engines = args[++i].split(',');
            else if (args[i] == "--scenarios" && value)
                options.scenarios = args[++i].split(',');
            else if (args[i] == "--frozen" && value)
                options.frozenSeconds = args[++i].toInt();
            else if (args[i] == "--via-daemon")
                options.viaDaemon = true;
            else if (args[i] == "--keep")
                options.keep = true;
            else if (args[i] == "--reuse" && value)
                options.reuse = args[++i].toStdString();
            else if (args[i] == "--trace" && value)
                options.traceMs = args[++i].toDouble();
            else {
                std::fprintf(stderr, "PopUpBench: unknown argument %s\n", argv[i + 1]);
                return 2;
            }
        }
    }
    if (!options.reuse.empty() && engines.size() != 1) {
        std::fprintf(stderr, "PopUpBench: --reuse needs exactly one engine in --engines\n");
        return 2;
    }
    if (options.scenarios.contains("resolver") && ::geteuid() == 0)
        options.silentResolver = makeSilentResolver(runtime.path());

    TracingApplication app(argc, argv);
    QApplication::setApplicationName(QStringLiteral("Telvane"));
    QApplication::setQuitOnLastWindowClosed(false);
    QTimer pacer; // wakes every wait of turn()
    pacer.start(5);
    const std::string office = options.reuse.empty()
                                   ? std::to_string(options.rows).append(" call rows")
                                   : std::string("database ").append(options.reuse);
    std::printf("PopUpBench: platform %s, %s, %d quiet calls, scenarios %s%s\n",
                qPrintable(QGuiApplication::platformName()), office.c_str(), options.calls,
                qPrintable(options.scenarios.join(',')),
                options.viaDaemon ? ", through TelvaneService" : "");
    try {
        for (Engine e : telvane::test::allEngines()) {
            if (engines.contains(telvane::test::engineName(e)))
                run(e, options);
        }
    } catch (const std::exception& e) {
        std::fprintf(stderr, "PopUpBench: %s\n", e.what());
        return 1;
    }
    return 0;
}
