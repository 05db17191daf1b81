/*
 * Registers a phone number for a customer or changes an existing registration. RegisterTelNo puts
 * the number into TargetTelNo and the save into OnSave, then runs the dialog; FormShow reads the
 * row and decides between "追加" and "修正", FormCloseQuery checks the input, and SaveTelNo writes it.
 * The boxes, look-ups and selection lists meet in Record(), which sits on the data module's shared
 * QTelNo, so a cancelled dialog has to close that set. SaveTelNo goes by the base row read in
 * FormShow, not by EditMode.
 */
#include "TFormAddTelNo.h"

#include "CodeLookups.h"
#include "Cp932Qt.h"
#include "DataSet.h"
#include "DbStep.h"
#include "ErrorText.h"
#include "MasterStyle.h"
#include "SaveChanges.h"
#include "TCodeEdit.h"
#include "TDM1.h"
#include "TFormSelect.h"
#include "TelNoFormat.h"

#include <QAbstractButton>
#include <QPushButton>
#include <QValidator>

namespace telvane {

namespace {

// TTelNo.TelNo's width in bytes.
constexpr std::size_t kTelNoBytes = 20;

// The number box's limit counts the number as it is stored (the key is stored as typed,
// in CP932 also in an EUC-JP database): "０３－１２３４－５６７８" takes 24 bytes as typed
// and 10 as the router's digits.
class TelNoLengthValidator : public QValidator
{
public:
    using QValidator::QValidator;
    State validate(QString& input, int&) const override
    {
        return EnteredTelNo(toCp932(input)).size() > kTelNoBytes ? Invalid : Acceptable;
    }
};

} // namespace

TFormAddTelNo::TFormAddTelNo(TDM1& dm, QWidget* parent) : TMasterDialog(dm, parent)
{
    setObjectName(QStringLiteral("FormAddTelNo"));
    setWindowTitle(QStringLiteral("番号登録"));
    setFixedSize(435, 232);

    const int x = 116;
    MakeFieldLabel(this, QStringLiteral("電話番号"), 12, 14);
    m_editTelNo = edit("EditTelNo", "TelNo", {x, 14, 150, 21}, 20, false, Qt::ImhPreferLatin);
    // A QLineEdit has one validator and the last one set wins, so this has to follow edit();
    // calling setStoredLimit on this box later would replace the check of the stored digits by one
    // of the typed text.
    m_editTelNo->setValidator(new TelNoLengthValidator(m_editTelNo));
    MarkRequired(m_editTelNo);

    MakeFieldLabel(this, QStringLiteral("顧客"), 12, 44);
    m_editTokuiCode1 =
        edit("EditTokuiCode1", "TokuiCode1", {x, 44, 80, 21}, 20, false, Qt::ImhPreferLatin);
    m_editTokuiCode2 =
        edit("EditTokuiCode2", "TokuiCode2", {x + 84, 44, 28, 21}, 2, false, Qt::ImhPreferLatin);
    MarkRequired(m_editTokuiCode1);
    MarkRequired(m_editTokuiCode2);
    // Enter turns a branch "1" into "01".
    m_editTokuiCode2->setZeroFill(2);
    QAbstractButton* speedButton1 = dotsButton("SpeedButton1", x + 114, 43);
    m_editTokuiNameS = edit("EditTokuiNameS", "TokuiNameS", {x + 140, 44, 167, 21}, 0, true);
    MakeNameBox(m_editTokuiNameS);

    MakeFieldLabel(this, QStringLiteral("相手担当者"), 12, 74);
    m_editTokuiUserName = edit("EditTokuiUserName", "TokuiUserName", {x, 74, 200, 21}, 20, true);

    MakeFieldLabel(this, QStringLiteral("自社担当者"), 12, 104);
    m_editJishaUserID =
        edit("EditJishaUserID", "JishaUserID", {x, 104, 80, 21}, 10, false, Qt::ImhPreferLatin);
    QAbstractButton* speedButton2 = dotsButton("SpeedButton2", x + 84, 103);
    m_editJishaUserName =
        edit("EditJishaUserName", "JishaUserName", {x + 110, 104, 197, 21}, 0, true);
    MakeNameBox(m_editJishaUserName);

    MakeFieldLabel(this, QStringLiteral("特記事項"), 12, 134);
    m_editMemo = edit("EditMemo", "Tokki", {x, 134, 307, 21}, 100, true);

    m_bitBtn1 = new QPushButton(QStringLiteral("OK"), this);
    m_bitBtn1->setObjectName(QStringLiteral("BitBtn1"));
    m_bitBtn1->setGeometry(244, 184, 80, 28);
    m_bitBtn1->setAutoDefault(false);
    m_bitBtn2 = new QPushButton(QStringLiteral("中止"), this);
    m_bitBtn2->setObjectName(QStringLiteral("BitBtn2"));
    m_bitBtn2->setGeometry(336, 184, 80, 28);
    m_bitBtn2->setAutoDefault(false);
    connect(m_bitBtn1, &QPushButton::clicked, this, &TFormAddTelNo::accept);
    connect(m_bitBtn2, &QPushButton::clicked, this, &TFormAddTelNo::reject);

    codePlace(
        m_editTokuiCode1, speedButton1, [this] { SpeedButton1Click(); },
        [this] { EditTokuiCodeExit(); });
    // Both halves of the customer code share the same list and the same look-up; the dots button
    // is wired once, with the first half, hence nullptr here.
    codePlace(
        m_editTokuiCode2, nullptr, [this] { SpeedButton1Click(); },
        [this] { EditTokuiCodeExit(); });
    codePlace(
        m_editJishaUserID, speedButton2, [this] { SpeedButton2Click(); },
        [this] { EditJishaUserIDExit(); });
}

void TFormAddTelNo::FormShow()
{
    m_shown = true;
    m_editTokuiCode1->setZeroFill(dm().settings().TokuiCodeKeta);
    DataSet* q = dm().QTelNo();
    q->close();
    q->setParam("TelNo", db::Value::text(TargetTelNo));
    // The step works on copies of the shape, the SQL and the parameters; the data set takes the
    // result through adopt once the step has returned.
    auto read = RunStepFor<std::pair<std::optional<MasterRow>, ShapedResult>>(
        dm(), this, StepKind::Read,
        [telNo = TargetTelNo, shape = q->shape(), sql = q->sql(),
         params = q->params()](db::Connection& c) {
            // The number exactly as stored: an older desk's " 0355550000" is changed in
            // place.
            auto base = ReadMasterRow(c, MasterTable::TelNo, db::Value::text(telNo));
            // Runs after the base read. A save by another desk between the two reads then leaves
            // the base older than the shown row, so it can be noticed when saving; the other order
            // would hide it.
            return std::make_pair(std::move(base), ShapeResult(shape, c.query(sql, params)));
        });
    Record().setBase(std::move(read.first));
    q->adopt(std::move(read.second));
    // A change needs both the shown row and the base row. With one of them missing the dialog
    // treats the number as new: an empty result gets an appended row, otherwise row 0 is used.
    const bool found = !q->isEmpty() && Record().base();
    const int row = found ? 0 : (q->isEmpty() ? q->appendRow() : 0);
    Record().setRecord(q, row);
    Record().load();
    if (!found) {
        // The list window opens a new number with a single blank: the box starts empty,
        // so what is typed is not stored behind a blank.
        Record().setValue("TelNo", TrimBlanks(TargetTelNo));
        // The number is the key of its row, so its box is open for a new number and locked for a
        // change.
        m_editTelNo->setEnabled(true);
        EditMode = QStringLiteral("追加");
    } else {
        m_editTelNo->setEnabled(false);
        EditMode = QStringLiteral("修正");
    }
    // Has to follow the setValue above, so that the trimmed number counts as loaded and not as an
    // edit.
    Record().markLoaded();
    (m_editTelNo->isEnabled() ? m_editTelNo : m_editTokuiCode1)->setFocus();
}

// Runs the tests in the order of the boxes and stops at the first that fails, giving refuse the
// box concerned. The duplicate test is left out for a change, where the number is of course
// registered already.
bool TFormAddTelNo::FormCloseQuery()
{
    RecordBinder& r = Record();
    const std::string telNo = TrimBlanks(r.value("TelNo"));
    if (telNo.empty())
        return refuse("電話番号を入力して下さい。", m_editTelNo);
    if (EditMode == QStringLiteral("追加")) {
        bool exists = false;
        try {
            // A new number is stored as the router reports it (SaveTelNo).
            exists = RunStepFor<bool>(dm(), this, StepKind::Read,
                                      [&dm = dm(), telNo = EnteredTelNo(telNo)](db::Connection& c) {
                                          return dm.TelNoExists(c, telNo);
                                      });
        } catch (const SaveNotDone&) {
            return false;
        } catch (const std::exception& e) {
            dm().ui().showError(
                ErrorText("電話番号が登録済みかどうかを確かめられませんでした。", e));
            // With no answer from the database a duplicate cannot be ruled out, so a failed
            // look-up counts as a refusal.
            return false;
        }
        if (exists)
            return refuse("この電話番号は既に登録されています。", m_editTelNo);
    }
    // Looks at the id and not at the code boxes, because the id is what SaveTelNo stores.
    if (!r.hasValue("TokuiID"))
        return refuse("顧客を入力して下さい。", m_editTokuiCode1);
    // The staff member is optional: an empty id passes, but an id without a name beside it is
    // refused.
    if (!TrimBlanks(r.value("JishaUserID")).empty() && r.value("JishaUserName").empty())
        return refuse("自社担当者の入力が正しくありません。", m_editJishaUserID);
    return true;
}

void TFormAddTelNo::EditTokuiCodeExit()
{
    LookupCustomer(dm(), Record(), "TokuiCode1", "TokuiCode2", "TokuiNameS", "TokuiID");
}

void TFormAddTelNo::SpeedButton1Click()
{
    if (auto row = RunSelection(dm(), dm().QTokuiIchiran(), this)) {
        Record().setValue("TokuiCode1", (*row)["TokuiCode1"]);
        Record().setValue("TokuiCode2", (*row)["TokuiCode2"]);
        Record().setValue("TokuiNameS", (*row)["TokuiNameS"]);
        // The id has no box of its own. It must be set together with the codes and the name, or
        // the number would be tied to a customer other than the one shown.
        Record().setValue("TokuiID", (*row)["TokuiID"]);
    }
}

void TFormAddTelNo::EditJishaUserIDExit()
{
    LookupStaff(dm(), Record(), "JishaUserID", "JishaUserName");
}

void TFormAddTelNo::SpeedButton2Click()
{
    if (auto row = RunSelection(dm(), dm().QJishaUserIchiran(), this)) {
        // The list calls the columns UserID and UserName; the record keeps them under the Jisha
        // names.
        Record().setValue("JishaUserID", (*row)["UserID"]);
        Record().setValue("JishaUserName", (*row)["UserName"]);
    }
}

namespace {

void insertTelNo(TDM1& dm, const std::string& telNo, std::int32_t tokuiId,
                 const std::string& jishaUserId, const std::string& tokuiUserName,
                 const std::string& tokki)
{
    RunStep(dm, nullptr, StepKind::Write,
            [&dm, telNo, tokuiId, jishaUserId, tokuiUserName, tokki](db::Connection& c) {
                dm.InsertTelNoForTokui(c, telNo, tokuiId, jishaUserId, tokuiUserName, tokki);
            });
}

} // namespace

std::string SaveTelNo(TDM1& dm, RecordBinder& rec)
{
    const std::string idText = rec.value("TokuiID");
    // std::stol throws on an empty text, so no customer becomes 0.
    const std::int32_t tokuiId = idText.empty() ? 0 : std::int32_t(std::stol(idText));
    const std::string tokuiUserName = rec.value("TokuiUserName");
    const std::string tokki = rec.value("Tokki");
    const std::string jishaUserId = rec.value("JishaUserID");
    // The base row, set in FormShow, tells a change from a new number.
    if (const std::optional<MasterRow>& base = rec.base()) {
        // A change: the key stays as stored (only new numbers are trimmed).
        const db::Cell* stored = base->find("TelNo");
        // The stored bytes select the row to update. Trimmed, " 0355550000" would be another key
        // and miss it; the trimmed box text serves when the base holds no TelNo cell.
        const std::string telNo = stored ? stored->bytes : TrimBlanks(rec.value("TelNo"));
        const auto changes =
            ChangedColumns(dm, rec, {"JishaUserID", "TokuiUserName", "Tokki"}, {"TokuiID"});
        // Stays empty unless the customer was changed; SaveChanges then gets the new customer's id
        // along with the changes.
        std::optional<std::int32_t> required;
        if (rec.changed("TokuiID"))
            required = tokuiId;
        const auto outcome = SaveChanges(dm, rec, MasterTable::TelNo, db::Value::text(telNo),
                                         changes, QStringLiteral("番号"), required);
        if (outcome != MasterSaveResult::Gone)
            return telNo;
        // The row is gone, so there is nothing left to update. Yes inserts the full input as a new
        // row, No ends in SaveNotDone with nothing written.
        if (!dm.ui().askYesNo(QStringLiteral("確認"),
                              DeletedElsewhereText() +
                                  QStringLiteral("\n入力した内容で番号を登録し直しますか？"),
                              UiSeam::Icon::Question, false))
            throw SaveNotDone();
        // The old key is not kept here: " 0355550000" comes back as "0355550000", and the caller
        // is given that form.
        insertTelNo(dm, TrimBlanks(telNo), tokuiId, jishaUserId, tokuiUserName, tokki);
        return TrimBlanks(telNo);
    }
    // "03-1234-5678" or full-width digits typed: the digits the router reports, so that
    // the next call from the number finds it.
    const std::string telNo = EnteredTelNo(TrimBlanks(rec.value("TelNo")));
    insertTelNo(dm, telNo, tokuiId, jishaUserId, tokuiUserName, tokki);
    return telNo;
}

bool RegisterTelNo(TDM1& dm, const std::string& telNo, QWidget* parent)
{
    if (TrimBlanks(telNo).empty())
        return false;
    TFormAddTelNo dialog(dm, parent);
    dialog.TargetTelNo = telNo;
    // Counts CP932 bytes without the outer blanks: 20 still opens on the number itself, 21 opens
    // on a blank one. The number is otherwise passed on untrimmed, so that FormShow can find a key
    // stored with a blank.
    if (TrimBlanks(telNo).size() > kTelNoBytes) {
        // A logged number may be longer than a registered one can be (a call prefix, a
        // SIP address): said, and the dialog opens on a new number to type.
        dm.ui().messageBox(QStringLiteral("番号登録"),
                           QStringLiteral("この電話番号は%1文字を超えるため、そのままでは登録"
                                          "できません。登録する番号を入力して下さい。\n")
                                   .arg(kTelNoBytes) +
                               fromCp932(telNo),
                           UiSeam::Icon::Information);
        // (assign, not = " ": GCC 12 warns wrongly on that when optimising)
        dialog.TargetTelNo.assign(1, ' ');
    }
    // Must be set before exec. The captured references hold because dm and the dialog both outlive
    // the call.
    dialog.OnSave = [&dm, &dialog] { SaveTelNo(dm, dialog.Record()); };
    const bool saved = dialog.exec() == QDialog::Accepted;
    if (!saved)
        dm.QTelNo()->close(); // the pending edit is discarded
    return saved;
}

} // namespace telvane
