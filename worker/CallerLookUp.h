#pragma once
// The caller look-up as a worker request, shared by every desk (the Qt desk's pop-ups and
// the browser desk's cards): QCustomer's statement with the number as reported, then with
// NormalizeTelNo of it when the first finds nothing, and what its answer says.

#include "CallerIndex.h"
#include "DbWorker.h"

#include <memory>
#include <string>

namespace telvane {

class TDM1;

// "未登録" with customer id "-1": the values of a number registered to nobody.
CallerValues UnregisteredCaller();

// The request for the number (its rows shaped as QCustomer's).
DbRequest CallerLookUpRequest(const TDM1& dm, const std::string& telNo);

// The read of the whole CallerIndex, made into one on the worker: *built holds it when
// the request succeeded.
DbRequest CallerIndexRequest(const TDM1& dm, std::shared_ptr<std::shared_ptr<CallerIndex>> built);

// The values of the answer: the first row, or UnregisteredCaller().
CallerValues CallerFromReply(DbReply& reply);

// A cell of the answer's first row by column name (empty when there is no row, no such
// column or a NULL), CP932.
std::string CallerReplyCell(const DbReply& reply, const char* column);

} // namespace telvane
