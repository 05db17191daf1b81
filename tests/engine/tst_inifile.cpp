#include "IniFile.h"

#include <QTemporaryDir>
#include <QTest>

#include <fstream>
#include <functional>
#include <sstream>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using telvane::IniFile;
using telvane::parseIniInteger;

namespace {

std::string slurp(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void spit(const std::string& path, const std::string& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

mode_t modeOf(const std::string& path)
{
    struct stat st;
    if (::stat(path.c_str(), &st) != 0)
        return 0;
    return st.st_mode & 07777;
}

ino_t inodeOf(const std::string& path)
{
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Runs work as an ordinary user: as root in a child process switched to "nobody" (root
// may write anything, so only an ordinary user shows what a desk's user meets), else in
// this process. True when work returned true.
bool asOrdinaryUser(const std::function<bool()>& work)
{
    if (::geteuid() != 0)
        return work();
    const passwd* nobody = ::getpwnam("nobody");
    if (!nobody)
        return false;
    const uid_t uid = nobody->pw_uid;
    const gid_t gid = nobody->pw_gid;
    const pid_t pid = ::fork();
    if (pid == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0)
            ::_exit(3);
        ::_exit(work() ? 0 : 1);
    }
    int status = 0;
    return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

} // namespace

class TestIniFile : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir m_dir;
    std::string file(const char* name) { return m_dir.filePath(name).toStdString(); }

private slots:
    void parseInteger_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("ok");
        QTest::addColumn<int>("value");
        QTest::newRow("decimal") << "50000" << true << 50000;
        QTest::newRow("negative") << "-1" << true << -1;
        QTest::newRow("plus") << "+7" << true << 7;
        QTest::newRow("leading blanks") << "  12" << true << 12;
        QTest::newRow("dollar hex") << "$1F" << true << 31;
        QTest::newRow("0x hex") << "0x1F" << true << 31;
        QTest::newRow("colour") << "$00FFFFFF" << true << 0xFFFFFF;
        QTest::newRow("hex wraps") << "$FFFFFFFF" << true << -1;
        QTest::newRow("int max") << "2147483647" << true << 2147483647;
        QTest::newRow("int min") << "-2147483648" << true << int(-2147483647 - 1);
        QTest::newRow("overflow") << "2147483648" << false << 0;
        QTest::newRow("hex overflow") << "$100000000" << false << 0;
        QTest::newRow("empty") << "" << false << 0;
        QTest::newRow("sign only") << "-" << false << 0;
        QTest::newRow("dollar only") << "$" << false << 0;
        QTest::newRow("trailing text") << "12a" << false << 0;
        QTest::newRow("word") << "abc" << false << 0;
        QTest::newRow("bare x") << "x1" << false << 0;
        QTest::newRow("bad hex digit") << "$1G" << false << 0;
        QTest::newRow("decimal point") << "1.5" << false << 0;
    }
    void parseInteger()
    {
        QFETCH(QString, text);
        QFETCH(bool, ok);
        QFETCH(int, value);
        auto r = parseIniInteger(text.toStdString());
        QCOMPARE(r.has_value(), ok);
        if (ok)
            QCOMPARE(*r, value);
    }

    void readsWithoutCaseAndDefaults()
    {
        const std::string path = file("read.ini");
        spit(path, "; settings\r\n[database]\r\nDRIVER = 1\r\nhostname=db1\r\nEmpty=\r\n"
                   "MojiCode=x1\r\n[General]\r\nTomei=Yes\r\nView=yes\r\n"
                   "[Database]\r\nDriver=0\r\n");
        IniFile ini(path);
        QVERIFY(ini.exists());
        QCOMPARE(ini.readInteger("Database", "Driver", 0), 1); // first section of a name wins
        QCOMPARE(ini.readString("DATABASE", "HostName"), std::string("db1"));
        QCOMPARE(ini.readString("Database", "Empty", "def"), std::string());
        QCOMPARE(ini.readString("Database", "Missing", "def"), std::string("def"));
        QVERIFY(!ini.readStringOpt("Nowhere", "HostName"));
        QCOMPARE(ini.readInteger("Database", "MojiCode", 7), 7);
        QCOMPARE(ini.readInteger("Database", "Absent", 20), 20);
        QVERIFY(!ini.readFlag("General", "Tomei")); // only the exact "yes"
        QVERIFY(ini.readFlag("general", "VIEW"));

        IniFile none(file("absent.ini"));
        QVERIFY(!none.exists());
        QCOMPARE(none.readInteger("General", "Pop", 20), 20);
        QCOMPARE(none.readString("General", "Name", "x"), std::string("x"));
    }

    void updatesInPlaceKeepingEverythingElse()
    {
        const std::string path = file("update.ini");
        const std::string before = "; Telvane desk\r\n[General]\r\nName=Suzuki\r\n"
                                   "; the port of the relay\r\nPort=50000\r\nPop=20\r\n\r\n"
                                   "[Tool]\r\nToolName1=calc\r\n";
        spit(path, before);
        IniFile ini(path);
        QVERIFY(ini.writeInteger("general", "PORT", 50010));
        std::string expected = before;
        expected.replace(expected.find("Port=50000"), 10, "Port=50010");
        QCOMPARE(slurp(path), expected);

        // A new key goes after the last entry of its section, in the file's line endings.
        QVERIFY(ini.writeString("General", "Kyokuban", "03"));
        expected.insert(expected.find("Pop=20\r\n") + 8, "Kyokuban=03\r\n");
        QCOMPARE(slurp(path), expected);
        QCOMPARE(ini.readString("General", "Kyokuban"), std::string("03"));
    }

    // CR LF, LF and a lone CR each end a line: a value never keeps a CR, and a write
    // keeps every line and the file's own endings.
    void lineEndings_data()
    {
        QTest::addColumn<QByteArray>("before");
        QTest::addColumn<QByteArray>("after"); // Port=50010 and a new Kyokuban=03 written
        QTest::newRow("CR LF") << QByteArray("[General]\r\nPort=50000\r\nPop=20\r\n")
                               << QByteArray(
                                      "[General]\r\nPort=50010\r\nPop=20\r\nKyokuban=03\r\n");
        QTest::newRow("LF") << QByteArray("[General]\nPort=50000\nPop=20\n")
                            << QByteArray("[General]\nPort=50010\nPop=20\nKyokuban=03\n");
        QTest::newRow("lone CR after the last line")
            << QByteArray("[General]\r\nPop=20\r\nPort=50000\r")
            << QByteArray("[General]\r\nPop=20\r\nPort=50010\rKyokuban=03\r\n");
        QTest::newRow("lone CR everywhere")
            << QByteArray("[General]\rPort=50000\rPop=20\r")
            << QByteArray("[General]\rPort=50010\rPop=20\rKyokuban=03\r");
        QTest::newRow("mixed, CR before LF line")
            << QByteArray("[General]\rPort=50000\r\nPop=20\n")
            << QByteArray("[General]\rPort=50010\r\nPop=20\nKyokuban=03\r");
    }
    void lineEndings()
    {
        QFETCH(QByteArray, before);
        QFETCH(QByteArray, after);
        const std::string path = file("endings.ini");
        spit(path, before.toStdString());
        IniFile ini(path);
        QCOMPARE(ini.readInteger("General", "Port", 1), 50000);
        QCOMPARE(ini.readInteger("General", "Pop", 1), 20);
        QVERIFY(ini.writeInteger("General", "Port", 50010));
        QVERIFY(ini.writeString("General", "Kyokuban", "03"));
        QCOMPARE(QByteArray::fromStdString(slurp(path)), after);
        QCOMPARE(IniFile(path).readInteger("General", "Port", 1), 50010);
    }

    void appendsNewSection()
    {
        const std::string path = file("append.ini");
        spit(path, "[General]\nPop=20"); // no line break at the end, LF endings
        IniFile ini(path);
        QVERIFY(ini.writeInteger("SUM", "Date", 2));
        QCOMPARE(slurp(path), std::string("[General]\nPop=20\n\n[SUM]\nDate=2\n"));

        IniFile fresh(file("new.ini"));
        QVERIFY(fresh.writeFlag("Syslog", "View", true));
        QCOMPARE(slurp(fresh.path()), std::string("[Syslog]\nView=yes\n"));
        QCOMPARE(modeOf(fresh.path()), mode_t(0644));
    }

    // A UTF-8 byte-order mark (what many editors write) is no part of the first section's
    // line, and a write keeps it where it was.
    void byteOrderMark()
    {
        const std::string path = file("bom.ini");
        const std::string before = "\xEF\xBB\xBF[Database]\r\nDatabaseName=telvane\r\n";
        spit(path, before);
        IniFile ini(path);
        QCOMPARE(ini.readString("Database", "DatabaseName"), std::string("telvane"));
        QVERIFY(ini.writeString("Database", "DatabaseName", "other"));
        QVERIFY(ini.writeString("Database", "Id", "sysdba"));
        QCOMPARE(slurp(path), std::string("\xEF\xBB\xBF[Database]\r\nDatabaseName=other\r\n"
                                          "Id=sysdba\r\n"));
        // Not a second [Database] section at the end.
        QCOMPARE(ini.readString("Database", "Id"), std::string("sysdba"));
    }

    void keepsShiftJisBytes()
    {
        const std::string path = file("sjis.ini");
        // 表 (0x95 0x5C: a backslash as second byte), half-width ｶﾅ, ㈱ (NEC row 13).
        const std::string name = "\x95\x5C\xB6\xC5\x87\x8A";
        spit(path, "[General]\r\nName=" + name + "\r\n");
        IniFile ini(path);
        QCOMPARE(ini.readString("General", "Name"), name);
        const std::string other = "\x83\x5C\x94\x5C"; // ソ能
        QVERIFY(ini.writeString("General", "Name", other));
        QCOMPARE(slurp(path), "[General]\r\nName=" + other + "\r\n");
        QCOMPARE(ini.readString("General", "Name"), other);
    }

    // A file made for a Passwd is private from the start; a file somebody else made keeps
    // their owner, group and mode (sr.ini as root:telvane 0640, shared with the daemon).
    void passwdModeOnlyForNewFiles()
    {
        IniFile fresh(file("fresh-secret.ini"));
        QVERIFY(fresh.writeString("Database", "Passwd", "00550062"));
        QCOMPARE(modeOf(fresh.path()), mode_t(0600));

        const std::string path = file("shared.ini");
        spit(path, "[Database]\nDriver=0\n");
        QVERIFY(::chmod(path.c_str(), 0640) == 0);
        // As root (the administrator's case) the file is given to another user first.
        const bool root = ::geteuid() == 0;
        if (root)
            QVERIFY(::chown(path.c_str(), 65534, 65534) == 0);
        struct stat before;
        QVERIFY(::stat(path.c_str(), &before) == 0);
        IniFile ini(path);
        QVERIFY(ini.writeString("Database", "Passwd", "00550062"));
        QVERIFY(ini.writeInteger("General", "Pop", 30));
        struct stat after;
        QVERIFY(::stat(path.c_str(), &after) == 0);
        QCOMPARE(after.st_mode & 07777, mode_t(0640));
        QCOMPARE(after.st_uid, before.st_uid);
        QCOMPARE(after.st_gid, before.st_gid);
        QCOMPARE(ini.readString("Database", "Passwd"), std::string("00550062"));
    }

    void refusesMultiLineValues()
    {
        const std::string path = file("inject.ini");
        spit(path, "[General]\nName=a\n");
        IniFile ini(path);
        std::string error;
        QVERIFY(!ini.writeString("General", "Name", "x\n[Database]\nDriver=1", &error));
        QVERIFY(!error.empty());
        QVERIFY(!ini.writeString("General", "A=B", "x"));
        QCOMPARE(slurp(path), std::string("[General]\nName=a\n"));
    }

    // tsyslog.ini beside a program that root installed: the folder is root's, the file
    // was made writable for the desk's users. A desk saves it in place.
    void savesWritableFileInFolderItCannotWrite()
    {
        QTemporaryDir root;
        const std::string dir = root.path().toStdString() + "/opt";
        QVERIFY(::mkdir(dir.c_str(), 0755) == 0);
        const std::string path = dir + "/tsyslog.ini";
        spit(path, "; desk settings\r\n[General]\r\nPort=50000\r\n");
        QVERIFY(::chmod(path.c_str(), 0666) == 0);
        const bool root_ = ::geteuid() == 0;
        // The temporary folder itself must be reachable by "nobody".
        QVERIFY(::chmod(root.path().toLocal8Bit().constData(), 0755) == 0);
        if (!root_)
            QVERIFY(::chmod(dir.c_str(), 0555) == 0);
        const ino_t before = inodeOf(path);

        std::string error;
        const bool saved = asOrdinaryUser([&] {
            IniFile ini(path);
            return ini.writeInteger("General", "Port", 50012, &error) &&
                   ini.writeString("General", "Name", "\x8e\x52\x93\x63", &error);
        });
        ::chmod(dir.c_str(), 0755);
        QVERIFY2(saved, error.c_str());
        QCOMPARE(slurp(path), std::string("; desk settings\r\n[General]\r\nPort=50012\r\n"
                                          "Name=\x8e\x52\x93\x63\r\n"));
        QCOMPARE(inodeOf(path), before);
        QCOMPARE(modeOf(path), mode_t(0666));
    }

    // A file nobody may write is left exactly as it is, with an error (root included);
    // so is a file this user may not write.
    void refusesReadOnlyFile()
    {
        const std::string path = file("frozen.ini");
        const std::string text = "[General]\nPop=20\n";
        spit(path, text);
        QVERIFY(::chmod(path.c_str(), 0444) == 0);
        std::string error;
        QVERIFY(!IniFile(path).writeInteger("General", "Pop", 5, &error));
        QVERIFY2(error.find("read-only") != std::string::npos, error.c_str());
        QCOMPARE(slurp(path), text);
        QCOMPARE(modeOf(path), mode_t(0444));

        QVERIFY(::chmod(path.c_str(), 0644) == 0);
        QVERIFY(::chmod(m_dir.path().toLocal8Bit().constData(), 0777) == 0);
        QVERIFY(!asOrdinaryUser([&] { return IniFile(path).writeInteger("General", "Pop", 5); }));
        ::chmod(m_dir.path().toLocal8Bit().constData(), 0700);
        QCOMPARE(slurp(path), text);
    }

    // Other names of the file see the change: a hard link stays the same file, a
    // symbolic link stays a link to it.
    void keepsLinks()
    {
        const std::string real = file("linked.ini");
        const std::string hard = file("hard.ini");
        const std::string soft = file("soft.ini");
        spit(real, "[General]\nPop=20\n");
        QVERIFY(::link(real.c_str(), hard.c_str()) == 0);
        QVERIFY(::symlink("linked.ini", soft.c_str()) == 0);

        QVERIFY(IniFile(hard).writeInteger("General", "Pop", 7));
        QVERIFY(IniFile(soft).writeString("General", "Name", "a"));
        const std::string expected = "[General]\nPop=7\nName=a\n";
        QCOMPARE(slurp(real), expected);
        QCOMPARE(slurp(hard), expected);
        QCOMPARE(inodeOf(real), inodeOf(hard));
        struct stat st;
        QVERIFY(::lstat(soft.c_str(), &st) == 0 && S_ISLNK(st.st_mode));
        // Shorter text than before: nothing of the old text is left behind.
        QVERIFY(IniFile(hard).writeString("General", "Name", ""));
        QCOMPARE(slurp(real), std::string("[General]\nPop=7\nName=\n"));
    }

    void reportsWriteFailure()
    {
        IniFile ini(file("no-such-folder/x.ini"));
        std::string error;
        QVERIFY(!ini.writeString("General", "Pop", "20", &error));
        QVERIFY(!error.empty());
        QVERIFY(!ini.exists());
    }
};

QTEST_GUILESS_MAIN(TestIniFile)
#include "tst_inifile.moc"
