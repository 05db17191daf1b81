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

enum class Driver
{
    Firebird = 0,
    MySql = 1
};

// Connection parameters under the names the settings use. An empty value is left out
// of what is passed to the engine.
struct ConnectionParams
{
    int driver = 0;       // 0 Firebird, 1 MySQL/MariaDB; anything else cannot open
    std::string database; // Firebird: "[host:]path"; MySQL: database name
    // MySQL only: "host", "host:port" or a unix socket path ("/..."), or several of these
    // separated by commas (the nodes of a Galera cluster): open() takes the first that
    // answers within connectTimeoutSeconds, the one whose connection was lost last only
    // when no other does.
    std::string hostName;
    std::string userName; // USER_NAME
    std::string password; // PASSWORD (never logged)
    std::string charset;  // Firebird only: connection character set, e.g. "SJIS_0208"
    // Seconds a lock wait of a statement may take before the statement fails (MySQL: lock
    // wait time-outs; Firebird: the lock wait of its transactions); a read or write on the
    // connection, or a Firebird call, may take 2 s more before the connection is given up
    // as lost. 0: the engine's defaults.
    int timeoutSeconds = 0;
    // MySQL only: seconds the server keeps this session while it waits for the client's
    // next statement (session wait_timeout). A session whose client vanished without a
    // reset then ends, and its locks with it. 0: the server's default (8 hours).
    int idleTimeoutSeconds = 0;
    // TCP keepalive on the connection's socket: probes after this many idle seconds, so a
    // peer that vanished is noticed in about a minute instead of the kernel's two hours.
    // 0: the kernel's defaults. No effect on a local socket or embedded Firebird.
    int keepAliveSeconds = 0;
    // Seconds opening the connection may take (a host that does not answer, a server
    // that accepts and then hangs).
    int connectTimeoutSeconds = 10;
    // Encryption on the way to a server (settings [Database] TLS, TLSCAFile, WireCrypt;
    // SetTransportSecurity). MySQL: Prefer uses TLS when the server offers it, without
    // checking its certificate (a server without TLS is still reached); Required refuses a
    // server without TLS or whose certificate does not verify against tlsCaFile (the
    // system's authorities when empty) or does not name the host; Off sends in clear.
    // Firebird: the client's WireCrypt, Enabled (Firebird's own default) or Required.
    enum class Tls
    {
        Prefer,
        Required,
        Off
    };
    Tls tls = Tls::Prefer;
    std::string tlsCaFile;
    bool wireCryptRequired = false;
};

// The settings files' words for the encryption of ConnectionParams: TLS "required" or
// "no" (any other text, and none, is Prefer), TLSCAFile a path, WireCrypt "Required"
// (without regard to case; anything else is Enabled).
void SetTransportSecurity(ConnectionParams& params, std::string_view tls, std::string_view caFile,
                          std::string_view wireCrypt);

// What a failure means, whichever engine reported it. Only RefusedValue blames the
// statement's own values; everything else is a state of the server or the connection
// that passes (and Unknown is taken as such: an error nobody listed is no proof that the
// values were wrong).
enum class ErrorKind
{
    Unknown,
    ConnectionLost, // the connection is gone or never came up
    ServerFull,     // disk, table or tablespace full, or an I/O error on the server
    ReadOnly,       // the server or database accepts no writes
    NoPrivilege,    // the user may not do this
    LockWait,       // a lock wait or statement time-out
    // Two transactions met: a deadlock, a row another transaction changed meanwhile, or
    // a Galera cluster's certification conflict (MariaDB 1213). The transaction has been
    // undone; run again at once it normally passes. Firebird words a lock wait that ran
    // out of its time-out the same way: a caller that runs again bounds the time.
    Conflict,
    MissingObject, // a table or column that is not there
    RefusedValue   // the row's own values: too long, out of range, a constraint
};

class DbError : public std::runtime_error
{
public:
    // connectionLost: the failure means the connection is gone (or never came up),
    // as opposed to an error of the statement itself. code: the engine's error number
    // (Firebird: the first GDS code of the status vector).
    DbError(const std::string& message, bool connectionLost, long code = 0,
            ErrorKind kind = ErrorKind::Unknown)
        : std::runtime_error(message), m_connectionLost(connectionLost), m_code(code),
          m_kind(kind != ErrorKind::Unknown ? kind
                 : connectionLost           ? ErrorKind::ConnectionLost
                                            : ErrorKind::Unknown)
    {
    }
    bool connectionLost() const { return m_connectionLost; }
    long code() const { return m_code; }
    // A connection that is lost may still say why (Firebird's I/O error of a full disk).
    ErrorKind kind() const { return m_kind; }

private:
    bool m_connectionLost;
    long m_code;
    ErrorKind m_kind;
};

// The kind of a MySQL/MariaDB error number (server or client library).
ErrorKind mysqlErrorKind(unsigned code);
// The kind of a Firebird status vector: the most telling of its GDS codes.
ErrorKind firebirdErrorKind(const std::vector<long>& gdsCodes);

// A bound parameter value.
class Value
{
public:
    enum class Kind
    {
        Null,
        Text,
        Int16,
        Int32
    };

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

enum class ColumnType
{
    Text,
    FixedText,
    Int16,
    Int32,
    Int64,
    Float,
    Decimal,
    Timestamp,
    Date,
    Time,
    Blob,
    Other
};

// Integer, floating and decimal columns.
inline bool IsNumberType(ColumnType type)
{
    switch (type) {
    case ColumnType::Int16:
    case ColumnType::Int32:
    case ColumnType::Int64:
    case ColumnType::Float:
    case ColumnType::Decimal:
        return true;
    default:
        return false;
    }
}

struct Column
{
    std::string name; // as the engine reports it (Firebird: upper case unless quoted)
    ColumnType type = ColumnType::Other;
    int size = 0;  // bytes for text columns
    int scale = 0; // decimal places for Decimal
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
    virtual std::int64_t execute(const Params& params) = 0; // affected rows
    virtual RowSet query(const Params& params) = 0;
};

class Connection
{
public:
    virtual ~Connection() = default;

    // A connection object for the driver number of the settings; nullptr for an
    // unknown driver.
    static std::unique_ptr<Connection> create(int driver);

    virtual void open(const ConnectionParams& params) = 0; // throws DbError
    virtual void close() = 0;                              // never throws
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
    // The server's name for this session (MySQL: the connection id with the server's
    // start time, since ids start again at a restart; Firebird: the attachment id); empty
    // when never opened or unknown. It names the last session after the connection is
    // lost or closed too.
    virtual std::string sessionId() const = 0;
    // The cipher of an encrypted connection to a server (MySQL: TLS), empty when it
    // travels in clear or the engine does not tell.
    virtual std::string transportCipher() const { return {}; }
    // Ends another session of the same user on the server (one this process lost): its
    // open transaction is rolled back and its locks released. Ending a session that is
    // gone already, or that belonged to the server before its restart, is no error and
    // touches nothing.
    virtual void endSession(const std::string& id) = 0;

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
//
// The engine opens and writes the lock files itself, following symbolic links, and loads
// what the root's firebird.conf names: a root or lock folder that others could have
// changed is refused (DbError, connection lost) before the first Firebird call, see
// FirebirdRootProblem.
std::string prepareFirebirdEnvironment(const std::string& database);

// What is wrong with a private Firebird root beside a database file, empty when nothing:
// the root and its lock folder must be real folders (no symbolic link), owned by one
// user (root or the database file's owner); the root writable by that owner only; the
// lock folder writable by nobody beyond owner and group, and sticky when the group may
// write it (a member cannot remove or replace another's lock file); no symbolic link
// inside it (the engine would write its lock table through it); and a lock folder
// shared with a group is not opened by root (the engine would hand the lock files it
// makes to the firebird user, locking every member out). The text is Japanese.
std::string FirebirdRootProblem(const std::string& root, const std::string& databaseFile);

// True when a Firebird database string names a local file (no "host:" prefix).
bool isLocalFirebirdPath(std::string_view database);

} // namespace telvane::db
