/*
 * Saves the fields a person changed in a dialog and asks before writing over a row that another
 * desk has changed meanwhile. ChangedColumns turns the edited fields into column changes;
 * SaveChanges sends them to a worker step together with the row as first read, and reads the row
 * back after a save. When the step reports that the row moved, onlyMineMoved decides whether a
 * question is needed, ChangedElsewhereText words it, and a yes repeats the write against the newer
 * row. The base held in the RecordBinder links these rounds.
 */
#include "SaveChanges.h"

#include "Cp932Qt.h"
#include "DataSet.h"
#include "DbStep.h"
#include "RecordBinder.h"
#include "TDM1.h"

#include <algorithm>

namespace telvane {
namespace {

// Longest value shown in the question, in characters.
constexpr int kShownChars = 40;

// One table serves the columns of several master tables. Names are compared with db::sameName and
// the first match wins.
QString caption(const std::string& column)
{
    static const std::vector<std::pair<const char*, const char*>> names{
        {"TokuiCode1", "コード"},
        {"TokuiCode2", "枝番"},
        {"TokuiName", "名称"},
        {"TokuiKana", "カナ"},
        {"TokuiNameS", "略称"},
        {"Parentid", "親顧客"},
        {"Zip", "〒"},
        {"Addr1", "住所１"},
        {"Addr2", "住所２"},
        {"Tel1", "TEL1"},
        {"Tel2", "TEL2"},
        {"Fax", "FAX"},
        {"EMail", "E-Mail"},
        {"URL", "URL"},
        {"Delegate", "代表者"},
        {"Rem", "備考"},
        {"TokuiKubun", "得意先区分"},
        {"TokuiRank", "得意先ランク"},
        {"GyoushuID", "業種"},
        {"ScheduleOn", "スケジュール"},
        {"SaveDate", "保存日時"},
        {"SaveUser", "保存者"},
        {"CreateDate", "作成日時"},
        {"DelFlag", "削除区分"},
        {"UserName", "担当者"},
        {"PhoneNo", "電話番号"},
        {"EMailAddress", "E-Mail1"},
        {"EMailAddress2", "E-Mail2"},
        {"TokuiID", "顧客"},
        {"JishaUserID", "自社担当者"},
        {"TokuiUserName", "相手担当者"},
        {"Tokki", "特記事項"},
        {"UserPasswd", "パスワード"},
        {"GroupId", "グループ"},
        {"AuthKubun", "権限"},
        {"TelNo", "電話番号"}};
    for (const auto& [name, text] : names) {
        if (db::sameName(name, column))
            return QString::fromUtf8(text);
    }
    // A column without an entry appears in the question under its database name, so a missing
    // caption still gives a usable line.
    return QString::fromStdString(column);
}

// The two date columns go through DateTimeText; other values are converted from the database's
// encoding to CP932 and then to Unicode.
QString shown(const TDM1& dm, const std::string& column, const db::Cell& cell)
{
    if (cell.null)
        return QString();
    QString text = db::sameName(column, "SaveDate") || db::sameName(column, "CreateDate")
                       ? QString::fromStdString(DateTimeText(cell.bytes))
                       : fromCp932(dm.FromDbText(cell.bytes));
    // The cut is made after decoding, so it counts characters and cannot split a double-byte one:
    // a note of 45 characters shows its first 40 and "…".
    if (text.size() > kShownChars)
        text = text.left(kShownChars) + QStringLiteral("…");
    return text;
}

} // namespace

QString DeletedElsewhereText()
{
    return QStringLiteral("他の端末で削除されています。");
}

std::vector<ColumnChange> ChangedColumns(const TDM1& dm, const RecordBinder& rec,
                                         const std::vector<const char*>& texts,
                                         const std::vector<const char*>& integers)
{
    std::vector<ColumnChange> changes;
    for (const char* field : texts) {
        if (!rec.changed(field))
            continue;
        // An emptied box is stored as an empty text, as the insert stores it.
        changes.push_back({field, db::Value::text(dm.ToDbText(rec.value(field)))});
    }
    for (const char* field : integers) {
        if (!rec.changed(field))
            continue;
        const std::string text = rec.value(field);
        // Stays 0 when stol throws, so an integer field without a usable number is written as 0,
        // just like an empty box or a lone minus.
        std::int32_t v = 0;
        try {
            v = text.empty() || text == "-" ? 0 : std::int32_t(std::stol(text));
        } catch (const std::exception&) {
        }
        changes.push_back({field, db::Value::int32(v)});
    }
    return changes;
}

QString ChangedElsewhereText(const TDM1& dm, const QString& what,
                             const std::vector<ColumnDiff>& theirs,
                             const std::vector<ColumnChange>& mine)
{
    QString text = QStringLiteral("この%1は、この画面を開いた後に他の端末で変更されています。\n\n"
                                  "他の端末で変更された項目（開いた時 → 現在）:\n")
                       .arg(what);
    // One line for each moved column, for example "・TEL1: 「03」 → 「06」"; the mark at its end
    // appears when this save would write the same column.
    for (const ColumnDiff& d : theirs) {
        const bool alsoMine = std::any_of(mine.begin(), mine.end(), [&](const ColumnChange& c) {
            return db::sameName(c.column, d.column);
        });
        text +=
            QStringLiteral("・%1: 「%2」 → 「%3」%4\n")
                .arg(caption(d.column), shown(dm, d.column, d.before), shown(dm, d.column, d.now),
                     alsoMine ? QStringLiteral("　※この画面でも変更") : QString());
    }
    text += QStringLiteral(
        "\nこの画面で変更した項目だけを保存しますか？\n"
        "（他の項目は他の端末の内容のままです。「いいえ」で保存せずに画面に戻ります）");
    return text;
}

namespace {

// The columns another desk moved are only the ones this save writes, each already holding
// what it writes, and the save date: a save of these changes whose answer never came (its
// step cancelled, its connection lost) was stored after all. Nothing of theirs is lost by
// writing again.
bool onlyMineMoved(const std::vector<ColumnDiff>& theirs, const std::vector<ColumnChange>& mine)
{
    // Trailing blanks do not count as a difference: "01 " and "01" compare equal.
    auto trimmed = [](std::string s) {
        while (!s.empty() && s.back() == ' ')
            s.pop_back();
        return s;
    };
    // A single column that this save does not write, or that holds something else than it writes,
    // is enough to make the question necessary. The save date is passed over because it is not
    // among the person's changes.
    for (const ColumnDiff& d : theirs) {
        if (db::sameName(d.column, "SaveDate"))
            continue;
        const auto it = std::find_if(mine.begin(), mine.end(), [&](const ColumnChange& c) {
            return db::sameName(c.column, d.column);
        });
        if (it == mine.end() || d.now.null != it->value.isNull() ||
            trimmed(d.now.bytes) != trimmed(it->value.asText()))
            return false;
    }
    return true;
}

struct SaveStep
{
    // Tells which way the write went; with ChangedElsewhere it also carries the moved columns and
    // the row as it is now.
    MasterSaveResult result;
    std::optional<MasterRow> after; // the row as stored, read again after the write
};

} // namespace

MasterSaveResult::Outcome SaveChanges(TDM1& dm, RecordBinder& rec, MasterTable table,
                                      const db::Value& key,
                                      const std::vector<ColumnChange>& changes, const QString& what,
                                      std::optional<std::int32_t> requiredTokui)
{
    // Without a base the row as it stands now is taken, so only a change made after this read can
    // be noticed. A row that cannot be found ends the save before anything is written.
    if (!rec.base()) {
        std::optional<MasterRow> now = RunStepFor<std::optional<MasterRow>>(
            dm, nullptr, StepKind::Read,
            [table, key](db::Connection& c) { return ReadMasterRow(c, table, key); });
        if (!now)
            return MasterSaveResult::Gone;
        rec.setBase(std::move(now));
    }
    // Each round ends in a return, in SaveNotDone or with a newer base. If the row moves once more
    // while the question is open, the next write finds that too and the person is asked again.
    for (;;) {
        // The write and the read of what it stored in one step; the question, if any,
        // comes after it, with no transaction open.
        SaveStep step = RunStepFor<SaveStep>(
            dm, nullptr, StepKind::Write,
            [table, key, base = *rec.base(), changes, saveDate = dm.SaveDateValue(table),
             requiredTokui](db::Connection& c) {
                SaveStep s;
                s.result = UpdateMasterRow(c, table, key, base, changes, saveDate, requiredTokui);
                // The row is read back only when it is known to match the save; in the other
                // outcomes the old base has to stay until the person has decided.
                if (s.result.outcome == MasterSaveResult::Saved ||
                    s.result.outcome == MasterSaveResult::Unchanged)
                    s.after = ReadMasterRow(c, table, key);
                return s;
            });
        MasterSaveResult& r = step.result;
        switch (r.outcome) {
        case MasterSaveResult::Saved:
        case MasterSaveResult::Unchanged:
            // A later OK in the same dialog compares with what is stored now.
            rec.setBase(std::move(step.after));
            return r.outcome;
        // The base is left as it was: the caller decides whether the input becomes a new record.
        case MasterSaveResult::Gone:
            return r.outcome;
        // The person is told here, so the exception only has to keep the dialog open.
        case MasterSaveResult::TokuiGone:
            dm.ui().messageBox(QString(),
                               QStringLiteral("この顧客は") + DeletedElsewhereText() +
                                   QStringLiteral("\n別の顧客を選んでください。"),
                               UiSeam::Icon::Warning);
            throw SaveNotDone();
        // onlyMineMoved is tested first, so a row that already holds this save's values is written
        // again without a question.
        case MasterSaveResult::ChangedElsewhere:
            if (!onlyMineMoved(r.theirs, changes) &&
                !dm.ui().askYesNo(QStringLiteral("確認"),
                                  ChangedElsewhereText(dm, what, r.theirs, changes),
                                  UiSeam::Icon::Warning, false))
                throw SaveNotDone();
            // The yes was given for exactly this row, so it becomes the base of the next round;
            // keeping the old one would report the same difference again.
            rec.setBase(std::move(r.current));
            break;
        }
    }
}

} // namespace telvane
