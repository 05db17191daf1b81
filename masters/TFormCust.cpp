/*
 * Edits one customer together with the users linked to it. FormShow reads the record, the base row
 * and both user lists in one step and fills the boxes through Record(); btnAddClick and
 * btnDelClick move users between the lists and set UserListChanged; FormCloseQuery checks the
 * input. SaveTokui then stores the customer row first and the links second, reporting the id in
 * between through a callback whose signature RowStored fits. An empty user list is kept as one row
 * with a blank first cell, and the list code here relies on that.
 */
#include "TFormCust.h"

#include "CodeLookups.h"
#include "Cp932Qt.h"
#include "DataSet.h"
#include "DbStep.h"
#include "ErrorText.h"
#include "MasterSql.h"
#include "MasterStyle.h"
#include "SaveChanges.h"
#include "TCodeEdit.h"
#include "TDM1.h"
#include "TFormSelect.h"

#include <QComboBox>
#include <QContextMenuEvent>
#include <QHeaderView>
#include <QLabel>
#include <QMenu>
#include <QPointer>
#include <QPushButton>
#include <QTabWidget>
#include <QTableWidget>

namespace telvane {
namespace {

// One menu shared by the customer dialogs. QPointer turns null when the menu is destroyed, so the
// test in contextMenuEvent covers a deleted menu as well as one never set.
QPointer<QMenu> g_toolPop;

QString cellText(const QTableWidget* list, int row, int column)
{
    const QTableWidgetItem* item = list->item(row, column);
    // A cell that was never set has no item. It reads as empty, which is how the blank row of an
    // empty list is recognised.
    return item ? item->text() : QString();
}

void setCell(QTableWidget* list, int row, int column, const QString& text)
{
    // The table takes ownership of the new item and deletes the one it replaces.
    list->setItem(row, column, new QTableWidgetItem(text));
}

QTableWidget* makeLinkList(QWidget* parent, const char* name, const QRect& geometry)
{
    // Starts with the single blank row that stands for an empty list.
    auto* t = new QTableWidget(1, 2, parent);
    t->setObjectName(QLatin1String(name));
    t->setGeometry(geometry);
    t->horizontalHeader()->hide();
    t->verticalHeader()->hide();
    t->setSelectionBehavior(QAbstractItemView::SelectRows);
    t->setSelectionMode(QAbstractItemView::SingleSelection);
    t->setEditTriggers(QAbstractItemView::NoEditTriggers);
    t->setAlternatingRowColors(true);
    QPalette p = t->palette();
    p.setColor(QPalette::Base, QColor(255, 255, 224));
    p.setColor(QPalette::AlternateBase, QColor(255, 255, 160));
    t->setPalette(p);
    t->verticalHeader()->setDefaultSectionSize(20);
    t->setColumnWidth(0, 60);
    t->horizontalHeader()->setStretchLastSection(true);
    return t;
}

// Reads a number box or an id field without ever throwing: " 12 " gives 12, while an empty text, a
// lone "-" or "abc" gives 0. An unset id therefore comes out as 0.
std::int32_t intOrZero(const std::string& text)
{
    const std::string t = TrimBlanks(text);
    if (t.empty() || t == "-") // a lone minus in a number box is no number yet
        return 0;
    try {
        return std::int32_t(std::stol(t));
    } catch (const std::exception&) {
        return 0;
    }
}

} // namespace

void TFormCust::SetToolPop(QMenu* menu)
{
    g_toolPop = menu;
}

void TFormCust::contextMenuEvent(QContextMenuEvent* event)
{
    if (!g_toolPop) {
        TMasterDialog::contextMenuEvent(event);
        return;
    }
    // popup returns at once and leaves the menu open; accepting the event keeps it from going on
    // to a parent widget.
    g_toolPop->popup(event->globalPos());
    event->accept();
}

TFormCust::TFormCust(TDM1& dm, QWidget* parent) : TMasterDialog(dm, parent)
{
    setObjectName(QStringLiteral("FormCust"));
    setWindowTitle(QStringLiteral("顧客マスタ"));
    setFixedSize(529, 612);

    m_pages = new QTabWidget(this);
    m_pages->setObjectName(QStringLiteral("PageControl1"));
    m_pages->setGeometry(4, 4, 521, 556);
    auto* basic = new QWidget;
    basic->setObjectName(QStringLiteral("TabSheet1"));
    auto* detail = new QWidget;
    detail->setObjectName(QStringLiteral("TabSheet2"));
    m_pages->addTab(basic, QStringLiteral("基本情報"));
    m_pages->addTab(detail, QStringLiteral("詳細情報"));

    // Page "基本情報".
    setFieldParent(basic);
    const int x = 116;
    const int wide = 380;
    int y = 10;
    // Places a caption at the current height, returns that height for the boxes of the line and
    // moves on by 29: the code line lies at 10, the name line at 39, the next at 68.
    auto row = [&](const char* caption) {
        MakeFieldLabel(basic, QString::fromUtf8(caption), 8, y);
        const int at = y;
        y += 29;
        return at;
    };
    const Qt::InputMethodHints off = Qt::ImhPreferLatin;
    int at = row("コード");
    m_editTokuiCode1 = edit("EditTokuiCode1", "TokuiCode1", {x, at, 100, 21}, 20, false, off);
    auto* dash = new QLabel(QStringLiteral("-"), basic);
    dash->setGeometry(x + 102, at, 10, 21);
    dash->setAlignment(Qt::AlignCenter);
    m_editTokuiCode2 = edit("EditTokuiCode2", "TokuiCode2", {x + 114, at, 30, 21}, 2, false, off);
    m_editTokuiCode2->setZeroFill(2);
    MarkRequired(m_editTokuiCode1);
    MarkRequired(m_editTokuiCode2);
    at = row("名称");
    m_editTokuiName = edit("EditTokuiName", "TokuiName", {x, at, wide, 21}, 50, true);
    MarkRequired(m_editTokuiName);
    at = row("カナ");
    edit("EditTokuiKana", "TokuiKana", {x, at, wide, 21}, 50, true);
    at = row("略称");
    m_editTokuiNameS = edit("EditTokuiNameS", "TokuiNameS", {x, at, wide, 21}, 50, true);
    MarkRequired(m_editTokuiNameS);
    at = row("親顧客");
    m_editParentCode1 = edit("EditParentCode1", "ParentCode1", {x, at, 100, 21}, 20, false, off);
    TCodeEdit* parentCode2 =
        edit("EditParentCode2", "ParentCode2", {x + 104, at, 30, 21}, 2, false, off);
    parentCode2->setZeroFill(2);
    QAbstractButton* speedButton1 = dotsButton("SpeedButton1", x + 138, at - 1);
    TCodeEdit* parentName =
        edit("EditParentNameS", "ParentNameS", {x + 164, at, wide - 164, 21}, 0, true);
    MakeNameBox(parentName);
    at = row("〒");
    edit("EditZip", "Zip", {x, at, 100, 21}, 8, false, off);
    at = row("住所１");
    edit("EditAddr1", "Addr1", {x, at, wide, 21}, 50, true);
    at = row("住所２");
    edit("EditAddr2", "Addr2", {x, at, wide, 21}, 50, true);
    at = row("TEL1");
    edit("EditTel1", "Tel1", {x, at, 140, 21}, 12, false, off);
    at = row("TEL2");
    edit("EditTel2", "Tel2", {x, at, 140, 21}, 12, false, off);
    at = row("FAX");
    edit("EditFax", "Fax", {x, at, 140, 21}, 12, false, off);
    at = row("E-Mail");
    edit("EditEMail", "Email", {x, at, wide, 21}, 100, false, off);
    at = row("URL");
    edit("EditURL", "Url", {x, at, wide, 21}, 50, false, off);
    at = row("代表者");
    edit("EditDelegate", "Delegate", {x, at, wide, 21}, 100, true);
    at = row("備考");
    edit("EditRem", "Rem", {x, at, wide, 21}, 255, true);

    // Page "詳細情報".
    setFieldParent(detail);
    y = 10;
    auto row2 = [&](const char* caption) {
        MakeFieldLabel(detail, QString::fromUtf8(caption), 8, y);
        const int r = y;
        y += 29;
        return r;
    };
    at = row2("得意先区分");
    m_cbTokuiKubun = new QComboBox(detail);
    m_cbTokuiKubun->setObjectName(QStringLiteral("cbTokuiKubun"));
    m_cbTokuiKubun->addItems({QStringLiteral("法人"), QStringLiteral("個人")});
    m_cbTokuiKubun->setGeometry(x, at, 120, 21);
    at = row2("得意先ランク");
    TCodeEdit* rankId = edit("EditTokuiRankID", "TokuiRank", {x, at, 60, 21}, 0, false, off);
    // Six bytes fit the longest value allowed, "-32768"; the integer flag adds the check of digits
    // and range. It replaces the limit of 0 given to edit().
    rankId->setStoredLimit(6, false, true);
    QAbstractButton* speedButton2 = dotsButton("SpeedButton2", x + 64, at - 1);
    TCodeEdit* rankName = edit("EditTokuiRankName", "RankName", {x + 90, at, 200, 21}, 0, true);
    MakeNameBox(rankName);
    at = row2("業種");
    TCodeEdit* gyoushuId = edit("EditGyoushuID", "GyoushuId", {x, at, 60, 21}, 0, false, off);
    gyoushuId->setStoredLimit(6, false, true);
    QAbstractButton* speedButton3 = dotsButton("SpeedButton3", x + 64, at - 1);
    TCodeEdit* gyoushuName = edit("EditGyoushuName", "GyoushuName", {x + 90, at, 200, 21}, 0, true);
    MakeNameBox(gyoushuName);
    at = row2("スケジュール");
    m_cbSchedule = new QComboBox(detail);
    m_cbSchedule->setObjectName(QStringLiteral("cbSchedule"));
    m_cbSchedule->addItems({QStringLiteral("表示しない"), QStringLiteral("表示する")});
    m_cbSchedule->setGeometry(x, at, 120, 21);
    setFieldParent(this);

    // Four lines of 29 from a start of 10 leave y at 126, so the lists begin at 160 and their
    // captions at 134. Another row2 line pushes both down, while the list height of 360 stays
    // fixed.
    const int listTop = y + 34;
    MakeFieldLabel(detail, QStringLiteral("ユーザーリスト"), 8, listTop - 26, 200);
    MakeFieldLabel(detail, QStringLiteral("関係者"), 300, listTop - 26, 200);
    m_userList1 = makeLinkList(detail, "UserList1", {8, listTop, 200, 360});
    m_userList2 = makeLinkList(detail, "UserList2", {300, listTop, 200, 360});
    auto* btnAdd = new QPushButton(QStringLiteral("-追加->"), detail);
    btnAdd->setObjectName(QStringLiteral("btnAdd"));
    btnAdd->setGeometry(214, listTop + 120, 80, 28);
    // Focus by click only, so the Tab chain, and with it Enter and Down in the edit boxes, passes
    // over the two move buttons.
    btnAdd->setFocusPolicy(Qt::ClickFocus);
    btnAdd->setAutoDefault(false);
    auto* btnDel = new QPushButton(QStringLiteral("<-削除-"), detail);
    btnDel->setObjectName(QStringLiteral("btnDel"));
    btnDel->setGeometry(214, listTop + 160, 80, 28);
    btnDel->setFocusPolicy(Qt::ClickFocus);
    btnDel->setAutoDefault(false);
    connect(btnAdd, &QPushButton::clicked, this, &TFormCust::btnAddClick);
    connect(btnDel, &QPushButton::clicked, this, &TFormCust::btnDelClick);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("btnOK"));
    ok->setGeometry(336, 572, 80, 28);
    // Push buttons in a QDialog are auto-default, which would let an Enter that reaches the dialog
    // press one of them.
    ok->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("中止"), this);
    cancel->setObjectName(QStringLiteral("btnCancel"));
    cancel->setGeometry(428, 572, 80, 28);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &TFormCust::accept);
    connect(cancel, &QPushButton::clicked, this, &TFormCust::reject);

    connect(m_editTokuiName, &TCodeEdit::exited, this, &TFormCust::EditTokuiNameExit);
    codePlace(
        m_editParentCode1, speedButton1, [this] { SpeedButton1Click(); },
        [this] { EditParentCodeExit(); });
    // The second half of the parent code opens the same list and runs the same look-up as the
    // first; the one dots button is already wired above.
    codePlace(
        parentCode2, nullptr, [this] { SpeedButton1Click(); }, [this] { EditParentCodeExit(); });
    codePlace(
        rankId, speedButton2, [this] { SpeedButton2Click(); }, [this] { EditTokuiRankIDExit(); });
    codePlace(
        gyoushuId, speedButton3, [this] { SpeedButton3Click(); }, [this] { EditGyoushuIDExit(); });
    // The combo boxes are not bound like the edit boxes, so their index is written to the record
    // here, as "0" or "1"; no selection (-1) counts as 0. This also fires when FormShow sets the
    // index.
    connect(m_cbTokuiKubun, &QComboBox::currentIndexChanged, this,
            [this](int i) { Record().setValue("TokuiKubun", std::to_string(i < 0 ? 0 : i)); });
    connect(m_cbSchedule, &QComboBox::currentIndexChanged, this,
            [this](int i) { Record().setValue("ScheduleOn", std::to_string(i < 0 ? 0 : i)); });
}

// Fills the last row and then adds a spare one, which is removed at the end: two users take the
// row count from 1 to 3 and back to 2. With no users the one blank row stays.
void TFormCust::fillList(QTableWidget* list, const db::RowSet& rs)
{
    list->clearContents();
    list->setRowCount(1);
    for (std::size_t i = 0; i < rs.size(); ++i) {
        const int r = list->rowCount() - 1;
        setCell(list, r, 0, fromCp932(rs.at(i, "UserID").bytes));
        // The name is converted from the database's encoding first; the id is read as CP932
        // directly.
        setCell(list, r, 1, fromCp932(dm().FromDbText(rs.at(i, "UserName").bytes)));
        list->setRowCount(r + 2);
    }
    if (list->rowCount() > 1)
        list->setRowCount(list->rowCount() - 1);
    // With a current row set, a move button works on the first user even before the list was
    // clicked.
    list->setCurrentCell(0, 0);
}

namespace {

// What the customer dialog shows, read in one step.
struct CustomerRead
{
    // Stays empty for a new customer, which has no stored row to compare with.
    std::optional<MasterRow> base;
    ShapedResult record;
    std::string nextCode1; // a new customer's proposed code
    db::RowSet linked;
    db::RowSet notLinked;
};

} // namespace

void TFormCust::FormShow()
{
    m_shown = true;
    // Raised again only by the two move buttons, so it tells whether the links were touched since
    // the dialog was shown.
    UserListChanged = false;
    m_editTokuiCode1->setZeroFill(dm().settings().TokuiCodeKeta);
    m_editParentCode1->setZeroFill(dm().settings().TokuiCodeKeta);
    // The detail page is visible when HideVexo is true and hidden when it is false; FormCloseQuery
    // asks for a linked user under the same condition.
    m_pages->setTabVisible(1, dm().settings().HideVexo);
    m_pages->setCurrentIndex(0);

    const bool change = EditMode != QStringLiteral("追加");
    DataSet* q = dm().QTokui();
    q->close();
    q->setParam("TokuiID", db::Value::int32(TargetTokuiID));
    CustomerRead read = RunStepFor<CustomerRead>(
        dm(), this, StepKind::Read,
        [&dm = dm(), change, id = TargetTokuiID, shape = q->shape(), sql = q->sql(),
         params = q->params()](db::Connection& c) {
            CustomerRead r;
            // The base is read before the shown record: a save between the two reads is
            // then taken for another desk's change, never missed.
            if (change)
                r.base = ReadMasterRow(c, MasterTable::Tokui, db::Value::int32(id));
            r.record = ShapeResult(shape, c.query(sql, params));
            if (!change) {
                // Read in the same step as the rest, but merely a proposal: FormCloseQuery checks
                // the code again before it is saved.
                r.nextCode1 = dm.NextTokuiCode1(c);
            }
            // A new customer (no row) lists nobody as linked, as customer 0.
            const db::Params listed{{"TokuiID", db::Value::int32(r.record.rows.empty() ? 0 : id)}};
            r.linked = c.query(MasterSql::kLinkedUsers, listed);
            r.notLinked = c.query(MasterSql::kNotLinkedUsers, listed);
            return r;
        });
    Record().setBase(std::move(read.base));
    q->adopt(std::move(read.record));
    const bool found = !q->isEmpty();
    // A change needs the shown row and the base row; if either is missing the customer no longer
    // counts as there to be changed.
    if (change && (!found || !Record().base()))
        recordGone();
    Record().setRecord(q, found ? 0 : q->appendRow());
    Record().load();
    if (EditMode == QStringLiteral("追加")) {
        Record().setValue("TokuiCode1", read.nextCode1);
        // Written out as two digits, the form that the zero fill of 2 gives on Enter.
        Record().setValue("TokuiCode2", "01");
        Record().setValue("TokuiKubun", "0");
        Record().setValue("ScheduleOn", "0");
    }
    // Follows the defaults above, since it reads them back from the record. Any value other than
    // "1", an empty one included, selects the first entry.
    m_cbTokuiKubun->setCurrentIndex(Record().value("TokuiKubun") == "1" ? 1 : 0);
    m_cbSchedule->setCurrentIndex(Record().value("ScheduleOn") == "1" ? 1 : 0);
    fillList(m_userList2, read.linked);
    fillList(m_userList1, read.notLinked);
    // Comes after the defaults and the combo boxes, whose handlers may have written to the record,
    // so that none of this counts as the user's edit.
    Record().markLoaded();
    m_editTokuiCode1->setFocus();
}

bool TFormCust::FormCloseQuery()
{
    RecordBinder& r = Record();
    // Brings the basic page to the front before refusing, because the box to be corrected may lie
    // on the page not shown.
    auto onBasic = [this](const char* message, QWidget* focus) {
        m_pages->setCurrentIndex(0);
        return refuse(message, focus);
    };
    const std::string code1 = TrimBlanks(r.value("TokuiCode1"));
    const std::string code2 = TrimBlanks(r.value("TokuiCode2"));
    if (code1.empty())
        return onBasic("コードを入力して下さい。", m_editTokuiCode1);
    if (code2.empty())
        return onBasic("枝番を入力して下さい。", m_editTokuiCode2);
    try {
        // The customer's own id goes along with the code, so that a change can be told from a
        // clash with another customer. A record without an id sends 0.
        db::RowSet rs = QueryStep(dm(), this, MasterSql::kCodeTaken,
                                  {{"TokuiCode1", db::Value::text(dm().ToDbText(code1))},
                                   {"TokuiCode2", db::Value::text(dm().ToDbText(code2))},
                                   {"TokuiID", db::Value::int32(intOrZero(r.value("TokuiId")))}});
        // The leading "0" keeps std::stoll from throwing on an empty count: "" is read as 0, "3"
        // as "03", which is 3.
        if (!rs.empty() && std::stoll("0" + rs.at(0, "C").bytes) > 0)
            return onBasic("この顧客コードは既に登録されています。", m_editTokuiCode1);
    } catch (const SaveNotDone&) {
        return false;
    } catch (const db::DbError& e) {
        dm().ui().showError(ErrorText("顧客コードが登録済みかどうかを確かめられませんでした。", e));
        return false;
    }
    if (TrimBlanks(r.value("TokuiName")).empty())
        return onBasic("名称を入力して下さい。", m_editTokuiName);
    if (TrimBlanks(r.value("TokuiNameS")).empty())
        return onBasic("略称を入力して下さい。", m_editTokuiNameS);
    // A blank first cell means that nobody is linked. The test is tied to HideVexo because without
    // it the page is hidden and the user could not meet the demand.
    if (dm().settings().HideVexo && cellText(m_userList2, 0, 0).isEmpty()) {
        m_pages->setCurrentIndex(1);
        return refuse("関係者をを入力して下さい。", m_userList2);
    }
    return true;
}

void TFormCust::EditTokuiNameExit()
{
    // Proposes the name as short name only while that is empty, so a short name already entered
    // survives a later edit of the name. Both boxes have the limit of 50, so the copy fits.
    if (Record().value("TokuiNameS").empty())
        Record().setValue("TokuiNameS", Record().value("TokuiName"));
}

void TFormCust::moveRow(QTableWidget* from, QTableWidget* to)
{
    // currentRow is -1 when no row is current; the first row is taken then.
    const int r = std::max(0, from->currentRow());
    const QString id = cellText(from, r, 0);
    if (id.isEmpty())
        return;
    const QString name = cellText(from, r, 1);
    if (!cellText(to, 0, 0).isEmpty()) // the target list is not empty
        to->setRowCount(to->rowCount() + 1);
    // With one user in the target the row count has grown to 2 and the new user goes to row 1;
    // with none, the blank row 0 is filled instead.
    const int last = to->rowCount() - 1;
    setCell(to, last, 0, id);
    setCell(to, last, 1, name);
    // The last remaining row is blanked and not removed, so the list keeps the one blank row that
    // marks it as empty.
    if (from->rowCount() > 1) {
        from->removeRow(r);
    } else {
        setCell(from, 0, 0, QString());
        setCell(from, 0, 1, QString());
    }
}

void TFormCust::btnAddClick()
{
    // Makes the same test as moveRow beforehand, so that a click on a blank row does not mark the
    // links as changed.
    if (cellText(m_userList1, std::max(0, m_userList1->currentRow()), 0).isEmpty())
        return;
    UserListChanged = true;
    moveRow(m_userList1, m_userList2);
}

void TFormCust::btnDelClick()
{
    if (cellText(m_userList2, std::max(0, m_userList2->currentRow()), 0).isEmpty())
        return;
    UserListChanged = true;
    moveRow(m_userList2, m_userList1);
}

std::vector<std::string> TFormCust::LinkedUserIDs() const
{
    std::vector<std::string> ids;
    // Without this an empty list would return one empty id, which SaveTokui would go on to link as
    // a user.
    if (cellText(m_userList2, 0, 0).isEmpty())
        return ids;
    for (int r = 0; r < m_userList2->rowCount(); ++r)
        ids.push_back(toCp932(cellText(m_userList2, r, 0)));
    return ids;
}

void TFormCust::EditParentCodeExit()
{
    LookupCustomer(dm(), Record(), "ParentCode1", "ParentCode2", "ParentNameS", "ParentId");
}

void TFormCust::SpeedButton1Click()
{
    if (auto row = RunSelection(dm(), dm().QTokuiIchiran(), this)) {
        Record().setValue("ParentCode1", (*row)["TokuiCode1"]);
        Record().setValue("ParentCode2", (*row)["TokuiCode2"]);
        Record().setValue("ParentNameS", (*row)["TokuiNameS"]);
        // The parent's id has no box. SaveTokui stores this field and not the codes, so it must
        // change together with them.
        Record().setValue("ParentId", (*row)["TokuiID"]);
    }
}

void TFormCust::EditTokuiRankIDExit()
{
    LookupRank(dm(), Record(), "TokuiRank", "RankName");
}

void TFormCust::SpeedButton2Click()
{
    if (auto row = RunSelection(dm(), dm().QRankIchiran(), this)) {
        Record().setValue("TokuiRank", (*row)["RankID"]);
        Record().setValue("RankName", (*row)["RankName"]);
    }
}

void TFormCust::EditGyoushuIDExit()
{
    LookupGyoushu(dm(), Record(), "GyoushuId", "GyoushuName");
}

void TFormCust::SpeedButton3Click()
{
    if (auto row = RunSelection(dm(), dm().QGyoushuIchiran(), this)) {
        // The list's column is GyoushuID, the record's field GyoushuId.
        Record().setValue("GyoushuId", (*row)["GyoushuID"]);
        Record().setValue("GyoushuName", (*row)["GyoushuName"]);
    }
}

void TFormCust::RowStored(std::int32_t id)
{
    // A change stored under the id it was opened with leaves the dialog's state right as it is.
    // Past this point the row is a new one, added or stored again after a deletion.
    if (EditMode != QStringLiteral("追加") && id == TargetTokuiID)
        return;
    // From here the record, TargetTokuiID and EditMode all describe the stored row. Should the
    // links fail afterwards, the dialog stands on an existing customer, and the code check sends
    // this id instead of 0.
    Record().setValue("TokuiId", std::to_string(id));
    TargetTokuiID = id;
    EditMode = QStringLiteral("修正");
}

std::int32_t SaveTokui(TDM1& dm, RecordBinder& rec, bool add, bool linksChanged,
                       const std::vector<std::string>& linkedUserIDs,
                       const std::function<void(std::int32_t)>& rowStored)
{
    // Collects the full input for an insert. A change takes just the id and the parent from it and
    // gets its columns from ChangedColumns.
    TokuiValues v;
    // 0 marks a customer that never had a row; the parent rule further down depends on it.
    v.TokuiID = add ? 0 : intOrZero(rec.value("TokuiId"));
    v.TokuiRank = intOrZero(rec.value("TokuiRank"));
    v.ScheduleOn = intOrZero(rec.value("ScheduleOn"));
    v.GyoushuID = intOrZero(rec.value("GyoushuId"));
    v.TokuiKubun = intOrZero(rec.value("TokuiKubun"));
    v.TokuiCode1 = rec.value("TokuiCode1");
    v.TokuiCode2 = rec.value("TokuiCode2");
    v.TokuiName = rec.value("TokuiName");
    v.TokuiNameS = rec.value("TokuiNameS");
    v.TokuiKana = rec.value("TokuiKana");
    v.Zip = rec.value("Zip");
    v.Addr1 = rec.value("Addr1");
    v.Addr2 = rec.value("Addr2");
    v.Tel1 = rec.value("Tel1");
    v.Tel2 = rec.value("Tel2");
    v.Fax = rec.value("Fax");
    v.EMail = rec.value("Email");
    v.URL = rec.value("Url");
    v.Rem = rec.value("Rem");
    v.Delegate = rec.value("Delegate");
    const bool hasParent = !TrimBlanks(rec.value("ParentId")).empty();
    const bool hideVexo = dm.settings().HideVexo;
    v.Parentid = hasParent ? intOrZero(rec.value("ParentId")) : 0;

    std::int32_t id = v.TokuiID;
    if (!add) {
        std::vector<ColumnChange> changes = ChangedColumns(
            dm, rec,
            {"TokuiCode1", "TokuiCode2", "TokuiName", "TokuiNameS", "TokuiKana", "Zip", "Addr1",
             "Addr2", "Tel1", "Tel2", "Fax", "EMail", "URL", "Rem", "Delegate"},
            {"TokuiKubun", "TokuiRank", "GyoushuID", "ScheduleOn"});
        for (ColumnChange& change : changes) {
            // Sent as a 16-bit value, into which the number fits because the box's validator keeps
            // it within the small integer range.
            if (db::sameName(change.column, "GyoushuID"))
                change.value = db::Value::int16(change.value.integer());
        }
        // An emptied parent is stored in one of two ways: for customer 57 it becomes 0 when
        // HideVexo is true, and 57, the customer itself, when it is false. A given parent is
        // stored as it is.
        if (rec.changed("ParentId"))
            changes.push_back({"Parentid", db::Value::int32(hasParent  ? v.Parentid
                                                            : hideVexo ? 0
                                                                       : id)});
        const auto outcome = SaveChanges(dm, rec, MasterTable::Tokui, db::Value::int32(id), changes,
                                         QStringLiteral("顧客"));
        // The row was deleted meanwhile. Yes turns the change into an insert of the full input, No
        // leaves through SaveNotDone before anything is written.
        if (outcome == MasterSaveResult::Gone) {
            if (!dm.ui().askYesNo(
                    QStringLiteral("確認"),
                    DeletedElsewhereText() +
                        QStringLiteral("\n入力した内容を新しい顧客として登録しますか？"),
                    UiSeam::Icon::Question, false))
                throw SaveNotDone();
            add = true;
            // The customer gets a new id that has no links yet, so the user list must be written
            // even if it was not touched. The base is dropped because its row no longer exists.
            linksChanged = true;
            rec.setBase(std::nullopt);
        }
    }
    if (add) {
        // A customer stored again after another desk deleted it was its own parent under
        // its old id: it is its own parent under the new one.
        const bool ownParent =
            !hideVexo && (!hasParent || (v.TokuiID != 0 && v.Parentid == v.TokuiID));
        // The new id is not known before the insert, so being one's own parent is passed as a
        // flag. If old customer 57 had parent 57 the flag is set (with HideVexo false); with
        // parent 12 it is not, and 12 is kept.
        id = RunStepFor<std::int32_t>(
            dm, nullptr, StepKind::Write,
            [&dm, v, ownParent](db::Connection& c) { return dm.InsertNewTokui(c, v, ownParent); });
    }
    // Called before the links are written: if that step throws, the caller already knows that the
    // row exists and under which id. An empty callback is skipped.
    if (rowStored)
        rowStored(id);
    if (linksChanged) {
        RunStep(dm, nullptr, StepKind::Write, [&dm, id, users = linkedUserIDs](db::Connection& c) {
            // The links are replaced as a whole inside one step: the old ones go first, then the
            // listed users are inserted. An empty list leaves the customer with no links.
            dm.DeleteTokuiUsers(c, id);
            for (const std::string& user : users)
                dm.InsertTokuiUser(c, id, user);
        });
    }
    return id;
}

} // namespace telvane
