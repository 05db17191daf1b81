#pragma once
// The caller look-up as a worker request, shared by every desk (the Qt desk's pop-ups and
// the browser desk's cards): QCustomer's statement with the number as reported, then with
// NormalizeTelNo of it when the first finds nothing, and what its answer says.

#include "CallerIndex.h"
#include "DbWorker.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace telvane {

class DeskDatabase;
class TDM1;

// "未登録" with customer id "-1": the values of a number registered to nobody.
CallerValues UnregisteredCaller();

// The request for the number (its rows shaped as QCustomer's).
DbRequest CallerLookUpRequest(const TDM1& dm, const std::string& telNo);

// Reads the whole CallerIndex on the Work lane, made into one on the worker; done gets
// it on the caller's thread, or nullptr when the read failed (logged). Gives the
// request's id.
std::uint64_t ReadCallerIndex(DeskDatabase& database, const TDM1& dm, QObject* context,
                              std::function<void(std::shared_ptr<CallerIndex>)> done);

// The values of the answer: the first row, or UnregisteredCaller().
CallerValues CallerFromReply(DbReply& reply);

// A cell of the answer's first row by column name (empty when there is no row, no such
// column or a NULL), CP932.
std::string CallerReplyCell(const DbReply& reply, const char* column);

} // namespace telvane
