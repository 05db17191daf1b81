// MySQL / MariaDB through libmariadb's prepared-statement API.
//
// The connection uses the "binary" character set, so the server neither converts nor
// checks the bytes a client sends: Shift_JIS and EUC-JP text both arrive exactly as
// sent (the text columns are single-byte, binary-collated). Statements run in the
// server's auto-commit mode unless begin() opened a transaction.

#include "Database.h"
#include "OpeningGuard.h"

#include <errmsg.h>
#include <mysql.h>

#include <cstdlib>
#include <cstring>
#include <mutex>
#include <vector>

namespace telvane::db {
namespace {

bool isConnectionLossCode(unsigned code)
{
    switch (code) {
    case CR_SERVER_GONE_ERROR:
    case CR_SERVER_LOST:
    case CR_CONN_HOST_ERROR:
    case CR_CONNECTION_ERROR:
    case CR_UNKNOWN_HOST:
    case CR_SERVER_LOST_EXTENDED:
    case CR_SSL_CONNECTION_ERROR: // a TLS session cut off ("unexpected eof while reading")
    case 1053:                    // ER_SERVER_SHUTDOWN
    case 1927:                    // ER_CONNECTION_KILLED
    case 4031:                    // client idle too long
    // A Galera node outside the cluster's primary component (it lost its peers) takes no
    // statement until it is back: as good as gone, another node will do.
    case 1047: // ER_UNKNOWN_COM_ERROR ("WSREP has not yet prepared node for application use")
        return true;
    default:
        return false;
    }
}

// One server of a HostName list: "host", "host:port" or a unix socket path.
struct Server
{
    std::string host;
    std::string socket;
    unsigned port = 0;
    std::string text; // as written, to name it in messages and session ids
};

Server parseServer(const std::string& entry)
{
    Server server;
    server.text = entry;
    if (entry.empty())
        return server;
    if (entry[0] == '/') {
        server.socket = entry;
    } else if (const auto colon = entry.rfind(':');
               colon != std::string::npos && entry.find(':') == colon) {
        server.host = entry.substr(0, colon);
        server.port = static_cast<unsigned>(std::strtoul(entry.c_str() + colon + 1, nullptr, 10));
    } else {
        server.host = entry;
    }
    return server;
}

// "db1:3306, db2:3306,db3": the servers in order, blanks around each left out. An empty
// text is one entry: the client library's default server.
std::vector<Server> parseServers(const std::string& hostName)
{
    std::vector<Server> servers;
    std::size_t at = 0;
    for (;;) {
        const std::size_t comma = hostName.find(',', at);
        std::string entry =
            hostName.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
        const auto first = entry.find_first_not_of(" \t");
        const auto last = entry.find_last_not_of(" \t");
        entry = first == std::string::npos ? std::string() : entry.substr(first, last - first + 1);
        if (!entry.empty() || servers.empty())
            servers.push_back(parseServer(entry));
        if (comma == std::string::npos)
            break;
        at = comma + 1;
    }
    if (servers.size() > 1 && servers.front().text.empty())
        servers.erase(servers.begin());
    return servers;
}

} // namespace

ErrorKind mysqlErrorKind(unsigned code)
{
    if (isConnectionLossCode(code))
        return ErrorKind::ConnectionLost;
    switch (code) {
    case 3:    // ER_ERROR_ON_WRITE
    case 1021: // ER_DISK_FULL
    case 1030: // ER_GET_ERRNO: the storage engine's own error (28: no space left)
    case 1037: // ER_OUTOFMEMORY
    case 1041: // ER_OUT_OF_RESOURCES
    case 1114: // ER_RECORD_FILE_FULL: the table is full
    case 1180: // ER_ERROR_DURING_COMMIT
    case 1197: // ER_TRANS_CACHE_FULL
    case 1206: // ER_LOCK_TABLE_FULL
    case 1478: // ER_ILLEGAL_HA_CREATE_OPTION (a tablespace gone)
    case 1812: // ER_TABLESPACE_MISSING
    case 4036: // ER_DISK_FULL_NOWAIT (MariaDB)
        return ErrorKind::ServerFull;
    case 1290: // ER_OPTION_PREVENTS_STATEMENT (--read-only)
    case 1792: // ER_CANT_EXECUTE_IN_READ_ONLY_TRANSACTION
    case 1836: // ER_READ_ONLY_MODE
    case 1874: // ER_INNODB_READ_ONLY
        return ErrorKind::ReadOnly;
    case 1044: // ER_DBACCESS_DENIED_ERROR
    case 1045: // ER_ACCESS_DENIED_ERROR
    case 1142: // ER_TABLEACCESS_DENIED_ERROR
    case 1143: // ER_COLUMNACCESS_DENIED_ERROR
    case 1227: // ER_SPECIFIC_ACCESS_DENIED_ERROR
    case 1370: // ER_PROCACCESS_DENIED_ERROR
        return ErrorKind::NoPrivilege;
    case 1213: // ER_LOCK_DEADLOCK, also a Galera certification conflict
        return ErrorKind::Conflict;
    case 1205: // ER_LOCK_WAIT_TIMEOUT
    case 1317: // ER_QUERY_INTERRUPTED
    case 1969: // ER_STATEMENT_TIMEOUT
    case 3024: // ER_QUERY_TIMEOUT (MySQL)
        return ErrorKind::LockWait;
    case 1049: // ER_BAD_DB_ERROR
    case 1054: // ER_BAD_FIELD_ERROR
    case 1146: // ER_NO_SUCH_TABLE
        return ErrorKind::MissingObject;
    case 1048: // ER_BAD_NULL_ERROR
    case 1062: // ER_DUP_ENTRY
    case 1264: // ER_WARN_DATA_OUT_OF_RANGE
    case 1265: // WARN_DATA_TRUNCATED
    case 1292: // ER_TRUNCATED_WRONG_VALUE (a date or number that is none)
    case 1364: // ER_NO_DEFAULT_FOR_FIELD
    case 1366: // ER_TRUNCATED_WRONG_VALUE_FOR_FIELD
    case 1367: // ER_ILLEGAL_VALUE_FOR_TYPE
    case 1406: // ER_DATA_TOO_LONG
    case 1451: // ER_ROW_IS_REFERENCED_2
    case 1452: // ER_NO_REFERENCED_ROW_2
    case 1690: // ER_DATA_OUT_OF_RANGE
    case 3819: // ER_CHECK_CONSTRAINT_VIOLATED (MySQL)
    case 4025: // ER_CONSTRAINT_FAILED (MariaDB)
        return ErrorKind::RefusedValue;
    default:
        return ErrorKind::Unknown;
    }
}

namespace {

ColumnType columnTypeOf(const MYSQL_FIELD& field)
{
    switch (field.type) {
    case MYSQL_TYPE_STRING:
        return ColumnType::FixedText;
    case MYSQL_TYPE_VAR_STRING:
    case MYSQL_TYPE_VARCHAR:
        return ColumnType::Text;
    case MYSQL_TYPE_TINY:
    case MYSQL_TYPE_SHORT:
        return ColumnType::Int16;
    case MYSQL_TYPE_INT24:
    case MYSQL_TYPE_LONG:
        return ColumnType::Int32;
    case MYSQL_TYPE_LONGLONG:
        return ColumnType::Int64;
    case MYSQL_TYPE_FLOAT:
    case MYSQL_TYPE_DOUBLE:
        return ColumnType::Float;
    case MYSQL_TYPE_DECIMAL:
    case MYSQL_TYPE_NEWDECIMAL:
        return ColumnType::Decimal;
    case MYSQL_TYPE_DATETIME:
    case MYSQL_TYPE_TIMESTAMP:
        return ColumnType::Timestamp;
    case MYSQL_TYPE_DATE:
    case MYSQL_TYPE_NEWDATE:
        return ColumnType::Date;
    case MYSQL_TYPE_TIME:
        return ColumnType::Time;
    case MYSQL_TYPE_BLOB:
    case MYSQL_TYPE_TINY_BLOB:
    case MYSQL_TYPE_MEDIUM_BLOB:
    case MYSQL_TYPE_LONG_BLOB:
        return ColumnType::Blob;
    default:
        return ColumnType::Other;
    }
}

class MySqlConnection;

class MyStatement
{
public:
    MyStatement(MySqlConnection& connection, std::string_view sql);
    ~MyStatement();
    MyStatement(const MyStatement&) = delete;
    MyStatement& operator=(const MyStatement&) = delete;

    std::int64_t run(const Params& params, RowSet* result);

private:
    [[noreturn]] void fail();

    MySqlConnection& m_connection;
    ParsedSql m_parsed;
    MYSQL_STMT* m_stmt = nullptr;
    std::vector<Column> m_columns;
};

class MySqlConnection final : public Connection
{
public:
    MySqlConnection()
    {
        static std::once_flag once;
        std::call_once(once, [] { mysql_library_init(0, nullptr, nullptr); });
    }
    ~MySqlConnection() override { close(); }

    // HostName may list several servers (a Galera cluster's nodes): they are tried in
    // order, each within the connect time-out, and the first that answers (and, being a
    // cluster node, is a synced member of it) is used. The server whose connection was
    // lost last is tried last, so that a reopening after a loss moves on to another one.
    void open(const ConnectionParams& params) override
    {
        close();
        std::vector<Server> servers = parseServers(params.hostName);
        std::vector<std::size_t> order;
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (servers[i].text != m_lostServer || servers.size() == 1)
                order.push_back(i);
        }
        for (std::size_t i = 0; i < servers.size(); ++i) {
            if (servers[i].text == m_lostServer && servers.size() > 1)
                order.push_back(i);
        }
        std::string messages;
        long code = 0;
        for (const std::size_t i : order) {
            try {
                openServer(params, servers[i], servers.size() > 1);
                if (servers[i].text != m_lostServer)
                    m_lostServer.clear();
                return;
            } catch (const DbError& e) {
                if (servers.size() == 1)
                    throw;
                messages += std::string(messages.empty() ? "" : "; ") + e.what();
                code = e.code();
            }
        }
        throw DbError(messages, true, code);
    }

    // Prefer: TLS over the network whenever the server offers it; a server without TLS
    // ("SSL is required but the server doesn't support it") is reached in clear. The
    // client library only knows TLS enforced or none, hence the second attempt. A local
    // socket carries nothing over the network and stays plain.
    void openServer(const ConnectionParams& params, const Server& server, bool checkCluster)
    {
        const bool local = !server.socket.empty() || (server.host.empty() && server.port == 0) ||
                           (server.host == "localhost" && server.port == 0);
        if (params.tls != ConnectionParams::Tls::Prefer || local) {
            openServer(params, server, checkCluster, params.tls == ConnectionParams::Tls::Required);
            return;
        }
        try {
            openServer(params, server, checkCluster, true);
        } catch (const DbError& e) {
            if (e.code() != CR_SSL_CONNECTION_ERROR)
                throw;
            openServer(params, server, checkCluster, false);
        }
    }

    void openServer(const ConnectionParams& params, const Server& server, bool checkCluster,
                    bool tls)
    {
        MYSQL* mysql = mysql_init(nullptr);
        if (!mysql)
            throw DbError("Out of memory", true);
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "binary");
        setTls(mysql, params, tls);
        const unsigned timeout = static_cast<unsigned>(
            params.connectTimeoutSeconds > 0 ? params.connectTimeoutSeconds : 10);
        mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (params.timeoutSeconds > 0) {
            const unsigned io = static_cast<unsigned>(params.timeoutSeconds + kLockWaitMargin);
            mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &io);
            mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &io);
        }

        const std::string& host = server.host;
        const std::string& socket = server.socket;
        const unsigned port = server.port;
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        // Where it was looked for, which the client library's text often leaves out.
        const std::string where = !socket.empty() ? "socket " + socket
                                  : host.empty() || (host == "localhost" && port == 0)
                                      ? std::string("localhost (its socket)")
                                      : host + " port " + std::to_string(port ? port : 3306);
        if (!mysql_real_connect(mysql, orNull(host), orNull(params.userName),
                                orNull(params.password), orNull(params.database), port,
                                orNull(socket), CLIENT_FOUND_ROWS)) {
            const std::string message = std::string(mysql_error(mysql)) + " [MySQL server " +
                                        where + ", database " + params.database + "]";
            const unsigned code = mysql_errno(mysql);
            mysql_close(mysql);
            throw DbError(message, true, static_cast<long>(code));
        }
        if (checkCluster && !clusterMemberReady(mysql)) {
            mysql_close(mysql);
            throw DbError("The server is a Galera node that is not a synced member of its "
                          "cluster [MySQL server " +
                              where + "]",
                          true, 1047);
        }
        m_mysql = mysql;
        m_server = server.text;
        ++m_generation;
        m_sessionId.clear();
        m_serverStart = serverStart(mysql);
        if (m_serverStart > 0)
            m_sessionId = std::to_string(mysql_thread_id(mysql)) + "@" +
                          std::to_string(m_serverStart) +
                          (checkCluster ? "@" + server.text : std::string());
        setKeepAlive(static_cast<int>(mysql_get_socket(mysql)), params.keepAliveSeconds);
        // Strict: a value that does not fit its column is refused, never cut or turned
        // into something else in silence (a server may run with sql_mode='').
        std::string set = "sql_mode='STRICT_ALL_TABLES,ERROR_FOR_DIVISION_BY_ZERO,"
                          "NO_ENGINE_SUBSTITUTION'";
        if (params.timeoutSeconds > 0) {
            // A table lock held by another session (LOCK TABLES, a long transaction) must
            // not hold a statement for the server's default of a year or 50 s.
            const std::string seconds = std::to_string(params.timeoutSeconds);
            set += ", lock_wait_timeout=" + seconds + ", innodb_lock_wait_timeout=" + seconds;
        }
        if (params.idleTimeoutSeconds > 0)
            set += ", wait_timeout=" + std::to_string(params.idleTimeoutSeconds);
        set.insert(0, "SET SESSION ");
        if (mysql_real_query(m_mysql, set.data(), set.size()) != 0) {
            const std::string message = mysql_error(m_mysql);
            const unsigned code = mysql_errno(m_mysql);
            close();
            throw DbError(message, true, static_cast<long>(code));
        }
    }

    // Customer records and calls cross the office's network in TLS; with Required only
    // to a server whose certificate verifies against the authority and names the host.
    static void setTls(MYSQL* mysql, const ConnectionParams& params, bool tls)
    {
        my_bool on = 1;
        my_bool off = 0;
        if (!tls) {
            mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &off);
            return;
        }
        const bool verify = params.tls == ConnectionParams::Tls::Required;
        const char* ca = verify && !params.tlsCaFile.empty() ? params.tlsCaFile.c_str() : nullptr;
        mysql_ssl_set(mysql, nullptr, nullptr, ca, nullptr, nullptr);
        mysql_options(mysql, MYSQL_OPT_SSL_ENFORCE, &on);
        mysql_options(mysql, MYSQL_OPT_SSL_VERIFY_SERVER_CERT, verify ? &on : &off);
    }

    // A server that is no Galera node (wsrep_on not ON, or no such variable) is ready.
    static bool clusterMemberReady(MYSQL* mysql)
    {
        auto value = [mysql](const char* sql) {
            std::string text;
            if (mysql_query(mysql, sql) != 0)
                return text;
            if (MYSQL_RES* result = mysql_store_result(mysql)) {
                if (MYSQL_ROW row = mysql_fetch_row(result); row && row[1])
                    text = row[1];
                mysql_free_result(result);
            }
            return text;
        };
        return value("SHOW VARIABLES LIKE 'wsrep_on'") != "ON" ||
               value("SHOW STATUS LIKE 'wsrep_ready'") == "ON";
    }

    void close() override
    {
        if (m_mysql) {
            mysql_close(m_mysql);
            m_mysql = nullptr;
        }
        m_inTransaction = false;
        ++m_generation;
    }

    bool isOpen() const override { return m_mysql != nullptr; }
    Driver driver() const override { return Driver::MySql; }

    RowSet query(std::string_view sql, const Params& params) override
    {
        RowSet result;
        MyStatement statement(*this, sql);
        statement.run(params, &result);
        return result;
    }

    std::int64_t execute(std::string_view sql, const Params& params) override
    {
        MyStatement statement(*this, sql);
        return statement.run(params, nullptr);
    }

    std::unique_ptr<PreparedStatement> prepare(std::string_view sql) override;

    std::string sessionId() const override { return m_sessionId; }

    std::string transportCipher() const override
    {
        const char* cipher = m_mysql ? mysql_get_ssl_cipher(m_mysql) : nullptr;
        return cipher ? cipher : "";
    }

    // A session id names the server's start too: connection ids start again from 1 when
    // the server restarts, and a session of the server before is gone anyway. Killing by
    // its number then could end somebody else's connection.
    void endSession(const std::string& id) override
    {
        const std::size_t at = id.find('@');
        const std::string number = id.substr(0, at);
        if (at == std::string::npos || number.empty() ||
            number.find_first_not_of("0123456789") != std::string::npos)
            throw DbError("Not a session id: " + id, false);
        if (id == m_sessionId)
            return;
        // A session of another server of a HostName list is out of reach from here (the
        // ids of different servers may well meet); that server's time-outs end it.
        const std::size_t serverAt = id.find('@', at + 1);
        if (serverAt != std::string::npos && id.substr(serverAt + 1) != m_server)
            return;
        const long long started = std::atoll(id.c_str() + at + 1);
        if (m_serverStart <= 0 || std::llabs(started - m_serverStart) > 2)
            return;
        MYSQL* mysql = handle();
        const std::string kill = "KILL CONNECTION " + number;
        if (mysql_real_query(mysql, kill.data(), kill.size()) != 0) {
            const unsigned code = mysql_errno(mysql);
            if (code != 1094) // ER_NO_SUCH_THREAD: it ended on its own
                raiseFrom(code, mysql_error(mysql));
        }
    }

    void begin() override
    {
        simple("START TRANSACTION");
        m_inTransaction = true;
    }
    void commit() override
    {
        if (!m_inTransaction)
            return;
        m_inTransaction = false;
        simple("COMMIT");
    }
    void rollback() override
    {
        if (!m_inTransaction)
            return;
        m_inTransaction = false;
        if (m_mysql)
            mysql_query(m_mysql, "ROLLBACK");
    }
    bool inTransaction() const override { return m_inTransaction; }

    MYSQL* handle() const
    {
        if (!m_mysql)
            throw DbError("The database connection is not open", true);
        return m_mysql;
    }
    unsigned generation() const { return m_generation; }

    [[noreturn]] void raiseFrom(unsigned code, const char* message)
    {
        if (isConnectionLossCode(code))
            m_lostServer = m_server;
        throw DbError(message && *message ? message : "MySQL error", isConnectionLossCode(code),
                      static_cast<long>(code), mysqlErrorKind(code));
    }

private:
    void simple(const char* sql)
    {
        MYSQL* mysql = handle();
        if (mysql_query(mysql, sql))
            raiseFrom(mysql_errno(mysql), mysql_error(mysql));
    }

    // The server's start, in seconds since the epoch (within a second); 0: unknown.
    static long long serverStart(MYSQL* mysql)
    {
        static const char sql[] =
            "SELECT UNIX_TIMESTAMP() - VARIABLE_VALUE FROM information_schema.GLOBAL_STATUS "
            "WHERE VARIABLE_NAME = 'UPTIME'";
        if (mysql_real_query(mysql, sql, sizeof sql - 1) != 0)
            return 0;
        long long started = 0;
        if (MYSQL_RES* result = mysql_store_result(mysql)) {
            if (MYSQL_ROW row = mysql_fetch_row(result); row && row[0])
                started = std::atoll(row[0]);
            mysql_free_result(result);
        }
        return started;
    }

    MYSQL* m_mysql = nullptr;
    // "<connection id>@<server start>" of the last opening, kept after close().
    std::string m_sessionId;
    long long m_serverStart = 0;
    std::string m_server;     // the HostName entry of the last opening
    std::string m_lostServer; // the entry whose connection was lost last; tried last
    bool m_inTransaction = false;
    unsigned m_generation = 0;
};

MyStatement::MyStatement(MySqlConnection& connection, std::string_view sql)
    : m_connection(connection), m_parsed(parseNamedParameters(sql))
{
    MYSQL* mysql = connection.handle();
    m_stmt = mysql_stmt_init(mysql);
    if (!m_stmt)
        connection.raiseFrom(mysql_errno(mysql), mysql_error(mysql));
    if (mysql_stmt_prepare(m_stmt, m_parsed.text.data(), m_parsed.text.size())) {
        // The destructor does not run for a constructor that throws: free it here.
        const unsigned code = mysql_stmt_errno(m_stmt);
        const std::string message = mysql_stmt_error(m_stmt);
        mysql_stmt_close(m_stmt);
        m_stmt = nullptr;
        connection.raiseFrom(code, message.c_str());
    }
    if (MYSQL_RES* meta = mysql_stmt_result_metadata(m_stmt)) {
        const unsigned count = mysql_num_fields(meta);
        const MYSQL_FIELD* fields = mysql_fetch_fields(meta);
        for (unsigned i = 0; i < count; ++i) {
            Column column;
            column.name.assign(fields[i].name, fields[i].name_length);
            column.type = columnTypeOf(fields[i]);
            column.size = static_cast<int>(fields[i].length);
            column.scale = static_cast<int>(fields[i].decimals);
            m_columns.push_back(std::move(column));
        }
        mysql_free_result(meta);
    }
}

MyStatement::~MyStatement()
{
    if (m_stmt)
        mysql_stmt_close(m_stmt);
}

void MyStatement::fail()
{
    const unsigned code = mysql_stmt_errno(m_stmt);
    const std::string message = mysql_stmt_error(m_stmt);
    m_connection.raiseFrom(code, message.c_str());
}

std::int64_t MyStatement::run(const Params& params, RowSet* result)
{
    const std::vector<const Value*> values = orderParameters(m_parsed, params);
    std::vector<MYSQL_BIND> binds(values.size());
    std::vector<long> integers(values.size());
    std::vector<unsigned long> lengths(values.size());
    for (std::size_t i = 0; i < values.size(); ++i) {
        MYSQL_BIND& bind = binds[i];
        std::memset(&bind, 0, sizeof bind);
        const Value& value = *values[i];
        switch (value.kind()) {
        case Value::Kind::Null:
            bind.buffer_type = MYSQL_TYPE_NULL;
            break;
        case Value::Kind::Text:
            bind.buffer_type = MYSQL_TYPE_STRING;
            bind.buffer = const_cast<char*>(value.bytes().data());
            lengths[i] = value.bytes().size();
            bind.buffer_length = lengths[i];
            bind.length = &lengths[i];
            break;
        case Value::Kind::Int16:
        case Value::Kind::Int32:
            // Always 32 bits wide: a value that does not fit a 16-bit column is refused
            // by the server rather than silently cut down here.
            integers[i] = value.integer();
            bind.buffer_type = MYSQL_TYPE_LONG;
            bind.buffer = &integers[i];
            break;
        }
    }
    if (!binds.empty() && mysql_stmt_bind_param(m_stmt, binds.data()))
        fail();
    if (mysql_stmt_execute(m_stmt))
        fail();

    if (m_columns.empty())
        return static_cast<std::int64_t>(mysql_stmt_affected_rows(m_stmt));

    const std::size_t count = m_columns.size();
    std::vector<MYSQL_BIND> out(count);
    std::vector<std::vector<char>> buffers(count, std::vector<char>(256));
    std::vector<unsigned long> outLengths(count);
    std::vector<my_bool> nulls(count);
    std::vector<my_bool> errors(count);
    for (std::size_t i = 0; i < count; ++i) {
        std::memset(&out[i], 0, sizeof out[i]);
        out[i].buffer_type = MYSQL_TYPE_STRING;
        out[i].buffer = buffers[i].data();
        out[i].buffer_length = buffers[i].size();
        out[i].length = &outLengths[i];
        out[i].is_null = &nulls[i];
        out[i].error = &errors[i];
    }
    if (mysql_stmt_bind_result(m_stmt, out.data()))
        fail();
    if (mysql_stmt_store_result(m_stmt))
        fail();
    if (result)
        result->columns = m_columns;
    std::int64_t rows = 0;
    for (;;) {
        const int rc = mysql_stmt_fetch(m_stmt);
        if (rc == MYSQL_NO_DATA)
            break;
        if (rc == 1)
            fail();
        ++rows;
        if (!result)
            continue;
        std::vector<Cell> row(count);
        for (std::size_t i = 0; i < count; ++i) {
            if (nulls[i])
                continue;
            row[i].null = false;
            if (outLengths[i] <= buffers[i].size()) {
                row[i].bytes.assign(buffers[i].data(), outLengths[i]);
            } else {
                // Longer than the first buffer: fetch the whole value into the cell.
                row[i].bytes.resize(outLengths[i]);
                MYSQL_BIND whole;
                std::memset(&whole, 0, sizeof whole);
                whole.buffer_type = MYSQL_TYPE_STRING;
                whole.buffer = row[i].bytes.data();
                whole.buffer_length = outLengths[i];
                unsigned long length = 0;
                whole.length = &length;
                if (mysql_stmt_fetch_column(m_stmt, &whole, static_cast<unsigned>(i), 0))
                    fail();
            }
        }
        result->rows.push_back(std::move(row));
    }
    mysql_stmt_free_result(m_stmt);
    return rows;
}

class MyPrepared final : public PreparedStatement
{
public:
    MyPrepared(MySqlConnection& connection, std::string_view sql)
        : m_statement(connection, sql), m_guard(connection)
    {
    }
    // mysql_close() detaches (does not free) the statements of a connection, so the
    // statement is closed here in every case; for a detached one that is only freeing.
    ~MyPrepared() override = default;
    std::int64_t execute(const Params& params) override
    {
        m_guard.check();
        return m_statement.run(params, nullptr);
    }
    RowSet query(const Params& params) override
    {
        m_guard.check();
        RowSet result;
        m_statement.run(params, &result);
        return result;
    }

private:
    MyStatement m_statement;
    OpeningGuard<MySqlConnection> m_guard;
};

std::unique_ptr<PreparedStatement> MySqlConnection::prepare(std::string_view sql)
{
    return std::make_unique<MyPrepared>(*this, sql);
}

} // namespace

std::unique_ptr<Connection> makeMySqlConnection()
{
    return std::make_unique<MySqlConnection>();
}

} // namespace telvane::db
