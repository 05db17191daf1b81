// The window "顧客データ取込" over the demo office on MariaDB and embedded Firebird: the
// preview with its mapping and problem list, "取込" held back while a problem is listed,
// the import through the desk's worker with its progress, and a cancel that leaves nothing.
#include "DeskDatabase.h"
#include "MastersFixture.h"
#include "TFormTokuiImport.h"

#include <QCheckBox>
#include <QComboBox>
#include <QDir>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTableWidget>
#include <QTest>

using namespace telvane;
using namespace telvane::test;

// QFETCH and addColumn carry the engine in a QVariant, so the type must be a registered metatype.
// The macro has to stand outside every namespace and before the first use.
Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// The file is opened without Text mode, so the CRLFs and encoded bytes land exactly as given.
// QFile closes on return, so the content is complete before the caller uses the path; an existing
// file of that name is replaced.
QString writeFile(const QTemporaryDir& dir, const QString& name, const std::string& bytes)
{
    const QString path = dir.filePath(name);
    QFile f(path);
    f.open(QIODevice::WriteOnly);
    f.write(bytes.data(), qint64(bytes.size()));
    return path;
}

// The table name goes into the SQL text as it is, so pass fixed names only. The count comes back
// as text under the alias C.
int count(db::Connection& c, const char* table)
{
    return std::stoi(c.query(std::string("select Count(*) C from ") + table).at(0, "C").bytes);
}

} // namespace

class TestTokuiImport : public QObject
{
    Q_OBJECT

    MasterDbs m_dbs;
    QTemporaryDir m_dir;

    // Member order matters: destruction runs in reverse, so the form goes before the database and
    // desk it was built on.
    struct Window
    {
        MasterDesk desk;
        std::unique_ptr<DeskDatabase> database;
        std::unique_ptr<TFormTokuiImport> form;
    };

    // Gives null when the desk does not start, so callers check it first. The expected totals (6
    // after an import, 4 after a cancel) rest on each call beginning with the demo's four
    // customers.
    std::unique_ptr<Window> open(Engine engine)
    {
        auto w = std::make_unique<Window>();
        if (!w->desk.start(m_dbs.get(engine), 0))
            return nullptr;
        // Built from what the desk's own connection opened with, so it can only follow a
        // successful start.
        w->database = std::make_unique<DeskDatabase>(w->desk.dm->OpenedParams(),
                                                     w->desk.dm->SessionStatements());
        w->form = std::make_unique<TFormTokuiImport>(*w->desk.dm, *w->database,
                                                     [] { return CounterTokuiID(); });
        w->form->show();
        return w;
    }

    // Chooses the file through the dialog's seam and waits for the database's check.
    static bool choose(TFormTokuiImport& form, const QString& path)
    {
        // The spy must exist before the click, because the signal may arrive during it.
        QSignalSpy checked(&form, &TFormTokuiImport::checked);
        form.ChooseFile = [path] { return path; };
        QTest::mouseClick(form.findChild<QPushButton*>("btnBrowse"), Qt::LeftButton);
        // wait() counts only signals emitted after it begins; without the count test, a check
        // already finished would run into the timeout.
        return checked.count() > 0 || checked.wait(20000);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(m_dir.isValid());
        // Both engines are opened up front. If either throws, the skip here drops every test,
        // including the rows of the engine that works.
        try {
            m_dbs.get(Engine::MySql);
            m_dbs.get(Engine::FirebirdEmbedded);
        } catch (const std::exception& e) {
            QSKIP(e.what());
        }
    }

    void engines_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::newRow("mariadb") << Engine::MySql;
        QTest::newRow("firebird-embedded") << Engine::FirebirdEmbedded;
    }

    // Problems listed per line, shown as plain text, 取込 disabled; a mapping change that
    // removes the last problem enables it; the import stores what the preview showed.
    void previewProblemsThenImport_data() { engines_data(); }
    void previewProblemsThenImport()
    {
        QFETCH(Engine, engine);
        auto w = open(engine);
        QVERIFY(w);
        TFormTokuiImport& form = *w->form;
        auto* importButton = form.findChild<QPushButton*>("btnImport");
        auto* problems = form.findChild<QTableWidget*>("ProblemList");
        auto* preview = form.findChild<QTableWidget*>("PreviewGrid");
        QVERIFY(!importButton->isEnabled());

        const std::string file = sj("会社名,フリガナ,電話番号,携帯電話,備考\r\n"
                                    "<b>太字商会</b>,フトジ,03-7777-0001,,\r\n"
                                    "㈱山田製作所,ヤマダ,03-7777-0002,,\r\n"
                                    "緑の店,ミドリ,5555-9876,,\r\n"
                                    ",ナシ,03-7777-0003,,\r\n"
                                    "新規商店,シンキ,03-7777-0004,内線12,\"a,b\"\r\n");
        QVERIFY(choose(form, writeFile(m_dir, "problems.csv", file)));
        // The demo's ㈱山田製作所, its local-line number 55559876, the missing name, the
        // unreadable number.
        QCOMPARE(problems->rowCount(), 4);
        QCOMPARE(problems->item(0, 0)->text(), QStringLiteral("3"));
        QCOMPARE(problems->item(1, 0)->text(), QStringLiteral("4"));
        // This name is not in the file, so the message must have taken it from the stored
        // customers.
        QVERIFY(problems->item(1, 1)->text().contains(QStringLiteral("ｶﾌｪ ﾐﾄﾞﾘ")));
        QCOMPARE(problems->item(2, 0)->text(), QStringLiteral("5"));
        QCOMPARE(problems->item(3, 0)->text(), QStringLiteral("6"));
        QVERIFY(!importButton->isEnabled());
        QCOMPARE(preview->rowCount(), 5);
        QCOMPARE(preview->item(0, 1)->text(), QStringLiteral("<b>太字商会</b>"));
        // The comma inside the quotes does not split the field. Preview column 0 is not a file
        // column, so the fifth file column, 備考, is at index 5.
        QCOMPARE(preview->item(4, 5)->text(), QStringLiteral("a,b"));

        const QByteArray shots = qgetenv("TELVANE_SHOT_DIR");
        // The window is drawn for both engines, but the picture is saved only for MariaDB and only
        // when the variable is set.
        const QImage picture = form.grab().toImage();
        QVERIFY(!picture.isNull());
        if (!shots.isEmpty() && engine == Engine::MySql) {
            QDir().mkpath(QString::fromLocal8Bit(shots));
            QVERIFY(picture.save(QString::fromLocal8Bit(shots) + "/import-preview.png"));
        }

        // Only new lines, and TEL2 ("携帯電話") not registered: no problem is left.
        const std::string clean = sj("会社名,フリガナ,電話番号,携帯電話,備考\r\n"
                                     "<b>太字商会</b>,フトジ,03-7777-0001,,\r\n"
                                     "新規商店,シンキ,03-7777-0004,内線12,\"a,b\"\r\n");
        QVERIFY(choose(form, writeFile(m_dir, "clean.csv", clean)));
        QCOMPARE(problems->rowCount(), 1);
        QVERIFY(!importButton->isEnabled());
        // The problem list is compared right after this without waiting, so the change must take
        // effect within the call.
        form.findChild<QCheckBox*>("chkRegister1")->setChecked(false);
        QCOMPARE(problems->rowCount(), 0);
        QVERIFY(importButton->isEnabled());

        w->desk.ui.confirmAnswer = true;
        QSignalSpy ended(&form, &TFormTokuiImport::importEnded);
        QTest::mouseClick(importButton, Qt::LeftButton);
        // The end of the import has not been delivered yet, so the wait below can still catch it.
        QVERIFY(form.Running());
        QVERIFY(!form.findChild<QPushButton*>("btnClose")->isEnabled());
        QVERIFY(ended.wait(20000));
        QCOMPARE(form.ImportedCustomers(), 2);
        QVERIFY(form.findChild<QLabel*>("StatusLabel")
                    ->text()
                    .contains(QStringLiteral("取り込みました")));
        QVERIFY(!importButton->isEnabled());
        db::Connection& c = *w->desk.raw;
        // Four demo customers plus two. With 携帯電話 left out each new one brings a single number, so
        // TTelNo also goes from 4 to 6.
        QCOMPARE(count(c, "MTokui"), 6);
        QCOMPARE(count(c, "TTelNo"), 6);
        // The lookup uses digits only, while the file has 03-7777-0004. This customer is the
        // second one imported: the first takes code 1004, this one 1005.
        QCOMPARE(fromCp932(w->desk.dm->TokuiNameByTelNo(*w->desk.dm->connection(), "0377770004")),
                 QStringLiteral("新規商店"));
        // The code after the demo's largest, 1003.
        QCOMPARE(
            QByteArray::fromStdString(c.query("select TokuiCode1 from MTokui where TokuiName = :n",
                                              {{"n", db::Value::text(sj("新規商店"))}})
                                          .at(0, "TokuiCode1")
                                          .bytes),
            QByteArray("1005"));
    }

    // 中止 while the import runs: nothing is stored and the window says so.
    void cancel_data() { engines_data(); }
    void cancel()
    {
        QFETCH(Engine, engine);
        auto w = open(engine);
        QVERIFY(w);
        TFormTokuiImport& form = *w->form;
        std::string file = "Name,Tel\r\n";
        // Adding 100000 keeps every suffix at six digits, so the numbers run from 03-8100000 to
        // 03-8102999 without a duplicate that would hold the import back.
        for (int i = 0; i < 3000; ++i)
            file += "Customer " + std::to_string(i) + ",03-8" + std::to_string(100000 + i) + "\r\n";
        QVERIFY(choose(form, writeFile(m_dir, "many.csv", file)));
        QCOMPARE(form.findChild<QTableWidget*>("PreviewGrid")->rowCount(),
                 TFormTokuiImport::kPreviewRows);
        QVERIFY(form.Plan() && form.Plan()->problems.empty());
        w->desk.ui.confirmAnswer = true;
        QSignalSpy ended(&form, &TFormTokuiImport::importEnded);
        form.ImportClick();
        // A click on a disabled button does nothing, and the import would then run to its end.
        QVERIFY(form.findChild<QPushButton*>("btnCancel")->isEnabled());
        QTest::mouseClick(form.findChild<QPushButton*>("btnCancel"), Qt::LeftButton);
        QVERIFY(ended.wait(20000));
        QVERIFY(form.findChild<QLabel*>("StatusLabel")
                    ->text()
                    .contains(QStringLiteral("中止しました")));
        QCOMPARE(form.ImportedCustomers(), 0);
        // A partly stored import would show here as more than the four customers present at the
        // start.
        QCOMPARE(count(*w->desk.raw, "MTokui"), 4);
        QCOMPARE(count(*w->desk.raw, "TTelNo"), 4);
    }

    void cleanupTestCase() {}
};

// Supplies a main with a QApplication, which the widgets need. The moc include after it is
// required because the Q_OBJECT class is defined in a .cpp file.
QTEST_MAIN(TestTokuiImport)
#include "tst_tokuiimport.moc"
