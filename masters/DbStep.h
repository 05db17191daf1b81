#pragma once
// The master windows' database work, one step at a time on the desk's Work worker: a
// step is a function over the worker's connection, and the window waits for it with the
// GUI's events flowing (pop-ups, the tray, painting go on). Meanwhile the window takes
// no input but stays movable and closable, shows a busy cursor, and after a moment a
// note with a 中止 button. Closing the window (or 中止) gives the window back at once; a
// write whose answer never came is said to have an unknown outcome.
//
// The windows' questions (changed elsewhere? deleted elsewhere?) come between steps, on
// the GUI thread: a step leaves no transaction open and no row locked when it ends.
// While one step waits no other starts (a second window, a look-up): it is refused
// with a message instead of waiting inside the first.
//
// Steps run on the desk's workers only (TDM1::Workers); without them a step fails as a
// database that is not connected.

#include "SaveChanges.h"
#include "db/Database.h"

#include <QString>

#include <functional>
#include <memory>
#include <optional>
#include <string>

class QWidget;

namespace telvane {

class DataSet;
class TDM1;

// The person pressed 中止 or closed the window while a step waited: told already where
// there was something to say; the window keeps what was typed.
struct StepCancelled : SaveNotDone
{
};

enum class StepKind
{
    Read,
    Write // changes data: an answer that never came leaves its outcome unknown
};

// A cancelled step still runs (or finishes) on the worker after its wait ended: the job
// captures values (and the data module, which lives for the whole run), never the
// caller's locals by reference. It runs on the worker's thread: no widget, no RecordBinder.
using StepJob = std::function<void(db::Connection&)>;

// Runs job and waits for it. window: the window the step belongs to (an unshown one
// waits in its nearest shown ancestor); nullptr: the active modal window. Throws
// db::DbError when the step failed (the database away, a time-out in the worker's
// words) and StepCancelled when cancelled.
void RunStep(TDM1& dm, QWidget* window, StepKind kind, StepJob job);

// The same for a job with a result.
template <typename T>
T RunStepFor(TDM1& dm, QWidget* window, StepKind kind, std::function<T(db::Connection&)> job)
{
    auto out = std::make_shared<std::optional<T>>();
    RunStep(dm, window, kind, [out, job = std::move(job)](db::Connection& c) { *out = job(c); });
    return std::move(**out);
}

// One read statement as a step.
db::RowSet QueryStep(TDM1& dm, QWidget* window, std::string sql, db::Params params = {});

// Closes set and opens it again with its statement and parameters, read by a step.
void OpenStep(TDM1& dm, QWidget* window, DataSet& set);

// True while a step waits.
bool StepWaiting();
// The end of the desk's run (終了): the step that waits gives up at once, as by 中止 but
// with nothing shown (a write whose outcome is unknown is logged), and every later step
// is cancelled before it starts. ResumeSteps: a new run of the desk (in the same process:
// tests) takes steps again.
void EndSteps();
void ResumeSteps();
// For what opens a master window: while a step waits, says so (StepBusyText) and gives
// true; the caller then opens nothing.
bool RefuseWhileStepWaits(TDM1& dm);

// Milliseconds before the waiting note with its 中止 button shows.
constexpr int kStepNoteAfterMs = 400;

// "データベースの応答を待っています…"
QString StepWaitingText();
// What a cancelled write says.
QString StepWriteCancelledText();
// What a step started while another waits says.
QString StepBusyText();

} // namespace telvane
