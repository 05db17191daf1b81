/*
 * Builds the requests that turn telephone numbers into customer values, and reads their replies. A
 * single look-up is handed back as a DbRequest for the desk to submit, and its reply goes through
 * CallerFromReply; the bulk read submits itself and delivers a finished CallerIndex. Both take
 * their column layout from QCustomer's shape.
 */
#include "CallerLookUp.h"

#include "Cp932Qt.h"
#include "DeskDatabase.h"
#include "TDM1.h"

#include <QtDebug>

namespace telvane {

CallerValues UnregisteredCaller()
{
    static const std::string name = toCp932(QStringLiteral("未登録"));
    CallerValues v;
    v.Name = name;
    v.TokuiID = "-1";
    return v;
}

DbRequest CallerLookUpRequest(const TDM1& dm, const std::string& telNo)
{
    DbRequest request;
    // The worker shapes the last result it collected: if the number as reported gives no row and
    // the normalized one gives one, the second result is shaped.
    request.chain = DbRequest::Chain::UntilRows;
    request.statements.push_back({TDM1::CustomerSql(), TDM1::TelNoParams(telNo)});
    request.statements.push_back(
        {TDM1::CustomerSql(), TDM1::TelNoParams(dm.NormalizeTelNo(telNo))});
    request.shape = dm.QCustomer()->shape();
    return request;
}

std::uint64_t ReadCallerIndex(DeskDatabase& database, const TDM1& dm, QObject* context,
                              std::function<void(std::shared_ptr<CallerIndex>)> done)
{
    DbRequest request;
    request.statements.push_back({CallerIndex::Sql(dm.settings().Driver), {}});
    request.shape = CallerIndex::Shape(dm.QCustomer()->shape().euc);
    // Made on the worker: a large office's index is a few hundred milliseconds of work.
    auto built = std::make_shared<std::shared_ptr<CallerIndex>>();
    // Both callbacks are made before the index exists, so they share an outer pointer that finish
    // fills on the worker and done empties later.
    request.finish = [built](DbReply& reply) {
        if (reply.shaped) {
            *built = std::make_shared<CallerIndex>(*reply.shaped);
            reply.shaped.reset();
        }
    };
    return database.submit(DeskDatabase::Lane::Work, std::move(request), context,
                           [built, done = std::move(done)](DbReply& reply) {
                               // An ok reply without a shaped result leaves the slot empty and
                               // counts as a failure too.
                               if (!reply.ok || !*built) {
                                   qWarning().noquote()
                                       << "caller index not read:" << fromCp932(reply.error);
                                   done(nullptr);
                                   return;
                               }
                               done(std::move(*built));
                           });
}

std::string CallerReplyCell(const DbReply& reply, const char* column)
{
    if (!reply.shaped || reply.shaped->rows.empty())
        return {};
    const ShapedResult& r = *reply.shaped;
    for (std::size_t i = 0; i < r.fields.size(); ++i) {
        if (db::sameName(r.fields[i].name, column)) {
            const db::Cell& c = r.rows.front()[i];
            return c.null ? std::string() : c.bytes;
        }
    }
    return {};
}

CallerValues CallerFromReply(DbReply& reply)
{
    // A failed request has no shaped rows either, so it also reads as unregistered; reply.ok tells
    // the two apart.
    if (!reply.shaped || reply.shaped->rows.empty())
        return UnregisteredCaller();
    CallerValues v;
    v.Name = CallerReplyCell(reply, "TokuiNameS");
    v.Tokki = CallerReplyCell(reply, "Tokki");
    v.UserName = CallerReplyCell(reply, "UserName");
    v.TokuiUserName = CallerReplyCell(reply, "TokuiUserName");
    v.TokuiID = CallerReplyCell(reply, "TokuiID");
    return v;
}

} // namespace telvane
