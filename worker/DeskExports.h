#pragma once
// The desk's table exports without widgets: the read on the Work worker and the file's
// lines made from it there, handed back on the requester's thread (the save dialog is
// the requester's).

#include "DeskDatabase.h"

#include <QString>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace telvane {

class TDM1;

enum class ExportKind
{
    TokuiCsv, // the customer CSV
    TokuiSql, // the customers as SQL inserts
    TelNoSql  // the numbers as SQL inserts
};

struct ExportFile
{
    std::vector<std::string> lines; // CP932, without line ends
    QString proposed;               // the file name offered
};

// Reads and makes the lines; done runs on the caller's thread unless context is gone: with
// the file, or with the error (the engine's message, or the worker's words on a time-out).
// Gives the request's id. dm's settings and statements are read here only.
std::uint64_t ReadExport(DeskDatabase& db, const TDM1& dm, ExportKind kind, QObject* context,
                         std::function<void(ExportFile* file, const QString& error)> done);

} // namespace telvane
