#pragma once
// Customers imported from a CSV address book (顧客データ取込): the file read into records,
// a column mapping, every line checked before anything is written, and the import itself
// in one transaction.
//
// Accepted files: the desk's own customer export and any address book with a header
// line; Shift_JIS (CP932) or UTF-8, with or without a byte-order mark; comma or tab
// separated; fields in double quotes may hold the separator, doubled quotes and line
// breaks. Records are CP932 bytes from the parser on (UTF-8 input is converted, and a
// character CP932 cannot hold is a problem of its line, never a silent "?").
//
// Threads: ParseImportFile, GuessImportMapping and PlanImport are pure. ReadImportSnapshot
// and RunImport run statements and belong on a database worker's thread; RunImport
// talks to the GUI thread only through ImportProgress (atomics).

#include "TDM1.h"
#include "db/Database.h"

#include <QString>

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace telvane {

// Bounds of what one import reads.
inline constexpr std::size_t kImportMaxFileBytes = 16 * 1024 * 1024;
inline constexpr int kImportMaxRecords = 50000;
inline constexpr int kImportMaxColumns = 256;

enum class ImportEncoding
{
    Auto, // a UTF-8 byte-order mark or valid UTF-8 with non-ASCII bytes: UTF-8; else CP932
    ShiftJis,
    Utf8
};

enum class ImportDelimiter
{
    Auto, // tab when the header line holds more tabs than commas, else comma
    Comma,
    Tab
};

// A problem of one line (its first physical line in the file, the header being line 1;
// 0 for the file as a whole).
struct ImportProblem
{
    int line = 0;
    QString text;
};

struct ImportRecord
{
    int line = 0;                    // first physical line of the record
    std::vector<std::string> fields; // CP932, as written (not yet trimmed)
    QString unmappable;              // UTF-8 input: characters CP932 cannot hold
};

struct ImportTable
{
    ImportEncoding encoding = ImportEncoding::ShiftJis; // the one used (never Auto)
    char delimiter = ',';
    std::vector<std::string> header; // CP932 captions
    std::vector<ImportRecord> records;
    std::vector<ImportProblem> problems; // of the file: shape, bounds, an open quote
};

// Splits the file into header and records. Blank lines are skipped; a trailing empty
// column of every line (the desk's export ends each line with ",") is dropped.
ImportTable ParseImportFile(std::string_view bytes, ImportEncoding encoding = ImportEncoding::Auto,
                            ImportDelimiter delimiter = ImportDelimiter::Auto);

// Where a customer's values come from.
enum class ImportField
{
    TokuiName,
    TokuiKana,
    TokuiNameS,
    Zip,
    Addr1,
    Addr2,
    Tel1,
    Tel2,
    Fax,
    EMail,
    Rem,
};
inline constexpr int kImportFieldCount = int(ImportField::Rem) + 1;

// The caption the window and the problem texts use for a field ("名称", "TEL1", ...).
QString ImportFieldCaption(ImportField field);
// Bytes the field's column holds, in its stored form.
int ImportFieldBytes(ImportField field);

struct ImportMapping
{
    std::array<int, kImportFieldCount> column; // header column per field, -1: not read
    // Tel1, Tel2, Fax: which become registered numbers (TTelNo) of the customer.
    std::array<bool, 3> registerTel{true, true, false};

    ImportMapping() { column.fill(-1); }
    int& operator[](ImportField f) { return column[std::size_t(f)]; }
    int operator[](ImportField f) const { return column[std::size_t(f)]; }
};

// A mapping from the captions: the desk's export ("TokuiName", "顧客名", "〒", "住所1",
// "Tel1", ...) and the usual address-book words ("会社名", "フリガナ", "電話番号", ...),
// compared without regard to width and letter case.
ImportMapping GuessImportMapping(const std::vector<std::string>& header);

// The desk's settings the checks and the stored values depend on.
struct ImportSettings
{
    int mojiCode = 0;       // 1: texts stored as EUC-JP (DbText)
    std::string kyokuban;   // local area code, for numbers written without it
    int tokuiCodeKeta = 0;  // code digits (leading zeros), 0: none
    bool hideVexo = false;  // off: a customer without a parent is its own parent
    std::string createDate; // bound to CreateDate ("NOW" on Firebird, local time on MySQL)
    std::string saveDate;   // bound to SaveDate
};

// What the database holds that an import must not collide with. CP932 texts.
struct ImportSnapshot
{
    std::unordered_map<std::string, std::string> telOwners; // number -> owner's TokuiNameS
    std::unordered_set<std::string> names;                  // TokuiName, trimmed
    std::unordered_set<std::string> codes;                  // TokuiCode1 of branch "01"
    std::string maxCode1;                                   // as NextTokuiCode1 reads it
};

// telOwners holds each number as registered and, where it differs, in ImportTelNo's
// form with the area code kyokuban.
ImportSnapshot ReadImportSnapshot(db::Connection& c, int mojiCode, std::string_view kyokuban);

// A number as written in an address book ("03-1234-5678", "(03)1234-5678", "+81 3 …",
// full-width digits, a local number without its area code) in the form the caller
// look-up finds it by: digits only, then NormalizeTelNo. Empty when it is no number.
std::string ImportTelNo(std::string_view written, std::string_view kyokuban);

struct ImportCustomer
{
    int line = 0;
    TokuiValues values;              // TokuiID, TokuiCode1 and Parentid are set by the import
    std::vector<std::string> telNos; // registered numbers, distinct
};

struct ImportPlan
{
    std::vector<ImportCustomer> customers;
    std::vector<ImportProblem> problems; // file problems first, then by line
    int telNoCount = 0;
};

// Checks every record: the name is there, every value fits its column in the stored
// encoding, characters CP932 holds, numbers that are numbers and fit, no customer name
// or registered number twice in the file or already in the database, and a code can be
// given. Nothing may be imported while problems is not empty.
ImportPlan PlanImport(const ImportTable& table, const ImportMapping& mapping,
                      const ImportSettings& settings, const ImportSnapshot& snapshot);

// The next customer id; called once per customer, inside the import's transaction.
using TokuiIdAllocator = std::function<std::int32_t(db::Connection&)>;
// The customer dialog's rule: the id counter that only grows (TokuiIds.h), once per
// customer; an import rolled back leaves its ids unused.
TokuiIdAllocator CounterTokuiID();

// Shared between the import on the worker and the window.
struct ImportProgress
{
    std::atomic<int> done{0};
    std::atomic<int> total{0};
    std::atomic<bool> cancel{false};
};

struct ImportResult
{
    enum class Outcome
    {
        Imported,
        Cancelled,
        Problems, // the database changed since the preview: see problems
        Failed    // see error
    };
    Outcome outcome = Outcome::Failed;
    std::vector<ImportProblem> problems;
    std::string error; // the engine's message
    int customers = 0;
    int telNos = 0;
    std::int32_t firstId = 0;
    std::int32_t lastId = 0;
};

// The import, all or nothing, in one transaction on c: reads the snapshot again and
// checks every line again inside it (other desks may have written since the preview),
// then inserts every customer with an id from allocate and the next free code by the
// customer dialog's rule (branch "01"), and its registered numbers. A cancel, a problem
// or a refused statement rolls everything back. Throws db::DbError only when the
// connection was lost (after trying to roll back), so a worker may run it again.
ImportResult RunImport(db::Connection& c, const ImportTable& table, const ImportMapping& mapping,
                       const ImportSettings& settings, const TokuiIdAllocator& allocate,
                       ImportProgress& progress);

} // namespace telvane
