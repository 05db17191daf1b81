// Firebird through the ISC API of libfbclient.
//
// Every parameter is bound as nullable VARCHAR text and Firebird converts it to the
// column's type: the text "Now" becomes the server's current time, and a value out of a
// column's range is refused with the engine's own message instead of being truncated.
// Without an explicit transaction each statement runs in a transaction of its own that
// is committed at once (auto-commit).

#include "Database.h"
#include "OpeningGuard.h"

#include <ibase.h>

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <set>
#include <thread>
#include <utility>

namespace telvane::db {
namespace {

// Dialect 3 makes double quotes delimit identifiers and gives DATE no time part. Prepare,
// describe, execute and fetch must name the same dialect.
constexpr unsigned short kDialect = 3;

// Walks the status vector, a run of clusters that begin with a type word and end at isc_arg_end.
// One matching code anywhere in the chain is enough, since the network error may stand behind a
// more general code.
bool isConnectionLoss(const ISC_STATUS* status)
{
    const ISC_STATUS* p = status;
    while (*p != isc_arg_end) {
        const ISC_STATUS type = p[0];
        if (type == isc_arg_gds) {
            switch (p[1]) {
            case isc_network_error:
            case isc_net_read_err:
            case isc_net_write_err:
            case isc_net_connect_err:
            case isc_net_lookup_err:
            case isc_lost_db_connection:
            case isc_conn_lost:
            case isc_shutdown:
            case isc_att_shutdown:
            case isc_bad_db_handle:
            case isc_unavailable:
            case isc_io_error:
                return true;
            default:
                break;
            }
            p += 2;
        } else if (type == isc_arg_cstring) {
            // A counted string takes three words (type, length, pointer), other clusters two. A
            // wrong step would read a value as a type and lose the way to the end mark.
            p += 3;
        } else {
            p += 2;
        }
    }
    return false;
}

// "embedded database PATH" or "Firebird server HOST port PORT, database PATH".
std::string describeFirebirdTarget(const std::string& database)
{
    if (isLocalFirebirdPath(database))
        return "embedded database " + database;
    const std::size_t colon = database.find(':');
    std::string host = database.substr(0, colon);
    // Firebird's standard port, shown when the string names none. "srv/3051:/d/a.fdb" reads as
    // server srv, port 3051, database /d/a.fdb.
    std::string port = "3050";
    if (const std::size_t slash = host.find('/'); slash != std::string::npos) {
        // The port is copied out before host is cut at the slash.
        port = host.substr(slash + 1);
        host.resize(slash);
    }
    return "Firebird server " + host + " port " + port + ", database " +
           database.substr(colon == std::string::npos ? database.size() : colon + 1);
}

// Same walk as isConnectionLoss, but it keeps the codes in their order for firebirdErrorKind to
// rank.
std::vector<long> gdsCodes(const ISC_STATUS* status)
{
    std::vector<long> codes;
    const ISC_STATUS* p = status;
    while (*p != isc_arg_end) {
        if (p[0] == isc_arg_gds) {
            codes.push_back(static_cast<long>(p[1]));
            p += 2;
        } else if (p[0] == isc_arg_cstring) {
            p += 3;
        } else {
            p += 2;
        }
    }
    return codes;
}

std::string statusMessage(const ISC_STATUS* status)
{
    std::string message;
    char buffer[1024];
    const ISC_STATUS* p = status;
    // fb_interpret advances p by itself and returns 0 after the last message, so a chain of errors
    // becomes one text with a line for each.
    while (fb_interpret(buffer, sizeof buffer, &p) > 0) {
        if (!message.empty())
            message.push_back('\n');
        message.append(buffer);
    }
    if (message.empty())
        message = "Firebird error";
    return message;
}

// Reads the vector while building the exception. Cleanup calls before it therefore write to a
// vector of their own; with the same one they would replace the error being reported.
[[noreturn]] void raise(const ISC_STATUS* status, bool forceLost = false)
{
    throw DbError(statusMessage(status), forceLost || isConnectionLoss(status),
                  static_cast<long>(status[1]),
                  forceLost ? ErrorKind::ConnectionLost : firebirdErrorKind(gdsCodes(status)));
}

// The socket descriptors of the process, to tell which one an attachment opened.
std::set<int> socketDescriptors()
{
    std::set<int> fds;
    // Linux lists the open descriptors here by number. When the folder cannot be opened the set is
    // empty, and the attachment simply gets no keepalive.
    DIR* dir = ::opendir("/proc/self/fd");
    if (!dir)
        return fds;
    while (const dirent* entry = ::readdir(dir)) {
        const int fd = std::atoi(entry->d_name);
        struct stat st
        {
        };
        // atoi turns "." and ".." into 0, which the fd > 0 test drops. fstat keeps sockets and
        // leaves out files, pipes and the folder being read.
        if (fd > 0 && ::fstat(fd, &st) == 0 && S_ISSOCK(st.st_mode))
            fds.insert(fd);
    }
    ::closedir(dir);
    return fds;
}

// An XSQLDA with room for n variables.
class Sqlda
{
public:
    // XSQLDA ends in an array declared with one element, so the real size depends on the number of
    // variables; a byte vector supplies that storage and frees it.
    explicit Sqlda(short n = 1) { resize(n); }
    // Wipes the previous description and may move the storage: describe again afterwards, and
    // fetch da() anew instead of keeping an old pointer.
    void resize(short n)
    {
        m_storage.assign(XSQLDA_LENGTH(n < 1 ? 1 : n), 0);
        da()->version = SQLDA_VERSION1;
        da()->sqln = n < 1 ? 1 : n;
    }
    XSQLDA* da() { return reinterpret_cast<XSQLDA*>(m_storage.data()); }

private:
    std::vector<char> m_storage;
};

ColumnType columnTypeOf(const XSQLVAR& var)
{
    // The lowest bit of sqltype only says whether NULL is possible and is masked off before
    // comparing.
    switch (var.sqltype & ~1) {
    case SQL_TEXT:
        return ColumnType::FixedText;
    case SQL_VARYING:
        return ColumnType::Text;
    case SQL_SHORT:
        // Firebird stores NUMERIC and DECIMAL as scaled integers: 12.34 arrives as 1234 with scale
        // -2, so a negative scale makes an integer type Decimal.
        return var.sqlscale < 0 ? ColumnType::Decimal : ColumnType::Int16;
    case SQL_LONG:
        return var.sqlscale < 0 ? ColumnType::Decimal : ColumnType::Int32;
    case SQL_INT64:
        return var.sqlscale < 0 ? ColumnType::Decimal : ColumnType::Int64;
    case SQL_FLOAT:
    case SQL_DOUBLE:
    case SQL_D_FLOAT:
        return ColumnType::Float;
    case SQL_TIMESTAMP:
        return ColumnType::Timestamp;
    case SQL_TYPE_DATE:
        return ColumnType::Date;
    case SQL_TYPE_TIME:
        return ColumnType::Time;
    case SQL_BLOB:
        return ColumnType::Blob;
    default:
        return ColumnType::Other;
    }
}

// Places the decimal point in text, without passing through floating point. Example: -5 at scale
// -2 has the digits "5", padded to "005", pointed to "0.05" and returned as "-0.05".
std::string scaledText(std::int64_t value, int scale)
{
    if (scale >= 0)
        return std::to_string(value);
    const bool negative = value < 0;
    // Negating in unsigned arithmetic also works for the smallest 64-bit value, whose positive
    // counterpart does not fit a signed one.
    const unsigned long long magnitude = negative ? 0ULL - static_cast<unsigned long long>(value)
                                                  : static_cast<unsigned long long>(value);
    std::string digits = std::to_string(magnitude);
    const std::size_t places = static_cast<std::size_t>(-scale);
    // Pads so that at least one digit stands before the point.
    if (digits.size() <= places)
        digits.insert(0, places - digits.size() + 1, '0');
    digits.insert(digits.size() - places, 1, '.');
    return negative ? "-" + digits : digits;
}

// ISC_TIME counts ten-thousandths of a second since midnight: 450305000 is 45030 s and 5000 parts,
// hence "12:30:30.5000".
std::string timeText(ISC_TIME t, bool withFraction)
{
    const unsigned fraction = t % 10000;
    const unsigned seconds = t / 10000;
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%02u:%02u:%02u", seconds / 3600, (seconds / 60) % 60,
                  seconds % 60);
    std::string text(buffer);
    if (withFraction && fraction != 0) {
        std::snprintf(buffer, sizeof buffer, ".%04u", fraction);
        text.append(buffer);
    }
    return text;
}

std::string dateText(ISC_DATE d)
{
    struct tm tm
    {
    };
    isc_decode_sql_date(&d, &tm);
    char buffer[32];
    // struct tm counts years from 1900 and months from 0.
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday);
    return buffer;
}

} // namespace

ErrorKind firebirdErrorKind(const std::vector<long>& codes)
{
    // A status vector holds a chain of codes, from the general (isc_dsql_error) to the
    // particular; the most telling one decides, in this order.
    auto has = [&codes](std::initializer_list<long> wanted) {
        // True when a wanted code stands anywhere in the chain. Priority thus comes from the order
        // of the tests below, not from the order of the codes, and moving a test can change the
        // result.
        return std::any_of(codes.begin(), codes.end(), [&wanted](long c) {
            return std::find(wanted.begin(), wanted.end(), c) != wanted.end();
        });
    };
    if (has({isc_network_error, isc_net_read_err, isc_net_write_err, isc_net_connect_err,
             isc_net_lookup_err, isc_lost_db_connection, isc_conn_lost, isc_shutdown,
             isc_att_shutdown, isc_bad_db_handle, isc_unavailable}))
        return ErrorKind::ConnectionLost;
    // isc_io_error also makes isConnectionLoss true, so such an error has connectionLost() set
    // while its kind says ServerFull.
    if (has({isc_io_error, isc_io_write_err, isc_io_read_err, isc_io_create_err, isc_io_open_err,
             isc_virmemexh, isc_bug_check}))
        return ErrorKind::ServerFull;
    if (has({isc_read_only_database, isc_read_only_trans}))
        return ErrorKind::ReadOnly;
    // A wait that timed out names the conflict it waited on as well: the time-out decides.
    if (has({isc_lock_timeout, isc_cancelled}))
        return ErrorKind::LockWait;
    if (has({isc_deadlock, isc_update_conflict}))
        return ErrorKind::Conflict;
    // Reached when neither a time-out nor a deadlock or update conflict is in the chain; a lock
    // conflict beside one of those was classified above.
    if (has({isc_lock_conflict}))
        return ErrorKind::LockWait;
    if (has({isc_no_priv}))
        return ErrorKind::NoPrivilege;
    if (has({isc_dsql_relation_err, isc_dsql_field_err}))
        return ErrorKind::MissingObject;
    if (has({isc_arith_except, isc_string_truncation, isc_numeric_out_of_range, isc_convert_error,
             isc_not_valid, isc_not_valid_for, isc_unique_key_violation, isc_no_dup,
             isc_foreign_key, isc_check_constraint, isc_malformed_string,
             isc_transliteration_failed, isc_date_range_exceeded, isc_datetime_range_exceeded}))
        return ErrorKind::RefusedValue;
    return ErrorKind::Unknown;
}

namespace {

// FbStatement keeps a reference to the connection and the connection creates statements, so one of
// them has to be declared ahead.
class FirebirdConnection;

// Firebird 3's client waits for its server's answer for as long as the connection lives:
// a server that hangs (stopped, starved, a host gone without a reset) holds the caller
// indefinitely. With a time-out set, this watchdog aborts the client side of the
// connection when a call has not returned in time; the call then fails as a lost
// connection.
class CallWatchdog
{
public:
    // Takes the address of the handle, not its value, so one watchdog serves later openings too.
    // The owner must keep that variable alive until the destructor has joined the thread.
    explicit CallWatchdog(isc_db_handle* db) : m_db(db), m_thread([this] { run(); }) {}
    ~CallWatchdog()
    {
        {
            std::lock_guard<std::mutex> lock(m_mutex);
            // Set under the mutex so that the thread cannot test m_stop, miss the notification and
            // then go to sleep for good.
            m_stop = true;
        }
        m_wake.notify_all();
        m_thread.join();
    }
    CallWatchdog(const CallWatchdog&) = delete;
    CallWatchdog& operator=(const CallWatchdog&) = delete;

    // Starts the clock for one call. The notification is needed because the thread may be sleeping
    // without a limit, or until an older deadline.
    void arm(int seconds)
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
        m_armed = true;
        m_fired = false;
        m_wake.notify_all();
    }
    // True when the time-out ran out during the call.
    bool disarm()
    {
        // The thread holds this mutex while it aborts, so disarm waits for a running abort to
        // finish and then sees m_fired. No wake-up is sent: the thread sleeps on to the old
        // deadline and finds itself disarmed.
        std::lock_guard<std::mutex> lock(m_mutex);
        m_armed = false;
        return std::exchange(m_fired, false);
    }

private:
    // Holds the mutex except while waiting. After each wake-up it looks at the state afresh, since
    // the cause may be a new arm, the stop, the deadline or nothing at all.
    void run()
    {
        std::unique_lock<std::mutex> lock(m_mutex);
        while (!m_stop) {
            if (!m_armed) {
                m_wake.wait(lock);
                continue;
            }
            m_wake.wait_until(lock, m_deadline);
            // The wait can end early or after the call was disarmed, so the flags and the clock
            // are tested again. Aborting without that would cut a healthy connection.
            if (m_armed && !m_stop && std::chrono::steady_clock::now() >= m_deadline) {
                ISC_STATUS_ARRAY status{};
                // Unlike the other calls on the attachment, this one is meant to be made from
                // another thread. It makes the blocked call return with an error, which guarded()
                // then reports as a time-out.
                fb_cancel_operation(status, m_db, fb_cancel_abort);
                m_armed = false;
                m_fired = true;
            }
        }
    }

    isc_db_handle* m_db;
    std::mutex m_mutex;
    std::condition_variable m_wake;
    std::chrono::steady_clock::time_point m_deadline;
    bool m_armed = false;
    bool m_fired = false;
    bool m_stop = false;
    std::thread m_thread; // last: starts once the state above exists
};

// Whether `word` stands in the text as a whole word, ignoring letter case.
bool containsWord(std::string_view text, std::string_view word)
{
    auto isWordChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '_';
    };
    // Adding on the left avoids the unsigned wrap-around of text.size() - word.size() when the
    // text is shorter than the word.
    for (std::size_t i = 0; i + word.size() <= text.size(); ++i) {
        if (!sameName(text.substr(i, word.size()), word))
            continue;
        const bool startOk = i == 0 || !isWordChar(text[i - 1]);
        const std::size_t end = i + word.size();
        // In "insert into selected_rows values (1)" the letters "select" are followed by 'e', so
        // they do not count as the word.
        const bool endOk = end == text.size() || !isWordChar(text[end]);
        if (startOk && endOk)
            return true;
    }
    return false;
}

// One prepared DSQL statement with its parameter and result buffers.
class FbStatement
{
public:
    // Parses the text without calling the server. prepare() must come next, inside a transaction;
    // after it run() may be called repeatedly.
    FbStatement(FirebirdConnection& connection, std::string_view sql);
    ~FbStatement();
    FbStatement(const FbStatement&) = delete;
    FbStatement& operator=(const FbStatement&) = delete;

    void prepare(isc_tr_handle* tr);
    // With a null result, rows are counted but not kept. Returns the rows fetched for a select,
    // otherwise the rows affected.
    std::int64_t run(isc_tr_handle* tr, const Params& params, RowSet* result);
    bool prepared() const { return m_handle != 0; }
    void drop();

private:
    void bindInput(const Params& params);
    void setupOutput();
    void readRow(isc_tr_handle* tr, RowSet& result);
    std::string readBlob(isc_tr_handle* tr, ISC_QUAD* id);
    std::int64_t affectedRows();

    // A reference: the connection has to outlive the statement.
    FirebirdConnection& m_connection;
    ParsedSql m_parsed;
    isc_stmt_handle m_handle = 0;
    int m_type = 0;
    bool m_singleRowInsert = false;
    Sqlda m_in;
    Sqlda m_out;
    // The XSQLVAR entries of m_in and m_out point into these buffers and indicator arrays, so they
    // must not be resized between filling the pointers and the server call.
    std::vector<std::vector<char>> m_inBuffers;
    std::vector<short> m_inNull;
    std::vector<std::vector<char>> m_outBuffers;
    std::vector<short> m_outNull;
    std::vector<short> m_inOriginalSubtype;
    // What the server described, saved because bindInput overwrites the descriptor with VARCHAR at
    // each run.
    std::vector<short> m_inOriginalType;
    std::vector<Column> m_columns;
};

// One attachment with at most one explicit transaction. Ad-hoc and prepared statements take the
// same path: inTransaction() supplies a transaction, guarded() times the call and FbStatement does
// the work. The object takes no lock for its own state, so callers keep to one thread at a time.
class FirebirdConnection final : public Connection
{
public:
    ~FirebirdConnection() override { close(); }

    void open(const ConnectionParams& params) override
    {
        // Reopening first ends the old attachment and its transaction; statements prepared on it
        // become invalid.
        close();
        prepareFirebirdEnvironment(params.database);
        std::string dpb;
        // The parameter block is a version byte followed by items of tag, one length byte and the
        // value: user "SYSDBA" is the tag, 6 and six characters.
        dpb.push_back(static_cast<char>(isc_dpb_version1));
        auto add = [&dpb](int tag, const std::string& value) {
            if (value.empty())
                return;
            dpb.push_back(static_cast<char>(tag));
            // The length has one byte, so 255 is the most a value can put in the block.
            dpb.push_back(static_cast<char>(value.size() > 255 ? 255 : value.size()));
            dpb.append(value, 0, 255);
        };
        add(isc_dpb_user_name, params.userName);
        add(isc_dpb_password, params.password);
        add(isc_dpb_lc_ctype, params.charset);
        // Firebird 3 encrypts the wire (Arc4, with an Srp login) when both ends allow it;
        // Required refuses a server that does not.
        if (params.wireCryptRequired)
            add(isc_dpb_config, "WireCrypt = Required");
        // A server that does not answer (host switched off) must not hold the caller for
        // the operating system's TCP time-out of minutes.
        const char timeoutSeconds =
            static_cast<char>(params.connectTimeoutSeconds > 0 && params.connectTimeoutSeconds < 127
                                  ? params.connectTimeoutSeconds
                                  : 10);
        // The item's value is a single byte too; settings outside 1 to 126 were replaced by 10
        // above.
        dpb.push_back(static_cast<char>(isc_dpb_connect_timeout));
        dpb.push_back(1);
        dpb.push_back(timeoutSeconds);
        // The client library does not expose its socket: the one that is new after the
        // attach is it.
        const std::set<int> socketsBefore =
            params.keepAliveSeconds > 0 ? socketDescriptors() : std::set<int>();
        ISC_STATUS_ARRAY status{};
        // The client requires a zero handle to attach. Using a local one leaves m_db at 0, and
        // isOpen() false, when attaching fails.
        isc_db_handle handle = 0;
        if (isc_attach_database(status, static_cast<short>(params.database.size()),
                                params.database.c_str(), &handle, static_cast<short>(dpb.size()),
                                dpb.data())) {
            // Whatever the reason (no file, no server, refused login), the database cannot
            // be reached: callers treat this as an outage. The message says where it was
            // looked for, which the server's own text often leaves out.
            throw DbError(statusMessage(status) + " [" + describeFirebirdTarget(params.database) +
                              "]",
                          true, static_cast<long>(status[1]));
        }
        m_db = handle;
        if (params.keepAliveSeconds > 0 && !isLocalFirebirdPath(params.database)) {
            for (const int fd : socketDescriptors()) {
                if (!socketsBefore.count(fd))
                    setKeepAlive(fd, params.keepAliveSeconds);
            }
        }
        // The lock time-out travels in one signed byte, hence the cap: 300 becomes 127 here, while
        // m_timeoutSeconds keeps 300 for the watchdog.
        m_lockTimeout = params.timeoutSeconds < 127 ? params.timeoutSeconds : 127;
        m_timeoutSeconds = params.timeoutSeconds;
        if (m_timeoutSeconds > 0 && !m_watchdog)
            m_watchdog = std::make_unique<CallWatchdog>(&m_db);
        ++m_generation;
        try {
            // Also the first proof that statements run. rdb$database holds exactly one row, so the
            // query yields one id; if it fails, the fresh attachment is closed again and open()
            // ends with an exception and no connection.
            const RowSet id = query("select current_connection as ID from rdb$database", {});
            m_sessionId = id.empty() ? std::string() : id.at(0, "ID").bytes;
        } catch (const DbError&) {
            close();
            throw;
        }
    }

    std::string sessionId() const override { return m_sessionId; }

    // The watchdog's abort ends this process's side only; a server that never saw the
    // connection go keeps the attachment, and its transaction's locks, until its own
    // keepalive gives up. Firebird lets a user end its own attachments this way.
    void endSession(const std::string& id) override
    {
        // Session ids are decimal numbers; an empty id, which sessionId() gives before the first
        // opening, is refused as well.
        if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos)
            throw DbError("Not a session id: " + id, false);
        // m_sessionId outlives close(), so this call does nothing for a lost session until the
        // connection has been opened again and holds a new id.
        if (id == m_sessionId)
            return;
        // Deleting the monitoring row tells Firebird to end that attachment. An id that is gone
        // matches no row, which is not an error.
        execute("delete from mon$attachments where mon$attachment_id = :Id",
                {{"Id", Value::text(id)}});
    }

    void close() override
    {
        try {
            guarded([&] {
                ISC_STATUS_ARRAY status{};
                // The transaction goes first because Firebird refuses to detach while one is
                // active. A successful call zeroes its handle itself; the assignment covers a
                // failed one.
                if (m_tr) {
                    if (isc_rollback_transaction(status, &m_tr))
                        m_tr = 0;
                }
                if (m_db) {
                    if (isc_detach_database(status, &m_db))
                        m_db = 0;
                }
                return std::int64_t{0};
            });
        } catch (const DbError&) {
            // Timed out: the watchdog closed the connection's client side.
        }
        // Repeated outside guarded() for the case that it threw. The new generation then tells
        // prepared statements that their attachment is gone.
        m_tr = 0;
        m_db = 0;
        ++m_generation;
    }

    bool isOpen() const override { return m_db != 0; }
    Driver driver() const override { return Driver::Firebird; }

    RowSet query(std::string_view sql, const Params& params) override
    {
        RowSet result;
        runAdHoc(sql, params, &result);
        return result;
    }

    std::int64_t execute(std::string_view sql, const Params& params) override
    {
        return runAdHoc(sql, params, nullptr);
    }

    std::unique_ptr<PreparedStatement> prepare(std::string_view sql) override;

    void begin() override
    {
        requireOpen();
        // Starting another would overwrite m_tr and leave the first transaction, with its locks,
        // out of reach.
        if (m_tr)
            throw DbError("A transaction is already active", false);
        guarded([&] {
            m_tr = startTransaction();
            return std::int64_t{0};
        });
    }

    void commit() override
    {
        // Nothing to commit is no error; the same holds for rollback().
        if (!m_tr)
            return;
        guarded([&] {
            ISC_STATUS_ARRAY status{};
            // A failed commit leaves the transaction active. It is rolled back and the handle
            // cleared, so inTransaction() turns false and later statements commit on their own
            // again; the commit's own error is the one raised.
            if (isc_commit_transaction(status, &m_tr)) {
                ISC_STATUS_ARRAY ignored{};
                isc_rollback_transaction(ignored, &m_tr);
                m_tr = 0;
                raise(status);
            }
            return std::int64_t{0};
        });
    }

    void rollback() override
    {
        if (!m_tr)
            return;
        guarded([&] {
            ISC_STATUS_ARRAY status{};
            // A failed rollback is not reported: the handle is given up, and just the watchdog's
            // time-out can still throw from here.
            if (isc_rollback_transaction(status, &m_tr))
                m_tr = 0;
            return std::int64_t{0};
        });
    }

    bool inTransaction() const override { return m_tr != 0; }

    isc_db_handle* dbHandle() { return &m_db; }
    unsigned generation() const { return m_generation; }

    void requireOpen() const
    {
        // Marked as a lost connection, so callers handle it like an outage and not like a bad
        // statement.
        if (!m_db)
            throw DbError("The database connection is not open", true);
    }

    isc_tr_handle startTransaction()
    {
        // Read committed with record versions lets a reader take the last committed version of a
        // row instead of waiting for its writer. With wait, a writer meeting another's change
        // waits for that transaction to end.
        std::string tpb = {isc_tpb_version3, isc_tpb_write, isc_tpb_read_committed,
                           isc_tpb_rec_version, isc_tpb_wait};
        if (m_lockTimeout > 0) {
            // A lock held by another transaction fails the statement after this long.
            tpb.push_back(static_cast<char>(isc_tpb_lock_timeout));
            // The length of the item's value, one byte; m_lockTimeout is at most 127 and fits.
            tpb.push_back(1);
            tpb.push_back(static_cast<char>(m_lockTimeout));
        }
        ISC_STATUS_ARRAY status{};
        isc_tr_handle tr = 0;
        if (isc_start_transaction(status, &tr, 1, &m_db, static_cast<unsigned short>(tpb.size()),
                                  tpb.data()))
            raise(status);
        return tr;
    }

    // Runs work inside the caller's transaction, or in one of its own that is committed
    // afterwards (rolled back on failure).
    template <typename Work> std::int64_t inTransaction(Work&& work)
    {
        // Tested outside guarded(), so a closed connection fails at once without starting the
        // watchdog.
        requireOpen();
        return guarded([&] { return inTransactionUnguarded(work); });
    }

    template <typename Work> std::int64_t inTransactionUnguarded(Work& work)
    {
        // Inside the caller's transaction nothing is committed or rolled back here, not even on
        // failure; that stays with commit() and rollback().
        if (m_tr)
            return work(&m_tr);
        isc_tr_handle tr = startTransaction();
        try {
            const std::int64_t n = work(&tr);
            ISC_STATUS_ARRAY status{};
            // raise() lands in the catch below. When the rollback here succeeded it has zeroed tr,
            // and the test there prevents a second one.
            if (isc_commit_transaction(status, &tr)) {
                ISC_STATUS_ARRAY ignored{};
                isc_rollback_transaction(ignored, &tr);
                raise(status);
            }
            return n;
        } catch (...) {
            ISC_STATUS_ARRAY ignored{};
            if (tr)
                isc_rollback_transaction(ignored, &tr);
            throw;
        }
    }

private:
    // Runs one call to the server under the watchdog (when a time-out is set); a call that
    // overran it fails as a lost connection, even one that returned just then.
    template <typename Work> std::int64_t guarded(Work&& work)
    {
        // A nested call runs under the outer call's deadline. Arming again would restart the
        // clock, and the inner disarm would leave the rest of the outer call unwatched.
        if (!m_watchdog || m_guardDepth > 0)
            return work();
        ++m_guardDepth;
        // The margin lets the server's own lock time-out answer first, as an ordinary error on a
        // living connection. With the 2 s given in Database.h, a setting of 10 aborts after 12 s.
        m_watchdog->arm(m_timeoutSeconds + kLockWaitMargin);
        const auto release = [this] {
            --m_guardDepth;
            return m_watchdog->disarm();
        };
        std::int64_t n = 0;
        try {
            n = work();
        } catch (const DbError&) {
            // An aborted call usually fails with some network error; once the watchdog has fired,
            // the time-out is the real cause and replaces it.
            if (release())
                throw timedOut();
            throw;
        } catch (...) {
            release();
            throw;
        }
        // The work may finish just as the watchdog fires. The connection has then been aborted, so
        // the result is dropped in favour of the error.
        if (release())
            throw timedOut();
        return n;
    }

    // connectionLost is set, but the handles stay as they are until close() clears them; open()
    // does that first.
    DbError timedOut() const
    {
        return DbError("The Firebird server did not answer within " +
                           std::to_string(m_timeoutSeconds + kLockWaitMargin) +
                           " s; the connection was closed",
                       true);
    }

    std::int64_t runAdHoc(std::string_view sql, const Params& params, RowSet* result)
    {
        // Lives outside the work so that its destructor frees the server's statement after the
        // transaction has ended, on success and on failure.
        FbStatement statement(*this, sql);
        return inTransaction([&](isc_tr_handle* tr) {
            statement.prepare(tr);
            return statement.run(tr, params, result);
        });
    }

    isc_db_handle m_db = 0;
    std::string m_sessionId; // of the last opening, kept after close()
    int m_lockTimeout = 0;   // seconds, at most 127; 0 waits as long as the lock is held
    isc_tr_handle m_tr = 0;
    unsigned m_generation = 0;
    int m_timeoutSeconds = 0; // 0: calls wait as long as the server takes
    int m_guardDepth = 0;
    std::unique_ptr<CallWatchdog> m_watchdog; // last: its thread ends before m_db goes
};

class FbPrepared final : public PreparedStatement
{
public:
    FbPrepared(FirebirdConnection& connection, std::string_view sql)
        : m_connection(connection), m_statement(connection, sql), m_guard(connection)
    {
        // The transaction used for preparing ends here, yet the handle stays usable: it belongs to
        // the attachment, and each later run brings its own transaction.
        m_connection.inTransaction([&](isc_tr_handle* tr) {
            m_statement.prepare(tr);
            return std::int64_t{0};
        });
    }
    ~FbPrepared() override
    {
        // Runs before the destructor of m_statement. After a reopening isOpen() is true again, and
        // without drop() a handle of the old attachment would be freed on the new one.
        if (!m_guard.valid())
            m_statement.drop();
    }

    std::int64_t execute(const Params& params) override
    {
        // Checked before touching the handle, since it is worthless once the connection was
        // closed, even if it has been opened again.
        m_guard.check();
        return m_connection.inTransaction(
            [&](isc_tr_handle* tr) { return m_statement.run(tr, params, nullptr); });
    }

    RowSet query(const Params& params) override
    {
        m_guard.check();
        RowSet result;
        m_connection.inTransaction(
            [&](isc_tr_handle* tr) { return m_statement.run(tr, params, &result); });
        return result;
    }

private:
    FirebirdConnection& m_connection;
    FbStatement m_statement;
    OpeningGuard<FirebirdConnection> m_guard;
};

std::unique_ptr<PreparedStatement> FirebirdConnection::prepare(std::string_view sql)
{
    requireOpen();
    return std::make_unique<FbPrepared>(*this, sql);
}

FbStatement::FbStatement(FirebirdConnection& connection, std::string_view sql)
    : m_connection(connection), m_parsed(parseNamedParameters(sql))
{
}

FbStatement::~FbStatement()
{
    // A handle that prepare() allocated before failing is released here as well, provided the
    // connection is still open.
    if (m_handle && m_connection.isOpen()) {
        ISC_STATUS_ARRAY status{};
        isc_dsql_free_statement(status, &m_handle, DSQL_drop);
    }
}

void FbStatement::drop()
{
    // The attachment is gone: the server side of the handle went with it.
    m_handle = 0;
}

void FbStatement::prepare(isc_tr_handle* tr)
{
    ISC_STATUS_ARRAY status{};
    if (isc_dsql_allocate_statement(status, m_connection.dbHandle(), &m_handle))
        raise(status);
    // Room for 16 columns spares most statements a second describe. With 20 the server sets sqld
    // to 20 while sqln is 16, and the descriptor is enlarged and filled again below.
    m_out.resize(16);
    if (isc_dsql_prepare(status, tr, &m_handle, 0, m_parsed.text.c_str(), kDialect, m_out.da()))
        raise(status);
    if (m_out.da()->sqld > m_out.da()->sqln) {
        m_out.resize(m_out.da()->sqld);
        if (isc_dsql_describe(status, &m_handle, kDialect, m_out.da()))
            raise(status);
    }
    // The names found by the parser normally match the server's count; should it report more
    // parameters, the descriptor grows as for the columns.
    m_in.resize(static_cast<short>(m_parsed.names.size()));
    if (isc_dsql_describe_bind(status, &m_handle, kDialect, m_in.da()))
        raise(status);
    if (m_in.da()->sqld > m_in.da()->sqln) {
        m_in.resize(m_in.da()->sqld);
        if (isc_dsql_describe_bind(status, &m_handle, kDialect, m_in.da()))
            raise(status);
    }
    const short inCount = m_in.da()->sqld;
    m_inOriginalType.resize(static_cast<std::size_t>(inCount));
    m_inOriginalSubtype.resize(static_cast<std::size_t>(inCount));
    for (short i = 0; i < inCount; ++i) {
        m_inOriginalType[static_cast<std::size_t>(i)] = m_in.da()->sqlvar[i].sqltype & ~1;
        m_inOriginalSubtype[static_cast<std::size_t>(i)] = m_in.da()->sqlvar[i].sqlsubtype;
    }

    static const char request[] = {isc_info_sql_stmt_type};
    char info[16]{};
    if (isc_dsql_sql_info(status, &m_handle, sizeof request, request, sizeof info, info))
        raise(status);
    // The answer is the item byte, a two-byte length, then the type number of that length;
    // isc_vax_integer reads the low byte first whatever the machine's order.
    if (info[0] == isc_info_sql_stmt_type) {
        const short length = static_cast<short>(isc_vax_integer(info + 1, 2));
        m_type = static_cast<int>(isc_vax_integer(info + 3, length));
    }
    // "insert ... values (...)" puts exactly one row or fails; asking the server for the
    // count would cost a round trip per row on the daemon's hot path.
    m_singleRowInsert =
        m_type == isc_info_sql_stmt_insert && !containsWord(m_parsed.text, "select");
    // Must follow the last resize and describe, which would erase the buffer pointers it sets.
    setupOutput();
}

void FbStatement::setupOutput()
{
    XSQLDA* da = m_out.da();
    const auto count = static_cast<std::size_t>(da->sqld);
    m_outBuffers.assign(count, {});
    m_outNull.assign(count, 0);
    m_columns.clear();
    for (std::size_t i = 0; i < count; ++i) {
        XSQLVAR& var = da->sqlvar[i];
        std::size_t size = static_cast<std::size_t>(var.sqllen);
        // A VARCHAR value is preceded by a two-byte length that sqllen leaves out: 30 bytes of
        // text need 32, and with the 8 spare ones the buffer has 40.
        if ((var.sqltype & ~1) == SQL_VARYING)
            size += sizeof(short);
        m_outBuffers[i].assign(size + 8, 0);
        var.sqldata = m_outBuffers[i].data();
        var.sqlind = &m_outNull[i];
        // Marks even a NOT NULL column as nullable, so that the indicator is filled in; readRow
        // relies on it for each column.
        var.sqltype |= 1;
        Column column;
        // The alias is not zero-terminated, so its stated length has to be used.
        column.name.assign(var.aliasname, static_cast<std::size_t>(var.aliasname_length));
        column.type = columnTypeOf(var);
        column.size = var.sqllen;
        // Firebird gives decimal places as a negative exponent; Column::scale counts them upwards,
        // so -2 becomes 2.
        column.scale = -var.sqlscale;
        m_columns.push_back(std::move(column));
    }
}

void FbStatement::bindInput(const Params& params)
{
    const std::vector<const Value*> values = orderParameters(m_parsed, params);
    XSQLDA* da = m_in.da();
    // A '?' written directly in the statement has no name, so the server would count more
    // parameters than there are values.
    if (static_cast<std::size_t>(da->sqld) != values.size())
        throw DbError("Parameter count mismatch", false);
    m_inBuffers.assign(values.size(), {});
    // Sized once before the loop: growing it later would move the indicators that sqlind already
    // points to.
    m_inNull.assign(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        XSQLVAR& var = da->sqlvar[i];
        const Value& value = *values[i];
        const std::string text = value.asText();
        // The longest VARCHAR Firebird has, in bytes; it also keeps the length within a short.
        if (text.size() > 32765)
            throw DbError("Parameter value too long", false);
        std::vector<char>& buffer = m_inBuffers[i];
        // Two bytes of length, the text and one spare byte: "abc" takes 6.
        buffer.resize(sizeof(short) + text.size() + 1);
        const short length = static_cast<short>(text.size());
        std::memcpy(buffer.data(), &length, sizeof length);
        std::memcpy(buffer.data() + sizeof length, text.data(), text.size());
        const short original = m_inOriginalType[i];
        const bool wasText = original == SQL_TEXT || original == SQL_VARYING;
        var.sqltype = SQL_VARYING | 1;
        // For text the subtype holds the character set; keeping the column's own means the bytes
        // are taken as already in it. For other types the number means something else and is
        // cleared.
        var.sqlsubtype = wasText ? m_inOriginalSubtype[i] : 0;
        var.sqlscale = 0;
        var.sqllen = length;
        var.sqldata = buffer.data();
        // A negative indicator makes the value NULL; the empty text in the buffer is then ignored.
        m_inNull[i] = value.isNull() ? -1 : 0;
        var.sqlind = &m_inNull[i];
    }
}

std::int64_t FbStatement::run(isc_tr_handle* tr, const Params& params, RowSet* result)
{
    bindInput(params);
    ISC_STATUS_ARRAY status{};
    // Without parameters the API is given a null pointer instead of an empty descriptor.
    XSQLDA* in = m_in.da()->sqld > 0 ? m_in.da() : nullptr;
    const bool isSelect =
        m_type == isc_info_sql_stmt_select || m_type == isc_info_sql_stmt_select_for_upd;
    if (isSelect) {
        if (isc_dsql_execute(status, tr, &m_handle, kDialect, in))
            raise(status);
        if (result)
            result->columns = m_columns;
        std::int64_t count = 0;
        for (;;) {
            const ISC_STATUS rc = isc_dsql_fetch(status, &m_handle, kDialect, m_out.da());
            // 100 is the fetch call's end of rows, not an error.
            if (rc == 100)
                break;
            if (rc) {
                ISC_STATUS_ARRAY ignored{};
                // DSQL_close ends the cursor but keeps the prepared statement, so a failed fetch
                // does not cost a prepared statement its handle.
                isc_dsql_free_statement(ignored, &m_handle, DSQL_close);
                raise(status);
            }
            ++count;
            if (result)
                readRow(tr, *result);
        }
        // An open cursor would make the next execute of the same handle fail.
        if (isc_dsql_free_statement(status, &m_handle, DSQL_close))
            raise(status);
        return count;
    }
    XSQLDA* out = m_out.da()->sqld > 0 ? m_out.da() : nullptr;
    // A statement with RETURNING is no select: its single row comes back through out directly,
    // without a cursor.
    if (isc_dsql_execute2(status, tr, &m_handle, kDialect, in, out))
        raise(status);
    if (result && out) {
        result->columns = m_columns;
        readRow(tr, *result);
    }
    return m_singleRowInsert ? 1 : affectedRows();
}

std::int64_t FbStatement::affectedRows()
{
    static const char request[] = {isc_info_sql_records};
    char info[64]{};
    ISC_STATUS_ARRAY status{};
    if (isc_dsql_sql_info(status, &m_handle, sizeof request, request, sizeof info, info))
        raise(status);
    if (info[0] != isc_info_sql_records)
        return 0;
    std::int64_t total = 0;
    // Skips the outer item byte and its two-byte length. Inside follow counters of the same shape,
    // up to isc_info_end.
    const char* p = info + 3;
    const char* end = info + sizeof info;
    while (p < end && *p != isc_info_end) {
        const char item = *p++;
        const short length = static_cast<short>(isc_vax_integer(p, 2));
        p += 2;
        const ISC_LONG value = isc_vax_integer(p, length);
        p += length;
        // The reply also carries a count of rows selected, which is left out. A MERGE that inserts
        // 2 rows and updates 3 gives 5.
        if (item == isc_info_req_insert_count || item == isc_info_req_update_count ||
            item == isc_info_req_delete_count)
            total += value;
    }
    return total;
}

// Needs the transaction in which the row was fetched, which is why run() reads blobs during the
// fetch loop and not afterwards.
std::string FbStatement::readBlob(isc_tr_handle* tr, ISC_QUAD* id)
{
    ISC_STATUS_ARRAY status{};
    isc_blob_handle blob = 0;
    if (isc_open_blob2(status, m_connection.dbHandle(), tr, &blob, id, 0, nullptr))
        raise(status);
    std::string data;
    char segment[8192];
    for (;;) {
        unsigned short got = 0;
        const ISC_STATUS rc = isc_get_segment(status, &blob, &got, sizeof segment, segment);
        // isc_segment means the segment was larger than the buffer: the part received is valid and
        // the next call goes on from there.
        if (rc == 0 || status[1] == isc_segment) {
            data.append(segment, got);
            continue;
        }
        if (status[1] == isc_segstr_eof)
            break;
        ISC_STATUS_ARRAY ignored{};
        isc_close_blob(ignored, &blob);
        raise(status);
    }
    isc_close_blob(status, &blob);
    return data;
}

void FbStatement::readRow(isc_tr_handle* tr, RowSet& result)
{
    XSQLDA* da = m_out.da();
    std::vector<Cell> row(static_cast<std::size_t>(da->sqld));
    for (short i = 0; i < da->sqld; ++i) {
        const XSQLVAR& var = da->sqlvar[i];
        Cell& cell = row[static_cast<std::size_t>(i)];
        // Negative means NULL; the cell keeps its defaults, null and no bytes.
        if (*var.sqlind < 0)
            continue;
        cell.null = false;
        const char* data = var.sqldata;
        switch (var.sqltype & ~1) {
        case SQL_TEXT:
            cell.bytes.assign(data, static_cast<std::size_t>(var.sqllen));
            break;
        case SQL_VARYING: {
            short length = 0;
            // memcpy, here and below, because a char buffer may not be read through a pointer to
            // another type.
            std::memcpy(&length, data, sizeof length);
            cell.bytes.assign(data + sizeof length, static_cast<std::size_t>(length));
            break;
        }
        case SQL_SHORT: {
            short v = 0;
            std::memcpy(&v, data, sizeof v);
            cell.bytes = scaledText(v, var.sqlscale);
            break;
        }
        case SQL_LONG: {
            ISC_LONG v = 0;
            std::memcpy(&v, data, sizeof v);
            cell.bytes = scaledText(v, var.sqlscale);
            break;
        }
        case SQL_INT64: {
            ISC_INT64 v = 0;
            std::memcpy(&v, data, sizeof v);
            cell.bytes = scaledText(v, var.sqlscale);
            break;
        }
        case SQL_FLOAT: {
            float v = 0;
            std::memcpy(&v, data, sizeof v);
            char buffer[64];
            // 7 digits for float and 15 for double are what the types carry reliably; more would
            // turn 0.1 into 0.10000000000000001.
            std::snprintf(buffer, sizeof buffer, "%.7g", static_cast<double>(v));
            cell.bytes = buffer;
            break;
        }
        case SQL_DOUBLE:
        case SQL_D_FLOAT: {
            double v = 0;
            std::memcpy(&v, data, sizeof v);
            char buffer[64];
            std::snprintf(buffer, sizeof buffer, "%.15g", v);
            cell.bytes = buffer;
            break;
        }
        case SQL_TIMESTAMP: {
            ISC_TIMESTAMP ts{};
            std::memcpy(&ts, data, sizeof ts);
            cell.bytes = dateText(ts.timestamp_date) + " " + timeText(ts.timestamp_time, true);
            break;
        }
        case SQL_TYPE_DATE: {
            ISC_DATE d{};
            std::memcpy(&d, data, sizeof d);
            cell.bytes = dateText(d);
            break;
        }
        case SQL_TYPE_TIME: {
            ISC_TIME t{};
            std::memcpy(&t, data, sizeof t);
            cell.bytes = timeText(t, true);
            break;
        }
        case SQL_BLOB: {
            ISC_QUAD id{};
            std::memcpy(&id, data, sizeof id);
            // The row holds just the blob's id; the contents take further calls to the server, for
            // each blob cell.
            cell.bytes = readBlob(tr, &id);
            break;
        }
        case SQL_BOOLEAN:
            cell.bytes = data[0] ? "true" : "false";
            break;
        default:
            // A type without a case above is delivered as NULL, so callers cannot tell it from a
            // real NULL except by the column's type.
            cell.null = true;
            break;
        }
    }
    result.rows.push_back(std::move(row));
}

} // namespace

std::unique_ptr<Connection> makeFirebirdConnection()
{
    return std::make_unique<FirebirdConnection>();
}

} // namespace telvane::db
