// The master-data windows in-process under the offscreen platform, against real
// databases (MariaDB, Firebird server, embedded Firebird) with the demo data.
#include "MastersFixture.h"

#include "DataSet.h"
#include "TCodeEdit.h"
#include "TFormAddTelNo.h"
#include "TFormCust.h"
#include "TFormCustView.h"
#include "TFormSelect.h"
#include "TFormUser.h"
#include "TVkDBSearch.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QLineEdit>
#include <QPushButton>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTest>

using namespace telvane;
using namespace telvane::test;

Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

#define START(desk, engine, ...)                                                                   \
    MasterDesk desk;                                                                               \
    try {                                                                                          \
        QVERIFY(desk.start(m_dbs.get(engine), __VA_ARGS__));                                       \
    } catch (const std::exception& e) {                                                            \
        QFAIL(e.what());                                                                           \
    }

template <class T> T* child(QWidget* w, const char* name)
{
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c)
        qFatal("no child %s", name);
    return c;
}

QString cell(const DataSet& set, int row, const char* field)
{
    return fromCp932(set.text(row, set.fieldIndex(field)));
}

// Types any text, one key event per character (QTest::keyClicks takes Latin-1 only).
void typeText(QWidget* w, const QString& text)
{
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

} // namespace

class TestMasters : public QObject
{
    Q_OBJECT

    MasterDbs m_dbs;

    void engines()
    {
        QTest::addColumn<Engine>("engine");
        for (Engine e : allEngines())
            QTest::newRow(qPrintable(engineName(e))) << e;
    }

private slots:
    // ---- the grid search ------------------------------------------------------------

    void cp932Contains_data()
    {
        QTest::addColumn<QString>("hay");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain") << "abcdef"
                               << "cde" << true;
        QTest::newRow("case matters") << "ABC"
                                      << "abc" << false;
        QTest::newRow("empty needle") << "abc"
                                      << "" << false;
        QTest::newRow("kanji") << "㈱山田製作所"
                               << "山田" << true;
        // ソ is 83 5C, ー is 81 5B: "\" (5C) must not match the trail byte of ソ.
        QTest::newRow("no match inside a character") << "ソフト"
                                                     << "\\" << false;
        // 表 (95 5C) + ア (83 41): "\\" + "A" does not straddle the two characters.
        QTest::newRow("no straddle") << "表ア"
                                     << "\x5C\x83" << false;
        QTest::newRow("half-width kana") << "ｶﾌｪ ﾐﾄﾞﾘ"
                                         << "ﾐﾄﾞ" << true;
    }
    void cp932Contains()
    {
        QFETCH(QString, hay);
        QFETCH(QString, needle);
        QFETCH(bool, found);
        QCOMPARE(Cp932Contains(toCp932(hay), toCp932(needle)), found);
    }

    void searchSteps()
    {
        START(desk, Engine::MySql, 0);
        DataSet* set = desk.dm->QTokuiAll();
        set->open();
        QTableView grid;
        grid.setModel(set);
        for (int c = 0; c < set->fieldCount(); ++c)
            grid.setColumnHidden(c, set->field(c).hidden);
        TVkDBSearch search(desk.ui);
        search.SearchGrid = &grid;
        // Rows by code: 1001-01 (id 1), 1001-02 (id 2), 1002-01 (3), 1003-01 (4).
        set->setCurrentRow(0);
        QVERIFY(search.SearchStep(QStringLiteral("山田")));
        QCOMPARE(set->currentRow(), 1); // from the row after the current one
        QVERIFY(search.SearchStep(QStringLiteral("山田")));
        QCOMPARE(set->currentRow(), 0); // wrapped around
        QCOMPARE(grid.currentIndex().row(), 0);
        // Only in the current row: found again.
        set->setCurrentRow(2);
        QVERIFY(search.SearchStep(QStringLiteral("梅田")));
        QCOMPARE(set->currentRow(), 2);
        // Only in a hidden field (the representative).
        set->setCurrentRow(0);
        QVERIFY(search.SearchStep(QStringLiteral("能登")));
        QCOMPARE(set->currentRow(), 2);
        QVERIFY(desk.ui.boxes.empty());
        // Nothing (and the empty text): the message, the first row current.
        for (const QString& text : {QStringLiteral("ZZZ"), QString()}) {
            set->setCurrentRow(3);
            QVERIFY(!search.SearchStep(text));
            QCOMPARE(set->currentRow(), 0);
            QCOMPARE(desk.ui.boxes.back().text, QStringLiteral("見つかりませんでした。"));
        }
        // An empty list: the same message.
        set->close();
        set->setSql("select * from MTokui where TokuiID < 0");
        set->open();
        QVERIFY(!search.SearchStep(QStringLiteral("a")));
        QCOMPARE(int(desk.ui.boxes.size()), 3);
        set->close();
        set->setSql(TDM1::kSqlTokuiAll);
    }

    void searchWindow()
    {
        START(desk, Engine::MySql, 0);
        DataSet* set = desk.dm->QTelAll();
        set->open();
        QWidget owner;
        owner.setGeometry(100, 100, 600, 400);
        QTableView grid(&owner);
        grid.setModel(set);
        owner.show();
        TVkDBSearch search(desk.ui);
        search.SearchGrid = &grid;
        search.OwnerForm = &owner;
        QString title;
        QPoint topRight;
        whenModal([&](QWidget* w) {
            title = w->windowTitle();
            topRight = QPoint(w->x() + w->width(), w->y());
            QTest::keyClicks(child<QLineEdit>(w, "SearchEdit"), QStringLiteral("0455"));
            QTest::mouseClick(child<QPushButton>(w, "SearchButton"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(w, "CloseButton"), Qt::LeftButton);
        });
        search.DoSearch();
        QCOMPARE(title, QStringLiteral("検索(部分一致)"));
        QCOMPARE(topRight.x(), owner.frameGeometry().right() + 1 - 20);
        QCOMPARE(cell(*set, set->currentRow(), "TelNo"), QStringLiteral("0455551234"));
        QVERIFY(search.SearchWindow() == nullptr);
    }

    // ---- the code-entry field ------------------------------------------------------

    void codeEditKeys()
    {
        QWidget form;
        auto* a = new TCodeEdit(&form);
        auto* b = new TCodeEdit(&form);
        auto* c = new TCodeEdit(&form);
        b->setZeroFill(4);
        b->setCodeEntry(true);
        int selections = 0;
        QObject::connect(b, &TCodeEdit::selectRequested, [&] { ++selections; });
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));

        b->setFocus();
        const QColor own = c->palette().color(QPalette::Base);
        QCOMPARE(b->palette().color(QPalette::Base), QColor(0, 255, 255)); // aqua
        QTest::keyClicks(b, QStringLiteral("12"));
        QTest::keyClick(b, Qt::Key_Space);
        QTest::keyClick(b, Qt::Key_Space, Qt::ShiftModifier);
        QCOMPARE(selections, 2);
        QCOMPARE(b->text(), QStringLiteral("12")); // no blank typed
        QTest::keyClick(b, Qt::Key_Return);
        QCOMPARE(b->text(), QStringLiteral("0012"));
        QVERIFY(c->hasFocus()); // Enter moves on
        QCOMPARE(b->palette().color(QPalette::Base), own);
        QTest::keyClick(c, Qt::Key_Up);
        QVERIFY(b->hasFocus());
        QTest::keyClick(b, Qt::Key_Up);
        QVERIFY(a->hasFocus());
        QTest::keyClick(a, Qt::Key_Down);
        QVERIFY(b->hasFocus());

        // Tab does not fill; a longer code keeps its digits.
        b->setText(QStringLiteral("5"));
        QTest::keyClick(b, Qt::Key_Tab);
        QCOMPARE(b->text(), QStringLiteral("5"));
        b->setFocus();
        b->setText(QStringLiteral("12345"));
        QTest::keyClick(b, Qt::Key_Return);
        QCOMPARE(b->text(), QStringLiteral("12345"));
        // Space in a plain edit types a blank.
        a->setFocus();
        QTest::keyClick(a, Qt::Key_Space);
        QCOMPARE(a->text(), QStringLiteral(" "));
    }

    void storedLengthLimit_data()
    {
        QTest::addColumn<bool>("euc");
        QTest::addColumn<QString>("fits");
        QTest::addColumn<QString>("tooLong");
        // 50 bytes: 50 half-width kana in Shift_JIS, but only 25 in EUC-JP (8E xx each).
        QTest::newRow("sjis") << false << QString(50, QChar(0xFF76)) << QString(51, QChar(0xFF76));
        QTest::newRow("euc") << true << QString(25, QChar(0xFF76)) << QString(26, QChar(0xFF76));
        QTest::newRow("kanji") << false << QString(25, QChar(0x8868)) << QString(26, QChar(0x8868));
    }
    void storedLengthLimit()
    {
        QFETCH(bool, euc);
        QFETCH(QString, fits);
        QFETCH(QString, tooLong);
        TCodeEdit edit;
        edit.setStoredLimit(50, euc);
        edit.show();
        edit.setFocus();
        typeText(&edit, tooLong);
        QCOMPARE(edit.text(), fits); // the last character was refused
    }

    // ---- the selection dialog ----------------------------------------------------

    void selection()
    {
        START(desk, Engine::MySql, 0);
        DataSet* list = desk.dm->QTokuiIchiran();
        QStringList captions;
        int firstRow = -1;
        whenModal([&](QWidget* w) {
            auto* grid = child<QTableView>(w, "DBGrid1");
            captions << w->windowTitle();
            for (int c = 0; c < list->columnCount(); ++c) {
                if (!grid->isColumnHidden(c))
                    captions << list->headerData(c, Qt::Horizontal).toString();
            }
            firstRow = grid->currentIndex().row();
            grid->setCurrentIndex(list->index(2, 0));
            QTest::keyClick(grid, Qt::Key_Return); // Enter chooses
        });
        auto row = RunSelection(*desk.dm, list, nullptr);
        QVERIFY(row.has_value());
        QCOMPARE(captions, QStringList({"選択", "ｺｰﾄﾞ", "枝番", "名称"}));
        QCOMPARE(firstRow, 0);
        QCOMPARE((*row)["TokuiID"], std::string("3"));
        QCOMPARE(fromCp932((*row)["TokuiNameS"]), QStringLiteral("ソフト表計算"));
        QVERIFY(!list->isOpen()); // closed after the choice

        // Cancel: nothing chosen.
        whenModal([](QWidget* w) { QTest::keyClick(w, Qt::Key_Escape); });
        QVERIFY(!RunSelection(*desk.dm, list, nullptr).has_value());
        // Double-click chooses too.
        whenModal([&](QWidget* w) {
            auto* grid = child<QTableView>(w, "DBGrid1");
            grid->setCurrentIndex(list->index(1, 0));
            emit grid->doubleClicked(list->index(1, 0));
        });
        row = RunSelection(*desk.dm, list, nullptr);
        QVERIFY(row.has_value());
        QCOMPARE((*row)["TokuiID"], std::string("2"));
    }
};

QTEST_MAIN(TestMasters)
#include "tst_masters.moc"
