// The master-data windows in-process under the offscreen platform, against real
// databases (MariaDB, Firebird server, embedded Firebird) with the demo data.
#include "MastersFixture.h"

#include "CallIn.h"
#include "DataSet.h"
#include "DbStep.h"
#include "EucSjis.h"
#include "GridPrint.h"
#include "StallMeter.h"
#include "TCodeEdit.h"
#include "TFormAddTelNo.h"
#include "TFormCust.h"
#include "TFormCustView.h"
#include "TFormMain.h"
#include "TFormPop.h"
#include "TFormSelect.h"
#include "TFormUser.h"
#include "TVkDBSearch.h"

#include <QAbstractButton>
#include <QComboBox>
#include <QContextMenuEvent>
#include <QFileInfo>
#include <QLabel>
#include <QLineEdit>
#include <QMenu>
#include <QMessageBox>
#include <QPointer>
#include <QProcess>
#include <QPushButton>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTabWidget>
#include <QTableView>
#include <QTableWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QValidator>

#include <tuple>

using namespace telvane;
using namespace telvane::test;
using namespace std::string_literals;

// QTest keeps the values of a data table as variants, so the engine enum is declared as a meta
// type for addColumn<Engine> and QFETCH(Engine) below. The macro stands outside any namespace,
// which is why the name is written out in full.
Q_DECLARE_METATYPE(telvane::test::Engine)

namespace {

// A macro and not a function because QVERIFY and QFAIL return from the function they stand in:
// here that must be the test itself. The desk is declared outside the try block, so it lives to
// the end of the test. The trailing arguments go to MasterDesk::start() as mojiCode, the extra
// settings lines and the demo flag. It reads m_dbs, so it works in members of the test class. An
// exception from connecting or loading becomes the failure text.
#define START(desk, engine, ...)                                                                   \
    MasterDesk desk;                                                                               \
    try {                                                                                          \
        QVERIFY(desk.start(m_dbs.get(engine), __VA_ARGS__));                                       \
    } catch (const std::exception& e) {                                                            \
        QFAIL(e.what());                                                                           \
    }

// Searches the whole tree below w by object name, and the type has to fit as well: a widget of
// that name but another class counts as missing. A missing child ends the whole run through
// qFatal, so callers use the result without a null check. The object names in the dialogs are
// therefore part of what these tests depend on.
template <class T> T* child(QWidget* w, const char* name)
{
    T* c = w->findChild<T*>(QLatin1String(name));
    if (!c)
        qFatal("no child %s", name);
    return c;
}

// The sets hold text in code page 932, so the value is converted before it is compared with a
// Unicode literal. The row is given explicitly and need not be the set's current one.
QString cell(const DataSet& set, int row, const char* field)
{
    return fromCp932(set.text(row, set.fieldIndex(field)));
}

// Makes w the active window so that focus changes (the code-entry look-ups) happen.
void activate(QWidget* w)
{
    // The request to the platform may be answered late or not at all, so the application's active
    // window is set directly as well, and the queued events are then delivered. In a window that
    // is not active, setFocus() just notes the widget and sends no focus events, so the look-ups
    // that run on leaving a field would not start.
    w->activateWindow();
    QApplication::setActiveWindow(w);
    QApplication::processEvents();
}

// Puts text into an edit box and leaves it (the focus goes to next).
void enter(QLineEdit* edit, const QString& text, QWidget* next)
{
    // Replaces the text the way a person would: select, delete, insert, leave. insert() checks the
    // result against the edit's validator, which setText() does not. The step that matters is the
    // focus change to next, since that starts the field's exit handling; next must be a different
    // widget that can take the focus.
    edit->setFocus();
    edit->selectAll();
    edit->del();
    edit->insert(text);
    next->setFocus();
    QApplication::processEvents();
}

// The 中止 button of the step that waits, once its note shows.
QPushButton* stepCancel()
{
    // The button belongs to whichever window is waiting, so all widgets of the application are
    // looked through. The visibility test matters because a button of that name may exist while
    // its note is still hidden.
    for (QWidget* w : QApplication::allWidgets()) {
        if (w->objectName() == QLatin1String("StepCancel") && w->isVisible())
            return qobject_cast<QPushButton*>(w);
    }
    // Null means "no note up yet"; saveWaitsWithoutBlocking polls on exactly that.
    return nullptr;
}

// Gives an empty text when no message has come, so a comparison fails cleanly instead of reading
// the end of an empty list. Yes/no questions are recorded apart, in ui.confirms, and do not show
// up here.
QString lastBox(const ScriptedClientUi& ui)
{
    return ui.boxes.empty() ? QString() : ui.boxes.back().text;
}

// Types any text, one key event per character (QTest::keyClicks takes Latin-1 only).
void typeText(QWidget* w, const QString& text)
{
    // The key code is unknown on purpose of the event's text: an edit box takes the characters
    // from the text. Each UTF-16 unit is sent on its own, so the text must consist of characters
    // of one unit, as U+FF76 and U+8868 in the callers are.
    for (const QChar c : text) {
        QTest::sendKeyEvent(QTest::Press, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
        QTest::sendKeyEvent(QTest::Release, w, Qt::Key_unknown, QString(c), Qt::NoModifier);
    }
}

// Runs fn on the next modal dialog of that object name once it is shown (a dialog still
// closing from the step before is not it).
void whenDialog(const char* name, std::function<void(QWidget*)> fn)
{
    // Unlike whenModal() this picks the dialog by name and does not look at StepWaiting(). The
    // timer has no parent and deletes itself after the hit, so the dialog has to come: until then
    // it goes on polling. The name is kept as a bare pointer and must outlive the wait, which a
    // string literal does.
    auto* timer = new QTimer;
    timer->setInterval(5);
    QObject::connect(timer, &QTimer::timeout, [timer, fn, name] {
        QWidget* w = QApplication::activeModalWidget();
        if (!w || !w->isVisible() || w->objectName() != QLatin1String(name))
            return;
        // Stopped before fn runs, because fn may open further event loops and a running timer
        // would then start it a second time. deleteLater() is used since this code runs inside the
        // timer's own signal.
        timer->stop();
        timer->deleteLater();
        fn(w);
    });
    timer->start();
}

// With TELVANE_SHOTS set (a folder), the question as the desk's box shows it, grabbed.
void maybeShot(const char* name, const QString& text)
{
    // Does nothing in a normal run. With the folder given, a box with the same text is built anew
    // for the picture; it is not the scripted answer's box, and it has no influence on the test's
    // outcome.
    const QString dir = qEnvironmentVariable("TELVANE_SHOTS");
    if (dir.isEmpty())
        return;
    QMessageBox box(QMessageBox::Warning, QStringLiteral("確認"), text,
                    QMessageBox::Yes | QMessageBox::No);
    box.setTextFormat(Qt::PlainText);
    box.setDefaultButton(QMessageBox::No);
    // Shown and not executed, so the test goes on without an answer. The events are processed
    // first so that the box is laid out before it is grabbed.
    box.show();
    QApplication::processEvents();
    box.grab().save(dir + QLatin1Char('/') + QLatin1String(name) + QStringLiteral(".png"));
}

} // namespace

// QTest runs each private slot as a test, in the order declared, and a slot named with _data fills
// the table for the test of the same name. A modal dialog blocks the test, so the pattern is:
// queue a driver with whenModal(), then call what opens the dialog, then check what the driver
// recorded in local variables. A QVERIFY inside a driver leaves just the driver, so drivers must
// also see to it that their dialog closes. The databases are shared by all tests; each test resets
// the rows it needs when it starts.
class TestMasters : public QObject
{
    Q_OBJECT

    MasterDbs m_dbs;

    // Fills the table of the tests that run once per engine. It stands above the slots section, so
    // QTest does not take it for a test of its own.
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
        // Haystack and needle are given as characters and turned into code page 932 by the test,
        // so the rows can name byte traps in readable text.
        QTest::addColumn<QString>("hay");
        QTest::addColumn<QString>("needle");
        QTest::addColumn<bool>("found");
        QTest::newRow("plain") << "abcdef"
                               << "cde" << true;
        QTest::newRow("case matters") << "ABC"
                                      << "abc" << false;
        // An empty needle is no match, the opposite of what std::string::find or QString::contains
        // answer. searchSteps relies on it: an empty search text brings the "not found" message.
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
        // Half-width kana take one byte each in Shift_JIS and the voiced mark is a character of
        // its own, so this needle is three single bytes. It shows that the character-wise scan
        // also steps correctly over one-byte characters above ASCII.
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
        // Takes the hidden flag of each field over to the grid. Without this every column would be
        // visible and the later search for a value in a hidden field would prove nothing.
        for (int c = 0; c < set->fieldCount(); ++c)
            grid.setColumnHidden(c, set->field(c).hidden);
        TVkDBSearch search(desk.ui);
        search.SearchGrid = &grid;
        // Rows by code: 1001-01 (id 1), 1001-02 (id 2), 1002-01 (3), 1003-01 (4).
        set->setCurrentRow(0);
        // Rows 0 and 1 contain the text. From row 0 the search begins at row 1 and stops there;
        // from row 1 it passes rows 2 and 3, comes round and stops at row 0. The row it starts
        // from is looked at last.
        QVERIFY(search.SearchStep(QStringLiteral("山田")));
        QCOMPARE(set->currentRow(), 1); // from the row after the current one
        QVERIFY(search.SearchStep(QStringLiteral("山田")));
        QCOMPARE(set->currentRow(), 0); // wrapped around
        // The search moves the data set's row, and the grid's current cell has to follow it.
        QCOMPARE(grid.currentIndex().row(), 0);
        // Only in the current row: found again.
        set->setCurrentRow(2);
        // No other row matches, so the search goes all the way round and ends on the row it
        // started from. That counts as found, not as a miss.
        QVERIFY(search.SearchStep(QStringLiteral("梅田")));
        QCOMPARE(set->currentRow(), 2);
        // Only in a hidden field (the representative).
        set->setCurrentRow(0);
        QVERIFY(search.SearchStep(QStringLiteral("能登")));
        QCOMPARE(set->currentRow(), 2);
        QVERIFY(desk.ui.boxes.empty());
        // Nothing (and the empty text): the message, the first row current.
        for (const QString& text : {QStringLiteral("ZZZ"), QString()}) {
            // Starts on the last row so that the jump back to row 0 after a miss can be seen.
            set->setCurrentRow(3);
            QVERIFY(!search.SearchStep(text));
            QCOMPARE(set->currentRow(), 0);
            QCOMPARE(desk.ui.boxes.back().text, QStringLiteral("見つかりませんでした。"));
        }
        // An empty list: the same message.
        set->close();
        // No customer has a negative id, so the set is open but has no rows: the search must
        // answer with its message and not touch a row.
        set->setSql("select * from MTokui where TokuiID < 0");
        set->open();
        QVERIFY(!search.SearchStep(QStringLiteral("a")));
        // Two messages from the loop above and one for the empty list. The successful searches
        // before them brought none.
        QCOMPARE(int(desk.ui.boxes.size()), 3);
        // The data set belongs to the data module, so it gets its regular statement back.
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
        // Title and position are read inside the driver because the window no longer exists once
        // DoSearch() returns; the last check of the test relies on that too.
        whenModal([&](QWidget* w) {
            title = w->windowTitle();
            topRight = QPoint(w->x() + w->width(), w->y());
            QTest::keyClicks(child<QLineEdit>(w, "SearchEdit"), QStringLiteral("0455"));
            QTest::mouseClick(child<QPushButton>(w, "SearchButton"), Qt::LeftButton);
            QTest::mouseClick(child<QPushButton>(w, "CloseButton"), Qt::LeftButton);
        });
        search.DoSearch();
        QCOMPARE(title, QStringLiteral("検索(部分一致)"));
        // QRect::right() is left plus width minus one, hence the + 1. With the owner at x 100, 600
        // wide and no frame, right() is 699, the edge is at 700, and the search window must end at
        // 680.
        QCOMPARE(topRight.x(), owner.frameGeometry().right() + 1 - 20);
        QCOMPARE(cell(*set, set->currentRow(), "TelNo"), QStringLiteral("0455551234"));
        QVERIFY(search.SearchWindow() == nullptr);
    }

    // ---- the code-entry field ------------------------------------------------------

    void codeEditKeys()
    {
        // The three boxes are created in the order a, b, c, which is also their focus order. Just
        // b fills with zeros and asks for a selection, so a and c show how a plain box behaves.
        QWidget form;
        auto* a = new TCodeEdit(&form);
        auto* b = new TCodeEdit(&form);
        auto* c = new TCodeEdit(&form);
        b->setZeroFill(4);
        b->setCodeEntry(true);
        int selections = 0;
        // Counting the signal is enough here; nothing is connected that would open a list.
        QObject::connect(b, &TCodeEdit::selectRequested, [&] { ++selections; });
        form.show();
        QApplication::setActiveWindow(&form);
        QVERIFY(QTest::qWaitForWindowActive(&form));

        b->setFocus();
        // The base colour of a box without focus, taken while b has it, serves as the reference
        // for what b must return to.
        const QColor own = c->palette().color(QPalette::Base);
        QCOMPARE(b->palette().color(QPalette::Base), QColor(0, 255, 255)); // aqua
        QTest::keyClicks(b, QStringLiteral("12"));
        QTest::keyClick(b, Qt::Key_Space);
        // Space with Shift asks for the selection too, and neither press may leave a blank in the
        // text.
        QTest::keyClick(b, Qt::Key_Space, Qt::ShiftModifier);
        QCOMPARE(selections, 2);
        QCOMPARE(b->text(), QStringLiteral("12")); // no blank typed
        // Enter does two things in a code box: it pads the text to the set width, "12" to "0012"
        // with a width of 4, and it passes the focus on.
        QTest::keyClick(b, Qt::Key_Return);
        QCOMPARE(b->text(), QStringLiteral("0012"));
        QVERIFY(c->hasFocus()); // Enter moves on
        QCOMPARE(b->palette().color(QPalette::Base), own);
        // Up and Down walk the same focus order as Enter, so from c two presses lead back over b
        // to a.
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
        // The width is a minimum: five digits in a box filled to four stay as they are, nothing is
        // cut.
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
        // U+8868 takes two bytes in Shift_JIS, so 25 of them fill the 50 bytes and a 26th would
        // need 52.
        QTest::newRow("kanji") << false << QString(25, QChar(0x8868)) << QString(26, QChar(0x8868));
    }
    void storedLengthLimit()
    {
        QFETCH(bool, euc);
        QFETCH(QString, fits);
        QFETCH(QString, tooLong);
        TCodeEdit edit;
        // The flag chooses the encoding in which the 50 bytes are counted, so the same kana counts
        // one byte in one row of the table and two in the other.
        edit.setStoredLimit(50, euc);
        edit.show();
        edit.setFocus();
        // Entered key by key, so that each character is judged alone: those within the limit stay
        // and just the one past it is turned away.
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
            // Hidden columns are left out, so the list compared later is what a person sees: the
            // title first, then the visible headers.
            for (int c = 0; c < list->columnCount(); ++c) {
                if (!grid->isColumnHidden(c))
                    captions << list->headerData(c, Qt::Horizontal).toString();
            }
            firstRow = grid->currentIndex().row();
            // Index 2 counts from 0, so this is the third customer by code, the one with id 3 that
            // is expected below.
            grid->setCurrentIndex(list->index(2, 0));
            QTest::keyClick(grid, Qt::Key_Return); // Enter chooses
        });
        // The call returns after the dialog has closed. The chosen row comes back as values by
        // field name, still in code page 932, and stays usable although the list's data set is
        // closed by then.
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
            // The signal is sent directly, which spares working out where the cell lies on the
            // screen.
            emit grid->doubleClicked(list->index(1, 0));
        });
        row = RunSelection(*desk.dm, list, nullptr);
        QVERIFY(row.has_value());
        QCOMPARE((*row)["TokuiID"], std::string("2"));
    }

    // ---- the number dialog ---------------------------------------------------------

    void telNoDialog()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        QStringList refusals;
        QString mode;
        bool telNoEnabled = false;
        QString startText;
        // This one driver goes through the whole dialog. The variables it writes are locals of the
        // test, captured by reference; that holds because the dialog is executed before the test
        // function ends.
        whenModal([&](QWidget* w) {
            activate(w);
            auto* telNo = child<QLineEdit>(w, "EditTelNo");
            auto* code1 = child<TCodeEdit>(w, "EditTokuiCode1");
            auto* code2 = child<TCodeEdit>(w, "EditTokuiCode2");
            auto* name = child<QLineEdit>(w, "EditTokuiNameS");
            auto* jisha = child<TCodeEdit>(w, "EditJishaUserID");
            auto* jishaName = child<QLineEdit>(w, "EditJishaUserName");
            auto* memo = child<QLineEdit>(w, "EditMemo");
            auto* ok = child<QPushButton>(w, "BitBtn1");
            mode = static_cast<TFormAddTelNo*>(w)->EditMode;
            telNoEnabled = telNo->isEnabled();
            startText = telNo->text();
            // The scripted person answers a message at once, so the click returns with the refusal
            // already recorded. A press without a new message would add the previous text again,
            // so each press stands for one entry in the expected list. The final click, which
            // succeeds, does not go through press().
            auto press = [&] {
                QTest::mouseClick(ok, Qt::LeftButton);
                refusals << lastBox(desk.ui);
            };
            // The order of the presses follows the dialog's order of checks: number present,
            // number free, customer known, staff id known. Each press repairs the error before it,
            // so that the next check is reached.
            press(); // no number
            enter(telNo, QStringLiteral("0312345678"), memo);
            press(); // registered already
            enter(telNo, QStringLiteral(" 0399998888"), memo);
            press(); // no customer
            // A code that matches: the name and id are looked up on leaving.
            enter(code1, QStringLiteral("1001"), memo);
            code2->setFocus();
            // insert() leaves the caret in the box, so the Enter that follows does the zero
            // filling and then, by moving the focus, the look-up of 1001-02.
            code2->insert(QStringLiteral("2"));
            QTest::keyClick(code2, Qt::Key_Return); // "2" + Enter -> "02"
            QCOMPARE(code2->text(), QStringLiteral("02"));
            QApplication::processEvents();
            QCOMPARE(name->text(), QStringLiteral("山田製作所 横浜工場"));
            // "5" + Tab stays "5": branch 5 matches nothing, the name is cleared.
            enter(code2, QStringLiteral("5"), memo);
            QCOMPARE(code2->text(), QStringLiteral("5"));
            QVERIFY(name->text().isEmpty());
            press(); // the customer id went with the name
            // The customer list by Space: the third row.
            whenModal(
                [&](QWidget* sel) {
                    // This driver was queued with w as the window to pass over. The number dialog
                    // is the active modal window itself until the list opens, and without that
                    // argument the driver would be handed the number dialog. Row 2 is customer
                    // 1002-01.
                    auto* grid = child<QTableView>(sel, "DBGrid1");
                    grid->setCurrentIndex(grid->model()->index(2, 0));
                    QTest::mouseClick(child<QPushButton>(sel, "BitBtn1"), Qt::LeftButton);
                },
                w);
            code1->setFocus();
            // The list runs modally inside this key press, so when the call returns the choice is
            // already in the three boxes.
            QTest::keyClick(code1, Qt::Key_Space);
            QCOMPARE(code1->text(), QStringLiteral("1002"));
            QCOMPARE(code2->text(), QStringLiteral("01"));
            QCOMPARE(name->text(), QStringLiteral("ソフト表計算"));
            // An unknown staff id is not refused on leaving; it just leaves the name empty. The
            // refusal comes with OK.
            enter(jisha, QStringLiteral("999"), memo);
            QVERIFY(jishaName->text().isEmpty());
            press(); // unknown staff id
            // The staff list by its button.
            whenModal(
                [&](QWidget* sel) {
                    // Index 1 is the second staff member, id 002, which the box must hold once the
                    // list has closed.
                    auto* grid = child<QTableView>(sel, "DBGrid1");
                    grid->setCurrentIndex(grid->model()->index(1, 0));
                    QTest::keyClick(grid, Qt::Key_Return);
                },
                w);
            QTest::mouseClick(child<QAbstractButton>(w, "SpeedButton2"), Qt::LeftButton);
            QCOMPARE(jisha->text(), QStringLiteral("002"));
            QCOMPARE(jishaName->text(), QStringLiteral("鈴木　花子"));
            memo->setText(QStringLiteral("折り返し"));
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        // The list window's way of adding: a single blank.
        QVERIFY(RegisterTelNo(dm, " "s) == false); // a blank number opens nothing
        // The call just before opened no dialog, so the driver queued above is still waiting and
        // acts on this one.
        TFormAddTelNo dialog(dm);
        dialog.TargetTelNo = " ";
        // The dialog does its checks and then calls OnSave; the writing itself lies outside the
        // dialog. The record is read at that moment, so it holds what was typed last.
        dialog.OnSave = [&] { SaveTelNo(dm, dialog.Record()); };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(mode, QStringLiteral("追加"));
        QVERIFY(telNoEnabled);
        QCOMPARE(startText, QString()); // no blank to type behind
        QCOMPARE(refusals,
                 QStringList({"電話番号を入力して下さい。", "この電話番号は既に登録されています。",
                              "顧客を入力して下さい。", "顧客を入力して下さい。",
                              "自社担当者の入力が正しくありません。"}));
        db::RowSet rs = desk.raw->query("select TelNo, TokuiID, JishaUserID, Tokki from TTelNo "
                                        "where TokuiID = 3 order by TelNo");
        // Customer 3 had one number in the demo data. Sorted by number, the new one comes first,
        // which is why row 0 is checked below.
        QCOMPARE(rs.size(), std::size_t(2));
        QCOMPARE(rs.at(0, "TelNo").bytes, std::string("0399998888")); // trimmed
        QCOMPARE(rs.at(0, "JishaUserID").bytes, std::string("002"));
        QCOMPARE(fromCp932(rs.at(0, "Tokki").bytes), QStringLiteral("折り返し"));
        // The number now identifies a caller.
        QCOMPARE(fromCp932(dm.TokuiNameByTelNo(*dm.connection(), "0399998888")),
                 QStringLiteral("ソフト表計算"));

        // A registered number: change mode, the number box disabled, values shown;
        // cancel leaves the registration as it was.
        whenModal([&](QWidget* w) {
            mode = static_cast<TFormAddTelNo*>(w)->EditMode;
            telNoEnabled = child<QLineEdit>(w, "EditTelNo")->isEnabled();
            startText = child<QLineEdit>(w, "EditTokuiNameS")->text();
            // A change is made before Escape so that the last check can tell "cancelled" from
            // "nothing to save".
            child<QLineEdit>(w, "EditMemo")->setText(QStringLiteral("changed"));
            QTest::keyClick(w, Qt::Key_Escape);
        });
        QVERIFY(!RegisterTelNo(dm, "0312345678"));
        QCOMPARE(mode, QStringLiteral("修正"));
        QVERIFY(!telNoEnabled);
        QCOMPARE(startText, QStringLiteral("㈱山田製作所"));
        QCOMPARE(fromCp932(desk.raw->query("select Tokki from TTelNo where TelNo = '0312345678'")
                               .at(0, "Tokki")
                               .bytes),
                 QStringLiteral("請求書は月末締め。折り返し希望"));
    }

    // A number typed with hyphens and full-width digits is stored as the router's digits:
    // a registered one is refused, a new one is found by the next call from those digits.
    void typedNumberMatchesNextCall()
    {
        // The setting lets an incoming call bring up its window, which the second half of the test
        // needs.
        START(desk, Engine::MySql, 0, {"General/Pop=1"});
        TDM1& dm = *desk.dm;
        QStringList refusals;
        whenModal([&](QWidget* w) {
            activate(w);
            auto* telNo = child<QLineEdit>(w, "EditTelNo");
            auto* memo = child<QLineEdit>(w, "EditMemo");
            auto* ok = child<QPushButton>(w, "BitBtn1");
            // Without its hyphens this is 0312345678, so the duplicate check has to compare the
            // reduced form and not the text as typed.
            enter(telNo, QStringLiteral("03-1234-5678"), memo); // the demo's 0312345678
            QTest::mouseClick(ok, Qt::LeftButton);
            refusals << lastBox(desk.ui);
            // Full-width digits with both a full-width and a plain hyphen: reduced they give
            // 0355551212, the value expected from the save, in the table and for the call.
            enter(telNo, QStringLiteral("０３－５５５５-１２１２"), memo);
            enter(child<QLineEdit>(w, "EditTokuiCode1"), QStringLiteral("1002"), memo);
            enter(child<QLineEdit>(w, "EditTokuiCode2"), QStringLiteral("01"), memo);
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        TFormAddTelNo dialog(dm);
        dialog.TargetTelNo = " ";
        std::string saved;
        // SaveTelNo() returns the number in the form in which it was stored, which need not be
        // what the box shows.
        dialog.OnSave = [&] { saved = SaveTelNo(dm, dialog.Record()); };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(refusals, QStringList({"この電話番号は既に登録されています。"}));
        QCOMPARE(saved, std::string("0355551212"));
        QCOMPARE(desk.raw->query("select TelNo from TTelNo where TelNo = '0355551212'").size(),
                 std::size_t(1));

        TFormPop* pop = CallIn(dm, "0355551212");
        QVERIFY(pop);
        // Guards the later close(): the pointer turns null by itself if the window has been
        // destroyed.
        QPointer<TFormPop> alive(pop);
        QCOMPARE(pop->TokuiID, std::string("3"));
        QCOMPARE(child<QLabel>(pop, "CustName")->text(), QStringLiteral("ソフト表計算"));
        alive->close();
    }

    // A click on OK that takes the focus from a code field: the field's look-up runs as
    // the button is pressed, and the release, arriving while the look-up waits, still
    // clicks the button.
    void clickThatEndsALookUp()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        bool closedByClick = false;
        whenModal([&](QWidget* w) {
            activate(w);
            auto* code1 = child<TCodeEdit>(w, "EditTokuiCode1");
            auto* code2 = child<TCodeEdit>(w, "EditTokuiCode2");
            auto* ok = child<QPushButton>(w, "BitBtn1");
            child<QLineEdit>(w, "EditTelNo")->setText(QStringLiteral("0377776666"));
            // The first code is looked up in the ordinary way; the second is typed but not left,
            // so its look-up is still due when the button is pressed.
            enter(code1, QStringLiteral("1001"), code2);
            code2->setFocus();
            code2->insert(QStringLiteral("02"));
            const QPoint centre = ok->rect().center();
            // The release is posted before the press is sent. A posted event waits in the queue,
            // while mousePress() below is delivered at once: the press takes the focus, the
            // look-up starts and waits in an event loop, and that loop delivers the release.
            // Posted after the press, the release would arrive when the look-up was over and the
            // case would not arise.
            QCoreApplication::postEvent(ok, new QMouseEvent(QEvent::MouseButtonRelease, centre,
                                                            ok->mapToGlobal(centre), Qt::LeftButton,
                                                            Qt::NoButton, Qt::NoModifier));
            QTest::mousePress(ok, Qt::LeftButton, {}, centre);
            closedByClick = QTest::qWaitFor([w] { return !w->isVisible(); }, 5000);
            // Without this a failure would leave exec() running for good; rejected, the dialog
            // returns and the check on closedByClick reports the failure.
            if (!closedByClick)
                static_cast<QDialog*>(w)->reject();
        });
        TFormAddTelNo dialog(dm);
        dialog.TargetTelNo = " ";
        dialog.OnSave = [&] { SaveTelNo(dm, dialog.Record()); };
        dialog.exec();
        QVERIFY2(closedByClick, "the release that came during the look-up clicked nothing");
        // The join makes sure that the stored customer is 1001-02, that is, that the interrupted
        // look-up had delivered its id before the save ran.
        QCOMPARE(desk.raw
                     ->query("select TT.TokuiID from TTelNo TT join MTokui MT on "
                             "(MT.TokuiID = TT.TokuiID) where TT.TelNo = '0377776666' and "
                             "MT.TokuiCode1 = '1001' and MT.TokuiCode2 = '02'")
                     .size(),
                 std::size_t(1));
    }

    // ---- the staff dialog ----------------------------------------------------------

    void userDialog()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        QStringList refusals;
        whenModal([&](QWidget* w) {
            activate(w);
            auto* id = child<QLineEdit>(w, "EditUserID");
            auto* name = child<QLineEdit>(w, "EditUserName");
            auto* ok = child<QPushButton>(w, "BitBtn1");
            // Each press must be refused, as lastBox() would otherwise return the message before
            // it. The save at the end is clicked without this helper.
            auto press = [&] {
                QTest::mouseClick(ok, Qt::LeftButton);
                refusals << lastBox(desk.ui);
            };
            press();
            // With its leading blank the text differs from the stored 001 as a string, so the
            // refusal shows that the comparison is made on the trimmed id.
            id->setText(QStringLiteral(" 001"));
            press(); // taken, compared trimmed
            id->setText(QStringLiteral("T01"));
            press();                             // no name
            name->setText(QStringLiteral("  ")); // blanks pass
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        TFormUser dialog(dm);
        dialog.EditMode = QStringLiteral("追加");
        dialog.TargetUserID = " ";
        // The last argument of SaveUser() tells an insert (true) from an update (false) and has to
        // fit the dialog's mode.
        dialog.OnSave = [&] { SaveUser(dm, dialog.Record(), true); };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(refusals, QStringList({"ユーザーIDを入力して下さい。",
                                        "このユーザーIDは既に登録されています。",
                                        "担当者を入力して下さい。"}));
        QCOMPARE(desk.raw->query("select UserID from MUser where UserID = 'T01'").size(),
                 std::size_t(1));
        // Change mode: the id box is disabled, no duplicate check.
        bool idEnabled = true;
        whenModal([&](QWidget* w) {
            idEnabled = child<QLineEdit>(w, "EditUserID")->isEnabled();
            // The new name is set without touching the id: if the duplicate check ran in this mode
            // too, the record's own id would make OK fail.
            child<QLineEdit>(w, "EditUserName")->setText(QStringLiteral("新しい名前"));
            QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
        });
        TFormUser change(dm);
        change.EditMode = QStringLiteral("修正");
        change.TargetUserID = "001";
        change.OnSave = [&] { SaveUser(dm, change.Record(), false); };
        QCOMPARE(change.exec(), int(QDialog::Accepted));
        QVERIFY(!idEnabled);
        QCOMPARE(fromCp932(desk.raw->query("select UserName from MUser where UserID = '001'")
                               .at(0, "UserName")
                               .bytes),
                 QStringLiteral("新しい名前"));
    }

    // ---- the customer dialog -------------------------------------------------------

    void customerDialog()
    {
        // With this Hide/Vexo value the second page is visible and a related person is required.
        // customerParentAndLinks runs without the setting, finds the page hidden and can save
        // without links.
        START(desk, Engine::MySql, 0, {"Hide/Vexo=yes", "General/TokuiCodeKeta=4"});
        TDM1& dm = *desk.dm;
        QStringList refusals;
        QList<int> pages;
        QStringList start;
        whenModal([&](QWidget* w) {
            activate(w);
            auto* pagesCtl = child<QTabWidget>(w, "PageControl1");
            auto* code1 = child<QLineEdit>(w, "EditTokuiCode1");
            auto* code2 = child<QLineEdit>(w, "EditTokuiCode2");
            auto* name = child<QLineEdit>(w, "EditTokuiName");
            auto* kana = child<QLineEdit>(w, "EditTokuiKana");
            auto* nameS = child<QLineEdit>(w, "EditTokuiNameS");
            auto* ok = child<QPushButton>(w, "btnOK");
            // What a new record offers before anything is typed. The demo codes end at 1003, so
            // the proposal is 1004 with branch 01.
            start << code1->text() << code2->text()
                  << child<QComboBox>(w, "cbTokuiKubun")->currentText()
                  << child<QComboBox>(w, "cbSchedule")->currentText();
            // Besides the message, the page is noted that the dialog shows after the refusal,
            // because it must turn to the page of the field at fault.
            auto press = [&] {
                QTest::mouseClick(ok, Qt::LeftButton);
                refusals << lastBox(desk.ui);
                pages << pagesCtl->currentIndex();
            };
            // The fields are emptied and filled in the order of the dialog's checks, so that each
            // press runs into the next one: code, branch, code pair, name, short name, related
            // person.
            code1->clear();
            press();
            code1->setText(QStringLiteral("1001"));
            code2->clear();
            press();
            code2->setText(QStringLiteral("01"));
            press(); // the code pair is taken
            // 1001 has the branches 01 and 02 in the demo data, so 03 is free and the check after
            // the code pair is reached.
            code2->setText(QStringLiteral("03"));
            press(); // no name
            // Leaving the name fills an empty short name.
            enter(name, QStringLiteral("㈱表ソ商事"), kana);
            QCOMPARE(nameS->text(), QStringLiteral("㈱表ソ商事"));
            // Emptying the short name by itself does not fill it again; that happens on leaving
            // the name box, and the name is not touched here.
            enter(nameS, QString(), kana);
            press(); // no short name
            nameS->setText(QStringLiteral("表ソ"));
            enter(name, QStringLiteral("㈱表ソ商事　本社"), kana); // a short name stays
            QCOMPARE(nameS->text(), QStringLiteral("表ソ"));
            kana->setText(QStringLiteral("ﾋｮｳｿｼｮｳｼﾞ"));
            press(); // no related person (HideVexo)
            // Rank by typed code, industry by the list.
            pagesCtl->setCurrentIndex(1);
            auto* rank = child<TCodeEdit>(w, "EditTokuiRankID");
            // Leaving the box runs the look-up, so the rank's name has to stand in its box as soon
            // as enter() returns.
            enter(rank, QStringLiteral("2"), child<QLineEdit>(w, "EditGyoushuID"));
            QCOMPARE(child<QLineEdit>(w, "EditTokuiRankName")->text(), QStringLiteral("Ｂランク"));
            whenModal(
                [&](QWidget* sel) {
                    auto* grid = child<QTableView>(sel, "DBGrid1");
                    // Row 3 is the fourth industry; its id 4 is checked in the stored row below.
                    grid->setCurrentIndex(grid->model()->index(3, 0));
                    QTest::mouseClick(child<QPushButton>(sel, "BitBtn1"), Qt::LeftButton);
                },
                w);
            QTest::mouseClick(child<QAbstractButton>(w, "SpeedButton3"), Qt::LeftButton);
            QCOMPARE(child<QLineEdit>(w, "EditGyoushuName")->text(), QStringLiteral("サービス業"));
            // Staff links: move 002 to the right; move everything back and forth.
            auto* left = child<QTableWidget>(w, "UserList1");
            auto* right = child<QTableWidget>(w, "UserList2");
            QCOMPARE(left->rowCount(), 3);
            QCOMPARE(right->rowCount(), 1); // an empty list is one empty row
            // Row 1 of the left list is staff 002. The button moves the row: the left list shrinks
            // from 3 to 2.
            left->setCurrentCell(1, 0);
            QTest::mouseClick(child<QPushButton>(w, "btnAdd"), Qt::LeftButton);
            QCOMPARE(left->rowCount(), 2);
            QCOMPARE(right->rowCount(), 1); // the empty row was filled
            QCOMPARE(right->item(0, 0)->text(), QStringLiteral("002"));
            QTest::mouseClick(ok, Qt::LeftButton);
        });
        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("追加");
        // Stands for "no customer yet"; the save then returns the id that the new row was given.
        dialog.TargetTokuiID = -1;
        std::int32_t saved = 0;
        dialog.OnSave = [&] {
            // The link list is passed together with the flag that says whether it was touched, so
            // that a save can leave the stored links alone when it was not.
            saved = SaveTokui(dm, dialog.Record(), true, dialog.UserListChanged,
                              dialog.LinkedUserIDs());
        };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QCOMPARE(start, QStringList({"1004", "01", "法人", "表示しない"}));
        QCOMPARE(refusals,
                 QStringList({"コードを入力して下さい。", "枝番を入力して下さい。",
                              "この顧客コードは既に登録されています。", "名称を入力して下さい。",
                              "略称を入力して下さい。", "関係者をを入力して下さい。"}));
        // The first five refusals belong to fields on the first page. The sixth concerns the staff
        // lists and turns to page 1.
        QCOMPARE(pages, QList<int>({0, 0, 0, 0, 0, 1}));
        // The demo data has the customers 1 to 4. The exact value holds as long as no earlier test
        // stores a customer in this database, because loading the demo data again does not set the
        // id counter back.
        QCOMPARE(saved, 5);
        db::RowSet rs = desk.raw->query("select * from MTokui where TokuiID = 5");
        QCOMPARE(fromCp932(rs.at(0, "TokuiName").bytes), QStringLiteral("㈱表ソ商事　本社"));
        QCOMPARE(fromCp932(rs.at(0, "TokuiKana").bytes), QStringLiteral("ﾋｮｳｿｼｮｳｼﾞ"));
        QCOMPARE(rs.at(0, "Parentid").bytes, std::string("0")); // HideVexo: no parent is 0
        QCOMPARE(rs.at(0, "TokuiRank").bytes, std::string("2"));
        QCOMPARE(rs.at(0, "GyoushuID").bytes, std::string("4"));
        rs = desk.raw->query("select UserID from MTokuiUser where TokuiID = 5");
        QCOMPARE(rs.size(), std::size_t(1));
        QCOMPARE(rs.at(0, "UserID").bytes, std::string("002"));
    }

    // Saving without touching the links leaves them; with HideVexo off a customer
    // without parent is its own parent; a parent chosen by code is stored.
    void customerParentAndLinks()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        // Makes sure that customer 3 has at least one link that a careless save could lose. The
        // count is then taken from the table, so it does not depend on the demo data.
        desk.raw->execute("insert into MTokuiUser (TokuiID, UserID) values (3, '001')");
        const std::size_t links =
            desk.raw->query("select UserID from MTokuiUser where TokuiID = 3").size();
        bool detailVisible = true;
        whenModal([&](QWidget* w) {
            detailVisible = child<QTabWidget>(w, "PageControl1")->isTabVisible(1);
            activate(w);
            // The parent is found by both codes together, so the name is checked after the second
            // box has been left.
            enter(child<QLineEdit>(w, "EditParentCode1"), QStringLiteral("1001"),
                  child<QLineEdit>(w, "EditZip"));
            enter(child<QLineEdit>(w, "EditParentCode2"), QStringLiteral("02"),
                  child<QLineEdit>(w, "EditZip"));
            QCOMPARE(child<QLineEdit>(w, "EditParentNameS")->text(),
                     QStringLiteral("山田製作所 横浜工場"));
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
        });
        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("修正");
        dialog.TargetTokuiID = 3;
        dialog.OnSave = [&] {
            // Nothing in the driver touches the staff lists, so the changed flag must come out
            // false and the stored links must survive, which the count below confirms.
            SaveTokui(dm, dialog.Record(), false, dialog.UserListChanged, dialog.LinkedUserIDs());
        };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        QVERIFY(!detailVisible);
        // Code 1001-02 is customer 2: the id found by the look-up is stored, not the code.
        QCOMPARE(desk.raw->query("select Parentid from MTokui where TokuiID = 3")
                     .at(0, "Parentid")
                     .bytes,
                 std::string("2"));
        QCOMPARE(desk.raw->query("select UserID from MTokuiUser where TokuiID = 3").size(), links);

        // A new customer without parent: its own id.
        whenModal([&](QWidget* w) {
            // Name and short name are enough, because a new record already brings a proposed code
            // and branch.
            child<QLineEdit>(w, "EditTokuiName")->setText(QStringLiteral("新規"));
            child<QLineEdit>(w, "EditTokuiNameS")->setText(QStringLiteral("新規"));
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
        });
        TFormCust add(dm);
        add.EditMode = QStringLiteral("追加");
        std::int32_t id = 0;
        add.OnSave = [&] { id = SaveTokui(dm, add.Record(), true, false, {}); };
        QCOMPARE(add.exec(), int(QDialog::Accepted));
        QVERIFY(id > 4); // the counter runs on over every customer this database ever had
        // The id is known only when the row is stored, so the row's own id is compared with what
        // the save returned.
        QCOMPARE(
            desk.raw->query("select Parentid from MTokui where TokuiID = " + std::to_string(id))
                .at(0, "Parentid")
                .bytes,
            std::to_string(id));
    }

    // The dialog's context menu is the desk's tools menu, while the main window that owns
    // it lives.
    void customerContextMenu()
    {
        START(desk, Engine::MySql, 0);
        // The event is sent straight to the widget, which makes the test independent of how a
        // platform turns a right click into a menu request. Sent to a label, it travels up to the
        // dialog as long as the label does not take it.
        auto rightClick = [](QWidget* at) {
            QContextMenuEvent e(QContextMenuEvent::Mouse, QPoint(2, 2),
                                at->mapToGlobal(QPoint(2, 2)));
            QApplication::sendEvent(at, &e);
        };
        // Held by a pointer so that the main window can be destroyed in the middle of the test
        // while the dialog lives on.
        auto main = std::make_unique<TFormMain>(
            desk.ui, desk.dir.filePath(QStringLiteral("tsyslog.ini")).toStdString());
        QMenu* tools = main->ToolPop();
        tools->addAction(QStringLiteral("電話帳"));
        TFormCust dialog(*desk.dm);
        dialog.show();
        auto* caption = dialog.findChild<QLabel*>();
        QVERIFY(caption);
        rightClick(caption);
        // Waits for the menu, since it need not be on the screen the moment the event has been
        // handled.
        QTRY_VERIFY(tools->isVisible());
        QCOMPARE(QApplication::activePopupWidget(), tools);
        QCOMPARE(tools->actions().size(), 1);
        QCOMPARE(tools->actions()[0]->text(), QStringLiteral("電話帳"));
        // An open menu grabs the input and would still be the active pop-up in the second half, so
        // it is closed first.
        tools->hide();

        // The menu goes with its window. The dialog must then ignore the request and not reach for
        // a menu that no longer exists.
        main.reset();
        rightClick(caption);
        QApplication::processEvents();
        QVERIFY(!QApplication::activePopupWidget());
    }

    // A kana reading of 31 half-width characters is 62 bytes in EUC-JP: the box refuses
    // typing past 50 bytes, and a save the server refuses shows its message and keeps
    // the dialog open with the input.
    void tooLongTextRefused_data() { engines(); }
    void tooLongTextRefused()
    {
        QFETCH(Engine, engine);
        MasterDesk desk;
        try {
            // Encoding 1 has a database of its own, and the demo data is not loaded. The tables
            // are emptied by hand instead, those that refer to a customer before the customers.
            QVERIFY(desk.start(m_dbs.get(engine, 1), 1, {}, false));
            for (const char* t : {"TTelNo", "MTokuiUser", "MTokui", "MUser"})
                desk.raw->execute(std::string("delete from ") + t);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        TDM1& dm = *desk.dm;
        const QString kana31(31, QChar(0xFF76));
        QString typed;
        bool stillOpen = false;
        QString kept;
        whenModal([&](QWidget* w) {
            auto* kana = child<QLineEdit>(w, "EditTokuiKana");
            kana->setFocus();
            // 31 characters are typed but 25 arrive: at two bytes each in EUC-JP, 25 fill the 50
            // bytes and the remaining six are turned away.
            typeText(kana, kana31);
            typed = kana->text();
            child<QLineEdit>(w, "EditTokuiName")->setText(QStringLiteral("長いカナ"));
            child<QLineEdit>(w, "EditTokuiNameS")->setText(QStringLiteral("長いカナ"));
            // Past the box (as a paste into the record would): the server refuses.
            static_cast<TFormCust*>(w)->Record().setValue("TokuiKana", toCp932(kana31));
            // OnSave throws the server's error inside this click. The dialog has to catch it, show
            // it and stay, so the lines that follow still run against an open dialog.
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
            stillOpen = w->isVisible();
            // The box shows the 31 characters because it is bound to the record that was set
            // directly; after the failed save they must still be there.
            kept = kana->text();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("追加");
        dialog.OnSave = [&] { SaveTokui(dm, dialog.Record(), true, false, {}); };
        // The driver leaves with Escape after the refused save, so Rejected is the proper end.
        // Accepted would mean that the dialog had closed in spite of the error.
        QCOMPARE(dialog.exec(), int(QDialog::Rejected));
        QCOMPARE(typed.size(), 25);
        QVERIFY(stillOpen);
        QCOMPARE(kept, kana31);
        QVERIFY(!desk.ui.boxes.empty());
        QCOMPARE(desk.ui.boxes.back().icon, UiSeam::Icon::Error);
        QVERIFY(desk.ui.boxes.back().text.startsWith(QStringLiteral("保存できませんでした。")));
        // The refused insert must leave no row behind, not even one with a shortened reading.
        QCOMPARE(desk.raw->query("select TokuiID from MTokui").size(), std::size_t(0));
    }

    // ---- the master list ---------------------------------------------------------

    void listModes_data()
    {
        // The key is what the window is asked to stand on, and the row is where it must stand. An
        // empty header list means that this line does not check the headers.
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QString>("key");
        QTest::addColumn<QString>("caption");
        QTest::addColumn<QString>("query");
        QTest::addColumn<QStringList>("headers");
        QTest::addColumn<int>("row");
        QTest::newRow("Tel") << "Tel"
                             << "0612345678"
                             << "電話番号一覧"
                             << "顧客名抽出"
                             << QStringList{"電話番号",   "ｺｰﾄﾞ",       "枝番",    "顧客名",
                                            "自社担当者", "相手担当者", "特記事項"}
                             << 2;
        // A key that fits no row is not an error: the list opens on its first row. The same holds
        // for an unknown id and an empty staff key below.
        QTest::newRow("Tel, no match") << "Tel"
                                       << ""
                                       << "電話番号一覧"
                                       << "顧客名抽出" << QStringList{} << 0;
        QTest::newRow("Tokui") << "Tokui"
                               << "4"
                               << "顧客マスタ一覧"
                               << "顧客名抽出"
                               << QStringList{"ｺｰﾄﾞ",   "枝番", "顧客名", "〒",  "住所1",
                                              "住所２", "Tel1", "Tel2",   "Fax", "備考"}
                               << 3;
        QTest::newRow("Tokui, unknown id") << "Tokui"
                                           << "-1"
                                           << "顧客マスタ一覧"
                                           << "顧客名抽出" << QStringList{} << 0;
        QTest::newRow("User") << "User"
                              << "003"
                              << "担当者マスタ一覧"
                              << "担当者抽出"
                              << QStringList{"担当者", "電話番号", "E-Mail", "E-Mail2"} << 2;
        QTest::newRow("User, empty key") << "User"
                                         << ""
                                         << "担当者マスタ一覧"
                                         << "担当者抽出" << QStringList{} << 0;
    }
    void listModes()
    {
        QFETCH(QString, mode);
        QFETCH(QString, key);
        QFETCH(QString, caption);
        QFETCH(QString, query);
        QFETCH(QStringList, headers);
        QFETCH(int, row);
        START(desk, Engine::MySql, 0);
        TFormCustView view(*desk.dm);
        view.Mode = mode;
        // The mode has to be set before this call, since it decides which list is read and how the
        // key is understood.
        view.PrepareList(toCp932(key));
        QCOMPARE(view.windowTitle(), caption);
        QCOMPARE(child<QPushButton>(&view, "btnQuery")->text(), query);
        QCOMPARE(view.List()->currentRow(), row);
        // The data set and the grid each keep a current row; both must have moved to the key.
        QCOMPARE(view.DetailGrid()->currentIndex().row(), row);
        if (!headers.isEmpty()) {
            QStringList shown;
            for (int c = 0; c < view.List()->columnCount(); ++c) {
                if (!view.DetailGrid()->isColumnHidden(c))
                    shown << view.List()->headerData(c, Qt::Horizontal).toString();
            }
            QCOMPARE(shown, headers);
        }
    }

    void listAddEditDelete()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        desk.ui.yesNoAnswer = true;
        TFormCustView view(dm);
        view.Mode = QStringLiteral("Tel");
        view.PrepareList("");
        DataSet* list = view.List();
        // Filter: the Yamada numbers (two).
        view.EditQuery()->setEditText(QStringLiteral("山田"));
        view.btnQueryClick();
        QCOMPARE(list->recordCount(), 2);
        // Adds a number to the customer with the given first code and branch 01. The values are
        // copied into the driver, which runs later, from a timer, while the add dialog is open.
        auto addNumber = [&](const QString& number, const QString& code1) {
            whenModal([=](QWidget* w) {
                activate(w);
                auto* memo = child<QLineEdit>(w, "EditMemo");
                enter(child<QLineEdit>(w, "EditTelNo"), number, memo);
                enter(child<QLineEdit>(w, "EditTokuiCode1"), code1, memo);
                enter(child<QLineEdit>(w, "EditTokuiCode2"), QStringLiteral("01"), memo);
                QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
            });
            view.BtnNaviBtnAddClick();
        };
        // A number of a customer outside the filter: saved, the filter kept, first row.
        list->setCurrentRow(1);
        addNumber(QStringLiteral("0611112222"), QStringLiteral("1002"));
        // The new number belongs to customer 1002, which the filter does not let through: it is in
        // the table but not in the list, so there is no row to stand on and the first one is
        // taken.
        QCOMPARE(list->recordCount(), 2);
        QCOMPARE(list->currentRow(), 0);
        QCOMPARE(desk.raw->query("select TelNo from TTelNo where TelNo = '0611112222'").size(),
                 std::size_t(1));
        // One that passes the filter becomes current.
        addNumber(QStringLiteral("0300000001"), QStringLiteral("1001"));
        QCOMPARE(list->recordCount(), 3);
        QCOMPARE(cell(*list, list->currentRow(), "TelNo"), QStringLiteral("0300000001"));

        // Delete: the cursor lands on the row that followed; after the last, the new last.
        list->setCurrentRow(0);
        // Read before the delete, since afterwards the row has a different index: the old row 1
        // must be the new row 0 and be current.
        const QString second = cell(*list, 1, "TelNo");
        view.BtnNaviBtnDeleteClick();
        QCOMPARE(desk.ui.confirms.back().text, QStringLiteral("削除してよろしいですか？"));
        QVERIFY(!desk.ui.confirms.back().defaultOk); // No is the default
        QCOMPARE(list->recordCount(), 2);
        QCOMPARE(cell(*list, list->currentRow(), "TelNo"), second);
        // Two rows are left and the last is deleted. Row 1 no longer exists then, so the cursor
        // goes to row 0, the new last row.
        list->setCurrentRow(1);
        view.BtnNaviBtnDeleteClick();
        QCOMPARE(list->recordCount(), 1);
        QCOMPARE(list->currentRow(), 0);
        desk.ui.yesNoAnswer = false; // No: nothing deleted
        view.BtnNaviBtnDeleteClick();
        QCOMPARE(list->recordCount(), 1);

        // Edit by double-click in the customer list.
        desk.ui.yesNoAnswer = true;
        TFormCustView tokui(dm);
        tokui.Mode = QStringLiteral("Tokui");
        tokui.PrepareList("3");
        whenModal([](QWidget* w) {
            child<QLineEdit>(w, "EditTokuiNameS")->setText(QStringLiteral("ソフト表計算（株）"));
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
        });
        // Row 2 by code is customer 3. The edit dialog runs inside this signal, so the list can be
        // checked on the next line.
        emit tokui.DetailGrid()->doubleClicked(tokui.List()->index(2, 1));
        QCOMPARE(cell(*tokui.List(), tokui.List()->currentRow(), "TokuiNameS"),
                 QStringLiteral("ソフト表計算（株）"));
        // Deleting a customer takes its numbers along.
        tokui.BtnNaviBtnDeleteClick();
        QCOMPARE(desk.raw->query("select TelNo from TTelNo where TokuiID = 3").size(),
                 std::size_t(0));
        // Customer 4 followed customer 3, so the cursor stands on it after the delete.
        QCOMPARE(cell(*tokui.List(), tokui.List()->currentRow(), "TokuiID"), QStringLiteral("4"));

        // Staff: one in use by a number is refused after the question.
        TFormCustView users(dm);
        users.Mode = QStringLiteral("User");
        users.PrepareList("001");
        // The scripted answer is still yes, so it is the check for registered numbers that stops
        // this delete and not the person.
        users.BtnNaviBtnDeleteClick();
        QCOMPARE(lastBox(desk.ui),
                 QStringLiteral("このユーザーは電話番号登録に使用されています。"));
        QCOMPARE(users.List()->recordCount(), 3);
        // A new one (added from the list) can go.
        whenModal([](QWidget* w) {
            child<QLineEdit>(w, "EditUserID")->setText(QStringLiteral("900"));
            child<QLineEdit>(w, "EditUserName")->setText(QStringLiteral("臨時"));
            QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
        });
        users.BtnNaviBtnAddClick();
        QCOMPARE(cell(*users.List(), users.List()->currentRow(), "UserID"), QStringLiteral("900"));
        users.BtnNaviBtnDeleteClick();
        QCOMPARE(users.List()->recordCount(), 3);
        // 900 was the last row, at index 3. Without it the last index is 2.
        QCOMPARE(users.List()->currentRow(), 2);

        // Edit and print on an empty list do nothing (a dialog would hang the test).
        users.EditQuery()->setEditText(QStringLiteral("誰もいない"));
        // The text fits no staff member, so the list is open but empty, which the edit and print
        // buttons must notice before they do anything.
        users.btnQueryClick();
        QCOMPARE(users.List()->recordCount(), 0);
        users.BtnNaviBtnEditClick();
        users.BtnNaviBtnPrintClick();
    }

    void extractHistory()
    {
        START(desk, Engine::MySql, 0);
        // Sets the mode and reads the list; the history belongs to the mode, so it is available
        // only after this.
        auto open = [&](TFormCustView& v) {
            v.Mode = QStringLiteral("Tokui");
            v.PrepareList("");
        };
        {
            TFormCustView view(*desk.dm);
            open(view);
            QVERIFY(view.History().isEmpty()); // no file yet
            // Blanks filter by the blank fragment and are not remembered.
            view.EditQuery()->setEditText(QStringLiteral("  "));
            view.btnQueryClick();
            // The two blanks are not trimmed away, as that would show every customer. They are
            // looked for as they stand, and no name has two in a row.
            QCOMPARE(view.List()->recordCount(), 0);
            view.EditQuery()->setEditText(QStringLiteral(" "));
            view.btnQueryClick();
            QCOMPARE(view.List()->recordCount(), 2); // "山田製作所 横浜工場", "ｶﾌｪ ﾐﾄﾞﾘ"
            QVERIFY(view.History().isEmpty());
            // One more extract than the history holds. The newest entry stands first, so after w21
            // the twenty kept are w21 down to w2.
            for (int i = 1; i <= 21; ++i) {
                view.EditQuery()->setEditText(QStringLiteral("w%1").arg(i));
                view.btnQueryClick();
            }
            QCOMPARE(view.History().size(), 20);
            QCOMPARE(view.History().first(), QStringLiteral("w21"));
            QCOMPARE(view.History().last(), QStringLiteral("w2")); // w1 pushed out
            const QStringList before = view.History();
            // w5 is in the list already. The capital form counts as the same entry and, as the
            // comparison shows, does not move it to the front either.
            view.EditQuery()->setEditText(QStringLiteral("W5")); // letter case ignored
            view.btnQueryClick();
            QCOMPARE(view.History(), before);
            view.EditQuery()->setEditText(QStringLiteral("山田"));
            view.btnQueryClick();
            QCOMPARE(view.List()->recordCount(), 2);
            view.show();
            // The history is written on closing, so the window has to be shown and closed before
            // the file can be read.
            view.reject(); // closing saves the history
        }
        QFile file(desk.dir.filePath(QStringLiteral("tokuisearch.ini")));
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray bytes = file.readAll();
        QVERIFY(bytes.startsWith(QByteArray::fromStdString(sj("山田")) + "\r\nw21\r\n"));
        // The last extract took the first place and pushed w2 out, so the twenty lines run from it
        // over w21 to w3. Each line ends with CR LF and the text is in code page 932.
        QVERIFY(bytes.endsWith("w3\r\n"));
        // A new window has no memory of the first one, so what it offers must come from the file.
        TFormCustView again(*desk.dm);
        open(again);
        QCOMPARE(again.History().size(), 20);
        QCOMPARE(again.History().first(), QStringLiteral("山田"));
        // Another mode keeps its own history.
        TFormCustView tel(*desk.dm);
        tel.Mode = QStringLiteral("Tel");
        tel.PrepareList("");
        QVERIFY(tel.History().isEmpty());
    }

    // The extract text is bound: a quote is searched for, and the Shift_JIS backslash
    // byte of ソ still matches on MySQL.
    void extractQuote_data() { engines(); }
    void extractQuote()
    {
        QFETCH(Engine, engine);
        START(desk, engine, 0);
        // Stored through the data module's own insert, so the name with the quote also passes
        // through the statement that writes it.
        TokuiValues v;
        v.TokuiID = 9;
        v.TokuiCode1 = "9";
        v.TokuiCode2 = "01";
        v.TokuiName = v.TokuiNameS = "O'Hara";
        desk.dm->InsertTokui(*desk.dm->connection(), v);
        // The numbers are the rows expected. The first two texts fit just the customer stored
        // above. The third would make the condition true for every row if it were pasted into the
        // statement; bound as a value it is an ordinary text that no name contains. The rest are
        // characters of demo names.
        for (const auto& [mode, text, count] :
             {std::tuple{"Tokui", "'", 1}, std::tuple{"Tokui", "O'Ha", 1},
              std::tuple{"Tokui", "' or ''='", 0}, std::tuple{"Tokui", "ソ", 1},
              std::tuple{"Tel", "表", 1}, std::tuple{"Tokui", "㈱", 1}}) {
            TFormCustView view(*desk.dm);
            view.Mode = QLatin1String(mode);
            view.PrepareList("");
            view.EditQuery()->setEditText(QString::fromUtf8(text));
            view.btnQueryClick();
            // Checked before the count, so that a statement the engine refused shows its message
            // and is not taken for an empty result.
            QVERIFY2(desk.ui.errors.isEmpty(), qPrintable(desk.ui.errors.join('\n')));
            QCOMPARE(view.List()->recordCount(), count);
        }
    }

    // The extract finds what a search by characters finds, on every engine: no match
    // inside a character or across two ("R" is the second byte of 山, ダ ends in the
    // byte of "_", 潟 is the end of リ and the start of ア), "%" and "_" literal, and a
    // text longer than the column finds nothing (Firebird would refuse the pattern).
    void extractByCharacters_data() { engines(); }
    void extractByCharacters()
    {
        QFETCH(Engine, engine);
        START(desk, engine, 0);
        const char* const names[] = {"㈱山田製作所", "ダイヤ商事", "点検サービス", "新潟物産",
                                     "リアルタイム", "ABC商会", "abc", "表計算ソフト", "100%果汁",
                                     "A_B工業", "神農産業", "R&D", "\\メモ",
                                     // 25 kanji: a whole column, its pattern 52 bytes
                                     "一二三四五六七八九十一二三四五六七八九十一二三四五"};
        // The running number serves as id and as first code, so no two of these customers share a
        // code pair.
        int id = 900;
        for (const char* name : names) {
            desk.raw->execute(
                "insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, ScheduleOn, SaveDate, "
                "DelFlag, TokuiNameS) values (:Id, :Code, '01', 0, '2024-01-31 10:00:00', 0, "
                ":Name)",
                {{"Id", db::Value::int32(id)},
                 {"Code", db::Value::text(std::to_string(id))},
                 {"Name", db::Value::text(sj(name))}});
            ++id;
        }
        const char* const staff[][2] = {{"901", "山田太郎"}, {"902", "ダニエル"}, {"903", "R_2"}};
        for (const auto& [userId, name] : staff)
            desk.raw->execute(
                "insert into MUser (UserID, UserName, SaveDate) values (:Id, "
                ":Name, '2024-01-31 10:00:00')",
                {{"Id", db::Value::text(userId)}, {"Name", db::Value::text(sj(name))}});

        // One list window to go through: its mode, the field that the extract filters by, and the
        // texts to try on it.
        struct Mode
        {
            const char* mode;
            const char* field;
            QStringList patterns;
        };
        // 28 characters of two bytes are 56 bytes, more than the 50 of the column. The text of 25
        // in the table below fits exactly and has to be found.
        const QString kanji28 =
            QStringLiteral("一二三四五六七八九十一二三四五六七八九十一二三四五六七八");
        const Mode modes[] = {
            {"Tokui",
             "TokuiNameS",
             {"R", "ダ", "点", "潟", "A", "\\", "%", "_", "農",
              "一二三四五六七八九十一二三四五六七八九十一二三四五", kanji28}},
            {"Tel", "TokuiNameS", {"R", "ダ", "%"}},
            {"User", "UserName", {"R", "ダ", "_", "山田太郎山田太郎山田太郎"}},
        };
        for (const Mode& m : modes) {
            TFormCustView view(*desk.dm);
            view.Mode = QLatin1String(m.mode);
            view.PrepareList("");
            // The whole list is read first, before any filter is set. It is the stock from which
            // the expected names are picked, so customers and staff of the demo data are covered
            // as well.
            QStringList all;
            for (int r = 0; r < view.List()->recordCount(); ++r)
                all << cell(*view.List(), r, m.field);
            // Guards against a comparison of nothing with nothing if the list came up empty.
            QVERIFY(all.size() > 3);
            for (const QString& pattern : m.patterns) {
                view.EditQuery()->setEditText(pattern);
                view.btnQueryClick();
                QVERIFY2(desk.ui.errors.isEmpty(), qPrintable(desk.ui.errors.join('\n')));
                QStringList got;
                for (int r = 0; r < view.List()->recordCount(); ++r)
                    got << cell(*view.List(), r, m.field);
                // The expected names come from QString::contains(), which compares characters and
                // knows nothing of Shift_JIS bytes. A match on the second byte of a kanji would
                // thus show up as a name too many in the result.
                QStringList expected;
                for (const QString& name : all)
                    if (name.contains(pattern))
                        expected << name;
                // Both lists are sorted so that the comparison is about which names were found and
                // not about their order.
                got.sort();
                expected.sort();
                QVERIFY2(got == expected,
                         qPrintable(QStringLiteral("%1 %2: got [%3], expected [%4]")
                                        .arg(QLatin1String(m.mode), pattern, got.join(','),
                                             expected.join(','))));
            }
            // The filter stays with the list: a re-read keeps it.
            QVERIFY(view.List()->recordCount() <= all.size());
        }
        // One check that the table is not vacuous: the byte-wise traps are in the fixture.
        QVERIFY(sj("㈱山田製作所").find('R') != std::string::npos);
        QVERIFY(sj("リアルタイム").find(sj("潟")) != std::string::npos);
    }

    // 番号登録 takes any logged number: one longer than a registered number can be says
    // so and opens on a new number to type, on every engine (Firebird refused the
    // look-up with "string right truncation").
    void registerLongNumber_data() { engines(); }
    void registerLongNumber()
    {
        QFETCH(Engine, engine);
        START(desk, engine, 0);
        const std::string logged = "18403123456789012345678"; // 23 digits
        QString mode;
        bool telNoEnabled = false;
        // Starts with a text the dialog cannot show, so an empty result can only have been read
        // from the box.
        QString telNoText = QStringLiteral("unset");
        whenModal([&](QWidget* w) {
            mode = static_cast<TFormAddTelNo*>(w)->EditMode;
            auto* telNo = child<QLineEdit>(w, "EditTelNo");
            telNoEnabled = telNo->isEnabled();
            telNoText = telNo->text();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        // The driver leaves with Escape, and a cancelled dialog is reported as "not registered".
        QVERIFY(!RegisterTelNo(*desk.dm, logged));
        QVERIFY2(desk.ui.errors.isEmpty(), qPrintable(desk.ui.errors.join('\n')));
        QCOMPARE(mode, QStringLiteral("追加"));
        QVERIFY(telNoEnabled);
        // The number is not put in shortened form into the box: a cut number would look valid and
        // belong to somebody else.
        QCOMPARE(telNoText, QString());
        QVERIFY(lastBox(desk.ui).contains(QStringLiteral("20文字を超える")));
        QVERIFY(lastBox(desk.ui).contains(QString::fromStdString(logged)));
    }

    void eucHidesExtract()
    {
        MasterDesk desk;
        QVERIFY(desk.start(m_dbs.get(Engine::MySql, 1), 1, {}, false));
        TFormCustView view(*desk.dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList("");
        // isVisible() is false for every child of a window that is not shown, so without this line
        // the two checks below would pass for any state.
        view.show();
        QVERIFY(!view.EditQuery()->isVisible());
        QVERIFY(!child<QPushButton>(&view, "btnQuery")->isVisible());
        QVERIFY(view.History().isEmpty());
    }

    // ㈱, 表, ソ and half-width kana stored through the customer save and read back in
    // the list, the caller look-up and the call log, in both encodings.
    void namesRoundTrip_data()
    {
        QTest::addColumn<Engine>("engine");
        QTest::addColumn<int>("moji");
        // Every engine runs with both encodings, and the line's name carries both so that a
        // failure can be placed.
        for (Engine e : allEngines()) {
            for (int moji : {0, 1})
                QTest::newRow(qPrintable(engineName(e) + QStringLiteral("/%1").arg(moji)))
                    << e << moji;
        }
    }
    void namesRoundTrip()
    {
        QFETCH(Engine, engine);
        QFETCH(int, moji);
        MasterDesk desk;
        try {
            QVERIFY(desk.start(m_dbs.get(engine, moji), moji, {}, false));
            // Loading the demo data would have emptied the tables; it is left out here, so that is
            // done by hand. The call log goes too, since the test reads its first row.
            for (const char* t : {"TSyslog", "TTelNo", "MTokuiUser", "MTokui", "MUser"})
                desk.raw->execute(std::string("delete from ") + t);
        } catch (const std::exception& e) {
            QFAIL(e.what());
        }
        TDM1& dm = *desk.dm;
        const QString name = QStringLiteral("㈱表ソ能ｶﾌｪ");
        DataSet* q = dm.QTokui();
        q->close();
        // No customer has the id -1, so the set opens with its columns but without rows. The row
        // appended below is then a blank new record, the same start that the dialog needs, without
        // a dialog.
        q->setParam("TokuiID", db::Value::int32(-1));
        q->open();
        RecordBinder rec;
        rec.setRecord(q, q->appendRow());
        rec.setValue("TokuiCode1", "1");
        rec.setValue("TokuiCode2", "01");
        rec.setValue("TokuiName", toCp932(name));
        rec.setValue("TokuiNameS", toCp932(name));
        rec.setValue("TokuiKana", sj("ｶﾌﾞｼｷｶﾞｲｼｬ"));
        const std::int32_t id = SaveTokui(dm, rec, true, false, {});
        dm.InsertTelNoForTokui(*dm.connection(), "0312345678", id, "", sj("ソ様"), "");
        // The log row holds nothing but the number. The name seen in the log later comes from the
        // customer behind that number.
        desk.raw->execute("insert into TSyslog (LogDate, TelNo, SR) values ('2024-05-31 "
                          "09:00:00', '0312345678', 'R')");

        TFormCustView view(dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList(std::to_string(id));
        QCOMPARE(cell(*view.List(), 0, "TokuiNameS"), name);
        QCOMPARE(cell(*view.List(), 0, "TokuiKana"), QStringLiteral("ｶﾌﾞｼｷｶﾞｲｼｬ"));
        dm.OpenCustomer("0312345678");
        QCOMPARE(cell(*dm.QCustomer(), 0, "TokuiNameS"), name);
        QCOMPARE(cell(*dm.QCustomer(), 0, "TokuiUserName"), QStringLiteral("ソ様"));
        // The row was written on another connection, after which the log has to be read again to
        // contain it.
        dm.QSyslog()->reopen();
        QCOMPARE(cell(*dm.QSyslog(), 0, "TokuiNameS"), name);
    }

    // The pop-up's customer button on an unregistered number: the customer list on its
    // first row; the pop-up outlives its countdown while the list is open.
    void popUpCustomerButton()
    {
        START(desk, Engine::MySql, 0, {"General/Pop=1"});
        auto* pop = new TFormPop(*desk.dm, false);
        pop->TokuiID = "-1";
        pop->SetCall("0399999999", sj("未登録"), "", "", "", 30);
        pop->show();
        // The window may go away by itself when its time is up, which is what this test must rule
        // out, so it is watched through a pointer that turns null.
        QPointer<TFormPop> alive(pop);
        QString caption;
        int row = -1;
        whenModal([&](QWidget* w) {
            auto* view = static_cast<TFormCustView*>(w);
            caption = view->windowTitle();
            row = view->List()->currentRow();
            // The countdown is set to 1, so a window still counting would have closed during this
            // wait, while its customer list was open.
            QTest::qWait(1500); // longer than Pop
            view->reject();
        });
        QTest::mouseClick(child<QPushButton>(pop, "btnCust"), Qt::LeftButton);
        QCOMPARE(caption, QStringLiteral("顧客マスタ一覧"));
        QCOMPARE(row, 0);
        // Waits once more with the list closed. The window must still be there, and it must not
        // have taken the countdown up again.
        QTest::qWait(1200);
        QVERIFY(alive && alive->isVisible());
        QVERIFY(!alive->IsCounting());
        alive->close();
    }

    // Print: from the first row, the grid's visible columns, "一覧表", row height 50.
    void listPrint()
    {
        START(desk, Engine::MySql, 0);
        TFormCustView view(*desk.dm);
        view.Mode = QStringLiteral("Tokui");
        // Opens on customer 3, which is row 2, so that the start row 0 seen by the printer shows
        // that printing goes back to the beginning.
        view.PrepareList("3");
        QString title;
        int rowHeight = 0;
        int startRow = -1;
        std::vector<PrintColumn> columns;
        // Takes the place of the real printing and notes what it is given. The start row has to be
        // read here, while the job is running.
        view.SetListPrinter([&](QWidget*, QTableView* grid, DataSet* set, const QString& t, int h) {
            title = t;
            rowHeight = h;
            startRow = set->currentRow();
            columns = ColumnsOfGrid(*grid);
        });
        view.BtnNaviBtnPrintClick();
        // The function above refers to local variables of this test, so it is taken out again as
        // soon as it has served.
        view.SetListPrinter({});
        QCOMPARE(title, QStringLiteral("一覧表"));
        QCOMPARE(rowHeight, 50);
        QCOMPARE(startRow, 0);
        QStringList printed;
        for (const PrintColumn& c : columns) {
            // Columns without a width count as not printed. The ten that remain are the ten
            // headers that listModes_data expects for this mode.
            if (c.visible && c.width > 0)
                printed << c.title;
        }
        QCOMPARE(printed.size(), 10);
        QCOMPARE(printed.first(), QStringLiteral("ｺｰﾄﾞ"));
        // The same job renders to paper.
        GridPrint print;
        print.setDataSet(view.List());
        print.setColumns(columns);
        print.setTitle(title);
        print.setRowHeight(rowHeight);
        UseListPageEvents(print, desk.clock);
        const QString pdf = desk.dir.filePath(QStringLiteral("list.pdf"));
        // The return value is the number of pages: the few demo customers fit on one.
        QCOMPARE(print.printToPdf(pdf), 1);
        QVERIFY(QFileInfo(pdf).size() > 1000);
    }

    // The customer list and the number list on paper: every stored digit of every number
    // and code is printed (the column widths are the columns' sizes, the numbers whole),
    // and no text is smaller than 8 pt (word boxes read back from the PDF).
    void listPrintWhole_data()
    {
        QTest::addColumn<QString>("mode");
        QTest::addColumn<QStringList>("fields");
        // The fields named are those whose every stored value must be found in full on the paper.
        // Names and remarks are not among them, since those may be cut.
        QTest::newRow("Tokui") << "Tokui" << QStringList{"TokuiCode1", "TokuiCode2", "Zip",
                                                         "Tel1",       "Tel2",       "Fax"};
        QTest::newRow("Tel") << "Tel" << QStringList{"TelNo", "TokuiCode1", "TokuiCode2"};
        QTest::newRow("User") << "User" << QStringList{"PhoneNo"};
    }
    void listPrintWhole()
    {
        QFETCH(QString, mode);
        QFETCH(QStringList, fields);
        // Fails and does not skip, so that a machine without the tool cannot pass the test
        // unnoticed.
        if (QStandardPaths::findExecutable("pdftotext").isEmpty())
            QFAIL("poppler-utils is needed: scripts/install-deps");
        START(desk, Engine::MySql, 0);
        // One customer with long values: a code of 20 digits, numbers of up to 12 characters and a
        // remark of 120 kanji, 240 bytes. The codes and numbers must come out whole, while the
        // remark is far too long for its cell and must end in an ellipsis.
        desk.raw->execute(
            "insert into MTokui (TokuiID, TokuiCode1, TokuiCode2, ScheduleOn, SaveDate, DelFlag, "
            "TokuiNameS, Zip, Addr1, Tel1, Tel2, Fax, Rem) values (77, '12345678901234567890', "
            "'99', 0, '2024-01-31 10:00:00', 0, :Name, '123-4567', :Addr, '090123456789', "
            "'09098765432', '012345678901', :Rem)",
            {{"Name", db::Value::text(sj("株式会社東日本電話番号研究所横浜第二営業所"))},
             {"Addr", db::Value::text(sj("神奈川県横浜市港北区新横浜三丁目十九番地"))},
             {"Rem", db::Value::text(sj(QString(120, QChar(0x5099)).toUtf8().constData()))}});
        desk.raw->execute("insert into TTelNo (TelNo, TokuiID, Tokki) values "
                          "('09012345678901234567', 77, :Tokki)",
                          {{"Tokki", db::Value::text(sj("代表番号・夜間は転送"))}});
        desk.raw->execute("insert into MUser (UserID, UserName, PhoneNo, SaveDate) values "
                          "('077', :Name, '03-1234-5678-9012', '2024-01-31 10:00:00')",
                          {{"Name", db::Value::text(sj("山田太郎"))}});

        TFormCustView view(*desk.dm);
        view.Mode = mode;
        view.PrepareList("");
        DataSet* list = view.List();
        QVERIFY(list->recordCount() > 1);
        GridPrint print;
        QTableView* grid = nullptr;
        // Prepares the job on the PDF printer with the title and row height that the window
        // passes, but prints nothing yet.
        view.SetListPrinter([&](QWidget*, QTableView* g, DataSet*, const QString& t, int h) {
            grid = g;
            QVERIFY(SetUpListPrint(print, *g, t, h, desk.clock));
        });
        view.BtnNaviBtnPrintClick();
        view.SetListPrinter({});
        // The QVERIFY in the function above would leave just that function, and it may not have
        // been called at all. The pointer shows that the window really handed over its grid.
        QVERIFY(grid);
        const QString pdf = desk.dir.filePath(QStringLiteral("whole.pdf"));
        QVERIFY(print.printToPdf(pdf) >= 1);
        if (const QByteArray shot = qgetenv("TELVANE_SCREENSHOT_DIR"); !shot.isEmpty())
            QFile::copy(pdf, QString::fromLocal8Bit(shot) + "/list-" + mode + ".pdf");

        // Runs the tool and returns its output; the argument "-" sends the text there instead of
        // to a file. If the tool does not start or fails, the text is empty and the searches below
        // fail.
        auto tool = [](const QStringList& args) {
            QProcess p;
            p.start("pdftotext", args);
            p.waitForFinished(60000);
            return QString::fromUtf8(p.readAllStandardOutput());
        };
        const QString text = tool({pdf, "-"});
        int numbers = 0;
        for (int r = 0; r < list->recordCount(); ++r) {
            for (const QString& field : fields) {
                const QString value = cell(*list, r, field.toLatin1().constData());
                // An empty field would be "found" in any text, so it is passed over and not
                // counted.
                if (value.isEmpty())
                    continue;
                ++numbers;
                QVERIFY2(text.contains(value), qPrintable(field + ": " + value + "\n" + text));
            }
        }
        // Makes sure that the loop has looked for something: on average at least one number per
        // row.
        QVERIFY(numbers >= list->recordCount());
        // The text is at least 8 pt: a word's box is the font's height (IPA fonts: 1 em).
        const QString boxes = tool({"-bbox", pdf, "-"});
        // Takes from each word its upper and lower edge and leaves the width aside. The difference
        // of the two is the height of the text in points.
        const QRegularExpression word(
            QStringLiteral("yMin=\"([0-9.]+)\" xMax=\"[0-9.]+\" yMax=\"([0-9.]+)\">([^<]*)<"));
        int words = 0;
        // A start value above any text size on the page; the check on the number of words ensures
        // that it was replaced by a measured one.
        double smallest = 100;
        for (auto it = word.globalMatch(boxes); it.hasNext();) {
            const auto m = it.next();
            smallest = std::min(smallest, m.captured(2).toDouble() - m.captured(1).toDouble());
            ++words;
        }
        QVERIFY(words > 10);
        // Two per cent are allowed for rounding in the tool's figures, so the limit is 7.84.
        QVERIFY2(smallest >= 8.0 * 0.98, qPrintable(QString::number(smallest)));
        // A long text cut to its cell says so.
        if (mode != QLatin1String("User"))
            QVERIFY2(text.contains(QStringLiteral("…")), qPrintable(text));
    }

    // Up / Down while a button of the list window has the focus move the list's row; the
    // button keeps the focus, and at either end nothing moves.
    void listArrowsOnButtons()
    {
        START(desk, Engine::MySql, 0);
        TFormCustView view(*desk.dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList("");
        view.show();
        activate(&view);
        DataSet* list = view.List();
        QCOMPARE(list->recordCount(), 4);
        for (const char* name :
             {"BtnAdd", "BtnEdit", "BtnDelete", "BtnPrint", "BtnExit", "BtnClose", "btnQuery"}) {
            // Each button is put through the same steps, starting from row 1 every time, so no
            // result depends on the button before it.
            auto* button = child<QPushButton>(&view, name);
            list->setCurrentRow(1);
            button->setFocus();
            QVERIFY2(button->hasFocus(), name);
            // From row 1, Down leads to 2 and 3, the last of four rows. The third Down stays at 3,
            // and Up returns to 2. An ordinary button would use these keys to pass the focus on,
            // which is why the focus is checked after each.
            for (const auto& [key, row] : {std::pair{Qt::Key_Down, 2}, std::pair{Qt::Key_Down, 3},
                                           std::pair{Qt::Key_Down, 3}, std::pair{Qt::Key_Up, 2}}) {
                QTest::keyClick(button, key);
                QCOMPARE(list->currentRow(), row);
                QCOMPARE(view.DetailGrid()->currentIndex().row(), row);
                QVERIFY2(button->hasFocus(), name);
            }
            // The upper end is tried apart: Up on row 0 must neither wrap round nor hand the focus
            // to another button.
            list->setCurrentRow(0);
            QTest::keyClick(button, Qt::Key_Up);
            QCOMPARE(list->currentRow(), 0);
            QVERIFY2(button->hasFocus(), name);
        }
        QVERIFY(view.isVisible()); // no key clicked a button
        QVERIFY(desk.ui.boxes.empty());
    }

    // Enter on a focused button clicks it (OK still runs its checks); Enter in an edit box
    // still moves to the next box.
    void enterClicksFocusedButton()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        // Focuses the button of w and presses Enter (Return or the keypad's) on it.
        auto enterOn = [](QWidget* w, const char* button, bool keypad = false) {
            activate(w);
            auto* b = child<QPushButton>(w, button);
            b->setFocus();
            // The keypad's Enter is a different key code and carries its own modifier, so a
            // handler that knows Return alone would miss it.
            QTest::keyClick(b, keypad ? Qt::Key_Enter : Qt::Key_Return,
                            keypad ? Qt::KeypadModifier : Qt::NoModifier);
        };
        // The last key of a dialog: a dialog the key left open is cancelled (and the
        // result shows it) instead of hanging the test.
        auto lastEnterOn = [&](QWidget* w, const char* button, bool keypad = false) {
            enterOn(w, button, keypad);
            // Used where the key is expected to close the dialog. If it has not, exec() would
            // never return; rejected, it returns a result that the check after it reports.
            if (w->isVisible())
                static_cast<QDialog*>(w)->reject();
        };

        // Staff: Enter in the id box moves on; OK refused while the id is empty; OK saves.
        bool movedOn = false;
        bool openAfterRefusal = false;
        whenModal([&](QWidget* w) {
            activate(w);
            auto* id = child<QLineEdit>(w, "EditUserID");
            id->setFocus();
            QTest::keyClick(id, Qt::Key_Return);
            movedOn = child<QLineEdit>(w, "EditUserName")->hasFocus() && w->isVisible();
            // The id is still empty, so a click must have reached the dialog's check: the message
            // and the dialog left open together show that Enter pressed OK and did not get round
            // it.
            enterOn(w, "BitBtn1");
            openAfterRefusal = w->isVisible();
            id->setText(QStringLiteral("E01"));
            child<QLineEdit>(w, "EditUserName")->setText(QStringLiteral("改行"));
            lastEnterOn(w, "BitBtn1");
        });
        TFormUser user(dm);
        user.EditMode = QStringLiteral("追加");
        user.TargetUserID = " ";
        user.OnSave = [&] { SaveUser(dm, user.Record(), true); };
        QCOMPARE(user.exec(), int(QDialog::Accepted));
        QVERIFY(movedOn);
        QVERIFY(openAfterRefusal);
        QCOMPARE(lastBox(desk.ui), QStringLiteral("ユーザーIDを入力して下さい。"));
        QCOMPARE(desk.raw->query("select UserID from MUser where UserID = 'E01'").size(),
                 std::size_t(1));

        // 中止 on each edit dialog; OK (keypad Enter) on a customer that passes its checks.
        whenModal([&](QWidget* w) { lastEnterOn(w, "BitBtn2"); });
        TFormUser cancelUser(dm);
        cancelUser.EditMode = QStringLiteral("修正");
        cancelUser.TargetUserID = "001";
        QCOMPARE(cancelUser.exec(), int(QDialog::Rejected));
        whenModal([&](QWidget* w) { lastEnterOn(w, "BitBtn2"); });
        TFormAddTelNo tel(dm);
        // A registered number, so the dialog opens as a change; no OnSave is needed because it is
        // cancelled.
        tel.TargetTelNo = "0312345678";
        QCOMPARE(tel.exec(), int(QDialog::Rejected));
        whenModal([&](QWidget* w) { lastEnterOn(w, "btnCancel"); });
        TFormCust cancelCust(dm);
        cancelCust.EditMode = QStringLiteral("修正");
        cancelCust.TargetTokuiID = 3;
        QCOMPARE(cancelCust.exec(), int(QDialog::Rejected));
        bool saved = false;
        whenModal([&](QWidget* w) { lastEnterOn(w, "btnOK", true); });
        TFormCust cust(dm);
        cust.EditMode = QStringLiteral("修正");
        cust.TargetTokuiID = 3;
        // Notes the call without writing anything. The customer is unchanged and passes the
        // checks, so the result depends on the key alone.
        cust.OnSave = [&] { saved = true; };
        QCOMPARE(cust.exec(), int(QDialog::Accepted));
        QVERIFY(saved);

        // The selection dialog: OK chooses the current row, 中止 nothing.
        DataSet* list = dm.QTokuiIchiran();
        whenModal([&](QWidget* w) {
            auto* grid = child<QTableView>(w, "DBGrid1");
            grid->setCurrentIndex(list->index(2, 0));
            lastEnterOn(w, "BitBtn1");
        });
        auto row = RunSelection(dm, list, nullptr);
        QVERIFY(row.has_value());
        QCOMPARE((*row)["TokuiID"], std::string("3"));
        whenModal([&](QWidget* w) { lastEnterOn(w, "BitBtn2"); });
        QVERIFY(!RunSelection(dm, list, nullptr).has_value());

        // The list window: 戻る closes it.
        TFormCustView view(dm);
        view.Mode = QStringLiteral("User");
        view.PrepareList("");
        view.show();
        // This window is shown and not executed, so no driver is needed; the key is sent directly
        // and the window must be gone afterwards.
        enterOn(&view, "BtnClose");
        QVERIFY(!view.isVisible());
    }

    // A new customer whose links cannot be written: the customer row is in, the dialog
    // stays open on it, and OK again changes that row and writes the links instead of
    // failing the code check against it. Cancelled after such a save, the list still
    // shows the stored customer.
    void customerPartialSave()
    {
        START(desk, Engine::MySql, 0, {"Hide/Vexo=yes"});
        TDM1& dm = *desk.dm;
        // Links of the customers stored from now on are refused.
        auto refuseLinks = [&](bool on) {
            // The limit is the next free id. Links already in the table have lower ids, so the
            // server accepts the constraint, while a link of any customer stored from now on
            // breaks it. With a next id of 9, for instance, links of 8 pass and those of 9 are
            // refused. The customer row itself is not affected.
            desk.raw->execute(
                on ? "alter table MTokuiUser add constraint OldOnly check (TokuiID < " +
                         std::to_string(dm.NextTokuiID(*dm.connection())) + ")"
                   : "alter table MTokuiUser drop constraint OldOnly");
        };
        TFormCustView view(dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList("");
        // Fills a new customer linked to staff 002 and presses OK with the links refused.
        auto addFailing = [&](const QString& name, bool retry, bool& openAfterFailure) {
            // The name and the flag are copied because the driver runs later, from a timer. The
            // result goes to the caller's variable, which lives until the add dialog has closed.
            whenModal([&, name, retry](QWidget* w) {
                child<QLineEdit>(w, "EditTokuiName")->setText(name);
                child<QLineEdit>(w, "EditTokuiNameS")->setText(name);
                auto* left = child<QTableWidget>(w, "UserList1");
                left->setCurrentCell(1, 0);
                QTest::mouseClick(child<QPushButton>(w, "btnAdd"), Qt::LeftButton);
                auto* ok = child<QPushButton>(w, "btnOK");
                QTest::mouseClick(ok, Qt::LeftButton);
                openAfterFailure = w->isVisible();
                // Taken back inside the driver, between the failed save and the retry, so that the
                // second OK can write the links. It also has to be gone before the next call of
                // this helper sets it again.
                refuseLinks(false);
                if (retry)
                    QTest::mouseClick(ok, Qt::LeftButton);
                // Closes the dialog in the case without a retry, and also if a retry has been
                // refused, so that the test goes on and reports it.
                if (w->isVisible())
                    QTest::keyClick(w, Qt::Key_Escape);
            });
            // Must come before the dialog opens, as the add call does not return until the dialog
            // is closed.
            refuseLinks(true);
            view.BtnNaviBtnAddClick();
        };

        bool open = false;
        addFailing(QStringLiteral("再試行商事"), true, open);
        QVERIFY(open);
        QVERIFY(lastBox(desk.ui).startsWith(QStringLiteral("保存できませんでした。")));
        // One message for the refused links. If the retry had taken the stored row for somebody
        // else's, the message about the code being in use would be the second.
        QCOMPARE(int(desk.ui.boxes.size()), 1); // the retry passed the code check
        db::RowSet rs = desk.raw->query("select TokuiID, TokuiCode1 from MTokui where TokuiName "
                                        "= '" +
                                        sj("再試行商事") + "'");
        // One row and not two: the second OK has changed the customer stored by the first.
        QCOMPARE(rs.size(), std::size_t(1));
        const std::string id = rs.at(0, "TokuiID").bytes;
        QCOMPARE(rs.at(0, "TokuiCode1").bytes, std::string("1004"));
        rs = desk.raw->query("select UserID from MTokuiUser where TokuiID = " + id);
        QCOMPARE(rs.size(), std::size_t(1));
        QCOMPARE(rs.at(0, "UserID").bytes, std::string("002"));
        QCOMPARE(view.List()->recordCount(), 5);
        QCOMPARE(cell(*view.List(), view.List()->currentRow(), "TokuiID"),
                 QString::fromStdString(id));

        open = false;
        addFailing(QStringLiteral("中止商事"), false, open);
        QVERIFY(open);
        rs = desk.raw->query("select TokuiID from MTokui where TokuiName = '" + sj("中止商事") +
                             "'");
        QCOMPARE(rs.size(), std::size_t(1));
        // Four demo customers, the retried one and the cancelled one. The customer row was stored
        // before the links failed, so Escape does not take it back and the list has to show it.
        QCOMPARE(view.List()->recordCount(), 6);
        QCOMPARE(cell(*view.List(), view.List()->currentRow(), "TokuiID"),
                 QString::fromStdString(rs.at(0, "TokuiID").bytes));
    }

    // The rank and industry ids are SMALLINT: typing stays within -32768..32767; a lone
    // "-" is on its way to a number.
    void smallIntIdInput_data()
    {
        QTest::addColumn<QString>("typed");
        QTest::addColumn<QString>("kept");
        QTest::addColumn<int>("state");
        // The table's column is an int, so the validator's states are passed and compared as
        // numbers.
        const int ok = QValidator::Acceptable;
        QTest::newRow("max") << "32767"
                             << "32767" << ok;
        QTest::newRow("min") << "-32768"
                             << "-32768" << ok;
        // The limit concerns the value and not the number of digits: six characters with the value
        // 12 are fine.
        QTest::newRow("zero-padded") << "000012"
                                     << "000012" << ok;
        // Judged at each key: 3276 is in range, the following 8 would make 32768 and is refused,
        // so the first four digits stay.
        QTest::newRow("one over") << "32768"
                                  << "3276" << ok;
        QTest::newRow("five nines") << "99999"
                                    << "9999" << ok;
        // The lower limit is one further from zero: -32768 passes, -32769 does not, so the last 9
        // is dropped.
        QTest::newRow("one under") << "-32769"
                                   << "-3276" << ok;
        QTest::newRow("minus") << "-"
                               << "-" << int(QValidator::Intermediate);
        // A minus is taken at the front alone. The one in the middle is dropped and the digits
        // around it close up.
        QTest::newRow("minus inside") << "1-2"
                                      << "12" << ok;
        QTest::newRow("letters") << "a1"
                                 << "1" << ok;
    }
    void smallIntIdInput()
    {
        QFETCH(QString, typed);
        QFETCH(QString, kept);
        QFETCH(int, state);
        ScriptedClientUi ui;
        FixedClock clock;
        QTemporaryDir dir;
        // The data module is built but neither created nor connected, and its settings file does
        // not exist. Showing the dialog and typing into it must therefore work without a database.
        TDM1 dm(dir.filePath(QStringLiteral("none.ini")).toStdString(), ui, clock);
        TFormCust dialog(dm);
        dialog.show();
        activate(&dialog);
        // Both boxes lie on the second page, and a widget on a page that is not shown cannot take
        // the focus.
        dialog.PageControl()->setCurrentIndex(1);
        for (const char* name : {"EditTokuiRankID", "EditGyoushuID"}) {
            auto* box = child<TCodeEdit>(&dialog, name);
            box->setFocus();
            QTest::keyClicks(box, typed);
            QCOMPARE(box->text(), kept);
            QString text = box->text();
            int pos = 0;
            // The validator is asked about the text that stayed, since a box can hold an
            // unfinished entry, as the lone minus is.
            QCOMPARE(int(box->validator()->validate(text, pos)), state);
        }
    }

    // A lone "-" in the rank or industry box is empty to the look-ups (no engine error)
    // and to the save.
    void smallIntIdLoneMinus_data() { engines(); }
    void smallIntIdLoneMinus()
    {
        QFETCH(Engine, engine);
        START(desk, engine, 0, {"Hide/Vexo=yes"});
        TDM1& dm = *desk.dm;
        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("修正");
        dialog.TargetTokuiID = 3;
        // Fills the record as opening the dialog would, but without a modal loop, so the exit
        // handlers can be called one by one below.
        dialog.FormShow();
        RecordBinder& rec = dialog.Record();
        // The customer has a rank name to begin with; otherwise the name being empty after the
        // look-up would show nothing.
        QVERIFY(!rec.value("RankName").empty());
        rec.setValue("TokuiRank", "-");
        rec.setValue("GyoushuId", "-");
        // A "-" passed on as a number would make the engine report an error. The handlers must
        // treat it as empty and clear the name that belonged to the old id.
        dialog.EditTokuiRankIDExit();
        dialog.EditGyoushuIDExit();
        QVERIFY2(desk.ui.errors.isEmpty(), qPrintable(desk.ui.errors.join('\n')));
        QVERIFY(rec.value("RankName").empty());
        QVERIFY(rec.value("GyoushuName").empty());
        SaveTokui(dm, rec, false, false, {});
        db::RowSet rs =
            desk.raw->query("select TokuiRank, GyoushuID from MTokui where TokuiID = 3");
        // The columns are numbers, so "empty" is stored as 0 here.
        QCOMPARE(rs.at(0, "TokuiRank").bytes, std::string("0"));
        QCOMPARE(rs.at(0, "GyoushuID").bytes, std::string("0"));
    }

    // ---- master rows shared by several desks ------------------------------------------

    // Two desks on one customer: B stores a new TEL2 while A has the dialog open; A's OK
    // shows what B changed and, refused, keeps A's input; accepted, writes A's field only,
    // so B's TEL2 stays. Then B deletes it: A's OK says so and, accepted, stores A's input
    // as a new customer with a new id.
    void twoDesksOneCustomer_data() { engines(); }
    void twoDesksOneCustomer()
    {
        QFETCH(Engine, engine);
        START(a, engine, 0);
        MasterDesk b;
        // The second desk works on the same database. It leaves the demo data alone, so that it
        // sees the rows the first desk loaded.
        QVERIFY(b.start(m_dbs.get(engine), 0, {}, false));
        // Stands for the other desk's dialog: it reads customer 1, takes that as the loaded state
        // and then changes TEL2, so this one field counts as changed when it is saved.
        auto bSaysTel2 = [&] {
            DataSet* q = b.dm->QTokui();
            q->close();
            q->setParam("TokuiID", db::Value::int32(1));
            q->open();
            RecordBinder rb;
            rb.setRecord(q, 0);
            rb.markLoaded();
            rb.setValue("Tel2", "0399990000");
            SaveTokui(*b.dm, rb, false, false, {});
        };
        QStringList questions;
        bool openAfterNo = false;
        QString kept;
        whenModal([&](QWidget* w) {
            // The order makes the case: A has the old row loaded and its own entry typed before B
            // saves, so A's copy is out of date when OK is pressed.
            child<QLineEdit>(w, "EditTel1")->setText(QStringLiteral("0311112222"));
            bSaysTel2();
            a.ui.yesNoAnswer = false;
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
            openAfterNo = w->isVisible();
            kept = child<QLineEdit>(w, "EditTel1")->text();
            // With yes the same OK goes through: the person has seen the other desk's change and
            // saves all the same.
            a.ui.yesNoAnswer = true;
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
        });
        {
            TFormCust dialog(*a.dm);
            dialog.EditMode = QStringLiteral("修正");
            dialog.TargetTokuiID = 1;
            dialog.OnSave = [&] { SaveTokui(*a.dm, dialog.Record(), false, false, {}); };
            QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        }
        for (const auto& c : a.ui.confirms)
            questions << c.text;
        QVERIFY(openAfterNo);
        QCOMPARE(kept, QStringLiteral("0311112222"));
        // One question for each OK. The refusal must not be remembered as an answer, or the second
        // would not be asked.
        QCOMPARE(questions.size(), 2);
        QVERIFY2(questions[0].contains(QStringLiteral("他の端末で変更されています")),
                 qPrintable(questions[0]));
        QVERIFY2(questions[0].contains(QStringLiteral("・TEL2: 「」 → 「0399990000」")),
                 qPrintable(questions[0]));
        // TEL1 is A's own entry and was not changed by B, so it has no place in the list of
        // foreign changes.
        QVERIFY(!questions[0].contains(QStringLiteral("TEL1")));
        db::RowSet rs = a.raw->query("select Tel1, Tel2 from MTokui where TokuiID = 1");
        // Both changes stand side by side: A's save wrote TEL1 and did not put its outdated empty
        // TEL2 over B's number.
        QCOMPARE(rs.at(0, "Tel1").bytes, std::string("0311112222"));
        QCOMPARE(rs.at(0, "Tel2").bytes, std::string("0399990000"));
        maybeShot("changed-elsewhere", questions[0]);

        // Edit after delete.
        a.ui.confirms.clear();
        // Questions and messages of the first part are dropped so that the counts below start from
        // nothing.
        a.ui.boxes.clear();
        // The highest id while customer 1 still exists. A customer stored as new must get one
        // above it and not take the freed id again.
        const std::int32_t before =
            std::stoi(a.raw->query("select max(TokuiID) M from MTokui").at(0, "M").bytes);
        bool openAfterGone = false;
        whenModal([&](QWidget* w) {
            child<QLineEdit>(w, "EditRem")->setText(QStringLiteral("消えない備考"));
            QVERIFY(b.dm->DeleteTokui(*b.dm->connection(), 1));
            a.ui.yesNoAnswer = false;
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
            openAfterGone = w->isVisible();
            a.ui.yesNoAnswer = true;
            QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton);
        });
        std::int32_t stored = 0;
        {
            TFormCust dialog(*a.dm);
            dialog.EditMode = QStringLiteral("修正");
            dialog.TargetTokuiID = 1;
            dialog.OnSave = [&] {
                // Whether this is an insert is read from the dialog's mode when OK saves and not
                // fixed beforehand. The last argument passes the id of the stored row on to the
                // dialog.
                stored =
                    SaveTokui(*a.dm, dialog.Record(), dialog.EditMode == QStringLiteral("追加"),
                              false, {}, [&](std::int32_t id) { dialog.RowStored(id); });
            };
            QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        }
        QVERIFY(openAfterGone);
        QCOMPARE(a.ui.confirms.size(), std::size_t(2));
        QVERIFY(a.ui.confirms[0].text.startsWith(QStringLiteral("他の端末で削除されています。")));
        QVERIFY(stored > before);
        rs = a.raw->query("select Rem, Tel1, Tel2 from MTokui where TokuiID = " +
                          std::to_string(stored));
        QCOMPARE(fromCp932(rs.at(0, "Rem").bytes), QStringLiteral("消えない備考"));
        // B's number from the first part was loaded with the customer, so the new customer has the
        // whole record and not just the field typed here.
        QCOMPARE(rs.at(0, "Tel2").bytes, std::string("0399990000"));

        // A row still listed after the delete on B opens no dialog.
        TFormCustView view(*a.dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList(std::to_string(stored));
        // Deleted after the list was read, so the row is still on A's screen although the customer
        // is gone.
        QVERIFY(b.dm->DeleteTokui(*b.dm->connection(), stored));
        a.ui.boxes.clear();
        bool dialogOpened = false;
        // Should a dialog open after all, this closes it and notes the fact; without it the edit
        // call would block and the test would hang instead of failing.
        QTimer guard;
        guard.setInterval(20);
        connect(&guard, &QTimer::timeout, [&] {
            if (QWidget* w = QApplication::activeModalWidget()) {
                dialogOpened = true;
                w->close();
            }
        });
        guard.start();
        view.BtnNaviBtnEditClick();
        guard.stop();
        QVERIFY(!dialogOpened);
        QCOMPARE(lastBox(a.ui), QStringLiteral("他の端末で削除されています。"));
        // Four demo customers, less number 1, plus the one stored anew, less that one again.
        QCOMPARE(view.List()->recordCount(), 3); // re-read without it
    }

    // The staff dialog and the number dialog after another desk's delete and change.
    void twoDesksStaffAndNumber_data() { engines(); }
    void twoDesksStaffAndNumber()
    {
        QFETCH(Engine, engine);
        START(a, engine, 0);
        MasterDesk b;
        QVERIFY(b.start(m_dbs.get(engine), 0, {}, false));
        // Staff 003, deleted on B while A changes its phone: refused, input kept.
        bool open = false;
        whenModal([&](QWidget* w) {
            child<QLineEdit>(w, "EditTelNo")->setText(QStringLiteral("0355556666"));
            QVERIFY(b.dm->DeleteUser(*b.dm->connection(), "003"));
            a.ui.yesNoAnswer = false;
            QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
            // True only if the dialog is still there and the typed number has survived the
            // refusal.
            open = w->isVisible() &&
                   child<QLineEdit>(w, "EditTelNo")->text() == QStringLiteral("0355556666");
            QTest::keyClick(w, Qt::Key_Escape);
        });
        {
            TFormUser user(*a.dm);
            user.EditMode = QStringLiteral("修正");
            user.TargetUserID = "003";
            user.OnSave = [&] { SaveUser(*a.dm, user.Record(), false); };
            QCOMPARE(user.exec(), int(QDialog::Rejected));
        }
        QVERIFY(open);
        QVERIFY(
            a.ui.confirms.back().text.startsWith(QStringLiteral("他の端末で削除されています。")));
        // The staff member's links went with the delete, and A's refused save has not brought any
        // back.
        QCOMPARE(
            a.raw->query("select count(*) C from MTokuiUser where UserID = '003'").at(0, "C").bytes,
            std::string("0"));

        // A number moved to a customer that B deletes meanwhile: refused, nothing stored.
        const std::string telNo =
            a.raw->query("select TelNo from TTelNo where TokuiID = 1").at(0, "TelNo").bytes;
        a.ui.boxes.clear();
        // Waits for this dialog by its name, because the staff dialog of the step before may still
        // be closing and must not be taken for it.
        whenDialog("FormAddTelNo", [&](QWidget* w) {
            // Customer 1003 chosen (as the list would), the focus already past the code
            // boxes; then B deletes it.
            activate(w);
            // Moves the focus first. If a code box still had it, the click on OK would leave that
            // box and start a look-up, which would replace the values set below.
            child<QLineEdit>(w, "EditMemo")->setFocus();
            QApplication::processEvents();
            RecordBinder& rec = static_cast<TFormAddTelNo*>(w)->Record();
            rec.setValue("TokuiCode1", "1002");
            rec.setValue("TokuiCode2", "01");
            rec.setValue("TokuiID", "3");
            QVERIFY(b.dm->DeleteTokui(*b.dm->connection(), 3));
            QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
            open = w->isVisible();
            QTest::keyClick(w, Qt::Key_Escape);
        });
        const bool saved = RegisterTelNo(*a.dm, telNo);
        QVERIFY(!saved);
        QVERIFY(open);
        QVERIFY2(lastBox(a.ui).contains(QStringLiteral("他の端末で削除されています")),
                 qPrintable(lastBox(a.ui)));
        // The number still belongs to customer 1: a save that fails for its customer must not have
        // changed the row.
        QCOMPARE(a.raw->query("select TokuiID from TTelNo where TelNo = '" + telNo + "'")
                     .at(0, "TokuiID")
                     .bytes,
                 std::string("1"));
    }

    // The delete confirmation names what goes with the customer.
    void deleteNamesDependants()
    {
        START(desk, Engine::MySql, 0);
        // Gives customer 1 a dependent customer, so that the question has all three kinds to name:
        // numbers, related staff and customers below it.
        desk.raw->execute("update MTokui set Parentid = 1 where TokuiID = 2");
        // Counted before the delete, since the rows are gone afterwards.
        const std::string numbers =
            desk.raw->query("select count(*) C from TTelNo where TokuiID = 1").at(0, "C").bytes;
        TFormCustView view(*desk.dm);
        view.Mode = QStringLiteral("Tokui");
        view.PrepareList("1");
        desk.ui.yesNoAnswer = true;
        view.BtnNaviBtnDeleteClick();
        const QString q = desk.ui.confirms.back().text;
        QVERIFY2(q.startsWith(QStringLiteral("削除してよろしいですか？")), qPrintable(q));
        QVERIFY2(q.contains(QStringLiteral("電話番号 %1 件も削除されます。")
                                .arg(QString::fromStdString(numbers))),
                 qPrintable(q));
        QVERIFY(q.contains(QStringLiteral("関係者の登録 2 件も削除されます。")));
        QVERIFY(q.contains(QStringLiteral("親顧客とする顧客 1 件")));
        // Customer 2 has lost its parent and becomes its own, the same rule that a new customer
        // without parent follows in customerParentAndLinks.
        QCOMPARE(desk.raw->query("select Parentid from MTokui where TokuiID = 2")
                     .at(0, "Parentid")
                     .bytes,
                 std::string("2"));
        maybeShot("delete-confirmation", q);
    }

    // MojiCode 1: "内線12" and "０６（代表）" in every text field they fit, written as EUC-JP
    // and read back the same; opening and pressing OK without a change writes nothing,
    // not even bytes that do not decode.
    void eucEveryField_data() { engines(); }
    void eucEveryField()
    {
        QFETCH(Engine, engine);
        MasterDesk desk;
        QVERIFY(desk.start(m_dbs.get(engine, 1), 1, {}, false));
        TDM1& dm = *desk.dm;
        for (const char* t : {"TTelNo", "MTokuiUser", "MTokui", "MUser"})
            desk.raw->execute(std::string("delete from ") + t);
        // The sizes are bytes in the stored encoding, so a text has to be measured after its
        // conversion to EUC-JP.
        const std::vector<std::pair<const char*, int>> fields{
            {"TokuiCode1", 20}, {"TokuiName", 50}, {"TokuiKana", 50}, {"TokuiNameS", 50},
            {"Zip", 8},         {"Addr1", 50},     {"Addr2", 50},     {"Tel1", 12},
            {"Tel2", 12},       {"Fax", 12},       {"Email", 100},    {"Url", 50},
            {"Rem", 255},       {"Delegate", 100}};
        for (const QString& value : {QStringLiteral("内線12"), QStringLiteral("０６（代表）")}) {
            const std::string bytes = toCp932(value);
            DataSet* q = dm.QTokui();
            q->close();
            q->setParam("TokuiID", db::Value::int32(-1));
            q->open();
            RecordBinder rec;
            rec.setRecord(q, q->appendRow());
            QStringList used;
            for (const auto& [field, size] : fields) {
                // The first text has 6 bytes in EUC-JP and fits everywhere. The second has six
                // full-width characters, 12 bytes: it just fits the telephone fields of 12 but not
                // the postal code of 8, which is left out for it.
                if (SjisToEuc(bytes).size() <= std::size_t(size)) {
                    rec.setValue(field, bytes);
                    used << field;
                }
            }
            rec.setValue("TokuiCode2", "01");
            if (!used.contains("TokuiCode1"))
                rec.setValue("TokuiCode1", "9");
            const std::int32_t id = SaveTokui(dm, rec, true, false, {});
            db::RowSet raw =
                desk.raw->query("select * from MTokui where TokuiID = " + std::to_string(id));
            q->close();
            q->setParam("TokuiID", db::Value::int32(id));
            q->open();
            for (const QString& f : used) {
                const std::string field = f.toStdString();
                // Looked at from both sides: the plain connection returns the bytes as they are
                // stored, the data module returns them converted, and both must come from the same
                // text.
                QCOMPARE(raw.at(0, field).bytes, SjisToEuc(bytes));
                QCOMPARE(fromCp932(q->text(0, q->fieldIndex(field))), value);
            }
            // Staff id and number are made from the new customer's id, so the second round does
            // not collide with the first.
            dm.InsertUser(*dm.connection(), "u" + std::to_string(id), bytes, bytes, bytes, bytes);
            raw =
                desk.raw->query("select * from MUser where UserID = 'u" + std::to_string(id) + "'");
            for (const char* f : {"UserName", "PhoneNo", "EMailAddress", "EMailAddress2"})
                QCOMPARE(raw.at(0, f).bytes, SjisToEuc(bytes));
            dm.InsertTelNoForTokui(*dm.connection(), "03" + std::to_string(id), id, "", bytes,
                                   bytes);
            dm.OpenCustomer("03" + std::to_string(id));
            QCOMPARE(fromCp932(dm.QCustomer()->text(0, dm.QCustomer()->fieldIndex("Tokki"))),
                     value);
            QCOMPARE(fromCp932(dm.QCustomer()->text(0, dm.QCustomer()->fieldIndex("Tel1"))), value);
        }

        // An older desk's row with bytes that do not decode, opened and OK'd untouched.
        const std::string odd = "\xA4\xA2\xFF\x81";
        // The old date serves as a mark: any write by the save would replace it with the present
        // one.
        desk.raw->execute("update MTokui set Rem = :r, SaveDate = '2020-01-01 00:00:00'",
                          {{"r", db::Value::text(odd)}});
        const std::int32_t id =
            std::stoi(desk.raw->query("select min(TokuiID) M from MTokui").at(0, "M").bytes);
        whenModal(
            [&](QWidget* w) { QTest::mouseClick(child<QPushButton>(w, "btnOK"), Qt::LeftButton); });
        TFormCust dialog(dm);
        dialog.EditMode = QStringLiteral("修正");
        dialog.TargetTokuiID = id;
        dialog.OnSave = [&] { SaveTokui(dm, dialog.Record(), false, false, {}); };
        QCOMPARE(dialog.exec(), int(QDialog::Accepted));
        db::RowSet rs = desk.raw->query("select Rem, SaveDate from MTokui where TokuiID = " +
                                        std::to_string(id));
        // Converted and written back, these bytes would come out different. They survive because a
        // field that was not changed is not written.
        QCOMPARE(rs.at(0, "Rem").bytes, odd);
        // Compares the beginning alone, since an engine may add fractions of a second to the time.
        QVERIFY2(rs.at(0, "SaveDate").bytes.rfind("2020-01-01 00:00:00", 0) == 0,
                 rs.at(0, "SaveDate").bytes.c_str());
    }

    // A number stored with a leading blank by an older desk is changed in place; the
    // lists open on the customer a 184 or local number resolved to.
    void leadingBlankAndLocate()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        desk.raw->execute(
            "insert into TTelNo (TelNo, TokuiID, Tokki) values (' 0355550000', 2, 'old')");
        whenModal([&](QWidget* w) {
            child<QLineEdit>(w, "EditMemo")->setText(QStringLiteral("new"));
            QTest::mouseClick(child<QPushButton>(w, "BitBtn1"), Qt::LeftButton);
        });
        QVERIFY(RegisterTelNo(dm, " 0355550000"));
        // The pattern finds the number with and without the blank. A save that had trimmed the key
        // would have left a second row, and the count would be 2.
        db::RowSet rs =
            desk.raw->query("select TelNo, Tokki from TTelNo where TelNo like '%0355550000'");
        QCOMPARE(rs.size(), std::size_t(1));
        QCOMPARE(rs.at(0, "TelNo").bytes, std::string(" 0355550000"));
        QCOMPARE(rs.at(0, "Tokki").bytes, std::string("new"));

        desk.raw->execute("insert into TTelNo (TelNo, TokuiID) values ('0355551111', 3)");
        // Neither text is the stored number: the first has three more digits in front, the second
        // lacks the leading 03. Both lists must find 0355551111 through them.
        for (const std::string& called : {"1840355551111"s, "55551111"s}) {
            TFormCustView view(dm);
            view.Mode = QStringLiteral("Tokui");
            // Set before PrepareList(), which uses it to choose the row; the key stays empty here.
            // The number list takes the called number as the key itself.
            view.LocateTelNo = called;
            view.PrepareList("");
            QCOMPARE(cell(*view.List(), view.List()->currentRow(), "TokuiID"), QStringLiteral("3"));
            TFormCustView tel(dm);
            tel.Mode = QStringLiteral("Tel");
            tel.PrepareList(called);
            QCOMPARE(cell(*tel.List(), tel.List()->currentRow(), "TelNo"),
                     QStringLiteral("0355551111"));
        }
    }

    // A save the server does not answer (its row locked by another session) waits on the
    // desk's worker: the events flow, the dialog takes no input and starts no second step,
    // 中止 gives it back with what was typed and says the outcome is unknown. The save
    // lands once the lock goes, and the same OK then stores without asking whether
    // another desk changed the row (only this save's own columns moved).
    void saveWaitsWithoutBlocking()
    {
        START(desk, Engine::MySql, 0);
        TDM1& dm = *desk.dm;
        TFormUser dialog(dm);
        dialog.EditMode = QStringLiteral("修正");
        dialog.TargetUserID = "001";
        dialog.OnSave = [&] { SaveUser(dm, dialog.Record(), false); };
        // The dialog is not executed, so there is no loop of its own: accept() is called directly,
        // and whatever happens during the save happens inside that call.
        dialog.FormShow();
        dialog.show();
        activate(&dialog);
        auto* name = child<QLineEdit>(&dialog, "EditUserName");
        const QString typed = QStringLiteral("佐藤　一朗");
        name->setText(typed);
        name->setFocus();

        // The change dialog's OK has no check on the server: its first step is the write.
        std::unique_ptr<db::Connection> locker = connectTo(m_dbs.get(Engine::MySql));
        // A third connection opens a transaction and holds the staff row until the rollback below.
        // The dialog's update of that row has to wait for as long.
        locker->begin();
        locker->query("select UserID from MUser where UserID = '001' for update");
        StallMeter stalls;
        bool waited = false;
        QString refused;
        // Queued before accept() is called and run by the event loop that accept() waits in. That
        // it runs at all shows that the window is not blocked.
        QTimer::singleShot(0, [&] {
            // Waits for the note with its button. If it does not come, waited stays false and the
            // test fails there instead of hanging.
            if (!QTest::qWaitFor([] { return stepCancel() != nullptr; }, 10000))
                return;
            waited = true;
            // Input that must have no effect during the wait: the X may not get into the name, and
            // Escape may not close the dialog.
            QTest::keyClick(name, Qt::Key_X);
            QTest::keyClick(&dialog, Qt::Key_Escape);
            try {
                // A second statement during the wait must be turned away at once with the busy
                // text; queued behind the blocked save, it would wait for the same lock.
                QueryStep(dm, &dialog, "select 1 as N from MUser");
            } catch (const db::DbError& e) {
                refused = fromCp932(e.what());
            }
            stepCancel()->click();
        });
        // Returns when the step has been given up by the click on its button, although the server
        // still has the statement.
        dialog.accept();
        QVERIFY(waited);
        QCOMPARE(refused, StepBusyText());
        QVERIFY(dialog.isVisible());
        QCOMPARE(dialog.result(), int(QDialog::Rejected));
        QCOMPARE(name->text(), typed);
        QCOMPARE(desk.ui.boxTexts(), QStringList{StepWriteCancelledText()});
        QVERIFY(!StepWaiting());
        // The longest gap between events, in milliseconds. A save run on the window's own thread
        // would show up here as one gap as long as the wait.
        QVERIFY2(stalls.longest() < 1000, QByteArray::number(stalls.longest()).constData());

        // Releases the row. The save that was given up had already been sent and now goes through,
        // which is why its outcome could not be stated when it was cancelled.
        locker->rollback();
        const std::string stored = sj("佐藤　一朗");
        auto storedName = [&] {
            return desk.raw->query("select UserName from MUser where UserID = '001'")
                .at(0, "UserName")
                .bytes;
        };
        // Asks again and again, because the write lands at some time after the lock is gone.
        QTRY_COMPARE_WITH_TIMEOUT(storedName(), stored, 20000);
        dialog.accept();
        QCOMPARE(dialog.result(), int(QDialog::Accepted));
        // The row has changed since the dialog loaded it, but through this dialog's own first
        // save. It must not be reported as another desk's change.
        QVERIFY(desk.ui.confirms.empty());
        QCOMPARE(int(desk.ui.boxes.size()), 1);
        QCOMPARE(storedName(), stored);
    }
};

// Widgets need a full application object, which this main function creates before it runs the
// slots. The moc file below is included because the class with Q_OBJECT is defined in this source
// and not in a header.
QTEST_MAIN(TestMasters)
#include "tst_masters.moc"
