// MySQL / MariaDB through libmariadb's prepared-statement API.
//
// The connection uses the "binary" character set, so the server neither converts nor
// checks the bytes a client sends: Shift_JIS and EUC-JP text both arrive exactly as
// sent (the text columns are single-byte, binary-collated). Statements run in the
// server's auto-commit mode unless begin() opened a transaction.

#include "Database.h"
#include "OpeningGuard.h"

#include <mysql.h>
#include <errmsg.h>

#include <cstring>
#include <mutex>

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
    case 1053: // ER_SERVER_SHUTDOWN
    case 1927: // ER_CONNECTION_KILLED
    case 4031: // client idle too long
        return true;
    default:
        return false;
    }
}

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

    void open(const ConnectionParams& params) override
    {
        close();
        MYSQL* mysql = mysql_init(nullptr);
        if (!mysql)
            throw DbError("Out of memory", true);
        mysql_options(mysql, MYSQL_SET_CHARSET_NAME, "binary");
        const unsigned timeout =
            static_cast<unsigned>(params.connectTimeoutSeconds > 0 ? params.connectTimeoutSeconds : 10);
        mysql_options(mysql, MYSQL_OPT_CONNECT_TIMEOUT, &timeout);
        if (params.timeoutSeconds > 0) {
            const unsigned io = static_cast<unsigned>(params.timeoutSeconds);
            mysql_options(mysql, MYSQL_OPT_READ_TIMEOUT, &io);
            mysql_options(mysql, MYSQL_OPT_WRITE_TIMEOUT, &io);
        }

        std::string host;
        std::string socket;
        unsigned port = 0;
        if (!params.hostName.empty()) {
            if (params.hostName[0] == '/') {
                socket = params.hostName;
            } else if (const auto colon = params.hostName.rfind(':');
                       colon != std::string::npos && params.hostName.find(':') == colon) {
                host = params.hostName.substr(0, colon);
                port = static_cast<unsigned>(std::strtoul(params.hostName.c_str() + colon + 1,
                                                          nullptr, 10));
            } else {
                host = params.hostName;
            }
        }
        auto orNull = [](const std::string& s) { return s.empty() ? nullptr : s.c_str(); };
        if (!mysql_real_connect(mysql, orNull(host), orNull(params.userName),
                                orNull(params.password), orNull(params.database), port,
                                orNull(socket), CLIENT_FOUND_ROWS)) {
            const std::string message = mysql_error(mysql);
            const unsigned code = mysql_errno(mysql);
            mysql_close(mysql);
            throw DbError(message, true, static_cast<long>(code));
        }
        m_mysql = mysql;
        ++m_generation;
        if (params.timeoutSeconds > 0) {
            // A table lock held by another session (LOCK TABLES, a long transaction) must
            // not hold a statement for the server's default of a year or 50 s.
            const std::string seconds = std::to_string(params.timeoutSeconds);
            const std::string set = "SET SESSION lock_wait_timeout=" + seconds +
                                    ", innodb_lock_wait_timeout=" + seconds;
            if (mysql_real_query(m_mysql, set.data(), set.size()) != 0) {
                const std::string message = mysql_error(m_mysql);
                const unsigned code = mysql_errno(m_mysql);
                close();
                throw DbError(message, true, static_cast<long>(code));
            }
        }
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
        throw DbError(message && *message ? message : "MySQL error",
                      isConnectionLossCode(code), static_cast<long>(code));
    }

private:
    void simple(const char* sql)
    {
        MYSQL* mysql = handle();
        if (mysql_query(mysql, sql))
            raiseFrom(mysql_errno(mysql), mysql_error(mysql));
    }

    MYSQL* m_mysql = nullptr;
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
