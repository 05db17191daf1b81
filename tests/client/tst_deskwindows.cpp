// The desk's settings dialog, broadcast composer and external tools, under the offscreen
// platform: real settings files, a real UDP receiver on 127.0.0.1 for the broadcasts,
// a real program started as a tool.
#include "ClientSession.h"
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "IniFile.h"
#include "Passwd.h"
#include "ScriptedClientUi.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSetting.h"
#include "TFormSpeak.h"
#include "TTelvane.h"
#include "TestDatabases.h"
#include "ToolMenu.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QDesktopServices>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QPlainTextEdit>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>
#include <QToolButton>
#include <QUdpSocket>

#include <cstdlib>
#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

using namespace telvane;
using namespace telvane::test;

namespace {

// The settings files and the data module work on CP932 bytes while the literals here are Unicode,
// so expected values and input pass through this first.
std::string sj(const QString& text)
{
    return toCp932(text);
}

// A file that cannot be opened reads as "<absent>" and not as empty bytes, so a comparison before
// and after also notices a file that was created, even an empty one.
QByteArray fileBytes(const std::string& path)
{
    QFile f(QString::fromStdString(path));
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<absent>");
}

// Runs `step` on the next modal dialog of type T once it is up (exec() blocks the test).
// A step that fails half-way leaves the dialog open: it is then closed, so that the
// failure is reported instead of the test hanging.
template <class T> void onModal(std::function<void(T*)> step)
{
    // The timer fires only once an event loop runs, which is the one inside exec(). So onModal()
    // has to be called before the call that opens the dialog, and whatever `step` captures by
    // reference has to live until that call returns.
    QTimer::singleShot(0, [step] {
        QPointer<T> dialog;
        // The wait goes on while no modal dialog is up or while the active one is of another type,
        // because the cast then gives null.
        if (!QTest::qWaitFor([&] {
                dialog = qobject_cast<T*>(QApplication::activeModalWidget());
                return !dialog.isNull();
            })) {
            qWarning("no modal dialog came up");
            return;
        }
        // A failed QCOMPARE or QVERIFY inside the step returns from the step only. The failure is
        // recorded, but control comes back here and the test function itself runs on.
        step(dialog.data());
        // After OK or Cancel the dialog is already hidden, or gone and the pointer null, so only a
        // dialog left open by the step is rejected.
        if (dialog && dialog->isVisible())
            dialog->reject();
    });
}

// Looks through all levels below the parent, so a control is found on whichever tab page it sits.
// A wrong name ends the whole program with its name printed, which is why callers use the result
// without a null check.
template <class W> W* child(QWidget* parent, const char* name)
{
    W* w = parent->findChild<W*>(QLatin1String(name));
    if (!w)
        qFatal("missing control %s", name);
    return w;
}

// Records the settings file as it was when each box came up.
class SnapshotUi : public ScriptedClientUi
{
public:
    // Has to be set before the first box comes up, or the snapshot is taken of no file.
    std::string path;
    QList<QByteArray> fileAtBox;
    void messageBox(const QString& caption, const QString& text, Icon icon) override
    {
        // The snapshot is taken before the box is passed on, so entry n of fileAtBox belongs to
        // entry n of boxes.
        fileAtBox << fileBytes(path);
        ScriptedClientUi::messageBox(caption, text, icon);
    }
};

// Takes the addresses of one scheme that the desktop is asked to open.
class UrlCatcher : public QObject
{
    Q_OBJECT

public:
    QList<QUrl> urls;

public slots:
    // QDesktopServices calls this by its name, given as a string, so it has to stay a slot taking
    // one QUrl.
    void open(const QUrl& url) { urls << url; }
};

} // namespace

class TestDeskWindows : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    QTemporaryDir m_runtime;
    // Counts up over the whole run and goes into the settings file names, so no test or data row
    // meets the keys of an earlier one.
    int m_n = 0;

    // Makes a new settings file from lines of the form Section/Key=value and returns its path.
    // Values are stored as CP932.
    std::string iniWith(const QStringList& lines)
    {
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(path);
        for (const QString& line : lines) {
            // The first slash and the first equals sign split the line, so a value may hold both.
            // "General/Name=a" has them at 7 and 12: section "General", key of 12 - 7 - 1 = 4
            // characters "Name", value "a".
            const int slash = line.indexOf('/');
            const int eq = line.indexOf('=');
            ini.writeString(line.left(slash).toStdString(),
                            line.mid(slash + 1, eq - slash - 1).toStdString(),
                            sj(line.mid(eq + 1)));
        }
        return path;
    }

    // A data module without a database: what the composer and the pop-up need.
    std::unique_ptr<TDM1> dataModule(ScriptedClientUi& ui, Clock& clock, const QStringList& lines)
    {
        // The module works with the caller's ui and clock. Callers declare both before the module,
        // so that it is destroyed first.
        auto dm = std::make_unique<TDM1>(iniWith(lines), ui, clock);
        dm->DataModuleCreate();
        return dm;
    }

private slots:
    void initTestCase()
    {
        // Runs once before the first test. The per-user folders are moved into temporary ones, so
        // that a run neither reads nor changes the settings of the account it runs under.
        qputenv("XDG_RUNTIME_DIR", m_runtime.path().toLocal8Bit());
        qputenv("XDG_CONFIG_HOME", m_dir.filePath(QStringLiteral("config")).toLocal8Bit());
    }

    // ---- settings dialog ----

    // Opening defaults of a file without the keys, and what OK then writes, in order.
    void settingsDefaultsAndWrites()
    {
        SnapshotUi ui;
        ui.path = iniWith({"Database/PasswdKey=7", "General/Kyokuban=03",
                           "General/BackColor=$00123456", "Hide/Vexo=yes", "Syslog/View=yes"});
        const QByteArray before = fileBytes(ui.path);
        int rebuilt = 0;
        onModal<TFormSetting>([&](TFormSetting* d) {
            QCOMPARE(child<QLineEdit>(d, "EditTokuiCodeKeta")->text(), QStringLiteral("4"));
            QCOMPARE(child<QLineEdit>(d, "EditPort")->text(), QStringLiteral("50000"));
            QCOMPARE(child<QSpinBox>(d, "EditPop")->value(), 20);
            QCOMPARE(child<QSpinBox>(d, "EditTomei")->value(), 255);
            QCOMPARE(child<QLineEdit>(d, "EditBeforeDate")->text(), QStringLiteral("10"));
            QCOMPARE(child<QComboBox>(d, "cbFontColor")->currentText(), QStringLiteral("Navy"));
            QCOMPARE(child<QComboBox>(d, "cbBackColor")->currentText(),
                     QStringLiteral("$00123456"));
            QVERIFY(!child<QCheckBox>(d, "ckVexo")->isVisible());
            QVERIFY(child<QCheckBox>(d, "ckVexo")->isChecked());
            // Firebird: no host field, but its text is still written.
            QVERIFY(child<QLineEdit>(d, "EditHostName")->isHidden());
            child<QComboBox>(d, "cbDriver")->setCurrentIndex(1);
            QVERIFY(!child<QLineEdit>(d, "EditHostName")->isHidden());
            child<QLineEdit>(d, "EditHostName")->setText("db.example");
            child<QComboBox>(d, "cbDriver")->setCurrentIndex(0);
            QVERIFY(child<QLineEdit>(d, "EditHostName")->isHidden());
            child<QLineEdit>(d, "EditPassword")->setText("秘密pw");
            child<QLineEdit>(d, "EditName")->setText("山田　太郎");
            child<QLineEdit>(d, "EditPort")->setText("abc");
            child<QComboBox>(d, "cbFontColor")->setCurrentText("Red");
            child<QPushButton>(d, "BitBtn1")->click();
        });
        QVERIFY(RunSettings(ui, ui.path, nullptr, [&] { ++rebuilt; }));

        // The restart notice came first, with the file untouched; then the notice that
        // the file (0644, as made without a password) is now its owner's only.
        QCOMPARE(ui.boxes.size(), std::size_t(2));
        QVERIFY(ui.boxes[0].text.contains("プログラムを再起動してください"));
        QVERIFY(ui.boxes[1].text.contains("0600"));
        QCOMPARE(ui.fileAtBox.first(), before);
        QCOMPARE(rebuilt, 1);

        IniFile ini(ui.path);
        QCOMPARE(ini.readString("General", "TokuiCodeKeta"), std::string("4"));
        QCOMPARE(ini.readString("General", "Port"), std::string("-1"));
        QCOMPARE(ini.readString("General", "Pop"), std::string("20"));
        QCOMPARE(ini.readString("General", "FontColor"), std::string("clRed"));
        QCOMPARE(ini.readString("General", "BackColor"), std::string("$00123456"));
        QCOMPARE(ini.readString("Database", "HostName"), std::string("db.example"));
        QCOMPARE(ini.readString("Database", "Driver"), std::string("0"));
        QCOMPARE(ini.readString("Hide", "Vexo"), std::string("yes"));
        QCOMPARE(ini.readString("Hide", "LogHost"), std::string("no"));
        QCOMPARE(ini.readString("Syslog", "View"), std::string("yes"));
        QCOMPARE(fromCp932(ini.readString("General", "Name")), QStringLiteral("山田　太郎"));
        // Scrambled with the file's own key, and it decodes back.
        const std::string passwd = ini.readString("Database", "Passwd");
        QCOMPARE(passwd, EncodePasswd(sj("秘密pw"), 7));
        QCOMPARE(fromCp932(DecodePasswd(passwd, 7)), QStringLiteral("秘密pw"));

        // Keys in the order they were written (each section keeps its own order).
        QStringList general;
        for (const QByteArray& line : fileBytes(ui.path).split('\n')) {
            const QByteArray key = line.left(line.indexOf('=')).trimmed();
            if (QList<QByteArray>{"Name", "Port", "Pop", "Speak", "Tomei", "TomeiLevel",
                                  "BeforeDate", "TokuiCodeKeta", "BackColor", "FontColor"}
                    .contains(key))
                general << QString::fromLatin1(key);
        }
        QCOMPARE(general, QStringList({"BackColor", "Name", "Port", "Pop", "Speak", "Tomei",
                                       "TomeiLevel", "BeforeDate", "TokuiCodeKeta", "FontColor"}));

        // The next opening shows what was written.
        TFormSetting again(ui, ui.path);
        again.FormShow();
        QCOMPARE(child<QLineEdit>(&again, "EditPassword")->text(), QStringLiteral("秘密pw"));
        QCOMPARE(child<QComboBox>(&again, "cbFontColor")->currentText(), QStringLiteral("Red"));
    }

    // Settings files as editors and other programs leave them: the dialog shows their
    // values, and OK without changes leaves every byte as it was. A changed field is
    // the only line that changes.
    void settingsFilesKeptAsTheyAre_data()
    {
        QTest::addColumn<QByteArray>("file");
        QTest::addColumn<QString>("databaseName");
        QTest::addColumn<QString>("name");
        // Every key the dialog writes, so that none is added.
        const auto complete = [](const QByteArray& passwd, const QByteArray& mojiCode,
                                 const QByteArray& name, const QByteArray& eol) {
            QByteArray f;
            // The line end is added after each line, the last one too, so a row can append further
            // sections directly behind the result.
            for (const QByteArray& line :
                 QList<QByteArray>{"[Database]",       "HostName=db",      "DatabaseName=telvane",
                                   "Id=telvane",       "Passwd=" + passwd, "MojiCode=" + mojiCode,
                                   "Driver=1",         "SMTP=mail",        "Mail=a@example.com",
                                   "MailKubun=0",      "[General]",        "Name=" + name,
                                   "Port=50000",       "Pop=20",           "Speak=server",
                                   "Kyokuban=03",      "Tomei=no",         "TomeiLevel=255",
                                   "BeforeDate=10",    "TokuiCodeKeta=4",  "BackColor=clYellow",
                                   "FontColor=clNavy", "[Tool]",           "ToolPath1=",
                                   "ToolName1=",       "ToolPath2=",       "ToolName2=",
                                   "ToolPath3=",       "ToolName3=",       "ToolPath4=",
                                   "ToolName4=",       "[Hide]",           "LogHost=no",
                                   "Vexo=no"})
                f += line + eol;
            return f;
        };
        // The name as a correct file holds it, in CP932. The last row uses UTF-8 bytes in its
        // place.
        const QByteArray yamada = QByteArray::fromStdString(sj("山田"));
        // The mark stands directly before "[Database]". A reader that took it as part of the line
        // would miss that section, and DatabaseName would come back empty.
        QTest::newRow("UTF-8 byte-order mark, CR LF")
            << "\xEF\xBB\xBF" + complete("", "0", yamada, "\r\n") << "telvane"
            << "山田";
        QTest::newRow("LF") << complete("", "0", yamada, "\n") << "telvane"
                            << "山田";
        // The later sections hold "other" for both values. It must not be shown in the dialog, and
        // OK must leave these lines where they are.
        QTest::newRow("duplicate sections: the first counts")
            << complete("", "0", yamada, "\r\n") +
                   "[database]\r\nDatabaseName=other\r\n[General]\r\nName=other\r\n"
            << "telvane"
            << "山田";
        // The stored text is no output of the scrambling. OK without a change must not scramble it
        // either, or the line would differ.
        QTest::newRow("Passwd not scrambled")
            << complete("plain secret", "0", yamada, "\r\n") << "telvane"
            << "山田";
        QTest::newRow("MojiCode=2") << complete("", "2", yamada, "\r\n") << "telvane"
                                    << "山田";
        // Written by an editor in UTF-8: not Shift_JIS, and 𠮷 has no Shift_JIS code.
        QTest::newRow("a name with 𠮷 in UTF-8")
            << complete("", "0", QStringLiteral("𠮷野家").toUtf8(), "\r\n") << "telvane"
            << QString();
    }
    void settingsFilesKeptAsTheyAre()
    {
        QFETCH(QByteArray, file);
        QFETCH(QString, databaseName);
        QFETCH(QString, name);
        ScriptedClientUi ui;
        const std::string path =
            m_dir.filePath(QStringLiteral("kept%1.ini").arg(++m_n)).toStdString();
        {
            // Written as raw bytes and not through IniFile, so that the row's mark, line ends and
            // duplicates reach the disk unchanged. The inner block closes the file before it is
            // read.
            QFile f(QString::fromStdString(path));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(file);
        }
        QCOMPARE(IniFile(path).readString("Database", "DatabaseName"), sj(databaseName));
        onModal<TFormSetting>([&](TFormSetting* d) {
            QCOMPARE(child<QLineEdit>(d, "EditDatabaseName")->text(), databaseName);
            // The row with UTF-8 bytes gives no expected name. What the field shows for them is
            // left open; the row only demands that the bytes survive OK.
            if (!name.isEmpty())
                QCOMPARE(child<QLineEdit>(d, "EditName")->text(), name);
            child<QPushButton>(d, "BitBtn1")->click();
        });
        // An empty callback is allowed here: there is no tool menu to rebuild.
        QVERIFY(RunSettings(ui, path, nullptr, {}));
        QCOMPARE(fileBytes(path), file);

        // One field changed: that line alone changes.
        onModal<TFormSetting>([](TFormSetting* d) {
            child<QLineEdit>(d, "EditSpeak")->setText("10.0.0.255");
            child<QPushButton>(d, "BitBtn1")->click();
        });
        QVERIFY(RunSettings(ui, path, nullptr, {}));
        QByteArray expected = file;
        // "Speak=server" occurs once in each row, so the replacement touches one line. The new
        // value is 4 bytes longer, so the lines after it move but must keep their content.
        expected.replace("Speak=server", "Speak=10.0.0.255");
        QCOMPARE(fileBytes(path), expected);
    }

    // A typed text that Shift_JIS cannot hold is refused with the characters named; the
    // dialog stays and nothing is written.
    void settingsRefuseTextShiftJisCannotHold()
    {
        ScriptedClientUi ui;
        const std::string path = iniWith({"General/Name=a"});
        const QByteArray before = fileBytes(path);
        bool stayed = false;
        onModal<TFormSetting>([&](TFormSetting* d) {
            // 野 and 家 have Shift_JIS codes and must not be named in the message, which therefore
            // lists "𠮷😀" without them. Both refused characters take two UTF-16 units each, so the
            // check has to work on whole characters and not on single units.
            child<QLineEdit>(d, "EditName")->setText(QStringLiteral("𠮷野家😀"));
            child<QPushButton>(d, "BitBtn1")->click();
            stayed = d->isVisible();
            // OK was refused, so the dialog is still running. Cancel ends it, and RunSettings()
            // returns false.
            child<QPushButton>(d, "BitBtn2")->click();
        });
        QVERIFY(!RunSettings(ui, path, nullptr, {}));
        QVERIFY(stayed);
        QCOMPARE(ui.boxes.size(), std::size_t(1));
        QVERIFY2(ui.boxes[0].text.contains(QStringLiteral("「名前」")) &&
                     ui.boxes[0].text.contains(QStringLiteral("𠮷😀")),
                 qPrintable(ui.boxes[0].text));
        QCOMPARE(fileBytes(path), before);
    }

    // Cancel writes nothing, also when there was no file.
    void settingsCancelWritesNothing_data()
    {
        QTest::addColumn<bool>("fileExists");
        QTest::newRow("existing file") << true;
        QTest::newRow("no file") << false;
    }
    void settingsCancelWritesNothing()
    {
        QFETCH(bool, fileExists);
        ScriptedClientUi ui;
        std::string path = iniWith({"General/Name=a", "General/Port=5"});
        // The second row gets a path that has never existed. Both readings of it give "<absent>",
        // so a file created by Cancel would be noticed.
        if (!fileExists) {
            QFile::remove(QString::fromStdString(path));
            path += ".absent";
        }
        const QByteArray before = fileBytes(path);
        bool rebuilt = false;
        onModal<TFormSetting>([](TFormSetting* d) {
            // Gives Cancel a real change to throw away; with untouched fields the test could pass
            // even if Cancel saved.
            child<QLineEdit>(d, "EditName")->setText("changed");
            child<QPushButton>(d, "BitBtn2")->click();
        });
        QVERIFY(!RunSettings(ui, path, nullptr, [&] { rebuilt = true; }));
        QCOMPARE(fileBytes(path), before);
        QVERIFY(!rebuilt);
        // The restart notice belongs to OK; Cancel shows no box at all.
        QVERIFY(ui.boxes.empty());
    }

    // The checks on leaving the two numeric fields.
    void settingsNumericChecks_data()
    {
        // "after" is the field's text once the focus has left it. An empty "message" means that
        // the text is accepted, and decides below whether OK may close the dialog.
        QTest::addColumn<QString>("field");
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("message");
        QTest::addColumn<QString>("after");
        const QString range = "0～20の範囲で入力して下さい。";
        const QString number = "数値で入力して下さい。";
        QTest::newRow("digits 21") << "EditTokuiCodeKeta"
                                   << "21" << range << "0";
        // A negative number is still a number, so it gets the range message and not the one for
        // letters.
        QTest::newRow("digits -1") << "EditTokuiCodeKeta"
                                   << "-1" << range << "0";
        QTest::newRow("digits letters") << "EditTokuiCodeKeta"
                                        << "abc" << number << "0";
        // A blank counts as an empty field and becomes 0 without a message, while letters become 0
        // with one.
        QTest::newRow("digits empty") << "EditTokuiCodeKeta"
                                      << " "
                                      << ""
                                      << "0";
        QTest::newRow("digits 20") << "EditTokuiCodeKeta"
                                   << "20"
                                   << ""
                                   << "20";
        QTest::newRow("days empty") << "EditBeforeDate"
                                    << ""
                                    << ""
                                    << "0";
        QTest::newRow("days letters") << "EditBeforeDate"
                                      << "x1" << number << "0";
        // The limit of 20 belongs to the digits field only; 400 days stay as typed.
        QTest::newRow("days without range") << "EditBeforeDate"
                                            << "400"
                                            << ""
                                            << "400";
    }
    void settingsNumericChecks()
    {
        QFETCH(QString, field);
        QFETCH(QString, typed);
        QFETCH(QString, message);
        QFETCH(QString, after);
        ScriptedClientUi ui;
        TFormSetting d(ui, iniWith({"General/Name=a"}));
        d.FormShow();
        d.show();
        // The dialog is shown without exec() so that the test can move the focus itself. A control
        // reports focus only in an active window, hence the wait.
        QVERIFY(QTest::qWaitForWindowActive(&d));
        auto* edit = child<QLineEdit>(&d, field.toLatin1().constData());
        // A control on a page that is not in front cannot take the focus, so the first page is
        // brought up before.
        d.findChild<QTabWidget*>()->setCurrentIndex(0);
        edit->setFocus();
        QTRY_VERIFY(edit->hasFocus());
        edit->setText(typed);
        // The focus moves within this call, and the field's check with it. That is why the text
        // can be compared on the next line without waiting.
        child<QLineEdit>(&d, "EditName")->setFocus(); // leave the field
        QCOMPARE(edit->text(), after);
        QCOMPARE(ui.boxes.empty() ? QString() : ui.boxes.back().text, message);
        // After a refusal the focus goes back to the field. This may happen a little later through
        // the event loop, so it is waited for.
        if (!message.isEmpty())
            QTRY_VERIFY(edit->hasFocus());
        // OK is refused as long as a field holds a refused text.
        edit->setText(typed);
        // Leaving the field had replaced a refused text by 0, so it was typed again. Calling
        // accept() directly means that OK has to make the check itself, without a change of focus
        // before it.
        d.accept();
        QCOMPARE(d.result() == QDialog::Accepted, message.isEmpty());
    }

    // The password goes only into a file others cannot read: a desk's own 0644 file is
    // made 0600 (and the user told); a file of another user's that others can read is
    // refused, and nothing is written.
    void settingsPasswordFileMadePrivate()
    {
        ScriptedClientUi ui;
        const std::string path = iniWith({"General/Name=a"});
        QVERIFY(::chmod(path.c_str(), 0644) == 0);
        TFormSetting d(ui, path);
        d.FormShow();
        child<QLineEdit>(&d, "EditPassword")->setText("secret");
        QVERIFY(d.WriteSettings());
        struct stat st
        {
        };
        QVERIFY(::stat(path.c_str(), &st) == 0);
        QCOMPARE(st.st_mode & 07777, mode_t(0600));
        QVERIFY(!ui.boxes.empty());
        QVERIFY2(ui.boxes.back().text.contains("0600"), qPrintable(ui.boxes.back().text));
        QCOMPARE(DecodePasswd(IniFile(path).readString("Database", "Passwd")), "secret");
        if (::geteuid() != 0)
            return;
        // Root's file that anybody may write and read, written by another user (nobody),
        // who may not change its mode: refused, the file as it was.
        QTemporaryDir shared;
        QVERIFY(::chmod(shared.path().toLocal8Bit().constData(), 0755) == 0);
        const std::string other = (shared.path() + "/tsyslog.ini").toStdString();
        const QByteArray before = "[General]\r\nName=b\r\n";
        {
            QFile f(QString::fromStdString(other));
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write(before);
        }
        QVERIFY(::chmod(other.c_str(), 0666) == 0);
        ScriptedClientUi ui2;
        const uid_t uid = ::geteuid();
        QVERIFY(::seteuid(65534) == 0);
        bool written = true;
        {
            TFormSetting d2(ui2, other);
            d2.FormShow();
            child<QLineEdit>(&d2, "EditPassword")->setText("secret");
            written = d2.WriteSettings();
        }
        QVERIFY(::seteuid(uid) == 0);
        QVERIFY(!written);
        QVERIFY(!ui2.errors.isEmpty());
        QVERIFY2(ui2.errors.back().contains(QStringLiteral("パスワードを書いていません")),
                 qPrintable(ui2.errors.back()));
        QFile f(QString::fromStdString(other));
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), before);
    }

    // "..." puts the chosen file's path into its field.
    void settingsFileChooser()
    {
        ScriptedClientUi ui;
        TFormSetting d(ui, iniWith({}));
        d.FormShow();
        ui.openAnswer = QStringLiteral("/opt/tools/電話帳.sh");
        child<QToolButton>(&d, "sb3")->click();
        QCOMPARE(child<QLineEdit>(&d, "EditTool3")->text(), QStringLiteral("/opt/tools/電話帳.sh"));
        // No answer stands for a cancelled file chooser: the field keeps the path chosen before.
        ui.openAnswer.reset();
        child<QToolButton>(&d, "sb3")->click();
        QCOMPARE(child<QLineEdit>(&d, "EditTool3")->text(), QStringLiteral("/opt/tools/電話帳.sh"));
    }

    // A first start without tsyslog.ini opens the dialog; what it writes lets the desk
    // connect on the next start, and a tool set there is in the menu at once.
    void firstStartThroughTheDialog()
    {
        TestDatabase db;
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "firststart", db, why), why.constData());
        const std::string path = m_dir.filePath("first/tsyslog.ini").toStdString();
        // Only the folder is made. The settings file itself must be absent for the session to ask
        // for the dialog.
        QDir().mkpath(m_dir.filePath("first"));
        // Binding to port 0 lets the system pick a free port. The probe is closed when the lambda
        // returns, so the session can bind the same number afterwards.
        const quint16 port = [] {
            QUdpSocket probe;
            probe.bind(QHostAddress::AnyIPv4, 0);
            return probe.localPort();
        }();

        ScriptedClientUi ui;
        FixedClock clock;
        ClientOptions options;
        options.iniPath = QString::fromStdString(path);
        {
            // The inner block ends the first session before the second one starts with the same
            // options and the same port.
            ClientSession first(ui, clock, options);
            // Called from within Start(). The step is queued first because the main window's
            // RunSettings() blocks until the dialog closes.
            ui.onSettings = [&] {
                onModal<TFormSetting>([&](TFormSetting* d) {
                    // Index 1 has to fit the MySQL database made above; it also brings up the host
                    // field filled next.
                    child<QComboBox>(d, "cbDriver")->setCurrentIndex(1);
                    child<QLineEdit>(d, "EditHostName")
                        ->setText(QString::fromStdString(db.hostName));
                    child<QLineEdit>(d, "EditDatabaseName")
                        ->setText(QString::fromStdString(db.databaseName));
                    child<QLineEdit>(d, "EditID")->setText(QString::fromStdString(db.userName));
                    child<QLineEdit>(d, "EditPassword")
                        ->setText(QString::fromStdString(db.password));
                    child<QLineEdit>(d, "EditPort")->setText(QString::number(port));
                    // A tool needs both a path and a name to appear in the menu. This one is not
                    // started here.
                    child<QLineEdit>(d, "EditTool1")->setText("/bin/true");
                    child<QLineEdit>(d, "EditToolName1")->setText("電話帳");
                    child<QPushButton>(d, "BitBtn1")->click();
                });
                first.MainWindow()->RunSettings();
            };
            QCOMPARE(first.Start(), ClientSession::Result::Running);
            QCOMPARE(ui.calls.first(), QStringLiteral("settings"));
            // The settings were written during this start, but they take effect only on the next
            // one: the port is not yet listened on. The tool menu, in contrast, is rebuilt at
            // once.
            QVERIFY(!first.MainWindow()->Telvane1()->Active());
            QCOMPARE(first.MainWindow()->ToolPop()->actions().size(), 1);
            QCOMPARE(first.MainWindow()->ToolPop()->actions()[0]->text(), QStringLiteral("電話帳"));
            first.MainWindow()->close();
        }
        // The handler refers to the first session, which no longer exists, so it is removed before
        // the second start.
        ui.onSettings = nullptr;
        ui.calls.clear();
        ClientSession second(ui, clock, options);
        QCOMPARE(second.Start(), ClientSession::Result::Running);
        QVERIFY(!ui.calls.contains("settings"));
        // Start() returns before the database is connected; the connection comes up later through
        // the event loop, with up to 20 seconds allowed.
        QTRY_VERIFY_WITH_TIMEOUT(second.DataModule()->isConnected(), 20000);
        QCOMPARE(second.MainWindow()->Telvane1()->PortNo(), int(port));
        QVERIFY(second.MainWindow()->Telvane1()->Active());
        second.MainWindow()->close();
        dropTestDatabase(db);
    }

    // ---- broadcast composer ----

    void speakDatagram_data()
    {
        QTest::addColumn<QByteArray>("text");
        QTest::addColumn<QByteArray>("datagram");
        QTest::newRow("two lines") << QByteArray("A\r\nB") << QByteArray("Speak:A<br>B");
        QTest::newRow("line break at the end")
            << QByteArray("A\r\nB\r\n") << QByteArray("Speak:A<br>B<br>");
        QTest::newRow("empty") << QByteArray() << QByteArray("Speak:");
        QTest::newRow("lone CR and LF stay")
            << QByteArray("A\rB\nC") << QByteArray("Speak:A\rB\nC");
    }
    void speakDatagram()
    {
        QFETCH(QByteArray, text);
        QFETCH(QByteArray, datagram);
        // Only the pair CR LF turns into "<br>". A memo's own text has a bare LF at each line end,
        // so a caller has to convert it to CR LF first or the breaks are lost.
        QCOMPARE(QByteArray::fromStdString(SpeakDatagram(text.toStdString())), datagram);
    }

    // Typed text, the sign lines with a fixed clock and the send, caught by a real receiver.
    void speakSendsOneDatagram()
    {
        QUdpSocket receiver;
        // Port 0 asks for a free port; its number goes to SpeakPort below, so that the composer
        // sends to this receiver.
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        ScriptedClientUi ui;
        FixedClock clock;
        // The 42 seconds must not show in the sign line, and the single digits must be padded:
        // 05/06/01 09:05, with the year first.
        clock.current = QDateTime(QDate(2005, 6, 1), QTime(9, 5, 42));
        auto dm = dataModule(ui, clock, {"General/Speak=127.0.0.1", "General/Name=佐藤"});
        TFormSpeak speak(*dm);
        speak.SpeakPort = receiver.localPort();
        onModal<TFormSpeak>([](TFormSpeak* s) {
            auto* memo = child<QPlainTextEdit>(s, "Memo1");
            memo->setPlainText("会議は3時\nB室");
            child<QPushButton>(s, "btnSign")->click();
            // The last line typed had no line end, so the sign adds one before its dashes;
            // otherwise they would hang on to "B室".
            QCOMPARE(memo->toPlainText(),
                     QStringLiteral("会議は3時\nB室\n ------\n05/06/01 09:05 from 佐藤\n"));
            child<QPushButton>(s, "btnSend")->click();
        });
        speak.ShowSpeak({});
        QVERIFY(!speak.isVisible());
        // The dialog is closed by now, but the datagram arrives through the event loop, so it is
        // waited for.
        QTRY_VERIFY(receiver.hasPendingDatagrams());
        QByteArray got(int(receiver.pendingDatagramSize()), '\0');
        receiver.readDatagram(got.data(), got.size());
        // The bytes are compared in CP932 and not as Unicode text, since that is what goes over
        // the wire. Each line end, the last one included, has become "<br>".
        QCOMPARE(got, QByteArray::fromStdString(
                          sj("Speak:会議は3時<br>B室<br> ------<br>05/06/01 09:05 from 佐藤<br>")));
        QVERIFY(!receiver.hasPendingDatagrams());
        QVERIFY(ui.boxes.empty());
    }

    // The composer counts the datagram's bytes as the user types and refuses a text the
    // daemon would drop (over 8192 bytes with "Speak:"); a text that fits goes out, also
    // to a host given by name (resolved without the window waiting).
    void speakTooLongIsRefused()
    {
        QUdpSocket receiver;
        QVERIFY(receiver.bind(QHostAddress::LocalHost, 0));
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, {"General/Speak=localhost"});
        TFormSpeak speak(*dm);
        speak.SpeakPort = receiver.localPort();
        // "Speak:" takes 6 bytes, so 8192 - 6 = 8186 letters fill a datagram exactly to the limit.
        const QString fits(int(kSpeakDatagramMax) - 6, QLatin1Char('a'));
        onModal<TFormSpeak>([&](TFormSpeak* s) {
            auto* memo = child<QPlainTextEdit>(s, "Memo1");
            auto* bytes = child<QLabel>(s, "lblBytes");
            QCOMPARE(bytes->text(), QStringLiteral("6 / 8192 バイト"));
            // 2 bytes a kanji, 4 for a line break ("<br>").
            memo->setPlainText(QStringLiteral("会議\n"));
            // 6 for the prefix, 2 x 2 for the kanji and 4 for the break make 14.
            QCOMPARE(bytes->text(), QStringLiteral("14 / 8192 バイト"));
            // One more character of 2 bytes gives 6 + 8186 + 2 = 8194, two over the limit. In
            // characters it would be only one over, so the test also tells bytes from characters.
            memo->setPlainText(fits + QStringLiteral("あ"));
            QCOMPARE(bytes->text(), QStringLiteral("8194 / 8192 バイト"));
            child<QPushButton>(s, "btnSend")->click();
            QVERIFY(s->isVisible());
            QCOMPARE(ui.boxes.size(), std::size_t(1));
            QVERIFY2(ui.boxes[0].text.contains(QStringLiteral("8192 バイトまで")) &&
                         ui.boxes[0].text.contains(QStringLiteral("8194")),
                     qPrintable(ui.boxes[0].text));
            // A refusal must not cost the user the text: it stays whole and can be shortened.
            QCOMPARE(memo->toPlainText(), fits + QStringLiteral("あ"));
            memo->setPlainText(fits);
            child<QPushButton>(s, "btnSend")->click();
        });
        speak.ShowSpeak({});
        QCOMPARE(speak.result(), int(QDialog::Accepted));
        // The composer has already closed with success while the name is still being looked up, so
        // the datagram may take a while. The form stays alive during the wait.
        QTRY_VERIFY_WITH_TIMEOUT(receiver.hasPendingDatagrams(), 10000);
        QByteArray got(int(receiver.pendingDatagramSize()), '\0');
        receiver.readDatagram(got.data(), got.size());
        // A datagram of exactly the limit goes out; only more than that is refused.
        QCOMPARE(got.size(), int(kSpeakDatagramMax));
        QCOMPARE(got, "Speak:" + fits.toLatin1());
        QCOMPARE(ui.boxes.size(), std::size_t(1));
    }

    // The phrase list: a first phrase at the top, a choice added once per change.
    void speakPhrases()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, {"General/Speak=127.0.0.1"});
        TFormSpeak speak(*dm);
        speak.SpeakPort = 9; // discard: nothing is sent in this test
        onModal<TFormSpeak>([&](TFormSpeak* s) {
            auto* cb1 = child<QComboBox>(s, "cb1");
            auto* memo = child<QPlainTextEdit>(s, "Memo1");
            // The phrase handed to ShowSpeak() plus two that the form brings itself.
            QCOMPARE(cb1->count(), 3);
            QCOMPARE(cb1->itemText(0), QStringLiteral("0312345678 ㈱山田製作所さんと，"));
            QCOMPARE(cb1->itemText(1), QStringLiteral("後で替わってください。"));
            QVERIFY(memo->toPlainText().isEmpty());
            // The same choice twice is one change, so the phrase must appear once in the memo.
            cb1->setCurrentIndex(0);
            cb1->setCurrentIndex(0);
            // Typed at the cursor, which stands behind the line end of the first phrase. This text
            // has no line end, so the next phrase has to add one before itself.
            memo->insertPlainText("急ぎ");
            cb1->setCurrentIndex(2);
            QCOMPARE(
                memo->toPlainText(),
                QStringLiteral(
                    "0312345678 ㈱山田製作所さんと，\n急ぎ\n後でかけ直すと伝えてください。\n"));
            // Cancel asks first; "Cancel" keeps the window.
            ui.confirmAnswer = false;
            child<QPushButton>(s, "BitBtn2")->click();
            QCOMPARE(ui.confirms.back().text, QStringLiteral("中止します。よろしいですか？"));
            QCOMPARE(ui.confirms.back().caption, QStringLiteral("確認"));
            QVERIFY(s->isVisible());
            // Esc is the same cancel: it asks too, and the text stays on "Cancel".
            const std::size_t asked = ui.confirms.size();
            QTest::keyClick(memo, Qt::Key_Escape);
            QCOMPARE(ui.confirms.size(), asked + 1);
            QVERIFY(s->isVisible());
            QVERIFY(!memo->toPlainText().isEmpty());
            ui.confirmAnswer = true;
            child<QPushButton>(s, "BitBtn2")->click();
        });
        // The phrase is handed over in CP932, which has a code for ㈱, and shows up as the first
        // entry of the list.
        speak.ShowSpeak(sj("0312345678 ㈱山田製作所さんと，"));
        QCOMPARE(speak.result(), int(QDialog::Rejected));
    }

    // Without a Speak address: the warning and no window; the address is read at each opening.
    void speakWithoutAddress()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, {"General/Name=a"});
        TFormSpeak speak(*dm);
        // No step is queued, because no window may open here: the call returns right after the
        // warning.
        speak.ShowSpeak({});
        QCOMPARE(ui.boxes.size(), std::size_t(1));
        QCOMPARE(ui.boxes[0].text, QStringLiteral("同報アドレスが設定されていません。「設定」画面を"
                                                  "開いて正しくセットしてください。"));
        QCOMPARE(ui.boxes[0].icon, UiSeam::Icon::Warning);
        QVERIFY(!speak.isVisible());

        // Written through a second IniFile while the data module lives on. The next composer can
        // find the address only if it goes back to the file and does not use what the module read
        // at its start.
        IniFile(dm->iniPath()).writeString("General", "Speak", "127.0.0.1");
        TFormSpeak again(*dm);
        onModal<TFormSpeak>([](TFormSpeak* s) { s->reject(); });
        again.ShowSpeak({});
        QCOMPARE(again.SpeakAddress, std::string("127.0.0.1"));
        QCOMPARE(ui.boxes.size(), std::size_t(1));
    }

    // The pop-up's broadcast button: countdown stopped, the phrase about the call first.
    void popUpSpeakButton()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        auto dm = dataModule(ui, clock, {"General/Speak=127.0.0.1"});
        auto* pop = new TFormPop(*dm, false);
        pop->SetCall("0312345678", sj("㈱山田製作所"), "", "", "", 30);
        pop->show();
        QString first;
        QPoint offCentre;
        // Text and position are only noted inside the step and compared after the click has
        // returned, when the composer is closed again.
        onModal<TFormSpeak>([&](TFormSpeak* s) {
            first = child<QComboBox>(s, "cb1")->itemText(0);
            // Centred on the screen, not over the pop-up at its right edge.
            offCentre = s->geometry().center() -
                        QGuiApplication::primaryScreen()->availableGeometry().center();
            s->reject();
        });
        child<QPushButton>(pop, "btnSpeak")->click();
        QCOMPARE(first, QStringLiteral("0312345678 ㈱山田製作所さんと，"));
        // (within the few pixels the layout adds to the requested size once shown)
        QVERIFY2(std::abs(offCentre.x()) <= 4 && std::abs(offCentre.y()) <= 4,
                 qPrintable(QStringLiteral("%1,%2").arg(offCentre.x()).arg(offCentre.y())));
        QVERIFY(!pop->IsCounting());
        pop->close();
    }

    // ---- external tools ----

    void toolMenu()
    {
        const QString marker = m_dir.filePath("tool3-ran");
        const QString script = m_dir.filePath("tool3.sh");
        {
            // The inner block closes the script before it is started: Linux refuses to run a file
            // that is still open for writing.
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            // Written aside and renamed, so the marker never exists half-written.
            f.write("#!/bin/sh\npwd > '" + marker.toUtf8() + ".part' && mv '" + marker.toUtf8() +
                    ".part' '" + marker.toUtf8() + "'\n");
        }
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Four slots, two of them incomplete: the second has a path without a name, the fourth a
        // name without a path. Neither gives an item, so the menu holds the first and the third.
        const std::string path = iniWith({"Tool/ToolPath1=/bin/true", "Tool/ToolName1=電話帳",
                                          "Tool/ToolPath2=/bin/true", "Tool/ToolName3=顧客&検索",
                                          "Tool/ToolPath3=" + script, "Tool/ToolName4=名前だけ"});
        QMenu menu;
        ToolMenu tools(path, &menu);
        QStringList asked;
        // Notes the title asked for and then does the real search, so the order "look for a
        // window, then start" is tested as it runs.
        tools.bringForward = [&](const QString& title) {
            asked << title;
            return BringWindowForward(title); // no X display here: nothing found
        };
        tools.BuildToolMenu();
        const QList<QAction*> items = menu.actions();
        QCOMPARE(items.size(), 2);
        QCOMPARE(items[0]->text(), QStringLiteral("電話帳"));
        // A single & in a menu text marks a shortcut letter, so it is doubled for display. The
        // window title asked for below keeps the single one.
        QCOMPARE(items[1]->text(), QStringLiteral("顧客&&検索"));

        items[1]->trigger();
        QCOMPARE(asked, QStringList({"顧客&検索"}));
        QTRY_VERIFY(QFile::exists(marker));
        QFile ran(marker);
        QVERIFY(ran.open(QIODevice::ReadOnly));
        QCOMPARE(ran.readAll().trimmed(), m_dir.path().toUtf8()); // started in its own folder

        // A window with the tool's title: brought forward, nothing started.
        QString opened;
        // From here on both hooks are replaced: the answer about the window is fixed, and a start
        // is only noted, so no program runs.
        tools.bringForward = [](const QString&) { return true; };
        tools.openPath = [&](const QString& p) { opened = p; };
        menu.actions()[0]->trigger();
        QVERIFY(opened.isEmpty());
        tools.bringForward = [](const QString&) { return false; };
        menu.actions()[0]->trigger();
        QCOMPARE(opened, QStringLiteral("/bin/true"));

        // Rebuilding replaces the items; clearing leaves none.
        IniFile(path).writeString("Tool", "ToolName2", sj("二番"));
        // Old items have to go first: without that the menu would show 2 + 3 = 5.
        tools.BuildToolMenu();
        QCOMPARE(menu.actions().size(), 3);
        tools.ClearToolMenu();
        QVERIFY(menu.actions().isEmpty());
    }

    // A tool given as a program's bare name is found on the search path; an address goes
    // to the desktop as it stands.
    void toolPathsOpenLikeAShell()
    {
        const QString bin = m_dir.filePath("bin");
        QVERIFY(QDir().mkpath(bin));
        const QString marker = m_dir.filePath("bare-name-ran");
        const QString script = bin + "/telvane-probe-tool";
        {
            QFile f(script);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\ntouch '" + marker.toUtf8() + "'\n");
        }
        QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // Kept so that the changed search path is in force only during the call; later tools and
        // tests need the old one.
        const QByteArray oldPath = qgetenv("PATH");
        qputenv("PATH", bin.toLocal8Bit() + ":" + oldPath);
        OpenWithShell(QStringLiteral("telvane-probe-tool"));
        // Put back right after the call, so the tool has to be looked up within OpenWithShell()
        // and not at some later time.
        qputenv("PATH", oldPath);
        QTRY_VERIFY(QFile::exists(marker));

        // A same-named program in the working folder is never the tool: the one on the
        // search path runs, also with "." or an empty entry on the path.
        const QString work = m_dir.filePath("work");
        QVERIFY(QDir().mkpath(work));
        const QString decoy = m_dir.filePath("decoy-ran");
        {
            QFile f(work + "/telvane-probe-tool");
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\ntouch '" + decoy.toUtf8() + "'\n");
        }
        QFile::setPermissions(work + "/telvane-probe-tool",
                              QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The first run left the marker behind; without removing it the check below would pass
        // even if nothing ran.
        QFile::remove(marker);
        const QString oldCwd = QDir::currentPath();
        QVERIFY(QDir::setCurrent(work));
        // "." and the empty entry between the two colons both mean the working folder, and both
        // stand before the right folder. A plain search in path order would find the decoy first.
        qputenv("PATH", ".::" + bin.toLocal8Bit() + ":" + oldPath);
        OpenWithShell(QStringLiteral("telvane-probe-tool"));
        qputenv("PATH", oldPath);
        QDir::setCurrent(oldCwd);
        QTRY_VERIFY(QFile::exists(marker));
        // A file that must not appear cannot be waited for, so a wrongly started decoy gets a
        // moment to leave its mark.
        QTest::qWait(200);
        QVERIFY(!QFile::exists(decoy));

        // A path in double quotes, with a blank in it, starts its script.
        const QString quoted = m_dir.filePath("quoted tool.sh");
        const QString quotedRan = m_dir.filePath("quoted-ran");
        {
            QFile f(quoted);
            QVERIFY(f.open(QIODevice::WriteOnly));
            f.write("#!/bin/sh\ntouch '" + quotedRan.toUtf8() + "'\n");
        }
        QFile::setPermissions(quoted, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        // The quotes are not part of the file name and have to be taken off, and the blank must
        // not split the path into program and argument.
        OpenWithShell("\"" + quoted + "\"");
        QTRY_VERIFY(QFile::exists(quotedRan));

        UrlCatcher catcher;
        // A scheme of the test's own, so the address is caught here and no browser is opened. The
        // handler is removed again before the catcher goes out of scope.
        QDesktopServices::setUrlHandler(QStringLiteral("telvanetest"), &catcher, "open");
        OpenWithShell(QStringLiteral("telvanetest://intranet/phonebook?q=1"));
        QDesktopServices::unsetUrlHandler(QStringLiteral("telvanetest"));
        // Caught exactly once and with its query intact; no waiting is needed because the handler
        // is called within OpenWithShell().
        QCOMPARE(catcher.urls, QList<QUrl>({QUrl("telvanetest://intranet/phonebook?q=1")}));
    }
};

// Makes the QApplication that the widgets need and runs the tests in order. The .moc file is
// included after it because classes with Q_OBJECT are declared in this source file and not in a
// header.
QTEST_MAIN(TestDeskWindows)
#include "tst_deskwindows.moc"
