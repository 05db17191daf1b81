// The browser desk's rules without a browser: pushed JSON, failed-login slowing, sessions,
// the kept backlog of events and the account file.

#include "Accounts.h"
#include "Json.h"
#include "PushHub.h"
#include "Sessions.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <sstream>
#include <sys/stat.h>

using namespace telvane::web;
using namespace std::chrono_literals;

namespace {

// Appends the bytes of each frame to one string, so a test can compare the content and order of
// everything a sink was sent in a single check.
struct Collect : EventSink
{
    std::string frames;
    void push(const std::shared_ptr<const std::string>& frame) override { frames += *frame; }
};

std::string readAll(const std::string& path)
{
    std::ifstream in(path);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The zeroed stat makes a failed call give 0, so a file that was not written cannot pass a check
// for 0600.
int mode(const std::string& path)
{
    struct stat st
    {
    };
    ::stat(path.c_str(), &st);
    // The mask drops the file type bits and leaves the nine permission bits.
    return int(st.st_mode & 0777);
}

} // namespace

// Each test builds its own objects and temporary folder, so no test depends on another having run.
// Times are passed in as arguments, so the lock and expiry checks need no waiting.
class TestWeb : public QObject
{
    Q_OBJECT

private slots:
    // Runs before the other slots; if it fails, Qt Test runs none of them, and so no session or
    // password test starts without the crypto set up.
    void initTestCase() { QVERIFY(InitCrypto()); }

    void jsonString_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("json");
        QTest::newRow("plain") << QByteArray("abc") << QByteArray("\"abc\"");
        // In an event stream a raw line break ends the data line, and the browser would read what
        // follows as a field of its own, here a forged id.
        QTest::newRow("line breaks cannot end an event")
            << QByteArray("a\r\nid: 9\n\ndata: x")
            << QByteArray("\"a\\u000d\\u000aid: 9\\u000a\\u000adata: x\"");
        // With angle brackets and ampersands escaped, the JSON holds no character that could open
        // a tag or an entity inside a page.
        QTest::newRow("markup") << QByteArray("<img src=x onerror=alert(1)>&")
                                << QByteArray(
                                       "\"\\u003cimg src=x onerror=alert(1)\\u003e\\u0026\"");
        QTest::newRow("quote and backslash") << QByteArray("\"\\") << QByteArray("\"\\\"\\\\\"");
        // The literal is split before the b because a hex escape takes as many hex digits as
        // follow it.
        QTest::newRow("line separators") << QByteArray("a\xE2\x80\xA8"
                                                       "b\xE2\x80\xA9")
                                         << QByteArray("\"a\\u2028b\\u2029\"");
        QTest::newRow("Japanese kept") << QByteArray("髙﨑①㈱") << QByteArray("\"髙﨑①㈱\"");
        // One replacement for each bad byte, not for each run: 82, A0, C0 and AF give four, and
        // the z between them is kept.
        QTest::newRow("not UTF-8")
            << QByteArray("\x82\xA0z\xC0\xAF") << QByteArray("\"\\ufffd\\ufffdz\\ufffd\\ufffd\"");
        // The explicit length 4 is needed, as a length counted from the literal would stop at the
        // NUL.
        QTest::newRow("NUL and DEL")
            << QByteArray("a\0b\x7F", 4) << QByteArray("\"a\\u0000b\\u007f\"");
    }
    void jsonString()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, json);
        QCOMPARE(QByteArray::fromStdString(JsonString(text.toStdString())), json);
    }

    void throttle()
    {
        LoginThrottle t;
        const SteadyTime t0{};
        for (int i = 0; i < LoginThrottle::kFreeFailures; ++i) {
            QVERIFY(!t.lockedUntil("alice", "10.0.0.1", t0));
            t.failed("alice", "10.0.0.1", t0);
        }
        // kFreeFailures failures cost nothing; the one after them sets the first lock.
        QVERIFY(!t.lockedUntil("alice", "10.0.0.1", t0));
        t.failed("alice", "10.0.0.1", t0);
        // Locked for 1 s, by name from any address and by address for any name.
        QCOMPARE(*t.lockedUntil("alice", "10.0.0.9", t0), t0 + 1s);
        QCOMPARE(*t.lockedUntil("bob", "10.0.0.1", t0), t0 + 1s);
        // Neither this name nor this address has failed, so the pair is free although each half of
        // the failed pair is locked.
        QVERIFY(!t.lockedUntil("bob", "10.0.0.9", t0));
        // The end of a lock is exclusive: at exactly t0 + 1 s the next try is allowed.
        QVERIFY(!t.lockedUntil("alice", "10.0.0.1", t0 + 1s));
        t.failed("alice", "10.0.0.1", t0 + 1s);
        // The failure at 1 s locks for 2 s, hence 3 s. The address x has no failures, so the
        // answer comes from the name alone.
        QCOMPARE(*t.lockedUntil("alice", "x", t0 + 1s), t0 + 3s);
        for (int i = 0; i < 20; ++i)
            t.failed("alice", "10.0.0.1", t0 + 10s);
        // However many failures pile up, the lock ends at most kMaxLock after the last one.
        QCOMPARE(*t.lockedUntil("alice", "x", t0 + 10s), t0 + 10s + LoginThrottle::kMaxLock);
        // A success clears the name and the address together; if either count stayed, the check
        // below would still find a lock.
        t.succeeded("alice", "10.0.0.1");
        QVERIFY(!t.lockedUntil("alice", "10.0.0.1", t0 + 10s));
    }

    void sessions()
    {
        QTemporaryDir dir;
        const std::string file = dir.filePath("sessions").toStdString();
        const WallTime t0 = std::chrono::system_clock::now();
        std::string a;
        std::string b;
        {
            // Idle limit 60 s, longest age 3600 s. The stores in this test open the same file one
            // after another, each scope closing its store before the next reads it.
            SessionStore store(60s, 3600s, file);
            a = store.create("alice", t0);
            b = store.create("alice", t0);
            QVERIFY(a != b);
            QCOMPARE(a.size(), std::size_t(64));
            // A successful find counts as use: found at 59 s, the session is only 59 s idle at 118
            // s.
            QVERIFY(store.find(a, t0 + 59s));
            // Used at 59 s: idle counts from then.
            QVERIFY(store.find(a, t0 + 118s));
            QVERIFY(!store.find(b, t0 + 61s)); // idle: ended
            // The expired find above removed the session, so asking with an earlier time does not
            // bring it back.
            QVERIFY(!store.find(b, t0 + 1s));
            QVERIFY(!store.find(std::string(64, 'a'), t0));
            store.sweep(t0 + 118s);
        }
        QCOMPARE(mode(file), 0600);
        const std::string kept = readAll(file);
        QVERIFY(kept.find(a) == std::string::npos); // the file names no cookie value
        {
            // The idle limit is now longer than the longest age, so only age can end the session:
            // at 3601 s it has been idle for 3451 s, well under 7200.
            SessionStore store(7200s, 3600s, file);
            QVERIFY(store.find(a, t0 + 150s));   // across a restart
            QVERIFY(!store.find(a, t0 + 3601s)); // and never older than the longest age
        }
        {
            SessionStore store(60s, 3600s, file);
            a = store.create("alice", t0);
            const std::string c = store.create("bob", t0);
            // Ends the sessions of one user by name; bob's, made in the same store, must survive
            // until it is ended by its own value.
            store.endUser("alice");
            QVERIFY(!store.find(a, t0 + 151s));
            QVERIFY(store.find(c, t0 + 1s));
            store.end(c);
            QVERIFY(!store.find(c, t0 + 2s));
        }
    }

    void backlog()
    {
        QTemporaryDir dir;
        const std::string file = dir.filePath("events").toStdString();
        {
            // Keeps the last 5 events: after 8 are published, ids 4 to 8 remain.
            PushHub hub(file, 5);
            for (int i = 1; i <= 8; ++i)
                QCOMPARE(hub.publish("{\"n\":" + std::to_string(i) + "}"), std::uint64_t(i));
            QCOMPARE(hub.kept(), std::size_t(5));
            auto sink = std::make_shared<Collect>();
            // The number is the last id the browser saw, so the missed frames 7 and 8 are pushed
            // during subscribe itself.
            hub.subscribe(sink, std::uint64_t(6));
            QCOMPARE(sink->frames, PushHub::Frame(7, "{\"n\":7}") + PushHub::Frame(8, "{\"n\":8}"));
            // A browser away longer than the backlog gets all that is kept.
            auto old = std::make_shared<Collect>();
            hub.subscribe(old, std::uint64_t(1));
            QCOMPARE(old->frames.rfind("id: 4\n", 0), std::size_t(0));
            hub.publish("{\"n\":9}");
            QVERIFY(sink->frames.find("id: 9\n") != std::string::npos);
            // A hint not kept: no id, nothing for the next browser to catch up.
            QCOMPARE(hub.publish("{\"hint\":1}", false), std::uint64_t(0));
            QVERIFY(sink->frames.ends_with("\n\nevent: hint\ndata: {\"hint\":1}\n\n"));
            QCOMPARE(hub.lastId(), std::uint64_t(9));
            // This was the last owning reference: the hub does not keep a sink alive, and after
            // the next publish it counts only the other one.
            sink.reset();
            hub.publish("{\"n\":10}"); // a gone sink is dropped
            QCOMPARE(hub.subscribers(), std::size_t(1));
            // Callers' names and numbers: the server's user's alone.
            QCOMPARE(mode(file), 0600);
        }
        {
            std::ofstream(file, std::ios::app) << "11\t{\"cut"; // a crash mid-line
        }
        PushHub again(file, 5);
        // The cut line has no end and is ignored on load, so its id 11 is free and is given to the
        // next event.
        QCOMPARE(again.lastId(), std::uint64_t(10));
        QCOMPARE(again.kept(), std::size_t(5));
        auto sink = std::make_shared<Collect>();
        again.subscribe(sink, std::uint64_t(9));
        QCOMPARE(sink->frames, PushHub::Frame(10, "{\"n\":10}"));
        QCOMPARE(again.publish("{}"), std::uint64_t(11));
        // The file stays bounded.
        for (int i = 0; i < 30; ++i)
            again.publish("{}");
        std::ifstream in(file);
        int lines = 0;
        for (std::string l; std::getline(in, l);)
            ++lines;
        // Ten is twice the number kept. Without trimming, the 31 events published since the
        // reopening would alone exceed it.
        QVERIFY(lines <= 10);
    }

    void accounts()
    {
        QTemporaryDir dir;
        const std::string path = dir.filePath("users").toStdString();
        AccountStore store(path);
        std::string error;
        // A file that does not exist loads as an empty list, not as an error.
        QVERIFY(store.load(error)); // none yet
        const std::string hash = HashPassword("correct horse");
        QVERIFY(hash.rfind("$argon2id$", 0) == 0);
        QVERIFY(VerifyPassword(hash, "correct horse"));
        QVERIFY(!VerifyPassword(hash, "correct hors"));
        // A stored value that is not a hash matches nothing, not even the same text.
        QVERIFY(!VerifyPassword("plain", "plain"));
        QVERIFY(store.add({"alice", hash, "001"}));
        // The name is the key: a second alice is refused even with another user id.
        QVERIFY(!store.add({"alice", hash, ""}));
        QVERIFY(store.save(error));
        QCOMPARE(mode(path), 0600);
        QVERIFY(readAll(path).find("correct horse") == std::string::npos);
        AccountStore back(path);
        QVERIFY(back.load(error));
        QCOMPARE(back.find("alice")->userId, std::string("001"));
        ::chmod(path.c_str(), 0644);
        // The same content is refused once others may read the file, and the message names the
        // command that puts it right.
        AccountStore open(path);
        QVERIFY(!open.load(error));
        QVERIFY(QByteArray::fromStdString(error).contains("chmod 600"));
        QVERIFY(!ValidAccountName("a\tb"));
        QVERIFY(!ValidAccountName(""));
        QVERIFY(ValidAccountName("front-desk_2.a"));
    }
};

QTEST_GUILESS_MAIN(TestWeb)
#include "tst_web.moc"
