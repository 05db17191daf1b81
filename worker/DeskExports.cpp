#include "DeskExports.h"

#include "Cp932Qt.h"
#include "Exports.h"
#include "TDM1.h"

#include <memory>

namespace telvane {

std::uint64_t ReadExport(DeskDatabase& db, const TDM1& dm, ExportKind kind, QObject* context,
                         std::function<void(ExportFile* file, const QString& error)> done)
{
    DbRequest request;
    auto file = std::make_shared<ExportFile>();
    if (kind == ExportKind::TokuiCsv) {
        const DataSet* source = dm.QTokuiAll();
        request.statements.push_back({source->sql(), source->params()});
        request.shape = source->shape();
        file->proposed = QStringLiteral("Tokui.csv");
        // QTokuiAll itself is never opened here: a master list open meanwhile keeps its rows.
        request.finish = [file, name = source->name()](DbReply& reply) {
            DataSet rows(name);
            rows.adopt(std::move(*reply.shaped));
            file->lines = DataSetCsvLines(rows, {});
        };
    } else {
        const TDM1::SqlExport sqlExport =
            kind == ExportKind::TokuiSql ? TDM1::TokuiSqlExport() : TDM1::TelNoSqlExport();
        request.statements.push_back({sqlExport.source, {}});
        file->proposed = QString::fromLatin1(sqlExport.proposed);
        request.finish = [file, head = std::string(sqlExport.head),
                          euc = dm.settings().MojiCode == 1](DbReply& reply) {
            file->lines = SqlInsertLines(reply.results.back(), head, euc);
            reply.results.clear();
        };
    }
    return db.submit(DeskDatabase::Lane::Work, std::move(request), context,
                     [file, done = std::move(done)](DbReply& reply) {
                         if (reply.ok)
                             done(file.get(), {});
                         else
                             done(nullptr, fromCp932(reply.error));
                     });
}

} // namespace telvane
