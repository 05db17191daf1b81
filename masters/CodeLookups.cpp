/*
 * Turns codes typed into a working record into the names they refer to, and passes failures of
 * dialog actions to the error box. A look-up trims the code, clears its targets when nothing is
 * left, and otherwise queries through QueryStep and writes the first row's name back. The query
 * waits in a nested event loop, so the data module and the record must outlive it.
 */
#include "CodeLookups.h"

#include "Cp932Qt.h"
#include "DbStep.h"
#include "ErrorText.h"
#include "MasterSql.h"
#include "RecordBinder.h"
#include "TDM1.h"

namespace telvane {
namespace {

// Expects a key that is not empty. The key enters the query unconverted; only the name coming back
// is converted. If QueryStep throws, the field keeps its old name.
void lookupName(TDM1& dm, RecordBinder& rec, const char* sql, const char* param,
                const std::string& key, const char* column, const char* name)
{
    db::RowSet rs = QueryStep(dm, nullptr, sql, {{param, db::Value::text(key)}});
    if (rs.empty())
        rec.clear(name);
    else
        rec.setValue(name, dm.FromDbText(rs.at(0, column).bytes));
}

} // namespace

std::string TrimBlanks(const std::string& s)
{
    const auto b = s.find_first_not_of(" \t");
    if (b == std::string::npos)
        return {};
    // " 12\t" gives b = 1 and e = 2, so "12" is returned. No CP932 trail byte is a blank or tab,
    // so no character is split.
    const auto e = s.find_last_not_of(" \t");
    return s.substr(b, e - b + 1);
}

void LookupCustomer(TDM1& dm, RecordBinder& rec, const char* code1, const char* code2,
                    const char* name, const char* id)
{
    const std::string c1 = TrimBlanks(rec.value(code1));
    const std::string c2 = TrimBlanks(rec.value(code2));
    // Half a pair queries nothing. The id goes with the name, so the record cannot keep the
    // previous customer's id.
    if (c1.empty() || c2.empty()) {
        rec.clear(name);
        rec.clear(id);
        return;
    }
    db::RowSet rs = QueryStep(dm, nullptr, MasterSql::kCustomerByCode,
                              {{"TokuiCode1", db::Value::text(dm.ToDbText(c1))},
                               {"TokuiCode2", db::Value::text(dm.ToDbText(c2))}});
    if (rs.empty()) {
        rec.clear(name);
        rec.clear(id);
        return;
    }
    rec.setValue(name, dm.FromDbText(rs.at(0, "TokuiNameS").bytes));
    rec.setValue(id, rs.at(0, "TokuiID").bytes);
}

void LookupStaff(TDM1& dm, RecordBinder& rec, const char* id, const char* name)
{
    const std::string key = TrimBlanks(rec.value(id));
    if (key.empty()) {
        rec.clear(name);
        return;
    }
    lookupName(dm, rec, MasterSql::kStaffById, "UserID", key, "UserName", name);
}

void LookupRank(TDM1& dm, RecordBinder& rec, const char* id, const char* name)
{
    const std::string key = TrimBlanks(rec.value(id));
    if (key.empty() || key == "-") { // a lone minus is a number not yet typed
        rec.clear(name);
        return;
    }
    lookupName(dm, rec, MasterSql::kRankById, "RankID", key, "RankName", name);
}

void LookupGyoushu(TDM1& dm, RecordBinder& rec, const char* id, const char* name)
{
    const std::string key = TrimBlanks(rec.value(id));
    if (key.empty() || key == "-") { // a lone minus is a number not yet typed
        rec.clear(name);
        return;
    }
    lookupName(dm, rec, MasterSql::kGyoushuById, "GyoushuID", key, "GyoushuName", name);
}

void ReportErrors(TDM1& dm, const std::function<void()>& fn)
{
    ReportErrors(dm, "データベースの処理ができませんでした。", fn);
}

void ReportErrors(TDM1& dm, const char* whatFailed, const std::function<void()>& fn)
{
    // SaveNotDone, and StepCancelled derived from it, are std::exceptions too, so their handler
    // must come first or a cancelled step would show an error.
    try {
        fn();
    } catch (const SaveNotDone&) {
        // cancelled, or said already
    } catch (const std::exception& e) {
        dm.ui().showError(ErrorText(whatFailed, e));
    }
}

} // namespace telvane
