/*
 * Shows one master's rows in a modal list, where a constant table picks captions, key field and
 * history file by Mode. Set Mode, and LocateTelNo if there is a number, before ShowList or
 * PrepareList; the latter binds one of the data module's sets as m_list, which the other methods
 * then work on. Each extract leaves its statement in that set, so after an edit or a delete the
 * list is read again as it was last narrowed, and the cursor is placed anew. Database work runs in
 * steps, with failures shown through ReportErrors around the list reads, the number look-up and
 * the delete. Closing the dialog writes the extract history back.
 */
#include "TFormCustView.h"

#include "CallHistory.h"
#include "CodeLookups.h"
#include "Cp932Qt.h"
#include "DataSet.h"
#include "DbStep.h"
#include "GridPrint.h"
#include "HistorySql.h"
#include "MasterSql.h"
#include "MasterStyle.h"
#include "SaveChanges.h"
#include "TDM1.h"
#include "TFormAddTelNo.h"
#include "TFormCust.h"
#include "TFormUser.h"
#include "TVkDBSearch.h"

#include <QApplication>
#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QFrame>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>
#include <QSaveFile>
#include <QScreen>
#include <QTableView>
#include <QVBoxLayout>

#include <cstdlib>

namespace telvane {
namespace {

// One limit for three places: the entries read from the file, the entries kept after an extract
// and the rows the drop-down shows at once.
constexpr int kHistoryMax = 20;
constexpr int kPrintRowHeight = 50; // page units of the print-preview component

// The strings that differ by mode. The captions hold Japanese text and are decoded with fromUtf8;
// the history name is plain ASCII and goes through fromLatin1.
struct ModeInfo
{
    const char* caption;
    const char* queryCaption;
    // Field of the list set whose text identifies a row. Finding, editing and deleting a row all
    // go by it.
    const char* key;
    const char* history;
};

const ModeInfo kTel{"電話番号一覧", "顧客名抽出", "TelNo", "telsearch.ini"};
const ModeInfo kTokui{"顧客マスタ一覧", "顧客名抽出", "TokuiID", "tokuisearch.ini"};
const ModeInfo kUser{"担当者マスタ一覧", "担当者抽出", "UserID", "usersearch.ini"};

// A Mode that is neither "Tel" nor "User", an unset one included, gets the customer entry. The
// result refers to a constant of this file, so a caller may keep the reference.
const ModeInfo& modeInfo(const QString& mode)
{
    if (mode == QLatin1String("Tel"))
        return kTel;
    if (mode == QLatin1String("User"))
        return kUser;
    return kTokui;
}

// Auto-default is switched off because Qt turns it on for push buttons inside a dialog, and Enter
// would then press one of them unasked.
QPushButton* navButton(QWidget* parent, const char* name, const QString& caption)
{
    auto* b = new QPushButton(caption, parent);
    b->setObjectName(QLatin1String(name));
    b->setAutoDefault(false);
    b->setFixedSize(64, 28);
    return b;
}

} // namespace

// Fills just one field of the target: the number for "Tel", the customer id for "Tokui". In
// another mode, with no current row or with no usable key, nothing opens.
void TFormCustView::BtnHistoryClick()
{
    if (!m_dm.CallHistories || !m_list || m_list->currentRow() < 0)
        return;
    HistoryTarget target;
    const int row = m_list->currentRow();
    if (Mode == QLatin1String("Tel")) {
        target.telNo = m_list->text(row, m_list->fieldIndex("TelNo"));
        if (target.telNo.empty())
            return;
    } else if (Mode == QLatin1String("Tokui")) {
        // atoi gives 0 for an empty or non-numeric text, so the test below catches those together
        // with ids that are not positive.
        target.tokuiId = std::atoi(m_list->text(row, m_list->fieldIndex("TokuiID")).c_str());
        if (target.tokuiId <= 0)
            return;
    } else {
        return;
    }
    m_dm.CallHistories->Open(target);
}

// Builds and connects the widgets but reads nothing. m_list stays null until PrepareList chooses a
// set, which is why the button handlers test it first.
TFormCustView::TFormCustView(TDM1& dm, QWidget* parent) : QDialog(parent), m_dm(dm)
{
    setObjectName(QStringLiteral("FormCustView"));
    // Lets this top-level window take over font and palette from its parent, which Qt otherwise
    // does for child widgets only.
    setAttribute(Qt::WA_WindowPropagation);
    resize(706, 375);
    // move() sets the top left corner, so half the window's size is taken off the screen's centre:
    // for 706 x 375 that is 352 and 187.
    if (QScreen* screen = QGuiApplication::primaryScreen())
        move(screen->availableGeometry().center() - rect().center());

    // The navigation frame: a bordered panel, its top bar and the grid.
    auto* outer = new QVBoxLayout(this);
    outer->setContentsMargins(0, 0, 0, 0);
    m_panel = new QFrame(this);
    m_panel->setObjectName(QStringLiteral("PanelDetail"));
    m_panel->setFrameShape(QFrame::Box);
    m_panel->setLineWidth(1);
    // focusChanged shows its state through the panel's Window colour, and a child widget paints
    // that colour itself only with this set.
    m_panel->setAutoFillBackground(true);
    outer->addWidget(m_panel);
    auto* inner = new QVBoxLayout(m_panel);
    inner->setContentsMargins(3, 3, 3, 3);
    inner->setSpacing(3);
    auto* bar = new QWidget(m_panel);
    bar->setObjectName(QStringLiteral("Panel2"));
    auto* barLayout = new QHBoxLayout(bar);
    barLayout->setContentsMargins(2, 2, 2, 2);
    barLayout->setSpacing(2);
    QPushButton* add = navButton(bar, "BtnAdd", QStringLiteral("追加"));
    QPushButton* edit = navButton(bar, "BtnEdit", QStringLiteral("編集"));
    QPushButton* del = navButton(bar, "BtnDelete", QStringLiteral("削除"));
    QPushButton* print = navButton(bar, "BtnPrint", QStringLiteral("印刷"));
    QPushButton* search = navButton(bar, "BtnExit", QStringLiteral("検索"));
    QPushButton* close = navButton(bar, "BtnClose", QStringLiteral("戻る"));
    for (QPushButton* b : {add, edit, del, print, search})
        barLayout->addWidget(b);
    m_btnHistory = navButton(bar, "BtnHistory", QStringLiteral("通話履歴"));
    m_btnHistory->hide(); // shown by PrepareList where the desk can open a history
    barLayout->addWidget(m_btnHistory);
    connect(m_btnHistory, &QPushButton::clicked, this, &TFormCustView::BtnHistoryClick);
    barLayout->addSpacing(16);
    barLayout->addWidget(close);
    barLayout->addStretch(1);
    m_editQuery = new QComboBox(bar);
    m_editQuery->setObjectName(QStringLiteral("EditQuery"));
    m_editQuery->setEditable(true);
    // Qt would otherwise insert the typed text by itself on Enter. Entries come from loadHistory
    // and btnQueryClick alone, which keep the limit.
    m_editQuery->setInsertPolicy(QComboBox::NoInsert);
    m_editQuery->setMaxVisibleItems(kHistoryMax);
    m_editQuery->setFixedWidth(180);
    m_editQuery->lineEdit()->installEventFilter(this);
    barLayout->addWidget(m_editQuery);
    m_btnQuery = new QPushButton(bar);
    m_btnQuery->setObjectName(QStringLiteral("btnQuery"));
    m_btnQuery->setAutoDefault(false);
    m_btnQuery->setFixedHeight(28);
    m_btnQuery->setMinimumWidth(84);
    barLayout->addWidget(m_btnQuery);
    inner->addWidget(bar);
    // A focused button would use Up / Down to move the focus: the list takes them.
    for (QPushButton* b : {add, edit, del, print, search, m_btnHistory, close, m_btnQuery})
        b->installEventFilter(this);

    m_grid = new QTableView(m_panel);
    m_grid->setObjectName(QStringLiteral("DetailGrid"));
    SetUpGrid(m_grid, 22);
    inner->addWidget(m_grid, 1);

    m_search = new TVkDBSearch(dm.ui(), this);
    m_search->SearchGrid = m_grid;
    m_search->SearchType = TSearchType::stAll;

    connect(add, &QPushButton::clicked, this, &TFormCustView::BtnNaviBtnAddClick);
    connect(edit, &QPushButton::clicked, this, &TFormCustView::BtnNaviBtnEditClick);
    connect(del, &QPushButton::clicked, this, &TFormCustView::BtnNaviBtnDeleteClick);
    connect(print, &QPushButton::clicked, this, &TFormCustView::BtnNaviBtnPrintClick);
    connect(search, &QPushButton::clicked, this, &TFormCustView::BtnNaviBtnExitClick);
    connect(close, &QPushButton::clicked, this, &TFormCustView::BtnCloseClick);
    connect(m_btnQuery, &QPushButton::clicked, this, &TFormCustView::btnQueryClick);
    connect(m_grid, &QTableView::doubleClicked, this, &TFormCustView::BtnNaviBtnEditClick);
    // The signal is application-wide: the new focus widget may lie in another window, or be null
    // when the application loses the focus. The connection is kept so that the destructor can cut
    // it in time.
    m_focusWatch = connect(qApp, &QApplication::focusChanged, this,
                           [this](QWidget*, QWidget* now) { focusChanged(now); });
    // Gives the panel its unfocused colour before the first signal arrives.
    focusChanged(nullptr);
}

TFormCustView::~TFormCustView()
{
    // The focus leaves this window's children while the QWidget part is destroyed, after
    // this class is gone; the automatic disconnect comes later still.
    disconnect(m_focusWatch);
}

// Looks Mode up on each call, so Mode must stay as it was when PrepareList bound the list; changed
// in between, it would name the key of another master.
const char* TFormCustView::keyField() const
{
    return modeInfo(Mode).key;
}

// Keeps the directory of the settings file and swaps the name: settings in D:/desk/a.ini with Mode
// "Tel" give D:/desk/telsearch.ini.
QString TFormCustView::HistoryPath() const
{
    const QFileInfo ini(QString::fromStdString(m_dm.iniPath()));
    return ini.absoluteDir().filePath(QString::fromLatin1(modeInfo(Mode).history));
}

QStringList TFormCustView::History() const
{
    QStringList items;
    for (int i = 0; i < m_editQuery->count(); ++i)
        items << m_editQuery->itemText(i);
    return items;
}

// The order matters: the set is chosen first, the extract box is emptied before the first read so
// that the list opens without a fragment, and the cursor is placed only after that read.
void TFormCustView::PrepareList(const std::string& LocateKey)
{
    const ModeInfo& m = modeInfo(Mode);
    // Without the box, btnQueryClick extracts with an empty text and saveHistory leaves the
    // history file as it is.
    if (m_dm.dbText().euc()) {
        m_editQuery->hide();
        m_btnQuery->hide();
    }
    setWindowTitle(QString::fromUtf8(m.caption));
    m_btnQuery->setText(QString::fromUtf8(m.queryCaption));
    m_btnHistory->setVisible(m_dm.CallHistories && Mode != QLatin1String("User"));
    // The set comes from the data module and is only borrowed: this window closes and reopens it
    // but never deletes it.
    m_list = Mode == QLatin1String("Tel")    ? m_dm.QTelAll()
             : Mode == QLatin1String("User") ? m_dm.QUserAll()
                                             : m_dm.QTokuiAll();
    m_grid->setModel(m_list);
    FollowCurrentRow(m_grid, m_list);
    m_list->close();
    m_editQuery->setEditText(QString());
    loadHistory();
    // The first read takes the same path as the button. The empty text adds nothing to the
    // history.
    btnQueryClick();
    // A list that did not open (a failed or cancelled read) has nothing to look for.
    if (m_list->isOpen() &&
        (Mode == QLatin1String("Tel") || !LocateKey.empty() || !LocateTelNo.empty()))
        locate(LocateKey);
    ApplyColumns(m_grid, *m_list);
    showCurrent();
}

void TFormCustView::ShowList(const std::string& LocateKey)
{
    PrepareList(LocateKey);
    exec();
}

// Puts the focus on the grid rather than on the first button of the bar each time the window is
// shown.
void TFormCustView::showEvent(QShowEvent* event)
{
    QDialog::showEvent(event);
    m_grid->setFocus();
}

// Reads the file once per window. The flag is set before the file is opened, so a missing file
// counts as an empty history and saveHistory may create it.
void TFormCustView::loadHistory()
{
    if (m_historyLoaded)
        return;
    m_historyLoaded = true;
    // Clearing the box and adding its first item both change the edit text, so the text is saved
    // here and put back at the end.
    const QString current = m_editQuery->currentText();
    m_editQuery->clear();
    QFile file(HistoryPath());
    if (file.open(QIODevice::ReadOnly)) {
        const QByteArray bytes = file.readAll();
        // Splitting raw bytes works because no second byte of a CP932 character has the value of a
        // line feed. "ab\r\ncd\r\n" splits into "ab\r", "cd\r" and an empty piece; the first two
        // become entries and the last is skipped.
        for (QByteArray line : bytes.split('\n')) {
            if (line.endsWith('\r'))
                line.chop(1);
            if (line.isEmpty() || m_editQuery->count() >= kHistoryMax)
                continue;
            m_editQuery->addItem(
                fromCp932(std::string_view(line.constData(), std::size_t(line.size()))));
        }
    }
    m_editQuery->setEditText(current);
}

// An unloaded history must not be written, as the empty box would wipe the file. A box hidden by
// PrepareList leaves the file alone too.
void TFormCustView::saveHistory()
{
    if (!m_historyLoaded || m_editQuery->isHidden())
        return;
    std::string bytes;
    for (const QString& item : History())
        bytes += toCp932(item) + "\r\n";
    // QSaveFile replaces the old file only on commit, so a write that fails halfway leaves the
    // former history in place.
    QSaveFile file(HistoryPath());
    if (file.open(QIODevice::WriteOnly)) {
        file.write(bytes.data(), qint64(bytes.size()));
        file.commit(); // a history that cannot be written is not worth a message
    }
}

// Closing the window, Esc included, ends here by way of QDialog's reject, so this one place is
// enough to save the history.
void TFormCustView::done(int result)
{
    saveHistory();
    QDialog::done(result);
}

// Builds the statement for the current fragment and leaves it in m_list, where reread finds it
// later.
void TFormCustView::btnQueryClick()
{
    if (!m_list)
        return;
    // isHidden tells whether the box itself was hidden, not whether it is on screen. PrepareList
    // calls this before the window is shown, when isVisible would be false for every box.
    const QString text = m_editQuery->isHidden() ? QString() : m_editQuery->currentText();
    const ExtractStatement st = BuildExtract(Mode, toCp932(text), m_dm.settings().Driver);
    m_list->close();
    m_list->setSql(st.sql);
    // The parameters are emptied first because Pattern is set only when the extract has one; a
    // value from the extract before must not stay behind.
    m_list->clearParams();
    m_list->setRowFilter(st.filterField, st.needle);
    if (!st.pattern.empty())
        m_list->setParam("Pattern", db::Value::text(st.pattern));
    readList("一覧を読み込めませんでした。");
    // The fragment is remembered even when the read failed. Blanks alone are not, nor is a text
    // already there: MatchFixedString ignores case, so "abc" is not added beside "ABC", and the
    // old entry keeps its place.
    if (!text.trimmed().isEmpty() && m_editQuery->findText(text, Qt::MatchFixedString) < 0) {
        m_editQuery->insertItem(0, text);
        // With 20 entries the new one makes 21, and the last, at index 20, drops out.
        while (m_editQuery->count() > kHistoryMax)
            m_editQuery->removeItem(m_editQuery->count() - 1);
        m_editQuery->setEditText(text);
    }
    showCurrent();
}

// ok turns true only when OpenStep has returned; an exception from it skips that line and leaves
// false for the caller.
bool TFormCustView::readList(const char* whatFailed)
{
    bool ok = false;
    ReportErrors(m_dm, whatFailed, [this, &ok] {
        OpenStep(m_dm, this, *m_list);
        ok = true;
    });
    return ok;
}

// Uses the statement, parameters and row filter that btnQueryClick set last. Text typed into the
// box since then has no effect.
bool TFormCustView::reread()
{
    return readList("一覧を読み込めませんでした。");
}

// Compares the key texts byte by byte and stops at the first match. An empty key or an unknown
// field ends the loop before its first pass, and without a match the cursor stays where it was.
bool TFormCustView::locateExactly(const std::string& key)
{
    const int field = m_list->fieldIndex(keyField());
    for (int row = 0; !key.empty() && field >= 0 && row < m_list->recordCount(); ++row) {
        if (m_list->text(row, field) == key) {
            m_list->setCurrentRow(row);
            return true;
        }
    }
    return false;
}

// Tries the key, then the number, then settles for the first row. In "Tel" mode the key itself
// serves as the number when LocateTelNo is empty.
void TFormCustView::locate(const std::string& key)
{
    if (locateExactly(key))
        return;
    // A call from 184…, 0077… or a local number without its area code: the number the
    // caller look-up matched after normalising.
    const std::string telNo =
        LocateTelNo.empty() && Mode == QLatin1String("Tel") ? key : LocateTelNo;
    if (!telNo.empty()) {
        const std::string normalized = m_dm.NormalizeTelNo(telNo);
        if (Mode == QLatin1String("Tel")) {
            // The number as given goes before its normalised form, so a row stored exactly that
            // way wins.
            if (locateExactly(telNo) || locateExactly(normalized))
                return;
        } else if (Mode == QLatin1String("Tokui")) {
            std::vector<std::string> ids;
            // If the look-up fails, the error is shown and ids stays empty, which leads to the
            // first row.
            ReportErrors(m_dm, [&] { ids = TokuiIdsOfTelNos({telNo, normalized}); });
            for (const std::string& id : ids) {
                if (locateExactly(id))
                    return;
            }
        }
    }
    m_list->setCurrentRow(0);
}

// The result has one entry for each number given, in the same order; locateExactly passes over the
// empty ones.
std::vector<std::string> TFormCustView::TokuiIdsOfTelNos(const std::vector<std::string>& telNos)
{
    return RunStepFor<std::vector<std::string>>(
        m_dm, this, StepKind::Read, [telNos](db::Connection& c) {
            std::vector<std::string> ids;
            for (const std::string& telNo : telNos) {
                // An empty number or one of more than 20 bytes is not looked up, but still gets
                // its empty entry.
                if (telNo.empty() || telNo.size() > 20) {
                    ids.emplace_back();
                    continue;
                }
                db::RowSet rs =
                    c.query(MasterSql::kTokuiIdOfTelNo, {{"TelNo", db::Value::text(telNo)}});
                ids.push_back(rs.empty() ? std::string() : rs.at(0, "TokuiID").bytes);
            }
            return ids;
        });
}

void TFormCustView::showCurrent()
{
    ShowCurrentRow(m_grid, *m_list);
}

void TFormCustView::BtnNaviBtnAddClick()
{
    editRow(true);
}

void TFormCustView::BtnNaviBtnEditClick()
{
    editRow(false);
}

// Runs the mode's dialog, whose OnSave does the writing and notes the stored key in saved. The
// list is read again after OK, after a row turned out to be gone, or when saved was filled before
// a failure.
void TFormCustView::editRow(bool add)
{
    if (!m_list)
        return;
    const int row = m_list->currentRow();
    // Without a current row the key is empty: a change then ends in its mode's branch, while an
    // addition goes on.
    const std::string current =
        row < 0 ? std::string() : m_list->text(row, m_list->fieldIndex(keyField()));
    std::string saved;
    bool ok = false;
    bool gone = false; // the row was deleted on another desk: the list is stale
    if (Mode == QLatin1String("Tel")) {
        if (!add && TrimBlanks(current).empty())
            return;
        TFormAddTelNo dialog(m_dm, this);
        dialog.TargetTelNo = add ? std::string(" ") : current;
        dialog.OnSave = [&] { saved = SaveTelNo(m_dm, dialog.Record()); };
        ok = dialog.exec() == QDialog::Accepted;
        gone = dialog.RecordWasGone();
        if (!ok)
            m_dm.QTelNo()->close();
    } else if (Mode == QLatin1String("User")) {
        if (!add && current.empty())
            return;
        TFormUser dialog(m_dm, this);
        dialog.EditMode = add ? QStringLiteral("追加") : QStringLiteral("修正");
        dialog.TargetUserID = add ? std::string(" ") : current;
        dialog.OnSave = [&] { saved = SaveUser(m_dm, dialog.Record(), add); };
        ok = dialog.exec() == QDialog::Accepted;
        gone = dialog.RecordWasGone();
        if (!ok)
            m_dm.QUser()->close();
    } else {
        if (!add && current.empty())
            return;
        TFormCust dialog(m_dm, this);
        dialog.EditMode = add ? QStringLiteral("追加") : QStringLiteral("修正");
        dialog.TargetTokuiID = add ? -1 : std::int32_t(std::stol(current));
        // The mode is the dialog's: after a save that stored the row and then failed,
        // the dialog has switched to changing that row.
        dialog.OnSave = [&] {
            SaveTokui(m_dm, dialog.Record(), dialog.EditMode == QStringLiteral("追加"),
                      dialog.UserListChanged, dialog.LinkedUserIDs(), [&](std::int32_t id) {
                          // The id is taken here and not from SaveTokui's return value, because an
                          // exception while the links are written returns nothing. saved then
                          // still names the stored row.
                          saved = std::to_string(id);
                          dialog.RowStored(id);
                      });
        };
        ok = dialog.exec() == QDialog::Accepted;
        gone = dialog.RecordWasGone();
        if (!ok)
            m_dm.QTokui()->close();
    }
    // A customer row stored by a save that failed afterwards is in the list too.
    if (!ok && saved.empty() && !gone)
        return;
    // When the row was gone, or the last extract does not cover the saved one, no key matches;
    // locate then falls back to LocateTelNo or the first row.
    if (reread())
        locate(saved);
    showCurrent();
}

namespace {

// What the delete confirmation says, read in one step.
struct DeleteFacts
{
    std::int64_t numbersOfUser = 0; // numbers naming the staff member as own staff
    TokuiDeleteCounts tokui;
    UserDeleteCounts user;
};

} // namespace

// Exceptions of the read step pass through to the caller, so call this inside ReportErrors, as the
// delete button does; the question is then never asked.
QString TFormCustView::DeleteQuestion(const std::string& key)
{
    const bool tokui = Mode == QLatin1String("Tokui");
    const bool user = Mode == QLatin1String("User");
    QString question = QStringLiteral("削除してよろしいですか？");
    if (!tokui && !user)
        return question; // a number takes nothing with it
    const DeleteFacts facts =
        RunStepFor<DeleteFacts>(m_dm, this, StepKind::Read, [tokui, user, key](db::Connection& c) {
            DeleteFacts f;
            if (tokui)
                f.tokui = CountTokuiDependants(c, std::int32_t(std::stol(key)));
            if (user) {
                db::RowSet rs = c.query(MasterSql::kTelNosOfUser,
                                        {{"UserID", db::Value::text(TrimBlanks(key))}});
                // The leading "0" makes an empty count read as 0 where stoll would throw; "12"
                // becomes "012", which is still 12 in base ten.
                f.numbersOfUser = rs.empty() ? 0 : std::stoll("0" + rs.at(0, "C").bytes);
                f.user = CountUserDependants(c, key);
            }
            return f;
        });
    // Numbers naming the staff member forbid the delete, whereas the counts below are only
    // announced in the question.
    if (facts.numbersOfUser > 0) {
        m_dm.ui().messageBox(QString(),
                             QStringLiteral("このユーザーは電話番号登録に使用されています。"),
                             UiSeam::Icon::Information);
        return {};
    }
    // Adds a line only for a count above zero: a customer with 2 numbers, no links and 1 child
    // gets two lines below the question.
    auto line = [&](std::int64_t n, const char* text) {
        if (n > 0)
            question += QStringLiteral("\n") + QString::fromUtf8(text).arg(n);
    };
    if (tokui) {
        line(facts.tokui.telNos, "電話番号 %1 件も削除されます。");
        line(facts.tokui.links, "関係者の登録 %1 件も削除されます。");
        line(facts.tokui.children, "この顧客を親顧客とする顧客 %1 件は、親顧客なしになります。");
    } else if (user) {
        line(facts.user.links, "顧客の関係者の登録 %1 件も削除されます。");
    }
    return question;
}

// Three flags carry the outcome out of the ReportErrors block: asked (the question was put),
// deleted (the row went) and gone (the delete found no row).
void TFormCustView::BtnNaviBtnDeleteClick()
{
    if (!m_list || m_list->currentRow() < 0)
        return;
    const int row = m_list->currentRow();
    const std::string key = m_list->text(row, m_list->fieldIndex(keyField()));
    bool asked = false;
    bool deleted = false;
    bool gone = false;
    ReportErrors(m_dm, [&] {
        const QString question = DeleteQuestion(key);
        if (question.isEmpty())
            return;
        asked = true;
        if (!m_dm.ui().askYesNo(QStringLiteral("確認"), question, UiSeam::Icon::Warning, false))
            return;
        // The step gets its own copies of mode and key, so it depends neither on this window's
        // members nor on the list's cursor.
        const QString mode = Mode;
        deleted = RunStepFor<bool>(m_dm, this, StepKind::Write,
                                   [&dm = m_dm, mode, key](db::Connection& c) {
                                       if (mode == QLatin1String("Tel"))
                                           return dm.DeleteTelNo(c, key);
                                       if (mode == QLatin1String("User"))
                                           return dm.DeleteUser(c, key);
                                       return dm.DeleteTokui(c, std::int32_t(std::stol(key)));
                                   });
        // Reached only when the write step returned. An exception leaves gone false, so a database
        // failure is not reported as a row deleted elsewhere.
        gone = !deleted;
    });
    if (gone)
        m_dm.ui().messageBox(QString(), DeletedElsewhereText(), UiSeam::Icon::Information);
    // A "no" leaves deleted and gone false, as a failed delete does, and the list is not read
    // again.
    if (!asked || (!deleted && !gone))
        return;
    // The bookmark is positional: the cursor lands on the row that followed.
    const int bookmark = m_list->bookmark();
    // Deleting the last of five rows leaves no row at position 4, so the cursor goes to 4 - 1 = 3,
    // the new last row.
    if (reread() && !m_list->gotoBookmark(bookmark))
        m_list->setCurrentRow(m_list->recordCount() - 1);
    showCurrent();
}

// The cursor is moved to the first row before printing and is not put back afterwards.
void TFormCustView::BtnNaviBtnPrintClick()
{
    if (!m_list || m_list->isEmpty())
        return;
    m_list->setCurrentRow(0);
    showCurrent();
    if (m_listPrinter)
        m_listPrinter(this, m_grid, m_list, QStringLiteral("一覧表"), kPrintRowHeight);
    else
        PreviewGrid(*m_grid, QStringLiteral("一覧表"), kPrintRowHeight, m_dm.clock(), this);
}

void TFormCustView::BtnNaviBtnExitClick()
{
    m_search->OwnerForm = this;
    m_search->SearchColumnIndex = 0;
    m_search->DoSearch();
    m_grid->setFocus();
}

void TFormCustView::BtnCloseClick()
{
    close();
}

// With three rows and the cursor on row 2, Down gives 3, which is out of range: false, and nothing
// moves. Without a current row, Down would give 0, so that case is refused separately.
bool TFormCustView::stepRow(int key)
{
    if (!m_list || (key != Qt::Key_Up && key != Qt::Key_Down))
        return false;
    const int row = m_list->currentRow() + (key == Qt::Key_Up ? -1 : 1);
    if (m_list->currentRow() < 0 || row < 0 || row >= m_list->recordCount())
        return false;
    m_list->setCurrentRow(row);
    showCurrent();
    return true;
}

// The arrows are tried first, then the focused button. Whatever neither takes, an arrow at the end
// of the list included, goes on to QDialog.
void TFormCustView::keyPressEvent(QKeyEvent* event)
{
    if (stepRow(event->key()) || ClickFocusedButton(this, event)) {
        event->accept();
        return;
    }
    QDialog::keyPressEvent(event);
}

bool TFormCustView::eventFilter(QObject* watched, QEvent* event)
{
    if (event->type() == QEvent::KeyPress) {
        const int key = static_cast<QKeyEvent*>(event)->key();
        // Enter in the extract box moves on; the extract runs only by its button.
        if (watched == m_editQuery->lineEdit() && (key == Qt::Key_Return || key == Qt::Key_Enter)) {
            m_btnQuery->setFocus(Qt::TabFocusReason);
            return true;
        }
        // Up / Down on a button: the list's row moves (at either end nothing happens)
        // and the button keeps the focus.
        if (qobject_cast<QPushButton*>(watched) && (key == Qt::Key_Up || key == Qt::Key_Down)) {
            stepRow(key);
            return true;
        }
    }
    return QDialog::eventFilter(watched, event);
}

// Colours the panel blue while the focus is on the grid or a navigation button; the extract box
// and its button count as outside. isAncestorOf is false for the widget itself, hence the separate
// comparisons with the panel and the box.
void TFormCustView::focusChanged(QWidget* now)
{
    const bool inside = now && (now == m_panel || m_panel->isAncestorOf(now)) &&
                        now != m_editQuery && !m_editQuery->isAncestorOf(now) && now != m_btnQuery;
    QPalette p = m_panel->palette();
    // The plain colour is read from the dialog's palette, since the panel's own is the one changed
    // here.
    p.setColor(QPalette::Window, inside ? QColor(0, 0, 255) : palette().color(QPalette::Button));
    m_panel->setPalette(p);
}

} // namespace telvane
