#pragma once
// The database layer: one small, owned interface over the native client libraries of
// Firebird (ISC API) and MySQL/MariaDB (libmariadb). Nothing outside data/db includes
// those libraries' headers.
//
// Contract:
//  - Text is bytes. Parameters and results are std::string byte strings passed through
//    unchanged in the connection's character set; nothing here re-encodes.
//  - Statements are fixed texts with named parameters written ":name". A name may appear
//    more than once; every occurrence takes the same value. A ':' inside a quoted
//    literal is not a parameter.
//  - Each statement is committed on its own (auto-commit) unless the caller opened an
//    explicit transaction with begin().
//  - Results are fetched whole. Column lookup ignores letter case.
//  - Failures throw DbError carrying the engine's message text.

#include <cstdint>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace telvane::db {

enum class Driver { Firebird = 0, MySql = 1 };

// Connection parameters under the names the settings use. An empty value is left out
// of what is passed to the engine.
struct ConnectionParams
{
    int driver = 0;          // 0 Firebird, 1 MySQL/MariaDB; anything else cannot open
    std::string database;    // Firebird: "[host:]path"; MySQL: database name
    std::string hostName;    // MySQL only: "host", "host:port" or a unix socket path ("/...")
    std::string userName;    // USER_NAME
    std::string password;    // PASSWORD (never logged)
    std::string charset;     // Firebird only: connection character set, e.g. "SJIS_0208"
    // Seconds a read or write on the connection, or a lock wait of a statement, may take
    // before the statement fails (MySQL: read/write and lock wait time-outs; Firebird: the
    // lock wait of its transactions). 0: the engine's defaults.
    int timeoutSeconds = 0;
    // Seconds opening the connection may take (a host that does not answer, a server
    // that accepts and then hangs).
    int connectTimeoutSeconds = 10;
};

class DbError : public std::runtime_error
{
public:
    // connectionLost: the failure means the connection is gone (or never came up),
    // as opposed to an error of the statement itself.
    DbError(const std::string& message, bool connectionLost, long code = 0)
        : std::runtime_error(message), m_connectionLost(connectionLost), m_code(code)
    {
    }
    bool connectionLost() const { return m_connectionLost; }
    long code() const { return m_code; }

private:
    bool m_connectionLost;
    long m_code;
};

// A bound parameter value.
class Value
{
public:
    enum class Kind { Null, Text, Int16, Int32 };

    Value() = default;
    static Value null() { return Value(); }
    static Value text(std::string bytes) { return Value(Kind::Text, std::move(bytes), 0); }
    static Value int16(std::int32_t v) { return Value(Kind::Int16, {}, v); }
    static Value int32(std::int32_t v) { return Value(Kind::Int32, {}, v); }

    Kind kind() const { return m_kind; }
    bool isNull() const { return m_kind == Kind::Null; }
    const std::string& bytes() const { return m_text; }
    std::int32_t integer() const { return m_int; }
    // Decimal text for integers, the bytes for text, empty for NULL.
    std::string asText() const;

private:
    Value(Kind k, std::string t, std::int32_t i) : m_kind(k), m_text(std::move(t)), m_int(i) {}
    Kind m_kind = Kind::Null;
    std::string m_text;
    std::int32_t m_int = 0;
};

using Params = std::vector<std::pair<std::string, Value>>;

enum class ColumnType { Text, FixedText, Int16, Int32, Int64, Float, Decimal, Timestamp, Date, Time, Blob, Other };

struct Column
{
    std::string name;   // as the engine reports it (Firebird: upper case unless quoted)
    ColumnType type = ColumnType::Other;
    int size = 0;       // bytes for text columns
    int scale = 0;      // decimal places for Decimal
};

// A cell: NULL flag plus the value's bytes. Integers arrive as decimal text, time stamps
// as "YYYY-MM-DD hh:nn:ss" (a fraction of a second, if any, as ".ffff"), dates as
// "YYYY-MM-DD", text as stored (fixed-width text without its padding blanks on MySQL,
// with them on Firebird, as each engine returns it).
struct Cell
{
    bool null = true;
    std::string bytes;
};

class RowSet
{
public:
    std::vector<Column> columns;
    std::vector<std::vector<Cell>> rows;

    // Index of the column with that name, ignoring letter case; -1 when absent.
    int columnIndex(std::string_view name) const;
    // The cell, or throws DbError naming the column when there is no such column.
    const Cell& at(std::size_t row, std::string_view column) const;
    bool empty() const { return rows.empty(); }
    std::size_t size() const { return rows.size(); }
};

// A statement prepared once and run many times (the service's hot path).
class PreparedStatement
{
public:
    virtual ~PreparedStatement() = default;
    virtual std::int64_t execute(const Params& params) = 0;   // affected rows
    virtual RowSet query(const Params& params) = 0;
};

class Connection
{
public:
    virtual ~Connection() = default;

    // A connection object for the driver number of the settings; nullptr for an
    // unknown driver.
    static std::unique_ptr<Connection> create(int driver);

    virtual void open(const ConnectionParams& params) = 0;   // throws DbError
    virtual void close() = 0;                                // never throws
    virtual bool isOpen() const = 0;
    virtual Driver driver() const = 0;

    // Runs a statement that returns rows, fetching all of them.
    virtual RowSet query(std::string_view sql, const Params& params = {}) = 0;
    // Runs a statement that returns no rows; gives the number of rows it affected.
    virtual std::int64_t execute(std::string_view sql, const Params& params = {}) = 0;
    // Prepares a statement for repeated runs. It belongs to this connection and becomes
    // unusable (throws DbError with connectionLost) once the connection closes.
    virtual std::unique_ptr<PreparedStatement> prepare(std::string_view sql) = 0;

    // Explicit transaction: statements between begin() and commit()/rollback() share one
    // transaction. A failing statement undoes only itself; the transaction goes on.
    virtual void begin() = 0;
    virtual void commit() = 0;
    virtual void rollback() = 0;
    virtual bool inTransaction() const = 0;
};

// ":name" -> "?" rewriting. Gives the rewritten text and, for every '?', the name it
// stood for (lower case), in order. Quoted literals ('...' and "...") and "::" pass
// through; a ':' not followed by a name character stays as it is.
struct ParsedSql
{
    std::string text;
    std::vector<std::string> names;
};
ParsedSql parseNamedParameters(std::string_view sql);

// The values for the '?' positions of a parsed statement, looked up by name without
// regard to case. Throws DbError for a name that has no value.
std::vector<const Value*> orderParameters(const ParsedSql& parsed, const Params& params);

// Case-insensitive ASCII comparison of identifiers.
bool sameName(std::string_view a, std::string_view b);

// Embedded Firebird: a local database file shared by the service and the desks needs
// every process on the machine to use the same private Firebird root (SuperClassic) and
// the same lock folder. create-db puts both in a folder named ".firebird" beside the
// database file. Before the first Firebird call of the process this sets FIREBIRD and
// FIREBIRD_LOCK to that folder when the database is a local path and the folder exists,
// unless the environment already names a root. Later calls change nothing (the client
// library reads the variables once). Gives the root in use, or empty.
std::string prepareFirebirdEnvironment(const std::string& database);

// True when a Firebird database string names a local file (no "host:" prefix).
bool isLocalFirebirdPath(std::string_view database);

} // namespace telvane::db
