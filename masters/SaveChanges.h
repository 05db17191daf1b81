#pragma once
// A change dialog's save as the person sees it when other desks share the record: only
// the fields the person changed are written, against the row as the dialog read it; a
// row another desk changed meanwhile is shown (which fields, before and now) and written
// over only when the person says so; a row another desk deleted is reported to the
// caller, who offers to store the input as a new record.

#include "MasterSaves.h"

#include <QString>

#include <stdexcept>
#include <vector>

namespace telvane {

class RecordBinder;
class TDM1;

// The save was not done and the person has been told why (or chose not to save): the
// dialog stays open with everything typed and shows nothing more.
struct SaveNotDone : std::runtime_error
{
    SaveNotDone() : std::runtime_error("save not done") {}
};

// "他の端末で削除されています。"
QString DeletedElsewhereText();

// The fields of rec that differ from what the dialog showed at first, as column changes
// in the database's encoding. texts: text columns (ToDbText), integers: integer columns.
std::vector<ColumnChange> ChangedColumns(const TDM1& dm, const RecordBinder& rec,
                                         const std::vector<const char*>& texts,
                                         const std::vector<const char*>& integers);

// Writes changes over the row of key against rec's base (read now when it has none), as
// steps on the desk's worker (DbStep.h) in the active modal window. Another desk's change
// since the base: asks the person with what moved (what is one word for the record, e.g.
// "顧客"); yes writes over it, no throws SaveNotDone. Not asked when what moved is only
// what this save writes (this save's earlier attempt, whose answer never came, was
// stored). Gives Saved, Unchanged or Gone; a customer gone under a number throws
// SaveNotDone after saying so. Engine errors travel as db::DbError, a cancelled step as
// StepCancelled.
MasterSaveResult::Outcome SaveChanges(TDM1& dm, RecordBinder& rec, MasterTable table,
                                      const db::Value& key,
                                      const std::vector<ColumnChange>& changes, const QString& what,
                                      std::optional<std::int32_t> requiredTokui = std::nullopt);

// The question of a row changed elsewhere, for the tests and the dialog alike.
QString ChangedElsewhereText(const TDM1& dm, const QString& what,
                             const std::vector<ColumnDiff>& theirs,
                             const std::vector<ColumnChange>& mine);

} // namespace telvane
