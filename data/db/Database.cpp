/*
 * Does the engine-independent work of the database layer: turning named parameters into '?'
 * markers, pairing them with the caller's values, finding result cells by name and picking the
 * engine. parseNamedParameters yields a statement's text with lower-case names in marker order,
 * and orderParameters walks those names to line up the values. For embedded Firebird,
 * prepareFirebirdEnvironment chooses a private root folder and has FirebirdRootProblem vet it.
 * That has to come before the first client call, since the choice travels in environment
 * variables, and it is remembered for the whole process.
 */
#include "Database.h"
#include "OpeningGuard.h"

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <mutex>

namespace telvane::db {

// Idle time plus three unanswered probes decide when a silent peer is given up: 60 gives probes 10
// s apart, so about 60 + 3 * 10 = 90 s. Failures of setsockopt are ignored, because the connection
// works without keepalive too.
void setKeepAlive(int fd, int seconds)
{
    if (fd < 0 || seconds <= 0)
        return;
    sockaddr_storage address{};
    socklen_t length = sizeof address;
    // The TCP options below mean nothing on a unix socket, and getsockname fails for a descriptor
    // that is no socket, so both leave here untouched.
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0 ||
        (address.ss_family != AF_INET && address.ss_family != AF_INET6))
        return;
    const int on = 1;
    // The floor of 5 s keeps short settings from probing too fast: 12 / 6 would be 2.
    const int interval = std::max(5, seconds / 6);
    const int count = 3;
    ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &seconds, sizeof seconds);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
    ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
}

std::string Value::asText() const
{
    switch (m_kind) {
    case Kind::Null:
        return {};
    case Kind::Text:
        return m_text;
    case Kind::Int16:
    case Kind::Int32:
        return std::to_string(m_int);
    }
    return {};
}

bool sameName(std::string_view a, std::string_view b)
{
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The casts matter: tolower on a negative char, as bytes above 127 are where char is
        // signed, is undefined.
        if (std::tolower(static_cast<unsigned char>(a[i])) !=
            std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

int RowSet::columnIndex(std::string_view name) const
{
    // With two columns of one name the leftmost is found.
    for (std::size_t i = 0; i < columns.size(); ++i) {
        if (sameName(columns[i].name, name))
            return static_cast<int>(i);
    }
    return -1;
}

const Cell& RowSet::at(std::size_t row, std::string_view column) const
{
    const int index = columnIndex(column);
    if (index < 0)
        throw DbError("Field '" + std::string(column) + "' not found", false);
    // A row past the end throws std::out_of_range from vector::at, not DbError, so callers check
    // empty() first.
    return rows.at(row).at(static_cast<std::size_t>(index));
}

namespace {
bool isNameChar(char c)
{
    return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '$';
}
} // namespace

// Example: "a = :ID and b = ':x'" becomes "a = ? and b = ':x'" with names {"id"}. A name used
// twice gives two markers and two entries, so names.size() equals the number of markers written
// here.
ParsedSql parseNamedParameters(std::string_view sql)
{
    ParsedSql out;
    out.text.reserve(sql.size());
    std::size_t i = 0;
    while (i < sql.size()) {
        const char c = sql[i];
        if (c == '\'' || c == '"') {
            // Copy a quoted literal or identifier whole; a doubled quote stays inside it.
            const std::size_t start = i++;
            while (i < sql.size()) {
                if (sql[i] == c) {
                    // Skipping both quotes keeps 'it''s :x' one literal; ending at the first would
                    // expose :x as a parameter. A literal that is not closed runs to the end of
                    // the text.
                    if (i + 1 < sql.size() && sql[i + 1] == c) {
                        i += 2;
                        continue;
                    }
                    ++i;
                    break;
                }
                ++i;
            }
            out.text.append(sql.substr(start, i - start));
            continue;
        }
        // Tested before the parameter case, otherwise the second ':' of "x::int" would start a
        // parameter named int.
        if (c == ':' && i + 1 < sql.size() && sql[i + 1] == ':') {
            out.text.append("::");
            i += 2;
            continue;
        }
        if (c == ':' && i + 1 < sql.size() && isNameChar(sql[i + 1])) {
            std::size_t j = i + 1;
            while (j < sql.size() && isNameChar(sql[j]))
                ++j;
            std::string name(sql.substr(i + 1, j - i - 1));
            for (char& ch : name)
                ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
            out.names.push_back(std::move(name));
            out.text.push_back('?');
            i = j;
            continue;
        }
        out.text.push_back(c);
        ++i;
    }
    return out;
}

// The pointers refer into params, which must outlive the result and stay unchanged while it is
// used.
std::vector<const Value*> orderParameters(const ParsedSql& parsed, const Params& params)
{
    std::vector<const Value*> ordered;
    ordered.reserve(parsed.names.size());
    for (std::size_t i = 0; i < parsed.names.size(); ++i) {
        const std::string& name = parsed.names[i];
        // Values given in the statement's order (long multi-row statements) are found at
        // once.
        if (i < params.size() && sameName(params[i].first, name)) {
            ordered.push_back(&params[i].second);
            continue;
        }
        // Out of order, the list is searched from the front, so the first entry of that name
        // supplies the value.
        const Value* found = nullptr;
        for (const auto& [key, value] : params) {
            if (sameName(key, name)) {
                found = &value;
                break;
            }
        }
        if (!found)
            throw DbError("No value for parameter ':" + name + "'", false);
        ordered.push_back(found);
    }
    return ordered;
}

bool isLocalFirebirdPath(std::string_view database)
{
    if (database.empty())
        return false;
    if (database.substr(0, 6) == "inet:/" || database.substr(0, 6) == "xnet:/" ||
        database.substr(0, 6) == "wnet:/")
        return false;
    // "host:path" or "host/port:path": a ':' before the first '/' names a server.
    const std::size_t colon = database.find(':');
    const std::size_t slash = database.find('/');
    if (colon == std::string_view::npos)
        return true;
    // A colon after the first slash belongs to the path: "/data/a:b.fdb" is local, while in
    // "srv:/data/a.fdb" the colon at 3 precedes the slash at 4 and names a server.
    return slash != std::string_view::npos && slash < colon && database[0] == '/';
}

std::string prepareFirebirdEnvironment(const std::string& database)
{
    static std::mutex mutex;
    // Stays false when no root was found, so a later database may still settle it; once true, the
    // answer holds until the process ends.
    static bool decided = false;
    static std::string root;

    std::lock_guard<std::mutex> lock(mutex);
    if (decided)
        return root;
    // A root already in the environment wins, and no folder beside the database is looked for.
    if (const char* env = std::getenv("FIREBIRD"); env && *env) {
        decided = true;
        root = env;
        return root;
    }
    if (!isLocalFirebirdPath(database))
        return {}; // a server path needs nothing; a later local path may still decide

    namespace fs = std::filesystem;
    std::error_code ec;
    const fs::path file = fs::absolute(fs::path(database), ec);
    if (ec)
        return {};
    const fs::path candidate = file.parent_path() / ".firebird";
    if (!fs::exists(candidate / "firebird.conf", ec))
        return {};
    // Checked before decided is set: a refused folder is examined again at the next opening and
    // can be accepted once it has been put right.
    if (const std::string problem = FirebirdRootProblem(candidate.string(), file.string());
        !problem.empty())
        throw DbError(problem + " [embedded database " + database + "]", true);
    decided = true;
    root = candidate.string();
    ::setenv("FIREBIRD", root.c_str(), 1);
    // A lock folder named from outside is kept even when the root is chosen here.
    if (const char* lockEnv = std::getenv("FIREBIRD_LOCK"); !lockEnv || !*lockEnv)
        ::setenv("FIREBIRD_LOCK", (candidate / "lock").c_str(), 1);
    return root;
}

std::string FirebirdRootProblem(const std::string& root, const std::string& databaseFile)
{
    const std::string lock = root + "/lock";
    struct stat rootInfo
    {
    };
    struct stat lockInfo
    {
    };
    // lstat looks at the link itself where stat would follow it, so a symbolic link to a folder
    // fails S_ISDIR.
    if (::lstat(root.c_str(), &rootInfo) != 0 || !S_ISDIR(rootInfo.st_mode))
        return root + " がフォルダではありません (シンボリックリンクは使いません)";
    if (::lstat(lock.c_str(), &lockInfo) != 0 || !S_ISDIR(lockInfo.st_mode))
        return lock + " がフォルダではありません (シンボリックリンクは使いません)";
    struct stat fileInfo
    {
    };
    const bool fileThere = ::stat(databaseFile.c_str(), &fileInfo) == 0;
    for (const auto& [path, info] : {std::pair{root, rootInfo}, std::pair{lock, lockInfo}}) {
        // Both folders need the root folder's owner, and that owner must be root or the database
        // file's owner. While the file does not exist yet, the second comparison is dropped.
        const bool ownerOk = info.st_uid == rootInfo.st_uid &&
                             (info.st_uid == 0 || !fileThere || info.st_uid == fileInfo.st_uid);
        if (!ownerOk)
            return path + " の所有者がデータベースの所有者と違います";
        if (info.st_mode & S_IWOTH)
            return path + " は誰でも書き込めます";
    }
    // The root holds firebird.conf and the character-set module every sharer loads.
    if (rootInfo.st_mode & S_IWGRP)
        return root + " にグループが書き込めます (所有者だけにしてください)";
    const bool shared = (lockInfo.st_mode & S_IWGRP) != 0;
    if (shared && !(lockInfo.st_mode & S_ISVTX))
        return lock + " にスティッキービットがありません (chmod +t)";
    std::error_code ec;
    // A folder that cannot be listed yields an end iterator, so the loop is skipped and ec reports
    // the reason after it.
    for (const auto& entry : std::filesystem::directory_iterator(lock, ec)) {
        if (entry.is_symlink(ec))
            return entry.path().string() + " はシンボリックリンクです。開きません";
    }
    if (ec)
        return lock + ": " + ec.message();
    if (shared && ::geteuid() == 0)
        return "グループで共有するデータベースを root では開きません (ロックファイルが他の利用者に"
               "使えなくなります)。グループの利用者で実行してください";
    return {};
}

// Declared here because Database.h offers just Connection::create; they return the interface, so
// no client library header is needed in this place.
std::unique_ptr<Connection> makeFirebirdConnection();
std::unique_ptr<Connection> makeMySqlConnection();

void SetTransportSecurity(ConnectionParams& params, std::string_view tls, std::string_view caFile,
                          std::string_view wireCrypt)
{
    params.tls = sameName(tls, "required") ? ConnectionParams::Tls::Required
                 : sameName(tls, "no")     ? ConnectionParams::Tls::Off
                                           : ConnectionParams::Tls::Prefer;
    params.tlsCaFile = std::string(caFile);
    params.wireCryptRequired = sameName(wireCrypt, "required");
}

std::unique_ptr<Connection> Connection::create(int driver)
{
    switch (driver) {
    case 0:
        return makeFirebirdConnection();
    case 1:
        return makeMySqlConnection();
    default:
        return nullptr;
    }
}

} // namespace telvane::db
