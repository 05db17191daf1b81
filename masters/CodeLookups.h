#pragma once
// The look-ups that run when the focus leaves a code-entry field: the code is looked up
// and the referenced name (and, for customers, the id) is put into the working record,
// or cleared when nothing matches. Each runs as a step on the desk's worker (DbStep.h).
// No look-up shows a message; a database error throws db::DbError (the dialogs hand it
// to the standard error box), a cancelled step StepCancelled.

#include <functional>
#include <string>

namespace telvane {

class RecordBinder;
class TDM1;

// Customer by code pair: either code blank -> name and id cleared.
void LookupCustomer(TDM1& dm, RecordBinder& rec, const char* code1, const char* code2,
                    const char* name, const char* id);
// Own staff by id (the id itself is never changed).
void LookupStaff(TDM1& dm, RecordBinder& rec, const char* id, const char* name);
// Rank and industry by their SMALLINT id; an empty id or a lone "-" clears the name.
void LookupRank(TDM1& dm, RecordBinder& rec, const char* id, const char* name);
void LookupGyoushu(TDM1& dm, RecordBinder& rec, const char* id, const char* name);

// Runs fn; an error it throws goes to the standard error box instead of the event loop,
// after the sentence whatFailed (UTF-8; without one, a general sentence). A save not done
// or a step cancelled (told already) shows nothing.
void ReportErrors(TDM1& dm, const std::function<void()>& fn);
void ReportErrors(TDM1& dm, const char* whatFailed, const std::function<void()>& fn);

// Leading and trailing blanks removed (ASCII blanks and tabs).
std::string TrimBlanks(const std::string& s);

} // namespace telvane
