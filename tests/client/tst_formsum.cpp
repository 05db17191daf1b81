// The call summary window over a real MariaDB demo database: its layout, the SUM keys,
// HideVexo, the clicks that re-run the summary, printing through the preview (pages read
// back with poppler-utils) and the main window's Sum command.
#include "Cp932Qt.h"
#include "DemoDatabase.h"
#include "DeskDatabase.h"
#include "GridPrint.h"
#include "IniFile.h"
#include "PrintPreviewWindow.h"
#include "ScriptedClientUi.h"
#include "TDM1.h"
#include "TFormMain.h"
#include "TFormSum.h"

#include <QAction>
#include <QApplication>
#include <QButtonGroup>
#include <QGroupBox>
#include <QHeaderView>
#include <QImage>
#include <QLabel>
#include <QProcess>
#include <QPushButton>
#include <QRadioButton>
#include <QStandardPaths>
#include <QTableView>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

#include <functional>
#include <memory>
#include <optional>

using namespace telvane;
using namespace telvane::test;

namespace {

QStringList captions(const QButtonGroup* g)
{
    QStringList out;
    for (int i = 0; i < g->buttons().size(); ++i)
        out << g->button(i)->text();
    return out;
}

// Runs `body` on the next modal window that opens (after `action` opened it) and closes
// it; returns whether one opened.
bool onModal(const std::function<void()>& action, const std::function<void(QWidget*)>& body)
{
    bool seen = false;
    QTimer timer;
    timer.setInterval(20);
    QObject::connect(&timer, &QTimer::timeout, [&] {
        if (QWidget* w = QApplication::activeModalWidget(); w && !seen) {
            seen = true;
            body(w);
            w->close();
        }
    });
    timer.start();
    action();
    timer.stop();
    return seen;
}

} // namespace

class TestFormSum : public QObject
{
    Q_OBJECT

    QTemporaryDir m_dir;
    TestDatabase m_db;
    ScriptedClientUi m_ui;
    FixedClock m_clock;
    int m_n = 0;

    std::string iniWith(const QStringList& extra)
    {
        const std::string path =
            m_dir.filePath(QStringLiteral("tsyslog%1.ini").arg(++m_n)).toStdString();
        IniFile ini(path);
        writeDatabaseSettings(ini, m_db);
        for (const QString& line : extra) {
            const int slash = line.indexOf('/');
            const int eq = line.indexOf('=');
            ini.writeString(line.left(slash).toStdString(),
                            line.mid(slash + 1, eq - slash - 1).toStdString(),
                            line.mid(eq + 1).toStdString());
        }
        return path;
    }

    // The desk's workers of the last module made: the summary is read there.
    std::unique_ptr<DeskDatabase> m_workers;

    std::unique_ptr<TDM1> module(const QStringList& extra = {})
    {
        m_workers.reset();
        auto dm = std::make_unique<TDM1>(iniWith(extra), m_ui, m_clock);
        if (!dm->DataModuleCreate() || !dm->isConnected())
            return nullptr;
        m_workers = std::make_unique<DeskDatabase>(dm->OpenedParams(), dm->SessionStatements());
        return dm;
    }

    // Once the summary asked for last is in.
    static bool settled(const TFormSum& form)
    {
        return QTest::qWaitFor([&] { return !form.Busy(); }, 30000);
    }

private slots:
    void initTestCase()
    {
        QByteArray why;
        QVERIFY2(makeDemoDb(Engine::MySql, "formsum", m_db, why), why.constData());
        auto c = connectTo(m_db);
        struct Call
        {
            const char* when;
            const char* telNo;
            const char* sr;
            std::optional<int> charge;
        };
        // Three numbers of three customers (1001-02's parent is 1001-01); -1 marks a
        // charge that could not be read.
        const Call calls[] = {{"2024-05-02 09:00:00", "0312345678", "S", 30},
                              {"2024-05-03 09:00:00", "0312345678", "S", 40},
                              {"2024-05-03 10:00:00", "0455551234", "S", 120},
                              {"2024-05-04 10:00:00", "0455551234", "R", std::nullopt},
                              {"2024-04-20 10:00:00", "0612345678", "S", -1}};
        for (const Call& k : calls)
            c->execute("insert into TSyslog (LogDate, TelNo, SR, Charge, SyslogHost, PeerName) "
                       "values (:d, :t, :sr, :c, '192.168.0.1', '1')",
                       {{"d", db::Value::text(k.when)},
                        {"t", db::Value::text(k.telNo)},
                        {"sr", db::Value::text(k.sr)},
                        {"c", k.charge ? db::Value::int16(*k.charge) : db::Value::null()}});
        m_clock.current = QDateTime(QDate(2024, 5, 31), QTime(13, 5));
    }

    void cleanupTestCase()
    {
        if (!m_db.databaseName.empty())
            dropTestDatabase(m_db);
    }

    // Caption, size, the groups left to right with their items, the teal labels, the
    // buttons and the grid's titles and widths (TEL only by number).
    void layout()
    {
        auto dm = module({"SUM/Syukei=0"});
        QVERIFY(dm);
        TFormSum form(*dm, nullptr, m_workers.get());
        form.show();
        QVERIFY(settled(form));
        QVERIFY(QTest::qWaitForWindowExposed(&form));
        QCOMPARE(form.windowTitle(), QStringLiteral("集計"));
        QCOMPARE(form.size(), QSize(612, 402));

        QList<QGroupBox*> boxes = form.findChildren<QGroupBox*>();
        std::sort(boxes.begin(), boxes.end(),
                  [](QGroupBox* a, QGroupBox* b) { return a->x() < b->x(); });
        QStringList order;
        for (QGroupBox* b : boxes)
            order << b->objectName() + ":" + b->title();
        QCOMPARE(order, (QStringList{"rg1:日付範囲", "rg3:区分", "rg2:並び順", "rg4:集計"}));
        QCOMPARE(captions(form.rg1()), (QStringList{"すべて", "今月のみ", "先月のみ"}));
        QCOMPARE(captions(form.rg3()), (QStringList{"全て", "送信のみ", "受信のみ"}));
        QCOMPARE(captions(form.rg2()), (QStringList{"相手先", "料金", "回数"}));
        QCOMPARE(captions(form.rg4()), (QStringList{"電話番号", "相手先", "相手先(親)"}));

        QList<QLabel*> labels = form.findChildren<QLabel*>();
        std::sort(labels.begin(), labels.end(),
                  [](QLabel* a, QLabel* b) { return a->x() < b->x(); });
        QStringList texts;
        for (QLabel* l : labels) {
            texts << l->text().remove('\n');
            QCOMPARE(l->palette().color(QPalette::WindowText), QColor(Qt::white));
            QCOMPARE(l->palette().color(QPalette::Window), QColor(0, 128, 128));
        }
        QCOMPARE(texts, (QStringList{"抽出", "並び", "集計"}));
        QVERIFY(labels[0]->x() < boxes[0]->x() && boxes[1]->x() < labels[1]->x() &&
                labels[1]->x() < boxes[2]->x() && boxes[2]->x() < labels[2]->x() &&
                labels[2]->x() < boxes[3]->x());
        auto* print = form.findChild<QPushButton*>("btnPrint");
        auto* back = form.findChild<QPushButton*>("btnBack");
        QVERIFY(print && back);
        QCOMPARE(print->text(), QStringLiteral("印刷"));
        QCOMPARE(back->text(), QStringLiteral("戻る"));
        QVERIFY(boxes[3]->geometry().right() < print->x());
        QVERIFY(back->geometry().right() < form.width());

        QTableView* grid = form.DBGrid1();
        QCOMPARE(grid->verticalHeader()->defaultSectionSize(), 17);
        QCOMPARE(grid->selectionBehavior(), QAbstractItemView::SelectRows);
        QCOMPARE(grid->editTriggers(), QAbstractItemView::NoEditTriggers);
        QStringList titles;
        QList<int> widths;
        for (int c = 0; c < grid->model()->columnCount(); ++c) {
            titles << grid->model()->headerData(c, Qt::Horizontal).toString();
            widths << (grid->isColumnHidden(c) ? 0 : grid->columnWidth(c));
        }
        QCOMPARE(titles, (QStringList{"ｺｰﾄﾞ", "枝番", "相手先", "TEL", "料金", "回数"}));
        QCOMPARE(widths, (QList<int>{60, 30, 170, 120, 80, 80}));
        QCOMPARE(grid->model()->rowCount(), 3);

        form.rg4()->button(1)->click(); // by customer: no TEL column
        QVERIFY(settled(form));
        QVERIFY(grid->isColumnHidden(3));
        QCOMPARE(grid->columnWidth(2), 170);
        form.rg4()->button(0)->click();
        QVERIFY(settled(form));
        QVERIFY(!grid->isColumnHidden(3));
        QCOMPARE(grid->columnWidth(3), 120);

        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            form.grab().save(QString::fromLocal8Bit(shot) + "/formsum.png");
        form.reject();
    }

    // The SUM keys: read on show (beyond the last item: the last), each click re-runs the
    // summary, every close writes the four positions.
    void sumKeysRoundTrip()
    {
        auto dm = module({"SUM/Date=1", "SUM/Sort=2", "SUM/Kubun=7", "SUM/Syukei=-3"});
        QVERIFY(dm);
        {
            TFormSum form(*dm, nullptr, m_workers.get());
            form.show();
            QVERIFY(settled(form));
            QCOMPARE(form.rg1()->checkedId(), 1);
            QCOMPARE(form.rg2()->checkedId(), 2);
            QCOMPARE(form.rg3()->checkedId(), 2);
            QCOMPARE(form.rg4()->checkedId(), 0);
            // This month (May 2024), incoming only, by number: the one incoming call.
            QCOMPARE(dm->QAccount()->recordCount(), 1);
            QCOMPARE(dm->QAccount()->bytes(0, "TelNo"), std::string("0455551234"));

            form.rg3()->button(0)->click(); // every call of May: two numbers
            QVERIFY(settled(form));
            QCOMPARE(dm->QAccount()->recordCount(), 2);
            form.rg1()->button(0)->click(); // all time: three
            QVERIFY(settled(form));
            QCOMPARE(dm->QAccount()->recordCount(), 3);
            form.rg4()->button(2)->click();
            QVERIFY(settled(form));
            QCOMPARE(dm->QAccount()->recordCount(), 2); // 1001-01 with its branch, and none
            form.rg2()->button(1)->click();
            form.close();
            QVERIFY(!dm->QAccount()->isOpen());
        }
        IniFile ini(dm->iniPath());
        QCOMPARE(ini.readInteger("SUM", "Date", -9), 0);
        QCOMPARE(ini.readInteger("SUM", "Sort", -9), 1);
        QCOMPARE(ini.readInteger("SUM", "Kubun", -9), 0);
        QCOMPARE(ini.readInteger("SUM", "Syukei", -9), 2);

        // "戻る" closes and writes too.
        TFormSum again(*dm, nullptr, m_workers.get());
        again.show();
        QVERIFY(settled(again));
        QCOMPARE(again.rg4()->checkedId(), 2);
        again.rg4()->button(1)->click();
        again.findChild<QPushButton*>("btnBack")->click();
        QVERIFY(!again.isVisible());
        QCOMPARE(ini.readInteger("SUM", "Syukei", -9), 1);
    }

    // With HideVexo the grouping offers number and customer only; a stored 2 opens by
    // customer.
    void hideVexo()
    {
        auto dm = module({"Hide/Vexo=yes", "SUM/Syukei=2"});
        QVERIFY(dm);
        TFormSum form(*dm, nullptr, m_workers.get());
        form.show();
        QVERIFY(settled(form));
        QCOMPARE(captions(form.rg4()), (QStringList{"電話番号", "相手先"}));
        QCOMPARE(form.rg4()->checkedId(), 1);
        QVERIFY(form.DBGrid1()->isColumnHidden(3));
        QCOMPARE(dm->QAccount()->recordCount(), 3);
    }

    // "印刷": three rows by customer print on one page with the second shaded only; an
    // empty summary opens no preview.
    void printing()
    {
        if (QStandardPaths::findExecutable("pdftoppm").isEmpty())
            QFAIL("poppler-utils is needed: scripts/install-deps");
        auto dm = module({"SUM/Syukei=1", "SUM/Sort=1"});
        QVERIFY(dm);
        TFormSum form(*dm, nullptr, m_workers.get());
        form.show();
        QVERIFY(settled(form));
        QCOMPARE(dm->QAccount()->recordCount(), 3);
        // The unknown charge (-1) is left out of its customer's sum; the call counts.
        QCOMPARE(dm->QAccount()->bytes(0, "ACCOUNT"), std::string("120"));
        QVERIFY(dm->QAccount()->isNull(2, "ACCOUNT"));
        QCOMPARE(dm->QAccount()->bytes(2, "C"), std::string("1"));

        const QString pdf = m_dir.filePath("sum.pdf");
        int pages = 0;
        QString title;
        std::vector<PrintColumn> columns;
        QVERIFY(onModal([&] { form.findChild<QPushButton*>("btnPrint")->click(); },
                        [&](QWidget* w) {
                            auto* preview = qobject_cast<PrintPreviewWindow*>(w);
                            QVERIFY(preview);
                            title = preview->gridPrint().title();
                            columns = preview->gridPrint().columns();
                            QCOMPARE(preview->gridPrint().rowHeight(), 50);
                            pages = preview->gridPrint().printToPdf(pdf);
                        }));
        QCOMPARE(title, QStringLiteral("集計表"));
        QCOMPARE(pages, 1);
        QStringList printed;
        for (const PrintColumn& c : columns)
            if (c.visible)
                printed << c.title + "=" + QString::number(c.width);
        QCOMPARE(printed, (QStringList{"ｺｰﾄﾞ=60", "枝番=30", "相手先=170", "料金=80", "回数=80"}));
        QCOMPARE(dm->QAccount()->currentRow(), 0);

        const QString png = m_dir.filePath("sum");
        QProcess::execute("pdftoppm", {"-r", "100", "-png", "-singlefile", pdf, png});
        const QImage page(png + ".png");
        QVERIFY(!page.isNull());
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            page.save(QString::fromLocal8Bit(shot) + "/formsum-print.png");
        // Inside the name column (from 100 + 159 + 79 units, 450 wide), near its right
        // end, in the middle of each row.
        const int x = int((100 + 159 + 79 + 420) * 100 / 254.0);
        auto rowColour = [&](int row) {
            return page.pixelColor(x, int((150 + row * 50 + 25) * 100 / 254.0));
        };
        const QColor grey(219, 219, 219);
        QCOMPARE(rowColour(1), QColor(Qt::white));
        QCOMPARE(rowColour(2), grey);
        QCOMPARE(rowColour(3), QColor(Qt::white));
        QCOMPARE(rowColour(0), QColor(Qt::white));

        form.rg1()->button(2)->click(); // last month (April): one row
        form.rg3()->button(2)->click(); // incoming only: none
        QVERIFY(settled(form));
        QCOMPARE(dm->QAccount()->recordCount(), 0);
        QVERIFY(
            !onModal([&] { form.findChild<QPushButton*>("btnPrint")->click(); }, [](QWidget*) {}));
    }

    // The main window's Sum command opens the window modally over the desk's data module;
    // the master list's 印刷 reaches the preview too.
    // With the desk's workers the summary is read off the GUI thread: the window says it
    // is busy, the rows arrive, a new choice replaces the read under way, and closing the
    // window drops a read still running.
    void summaryInTheBackground()
    {
        auto dm = module();
        QVERIFY(dm);
        DeskDatabase database(dm->OpenedParams(), dm->SessionStatements());
        TFormSum form(*dm, nullptr, &database);
        form.show();
        QVERIFY(form.Busy());
        QCOMPARE(form.cursor().shape(), Qt::BusyCursor);
        QTRY_VERIFY(!form.Busy());
        QCOMPARE(form.cursor().shape(), Qt::ArrowCursor);
        QCOMPARE(dm->QAccount()->recordCount(), 3); // three numbers, all time

        form.rg1()->button(1)->click(); // this month: the April call drops out
        QVERIFY(form.Busy());
        QTRY_VERIFY(!form.Busy());
        QCOMPARE(dm->QAccount()->recordCount(), 2);
        QVERIFY(!form.DBGrid1()->isColumnHidden(3));

        form.rg4()->button(1)->click(); // by customer: the TEL column goes
        form.rg1()->button(0)->click(); // replaces the read just asked for
        QTRY_VERIFY(!form.Busy());
        QCOMPARE(dm->QAccount()->recordCount(), 3);
        QVERIFY(form.DBGrid1()->isColumnHidden(3));

        form.rg1()->button(1)->click();
        QVERIFY(form.Busy());
        form.reject();
        QVERIFY(!dm->QAccount()->isOpen());
        QTest::qWait(1000);
        QVERIFY(!dm->QAccount()->isOpen());
        QCOMPARE(database.pending(), 0);
    }

    void sumCommand()
    {
        ScriptedClientUi ui;
        FixedClock clock;
        const std::string ini = iniWith({"General/Port=0"});
        TFormMain main(ui, ini);
        TDM1 dm(ini, ui, clock);
        main.SetDataModule(&dm);
        QVERIFY(dm.DataModuleCreate());
        DeskDatabase database(dm.OpenedParams(), dm.SessionStatements());
        main.SetDeskDatabase(&database);
        auto unbind = qScopeGuard([&] { main.SetDeskDatabase(nullptr); });
        QString caption;
        QVERIFY(onModal([&] { main.Action("Sum")->trigger(); },
                        [&](QWidget* w) { caption = w->windowTitle(); }));
        QCOMPARE(caption, QStringLiteral("集計"));
        QVERIFY(!dm.QAccount()->isOpen());

        // The customer master list prints through the same preview, as "一覧表".
        QString listTitle;
        int listPages = 0;
        QVERIFY(onModal([&] { main.Action("CustMaster")->trigger(); },
                        [&](QWidget* list) {
                            auto* print = list->findChild<QPushButton*>("BtnPrint");
                            QVERIFY(print);
                            QVERIFY(onModal([&] { print->click(); },
                                            [&](QWidget* w) {
                                                auto* p = qobject_cast<PrintPreviewWindow*>(w);
                                                QVERIFY(p);
                                                listTitle = p->gridPrint().title();
                                                listPages = p->gridPrint().printToPdf(
                                                    m_dir.filePath("list.pdf"));
                                            }));
                        }));
        QCOMPARE(listTitle, QStringLiteral("一覧表"));
        QCOMPARE(listPages, 1);
    }
};

QTEST_MAIN(TestFormSum)
#include "tst_formsum.moc"
