/*
 * Edits one staff record in a dialog and stores it after the dialog has been accepted. FormShow()
 * reads the record through QUser and, for a change, also a base row to compare with later.
 * FormCloseQuery() checks the required fields and whether a new id is free. SaveUser() then runs
 * apart from the dialog, taking its values from the record binder: a change writes the changed
 * columns, an addition inserts a row. EditMode and TargetUserID must be set before the dialog is
 * shown.
 */
#include "TFormUser.h"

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

#include <QPushButton>

namespace telvane {

TFormUser::TFormUser(TDM1& dm, QWidget* parent) : TMasterDialog(dm, parent)
{
    setObjectName(QStringLiteral("FormUser"));
    setWindowTitle(QStringLiteral("担当者"));
    setFixedSize(450, 233);

    const int x = 116;
    MakeFieldLabel(this, QStringLiteral("ユーザーID"), 12, 14);
    m_editUserID = edit("EditUserID", "UserId", {x, 14, 100, 21}, 10, false, Qt::ImhPreferLatin);
    MarkRequired(m_editUserID);
    MakeFieldLabel(this, QStringLiteral("担当者"), 12, 44);
    m_editUserName = edit("EditUserName", "UserName", {x, 44, 200, 21}, 20, true);
    MarkRequired(m_editUserName);
    MakeFieldLabel(this, QStringLiteral("電話番号"), 12, 74);
    m_editTelNo = edit("EditTelNo", "PhoneNo", {x, 74, 160, 21}, 20, false, Qt::ImhPreferLatin);
    MakeFieldLabel(this, QStringLiteral("E-Mail1"), 12, 104);
    m_editEMail1 =
        edit("EditEMail1", "EmailAddress", {x, 104, 320, 21}, 50, false, Qt::ImhPreferLatin);
    MakeFieldLabel(this, QStringLiteral("E-Mail2"), 12, 134);
    m_editEMail2 =
        edit("EditEMail2", "EmailAddress2", {x, 134, 320, 21}, 50, false, Qt::ImhPreferLatin);

    auto* ok = new QPushButton(QStringLiteral("OK"), this);
    ok->setObjectName(QStringLiteral("BitBtn1"));
    ok->setGeometry(262, 184, 80, 28);
    // QPushButton is auto-default inside a QDialog; turning that off keeps Enter in a text field
    // from pressing OK or cancel through the dialog.
    ok->setAutoDefault(false);
    auto* cancel = new QPushButton(QStringLiteral("中止"), this);
    cancel->setObjectName(QStringLiteral("BitBtn2"));
    cancel->setGeometry(354, 184, 80, 28);
    cancel->setAutoDefault(false);
    connect(ok, &QPushButton::clicked, this, &TFormUser::accept);
    connect(cancel, &QPushButton::clicked, this, &TFormUser::reject);
}

void TFormUser::FormShow()
{
    m_shown = true;
    const bool add = EditMode == QStringLiteral("追加");
    // The id is the key SaveUser() uses to find the row, so it can be typed only for a new staff
    // member.
    m_editUserID->setEnabled(add);
    DataSet* q = dm().QUser();
    q->close();
    q->setParam("UserID", db::Value::text(TargetUserID));
    // Both reads share one step and one connection. The step works on copies of the query's shape,
    // text and parameters, so the data set is not touched until adopt() below.
    auto read = RunStepFor<std::pair<std::optional<MasterRow>, ShapedResult>>(
        dm(), this, StepKind::Read,
        [add, id = TargetUserID, shape = q->shape(), sql = q->sql(),
         params = q->params()](db::Connection& c) {
            // Stays empty when adding, as there is no stored row to compare with.
            std::optional<MasterRow> base;
            if (!add)
                base = ReadMasterRow(c, MasterTable::User, db::Value::text(id));
            return std::make_pair(std::move(base), ShapeResult(shape, c.query(sql, params)));
        });
    Record().setBase(std::move(read.first));
    q->adopt(std::move(read.second));
    const bool found = !q->isEmpty();
    // A change needs both the displayed row and the base row; if either is missing, the record is
    // treated as deleted since the opener listed it.
    if (!add && (!found || !Record().base()))
        recordGone();
    Record().setRecord(q, found ? 0 : q->appendRow());
    Record().load();
    // A new staff member starts with an empty id box: what is typed is not stored
    // behind the opener's blank.
    if (!found)
        Record().setValue("UserId", TrimBlanks(TargetUserID));
    // Comes after setValue() so that the blanked id is in place before the record is marked as
    // loaded.
    Record().markLoaded();
    (add ? m_editUserID : m_editUserName)->setFocus();
}

bool TFormUser::FormCloseQuery()
{
    // Trimmed as SaveUser() does for an addition, so the id checked is the id stored: "A1 " is
    // looked up as "A1", and blanks alone count as empty.
    const std::string id = TrimBlanks(Record().value("UserId"));
    if (id.empty())
        return refuse("ユーザーIDを入力して下さい。", m_editUserID);
    if (EditMode == QStringLiteral("追加")) {
        try {
            db::RowSet rs =
                QueryStep(dm(), this, MasterSql::kUserIdTaken, {{"UserID", db::Value::text(id)}});
            // The leading "0" lets an empty count parse as 0 instead of making stoll() throw; a
            // count of "3" becomes "03", which is still 3.
            if (!rs.empty() && std::stoll("0" + rs.at(0, "C").bytes) > 0)
                return refuse("このユーザーIDは既に登録されています。", m_editUserID);
        } catch (const SaveNotDone&) {
            return false;
        } catch (const db::DbError& e) {
            // Without an answer the id cannot be taken as free, so the close is refused and the
            // input stays for another try.
            dm().ui().showError(
                ErrorText("ユーザーIDが登録済みかどうかを確かめられませんでした。", e));
            return false;
        }
    }
    if (!Record().hasValue("UserName"))
        return refuse("担当者を入力して下さい。", m_editUserName);
    return true;
}

std::string SaveUser(TDM1& dm, RecordBinder& rec, bool add)
{
    // An existing id is used exactly as loaded, because it has to match the stored key; only a
    // newly typed one is trimmed.
    const std::string id = add ? TrimBlanks(rec.value("UserId")) : rec.value("UserId");
    const std::string name = rec.value("UserName");
    const std::string phone = rec.value("PhoneNo");
    const std::string mail1 = rec.value("EmailAddress");
    const std::string mail2 = rec.value("EmailAddress2");
    if (!add) {
        const auto changes =
            ChangedColumns(dm, rec, {"UserName", "PhoneNo", "EMailAddress", "EMailAddress2"}, {});
        const auto outcome = SaveChanges(dm, rec, MasterTable::User, db::Value::text(id), changes,
                                         QStringLiteral("担当者"));
        // Only a row that has disappeared goes on to the question below. If the user agrees,
        // control falls through to the insert that additions use, with the same id; if not,
        // SaveNotDone tells the caller that nothing was stored.
        if (outcome != MasterSaveResult::Gone)
            return id;
        if (!dm.ui().askYesNo(
                QStringLiteral("確認"),
                DeletedElsewhereText() +
                    QStringLiteral("\n入力した内容を新しい担当者として登録しますか？"),
                UiSeam::Icon::Question, false))
            throw SaveNotDone();
    }
    // Reached for an addition or for a vanished row the user wants back. The field values are
    // captured by copy, so the step does not read the binder.
    RunStep(dm, nullptr, StepKind::Write, [&dm, id, name, phone, mail1, mail2](db::Connection& c) {
        dm.InsertUser(c, id, name, phone, mail1, mail2);
    });
    return id;
}

} // namespace telvane
