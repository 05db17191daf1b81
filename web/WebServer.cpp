/*
 * Serves the signed-in web pages, a JSON API and a push stream over HTTPS, with password logins
 * kept as cookie sessions. Each accepted socket becomes a Connection, which reads one request,
 * passes it to Impl::handle() and reads the next one once the answer is written, unless the
 * request turns it into a push stream. Sessions, accounts, login throttle, hub and counters have
 * no locks: once start() has launched the single I/O thread they are touched there. Password
 * hashing runs on a small pool, and its results, like the data handler's answers and published
 * events, are posted back to that thread. A one-second sweep drops expired sessions, picks up a
 * changed accounts file and closes streams whose session has ended.
 */
#include "WebServer.h"

#include "Json.h"
#include "PushHub.h"
#include "Sessions.h"

#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>

#include <QtDebug>

#include <malloc.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <deque>
#include <filesystem>
#include <thread>
#include <unordered_map>

namespace telvane::web {

namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using namespace std::chrono_literals;

namespace {

// Browsers accept a __Host- cookie only with Secure, Path=/ and no Domain, so every Set-Cookie for
// these two names has to keep those attributes, including the ones that clear them with Max-Age=0.
constexpr const char* kSessionCookie = "__Host-tvsid";
constexpr const char* kLoginCookie = "__Host-tvlogin";
// Without 'unsafe-inline', default-src 'self' also blocks inline scripts and styles: whatever the
// pages need has to come from files of this server, as /app.js and /login.js do.
constexpr const char* kCsp =
    "default-src 'self'; object-src 'none'; base-uri 'none'; frame-ancestors 'none'; "
    "form-action 'self'";

// The login page's one message for every refusal: an unknown name and a wrong password
// read the same.
constexpr const char* kRefused = "ユーザー名またはパスワードが違います。";
constexpr const char* kLocked =
    "ログインの失敗が続いたため、しばらく受け付けません。少し待ってからもう一度お試しください。";
constexpr const char* kBusy = "ただいま混み合っています。少し待ってからもう一度お試しください。";
// Answers a CSRF token that does not match, both on the login page and in the JSON of a password
// change.
constexpr const char* kStale = "画面の有効期限が切れました。もう一度ログインしてください。";

// Value of one hex digit in either case, so 'c' and 'C' both give 12; anything else gives -1,
// which urlDecode() uses to recognise a broken escape.
int fromHex(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Decodes form encoding: "a%20b+c" becomes "a b c". A % without two hex digits after it is kept as
// it stands, so "100%" and "%zz" come through unchanged instead of failing.
std::string urlDecode(std::string_view s)
{
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] == '+') {
            out += ' ';
        } else if (s[i] == '%' && i + 2 < s.size() && fromHex(s[i + 1]) >= 0 &&
                   fromHex(s[i + 2]) >= 0) {
            out += char(fromHex(s[i + 1]) * 16 + fromHex(s[i + 2]));
            // The loop's own ++i passes the % and this passes the two digits, so a decoded
            // character is never read as the start of another escape: "%2541" gives "%41", not
            // "A".
            i += 2;
        } else {
            out += s[i];
        }
    }
    return out;
}

// Splits a form body or query string into fields. The first of several equal names wins and pairs
// without a name are dropped: "a=1&a=2&b&=x" gives a="1" and b="".
std::map<std::string, std::string> parseForm(std::string_view s)
{
    std::map<std::string, std::string> fields;
    while (!s.empty()) {
        const auto amp = s.find('&');
        const std::string_view pair = s.substr(0, amp);
        const auto eq = pair.find('=');
        // Splitting comes before decoding, so an encoded & or = inside a value does not break it
        // up. Only the first = separates, so "k=1=2" gives the value "1=2".
        std::string key = urlDecode(pair.substr(0, eq));
        std::string value =
            eq == std::string_view::npos ? std::string() : urlDecode(pair.substr(eq + 1));
        if (!key.empty() && !fields.count(key))
            fields.emplace(std::move(key), std::move(value));
        if (amp == std::string_view::npos)
            break;
        s.remove_prefix(amp + 1);
    }
    return fields;
}

// Finds one cookie in a Cookie header such as "a=1; b=2" and returns its value undecoded; the
// first match wins. A missing cookie and one with an empty value both give an empty string, which
// the callers treat as no cookie.
std::string cookieValue(std::string_view header, std::string_view name)
{
    while (!header.empty()) {
        const auto semi = header.find(';');
        std::string_view part = header.substr(0, semi);
        // Browsers separate cookies with "; ", so every part after the first begins with a space
        // that would spoil the comparison of the name.
        while (!part.empty() && part.front() == ' ')
            part.remove_prefix(1);
        const auto eq = part.find('=');
        if (eq != std::string_view::npos && part.substr(0, eq) == name)
            return std::string(part.substr(eq + 1));
        if (semi == std::string_view::npos)
            break;
        header.remove_prefix(semi + 1);
    }
    return {};
}

// The search goes on behind the inserted text, so a replacement that contains the placeholder
// itself is not expanded again and the loop ends. from must not be empty, since an empty string is
// found at every position.
std::string replaceAll(std::string text, std::string_view from, std::string_view to)
{
    for (auto pos = text.find(from); pos != std::string::npos;
         pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

// Text into an HTML page (the login page's fixed messages and hex tokens only).
std::string htmlText(std::string_view s)
{
    // Both quote characters are escaped as well, so the result also fits inside a quoted attribute
    // value.
    std::string out;
    for (char c : s) {
        switch (c) {
        case '&':
            out += "&amp;";
            break;
        case '<':
            out += "&lt;";
            break;
        case '>':
            out += "&gt;";
            break;
        case '"':
            out += "&quot;";
            break;
        case '\'':
            out += "&#39;";
            break;
        default:
            out += c;
        }
    }
    return out;
}

using Request = http::request<http::string_body>;
using Response = http::response<http::string_body>;

} // namespace

// Holds the server's whole state. Its methods apart from start() and stop() expect the I/O thread;
// start() may call accept() and sweep() itself only because that thread does not exist yet.
class WebServer::Impl
{
public:
    class Connection;

    // The later initialisers read m_settings, not the parameter, which has been moved from by
    // then. That works because m_settings is declared first, and members are initialised in order
    // of declaration. An empty State gives both the session store and the hub an empty path.
    Impl(WebSettings settings, StaticFiles files)
        : m_settings(std::move(settings)), m_files(std::move(files)),
          m_sessions(
              std::chrono::seconds(m_settings.IdleSeconds),
              std::chrono::hours(m_settings.SessionHours),
              m_settings.State.empty()
                  ? std::string()
                  : (std::filesystem::path(m_settings.State) / "telvane-web.sessions").string()),
          m_accounts(m_settings.Accounts),
          m_hub(m_settings.State.empty()
                    ? std::string()
                    : (std::filesystem::path(m_settings.State) / "telvane-web.events").string(),
                std::size_t(m_settings.Backlog))
    {
    }

    bool start(std::string& error);
    void stop();

    // I/O thread.
    void accept();
    void handle(const std::shared_ptr<Connection>& c, Request& req);
    void sweep();
    void reloadAccounts();
    void login(const std::shared_ptr<Connection>& c, const Request& req);
    // A signed-in user's own new password (POST /api/password: csrf, current, password).
    void changePassword(const std::shared_ptr<Connection>& c, const Request& req,
                        const std::string& user, const std::string& csrf);
    void finishLogin(const std::shared_ptr<Connection>& c, bool keepAlive, const std::string& name,
                     bool ok);
    Response page(const Request& req, http::status status, const std::string& body,
                  const char* type, bool noStore);
    Response loginPage(const Request& req, http::status status, const char* message,
                       const std::string& token);
    Response redirect(const Request& req, const std::string& to);
    // False for a request that a page of another site has sent; handle() and login() refuse those
    // before they act on them.
    bool sameOrigin(const Request& req) const;
    // The live session of the request's cookie; id: the cookie's value.
    const Session* session(const Request& req, bool touch, std::string* id = nullptr);

    WebSettings m_settings;
    StaticFiles m_files;
    // Answers the /api/ paths that handle() does not serve itself. While it is empty those paths
    // get 404.
    DataHandler m_data;
    SessionStore m_sessions;
    LoginThrottle m_throttle;
    AccountStore m_accounts;
    PushHub m_hub;
    // Hash of a random password, made once in start(). login() verifies against it when the name
    // is unknown.
    std::string m_dummyHash;
    // The accounts file as last seen by stat(). reloadAccounts() compares against it to tell
    // whether the file has to be read again.
    struct stat m_accountsStat
    {
    };
    bool m_accountsSeen = false;
    // Declared before the I/O context: connections still queued in it when it goes
    // count themselves out here.
    std::unordered_map<std::string, int> m_perAddress;
    int m_connections = 0;
    // Weak, so this list does not keep a closed connection alive; sweep() removes the expired
    // entries.
    std::vector<std::weak_ptr<Connection>> m_streams; // live push streams

    // The concurrency hint of 1 matches the one thread that runs it. A second thread calling run()
    // would break the unlocked use of every member here.
    net::io_context m_io{1};
    ssl::context m_tls{ssl::context::tls_server};
    std::optional<tcp::acceptor> m_acceptor;
    std::optional<net::steady_timer> m_sweepTimer;
    // Keeps run() from returning when nothing is pending, until stop() gives it up.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> m_work;
    // Declared after m_io and therefore destroyed before it: hashing tasks post their results to
    // m_io, which must outlive them.
    net::thread_pool m_hashPool{kMaxHashing};
    // Raised before a task goes to the pool and lowered in the handler posted back, both on the
    // I/O thread, so a plain int is enough.
    int m_hashing = 0; // logins hashing or waiting for the pool
    unsigned m_sweeps = 0;
    std::thread m_thread;
    // Atomic because port() may be called from another thread.
    std::atomic<int> m_port{0};
};

// One browser connection: requests one after another (keep-alive), or a push stream.
class WebServer::Impl::Connection : public std::enable_shared_from_this<Connection>,
                                    public EventSink
{
public:
    // Counts itself in here and out in the destructor, so the totals accept() checks follow the
    // object's lifetime, not the socket's. A connection that is still shutting down therefore
    // counts.
    Connection(Impl& server, tcp::socket socket, std::string address)
        : m_server(server), m_stream(std::move(socket), server.m_tls),
          m_address(std::move(address)), m_heartbeat(server.m_io)
    {
        ++m_server.m_connections;
        ++m_server.m_perAddress[m_address];
    }
    ~Connection() override
    {
        --m_server.m_connections;
        if (--m_server.m_perAddress[m_address] <= 0)
            m_server.m_perAddress.erase(m_address);
    }

    const std::string& address() const { return m_address; }
    const std::string& sessionId() const { return m_sessionId; }
    bool streaming() const { return m_streaming; }

    // Must be called on an object already held by a shared_ptr, since the handler keeps the
    // connection alive through shared_from_this(). When the handshake fails or times out nothing
    // else refers to it, and the connection destroys itself with the handler.
    void start()
    {
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kHandshakeSeconds));
        m_stream.async_handshake(ssl::stream_base::server,
                                 [self = shared_from_this()](beast::error_code ec) {
                                     if (!ec)
                                         self->read();
                                 });
    }

    void read()
    {
        // A parser handles a single message, so each request gets a new one. m_buffer stays as it
        // is between requests, because it may already hold the first bytes of the next one.
        m_parser.emplace();
        m_parser->header_limit(kHeaderLimit);
        m_parser->body_limit(kBodyLimit);
        // One deadline covers both the idle wait for a request and its arrival, so a client that
        // sends its request very slowly is cut off too.
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_read(
            m_stream, m_buffer, *m_parser,
            [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onRead(ec); });
    }

    void onRead(beast::error_code ec)
    {
        // Oversized requests get a proper status instead of a dropped connection. The parser has
        // no finished request to give, so an empty one stands in, and the connection ends
        // afterwards because the rest of the message is still unread.
        if (ec == http::error::header_limit || ec == http::error::body_limit) {
            Request req;
            const bool head = ec == http::error::header_limit;
            send(m_server.page(req,
                               head ? http::status::request_header_fields_too_large
                                    : http::status::payload_too_large,
                               "", "text/plain; charset=utf-8", true),
                 false);
            return;
        }
        // Includes the ordinary case of a browser closing a kept-alive connection between two
        // requests.
        if (ec) {
            close();
            return;
        }
        Request req = m_parser->release();
        m_server.handle(shared_from_this(), req);
    }

    // Writes one answer and only then reads the next request, so answers leave in the order of the
    // requests and no two writes overlap. It must be called once for each request: without it the
    // connection neither reads on nor closes.
    void send(Response res, bool keepAlive)
    {
        res.keep_alive(keepAlive);
        // Sets Content-Length from the body, so the body has to be complete before this point.
        res.prepare_payload();
        // async_write keeps only a reference to the message. The handler's copy of this pointer
        // keeps it alive until the last byte is out.
        auto held = std::make_shared<Response>(std::move(res));
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kKeepAliveSeconds));
        http::async_write(
            m_stream, *held,
            [self = shared_from_this(), held, keepAlive](beast::error_code ec, std::size_t) {
                if (ec || !keepAlive)
                    self->close();
                else
                    self->read();
            });
    }

    // Turns the connection into a push stream: the head, then frames until it closes.
    void stream(const std::string& sessionId, std::optional<std::uint64_t> lastId)
    {
        // Set before anything can fail, since close() unsubscribes from the hub only when it is
        // set.
        m_streaming = true;
        m_sessionId = sessionId;
        // The head is queued before subscribing, so that frames the hub pushes meanwhile come
        // after it. It has no Content-Length, as the body ends only with the connection; the retry
        // line asks the browser to wait 2000 ms before it reconnects.
        m_queue.push_back(
            std::make_shared<const std::string>("HTTP/1.1 200 OK\r\n"
                                                "Content-Type: text/event-stream; charset=utf-8\r\n"
                                                "Cache-Control: no-store\r\n"
                                                "X-Content-Type-Options: nosniff\r\n"
                                                "Strict-Transport-Security: max-age=31536000\r\n"
                                                "Connection: keep-alive\r\n\r\n"
                                                "retry: 2000\n\n"));
        m_unsent = m_queue.back()->size();
        m_server.m_hub.subscribe(shared_from_this(), lastId);
        // The request's reading is over; the browser sends nothing more but may close.
        beast::get_lowest_layer(m_stream).expires_never();
        beat();
        flush();
    }

    void push(const std::shared_ptr<const std::string>& frame) override
    {
        if (m_closed)
            return;
        // Checked before the frame is queued, so the backlog held for one slow browser never
        // passes the limit. Each frame is shared between the queues and not copied, but its size
        // counts in full for each connection.
        if (m_unsent + frame->size() > kStreamUnsentLimit) {
            // A browser that does not take what it is sent: it reconnects and catches up.
            qInfo("push stream to %s dropped: %zu bytes unsent", m_address.c_str(), m_unsent);
            close();
            return;
        }
        m_queue.push_back(frame);
        m_unsent += frame->size();
        flush();
    }

    // May be called repeatedly and from several paths: a failed write, a full queue, sweep() or
    // stop(). The first call marks the connection closed before doing anything else, so the later
    // ones return at once and push() and flush() stop adding work.
    void close()
    {
        if (m_closed)
            return;
        m_closed = true;
        m_heartbeat.cancel();
        // The hub is given a plain pointer here, so the subscription has to be taken back while
        // the object still exists.
        if (m_streaming)
            m_server.m_hub.unsubscribe(this);
        // A peer that never answers the TLS shutdown holds the connection for three seconds at
        // most; then the operation fails and the handler closes the socket.
        beast::get_lowest_layer(m_stream).expires_after(3s);
        m_stream.async_shutdown([self = shared_from_this()](beast::error_code) {
            beast::error_code ignored;
            beast::get_lowest_layer(self->m_stream).socket().close(ignored);
        });
    }

private:
    // Runs from stream() on and arms itself again after each tick. The captured pointer keeps the
    // connection alive, which is why close() cancels the timer.
    void beat()
    {
        m_heartbeat.expires_after(std::chrono::seconds(kHeartbeatSeconds));
        m_heartbeat.async_wait([self = shared_from_this()](beast::error_code ec) {
            if (ec || self->m_closed)
                return;
            // In an event stream a line that starts with a colon is a comment, which browsers
            // ignore. Sending it through push() lets a vanished peer show up as a failed or
            // timed-out write even when there are no events. One frame is shared by all streams.
            static const auto beat = std::make_shared<const std::string>(":\n\n");
            self->push(beat);
            self->beat();
        });
    }

    // Starts writing the front frame unless a write is under way; the handler calls it again until
    // the queue is empty. m_writing keeps it to one write at a time, which the TLS stream
    // requires.
    void flush()
    {
        if (m_writing || m_queue.empty() || m_closed)
            return;
        m_writing = true;
        beast::get_lowest_layer(m_stream).expires_after(std::chrono::seconds(kKeepAliveSeconds));
        // The buffer only points into the front frame, so the frame stays in the queue until the
        // handler runs and is popped there.
        net::async_write(m_stream, net::buffer(*m_queue.front()),
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             self->m_writing = false;
                             if (ec) {
                                 self->close();
                                 return;
                             }
                             self->m_unsent -= self->m_queue.front()->size();
                             self->m_queue.pop_front();
                             // The deadline applies to a write in progress. A stream waiting for
                             // its next event has none, and the next flush() sets a new one.
                             if (self->m_queue.empty())
                                 beast::get_lowest_layer(self->m_stream).expires_never();
                             self->flush();
                         });
    }

    Impl& m_server;
    beast::ssl_stream<beast::tcp_stream> m_stream;
    // Large enough for one request with both its header and its body at their limits.
    beast::flat_buffer m_buffer{kHeaderLimit + kBodyLimit};
    std::optional<http::request_parser<http::string_body>> m_parser;
    std::string m_address;
    net::steady_timer m_heartbeat;
    bool m_streaming = false;
    bool m_writing = false;
    bool m_closed = false;
    std::string m_sessionId;
    std::deque<std::shared_ptr<const std::string>> m_queue;
    // Sum of the sizes of all frames in m_queue, including the one being written.
    std::size_t m_unsent = 0;
};

// Sets up everything that can fail before the thread starts, so false leaves no thread running and
// error says which step went wrong. It runs on the caller's thread.
bool WebServer::Impl::start(std::string& error)
{
    // Comes first because the random token and the password hash made further down need the
    // library.
    if (!InitCrypto()) {
        error = "libsodium could not be initialised";
        return false;
    }
    if (!m_accounts.load(error))
        return false;
    ::stat(m_accounts.path().c_str(), &m_accountsStat);
    m_accountsSeen = true;
    m_dummyHash = HashPassword(RandomHex(16));
    try {
        // Switches off everything below TLS 1.2.
        m_tls.set_options(ssl::context::default_workarounds | ssl::context::no_sslv2 |
                          ssl::context::no_sslv3 | ssl::context::no_tlsv1 |
                          ssl::context::no_tlsv1_1 | ssl::context::single_dh_use);
        m_tls.use_certificate_chain_file(m_settings.Certificate);
        m_tls.use_private_key_file(m_settings.Key, ssl::context::pem);
    } catch (const std::exception& e) {
        error =
            "certificate " + m_settings.Certificate + " / key " + m_settings.Key + ": " + e.what();
        return false;
    }
    try {
        const auto address = net::ip::make_address(m_settings.Listen);
        m_acceptor.emplace(m_io);
        const tcp::endpoint endpoint(address, static_cast<unsigned short>(m_settings.HttpsPort));
        m_acceptor->open(endpoint.protocol());
        // Lets a restarted server bind again while old connections to the port are still in
        // TIME_WAIT.
        m_acceptor->set_option(net::socket_base::reuse_address(true));
        m_acceptor->bind(endpoint);
        m_acceptor->listen();
        // Read back from the socket and not taken from the settings: with a configured port of 0
        // the system picks one, and port() then reports the real number.
        m_port = m_acceptor->local_endpoint().port();
    } catch (const std::exception& e) {
        error = "HTTPS listener " + m_settings.Listen + ":" + std::to_string(m_settings.HttpsPort) +
                ": " + e.what();
        return false;
    }
    m_work.emplace(m_io.get_executor());
    m_sweepTimer.emplace(m_io);
    // Both only queue work or touch state nobody else uses yet. After the next line, that state
    // belongs to the I/O thread.
    accept();
    sweep();
    m_thread = std::thread([this] { m_io.run(); });
    return true;
}

// Does nothing when the server was never started or is already stopped, so the destructor can call
// it in any case. It must not be called from the I/O thread, which would then wait for itself.
void WebServer::Impl::stop()
{
    if (!m_thread.joinable())
        return;
    // Posted because the acceptor, the timer and the connections belong to the I/O thread and may
    // not be touched from here while it runs.
    net::post(m_io, [this] {
        beast::error_code ignored;
        if (m_acceptor)
            m_acceptor->close(ignored);
        if (m_sweepTimer)
            m_sweepTimer->cancel();
        for (auto& w : m_streams)
            if (auto c = w.lock())
                c->close();
        m_sessions.save();
        m_work.reset();
    });
    // Hashes under way finish (a fraction of a second) before the I/O thread stops.
    m_hashPool.join();
    m_io.stop();
    m_thread.join();
    // The thread is gone by now, so the list can be cleared from here.
    m_streams.clear();
}

// Accepts one socket and then calls itself for the next. Closing the acceptor ends the chain with
// operation_aborted; after other errors it goes on.
void WebServer::Impl::accept()
{
    m_acceptor->async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec == net::error::operation_aborted)
            return;
        if (!ec) {
            beast::error_code aec;
            // The peer may have gone already, in which case its address cannot be read. All such
            // connections share the count of "?".
            const auto peer = socket.remote_endpoint(aec);
            std::string address = aec ? std::string("?") : peer.address().to_string();
            const auto it = m_perAddress.find(address);
            // Compared with >= before the new connection has counted itself, so a limit of 6 lets
            // in exactly six and refuses the seventh. A refused socket is closed before a TLS
            // handshake is spent on it.
            if (m_connections >= m_settings.MaxConnections ||
                (it != m_perAddress.end() && it->second >= m_settings.MaxConnectionsPerAddress)) {
                qInfo("connection from %s refused: too many", address.c_str());
                socket.close(aec);
            } else {
                std::make_shared<Connection>(*this, std::move(socket), std::move(address))->start();
            }
        }
        accept();
    });
}

// Runs about once a second, so a session that ended, or an account changed in the file, takes
// effect on open streams within about that time.
void WebServer::Impl::sweep()
{
    m_sessions.sweep(std::chrono::system_clock::now());
    reloadAccounts();
    // Push streams of sessions that ended (logout, idle, account removed) close; their
    // browser's reconnect is then refused and the page goes to the login.
    auto& all = m_streams;
    std::erase_if(all, [this](const std::weak_ptr<Connection>& w) {
        auto c = w.lock();
        if (!c)
            return true;
        // Looked up with touch false: an open stream must not itself keep its session from going
        // idle.
        if (!m_sessions.find(c->sessionId(), std::chrono::system_clock::now(), false)) {
            c->close();
            return true;
        }
        return false;
    });
    // The frames of many browsers come and go in small pieces: the heap's free pages go
    // back to the system now and then, so that the process's size says what it uses.
    if (++m_sweeps % 30 == 0)
        ::malloc_trim(0);
    m_sweepTimer->expires_after(1s);
    m_sweepTimer->async_wait([this](beast::error_code ec) {
        if (!ec)
            sweep();
    });
}

// Called by sweep() and before each login. The file is read only when its presence, inode, size or
// modification time differs from the last look. A new store may replace m_accounts here, so
// pointers from an earlier find() must not be used after this call.
void WebServer::Impl::reloadAccounts()
{
    struct stat st
    {
    };
    const bool exists = ::stat(m_accounts.path().c_str(), &st) == 0;
    if (exists == m_accountsSeen && st.st_ino == m_accountsStat.st_ino &&
        st.st_size == m_accountsStat.st_size &&
        st.st_mtim.tv_sec == m_accountsStat.st_mtim.tv_sec &&
        st.st_mtim.tv_nsec == m_accountsStat.st_mtim.tv_nsec)
        return;
    // Remembered before loading, so a file that cannot be read is reported once for each change
    // and not at every sweep.
    m_accountsStat = st;
    m_accountsSeen = exists;
    AccountStore fresh(m_accounts.path());
    std::string error;
    if (!fresh.load(error)) {
        // Kept as it was: a file being edited by hand must not sign everyone out.
        qWarning("accounts not reloaded: %s", error.c_str());
        return;
    }
    // An account that was removed or has another hash loses its sessions; the others stay signed
    // in. The old list is needed for the comparison, so it is replaced only after the loop.
    for (const Account& a : m_accounts.accounts()) {
        const Account* now = fresh.find(a.name);
        if (!now || now->hash != a.hash)
            m_sessions.endUser(a.name);
    }
    m_accounts = std::move(fresh);
}

// Builds every answer except the push stream's, so the security headers are set in one place.
// Callers add cookies or a location to the result, and Connection::send() sets the length.
Response WebServer::Impl::page(const Request& req, http::status status, const std::string& body,
                               const char* type, bool noStore)
{
    Response res{status, req.version() ? req.version() : 11};
    res.set(http::field::server, "telvane-web");
    res.set(http::field::content_type, type);
    res.set("Content-Security-Policy", kCsp);
    res.set("X-Content-Type-Options", "nosniff");
    res.set("Strict-Transport-Security", "max-age=31536000");
    // same-origin, not no-referrer: under no-referrer a form's Origin is "null".
    res.set("Referrer-Policy", "same-origin");
    res.set("X-Frame-Options", "DENY");
    // With no-cache a browser may store the file but has to ask again before using it; no-store,
    // for pages and data of a session, keeps it from being stored at all.
    res.set(http::field::cache_control, noStore ? "no-store" : "no-cache");
    if (req.method() != http::verb::head)
        res.body() = body;
    return res;
}

// Puts the same token into the form and into a cookie. login() accepts a form only if the two
// agree, which a page of another site cannot arrange, as it can neither read nor set this cookie.
// Each showing, refusals included, needs a new token.
Response WebServer::Impl::loginPage(const Request& req, http::status status, const char* message,
                                    const std::string& token)
{
    const auto it = m_files.find("/login.html");
    std::string body = it == m_files.end() ? std::string() : it->second.body;
    body = replaceAll(body, "{{csrf}}", htmlText(token));
    body = replaceAll(body, "{{message}}", htmlText(message ? message : ""));
    Response res = page(req, status, body, "text/html; charset=utf-8", true);
    res.set(http::field::set_cookie, std::string(kLoginCookie) + "=" + token +
                                         "; Path=/; Secure; HttpOnly; SameSite=Strict");
    return res;
}

Response WebServer::Impl::redirect(const Request& req, const std::string& to)
{
    // 303 makes the browser fetch the target with GET, so reloading the page after a login or
    // logout does not send the form again.
    Response res = page(req, http::status::see_other, "", "text/plain; charset=utf-8", true);
    res.set(http::field::location, to);
    return res;
}

bool WebServer::Impl::sameOrigin(const Request& req) const
{
    // A browser names the page that sent a request that changes something (and any
    // cross-origin one); a request from another site is refused even with a cookie.
    const auto site = req.find("Sec-Fetch-Site");
    // "none" is a request the user started, such as a typed address or a bookmark. "same-site" is
    // refused too, so a neighbouring subdomain counts as foreign.
    if (site != req.end() && site->value() != "same-origin" && site->value() != "none")
        return false;
    const auto origin = req.find(http::field::origin);
    // Browsers leave Origin out of ordinary page loads, so its absence is no reason to refuse.
    if (origin == req.end())
        return true;
    const auto host = req.find(http::field::host);
    // Host names a port that is not the default just as Origin does, so the comparison also holds
    // on other ports. The literal "null" origin never matches.
    return host != req.end() && origin->value() == "https://" + std::string(host->value());
}

// Null when there is no cookie or the store has no live session for it. With touch true the lookup
// counts as use of the session. idOut is filled whenever the cookie has a value, even if the
// result is null.
const Session* WebServer::Impl::session(const Request& req, bool touch, std::string* idOut)
{
    const auto cookie = req.find(http::field::cookie);
    if (cookie == req.end())
        return nullptr;
    const std::string id = cookieValue(cookie->value(), kSessionCookie);
    if (id.empty())
        return nullptr;
    if (idOut)
        *idOut = id;
    return m_sessions.find(id, std::chrono::system_clock::now(), touch);
}

// The order of the checks is the access rule: a few public files, then the login, then the origin
// check, then the session. Whatever is added below the session check is reserved for signed-in
// users. Each path ends in one answer, a push stream, or a callback that answers later.
void WebServer::Impl::handle(const std::shared_ptr<Connection>& c, Request& req)
{
    const bool keepAlive = req.keep_alive();
    const std::string target(req.target());
    const auto q = target.find('?');
    const std::string path = target.substr(0, q);
    const std::string query = q == std::string::npos ? std::string() : target.substr(q + 1);
    const bool get = req.method() == http::verb::get || req.method() == http::verb::head;
    const bool post = req.method() == http::verb::post;

    // Pages anyone may fetch: the login page's own script and style.
    if (get) {
        const auto it = m_files.find(path);
        if (it != m_files.end() && (path == "/app.css" || path == "/app.js" ||
                                    path == "/login.js" || path == "/icon.svg")) {
            c->send(
                page(req, http::status::ok, it->second.body, it->second.contentType.c_str(), false),
                keepAlive);
            return;
        }
    }
    if (path == "/login" && get) {
        // A look at the login page does not count as use of the session.
        if (session(req, false)) {
            c->send(redirect(req, "/"), keepAlive);
            return;
        }
        c->send(loginPage(req, http::status::ok, nullptr, RandomHex(32)), keepAlive);
        return;
    }
    // Comes before the general origin check because login() makes that check itself and answers
    // with a fresh login page instead of a bare 403.
    if (path == "/login" && post) {
        login(c, req);
        return;
    }
    if ((post || get) && !sameOrigin(req)) {
        c->send(page(req, http::status::forbidden, "", "text/plain; charset=utf-8", true), false);
        return;
    }
    std::string sid;
    // The browser reconnects its stream by itself, so /api/events must not count as use; otherwise
    // a page left open would never go idle.
    const Session* s = session(req, path != "/api/events", &sid);
    const bool api = path.rfind("/api/", 0) == 0;
    if (!s) {
        // A script gets a 401 it can act on; a page load is sent to the login.
        if (api)
            c->send(page(req, http::status::unauthorized, "{\"error\":\"login\"}",
                         "application/json; charset=utf-8", true),
                    keepAlive);
        else
            c->send(redirect(req, "/login"), keepAlive);
        return;
    }
    if (path == "/logout" && post) {
        const auto fields = parseForm(req.body());
        const auto it = fields.find("csrf");
        if (it == fields.end() || !SameSecret(it->second, s->csrf)) {
            c->send(page(req, http::status::forbidden, "", "text/plain; charset=utf-8", true),
                    false);
            return;
        }
        // s is not used beyond this point, as the session it refers to has ended. Open streams of
        // the session are closed by the next sweep().
        m_sessions.end(sid);
        Response res = redirect(req, "/login");
        res.set(http::field::set_cookie, std::string(kSessionCookie) +
                                             "=; Path=/; Secure; HttpOnly; SameSite=Strict; "
                                             "Max-Age=0");
        c->send(std::move(res), keepAlive);
        return;
    }
    if (path == "/api/password" && post) {
        changePassword(c, req, s->user, s->csrf);
        return;
    }
    // From here on only GET and HEAD are left; the two POST paths were handled above.
    if (!get) {
        c->send(page(req, http::status::method_not_allowed, "", "text/plain; charset=utf-8", true),
                false);
        return;
    }
    if (path == "/api/events") {
        std::optional<std::uint64_t> lastId;
        const auto h = req.find("Last-Event-ID");
        std::string last = h != req.end() ? std::string(h->value()) : std::string();
        // A browser that reconnects sends the last id it saw in the header. On a first connection
        // it cannot set that header, so the page may pass the id as ?last= instead.
        if (last.empty()) {
            const auto fields = parseForm(query);
            if (const auto it = fields.find("last"); it != fields.end())
                last = it->second;
        }
        // At most 19 digits: the largest, 9999999999999999999, is below the 64-bit maximum of
        // 18446744073709551615, so stoull cannot throw. Anything else is treated as no id.
        if (!last.empty() && last.size() < 20 &&
            last.find_first_not_of("0123456789") == std::string::npos)
            lastId = std::stoull(last);
        m_streams.push_back(c);
        c->stream(sid, lastId);
        return;
    }
    if (path == "/api/me") {
        const Account* a = m_accounts.find(s->user);
        c->send(page(req, http::status::ok,
                     JsonObject()
                         .text("user", s->user)
                         .text("userId", a ? a->userId : std::string())
                         .text("csrf", s->csrf)
                         .str(),
                     "application/json; charset=utf-8", true),
                keepAlive);
        return;
    }
    if (api) {
        if (!m_data) {
            c->send(
                page(req, http::status::not_found, "{}", "application/json; charset=utf-8", true),
                keepAlive);
            return;
        }
        const unsigned version = req.version();
        // The request holds its connection until the answer is written.
        m_data(path.substr(5), parseForm(query), s->user,
               [this, c, keepAlive, version](int status, std::string json) {
                   // The handler may answer from any thread, so the answer is posted to the I/O
                   // thread before it touches the connection. req no longer exists by then, which
                   // is why the HTTP version was copied out of it.
                   net::post(m_io, [this, c, keepAlive, version, status,
                                    json = std::move(json)]() mutable {
                       Request r;
                       r.version(version);
                       c->send(page(r, http::int_to_status(unsigned(status)), json,
                                    "application/json; charset=utf-8", true),
                               keepAlive);
                   });
               });
        return;
    }
    struct Page
    {
        const char* key; // body's data-page and the fragment /KEY.main.html
        const char* title;
    };
    // The path selects the key and the title: "/log" fills the shell with /log.main.html. A new
    // page needs an entry here and its fragment among the files.
    static const std::map<std::string, Page> pages{{"/", {"calls", "着信"}},
                                                   {"/log", {"log", "通話記録"}},
                                                   {"/history", {"history", "通話履歴"}},
                                                   {"/search", {"search", "顧客検索"}},
                                                   {"/password", {"password", "パスワード変更"}}};
    const auto p = pages.find(path);
    const auto shell = m_files.find("/page.html");
    if (p != pages.end() && shell != m_files.end()) {
        std::string fragment(1, '/');
        fragment += p->second.key;
        fragment += ".main.html";
        const auto main = m_files.find(fragment);
        std::string body = replaceAll(shell->second.body, "{{title}}", p->second.title);
        body = replaceAll(body, "{{page}}", p->second.key);
        // Filled in last, so that text in the fragment that looks like a {{title}} or {{page}}
        // placeholder is left alone. A missing fragment gives an empty main part.
        body = replaceAll(body, "{{main}}", main == m_files.end() ? "" : main->second.body);
        c->send(page(req, http::status::ok, body, "text/html; charset=utf-8", true), keepAlive);
        return;
    }
    // The .html files are templates with unfilled placeholders, so they are not served under their
    // own names and end in the 404 below.
    if (const auto it = m_files.find(path);
        it != m_files.end() && path.rfind(".html") == std::string::npos) {
        c->send(page(req, http::status::ok, it->second.body, it->second.contentType.c_str(), false),
                keepAlive);
        return;
    }
    c->send(page(req, http::status::not_found, "", "text/plain; charset=utf-8", true), keepAlive);
}

// Makes the cheap checks first and hands the costly hash to the pool last, so a refused attempt
// costs no hashing. finishLogin() completes the answer.
void WebServer::Impl::login(const std::shared_ptr<Connection>& c, const Request& req)
{
    const bool keepAlive = req.keep_alive();
    const auto fields = parseForm(req.body());
    auto field = [&fields](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    const auto cookie = req.find(http::field::cookie);
    const std::string expected =
        cookie == req.end() ? std::string() : cookieValue(cookie->value(), kLoginCookie);
    const std::string token = field("csrf");
    // An empty cookie value is refused explicitly; otherwise a request with neither cookie nor
    // token would compare two empty strings.
    if (!sameOrigin(req) || expected.empty() || !SameSecret(expected, token)) {
        c->send(loginPage(req, http::status::forbidden, kStale, RandomHex(32)), keepAlive);
        return;
    }
    // Cut before it is used as a key in the throttle, so a very long name cannot take up space
    // there.
    const std::string name = field("user").substr(0, 64);
    const std::string password = field("password");
    // An account the administrator changed a moment ago counts as changed.
    reloadAccounts();
    const auto now = std::chrono::steady_clock::now();
    if (m_throttle.lockedUntil(name, c->address(), now)) {
        c->send(loginPage(req, http::status::too_many_requests, kLocked, RandomHex(32)), keepAlive);
        return;
    }
    // Up to kMaxHashing tasks run and kMaxWaiting more wait, password changes included. Beyond
    // that the request is turned away at once, so the queue and the waiting time stay bounded.
    if (m_hashing >= kMaxHashing + kMaxWaiting) {
        c->send(loginPage(req, http::status::service_unavailable, kBusy, RandomHex(32)), keepAlive);
        return;
    }
    // An unknown name is checked against a hash of the same cost, so that it takes the
    // time a wrong password takes.
    const Account* a = m_accounts.find(name);
    // Copied, because the account list may be replaced while the pool is working.
    const std::string hash = a ? a->hash : m_dummyHash;
    const bool known = a != nullptr;
    ++m_hashing;
    // The login holds its connection until the answer is written.
    net::post(m_hashPool, [this, c, keepAlive, name, password, hash, known] {
        // VerifyPassword() has to stand first: with known in front, && would skip the hashing for
        // an unknown name and the answer would come back sooner.
        const bool ok = VerifyPassword(hash, password) && known;
        net::post(m_io, [this, c, keepAlive, name, ok] {
            --m_hashing;
            finishLogin(c, keepAlive, name, ok);
        });
    });
}

// user and csrf refer to the caller's session, which may end before the hash is done, so the
// lambdas below take copies. handle() has checked the origin and the session already.
void WebServer::Impl::changePassword(const std::shared_ptr<Connection>& c, const Request& req,
                                     const std::string& user, const std::string& csrf)
{
    const bool keepAlive = req.keep_alive();
    const unsigned version = req.version();
    // Outlives the request, so it keeps the connection, the keep-alive flag and the version
    // itself. An empty cookie means that no Set-Cookie is added.
    auto answer = [this, c, keepAlive, version](http::status status, const std::string& json,
                                                const std::string& cookie = {}) {
        Request r;
        r.version(version);
        Response res = page(r, status, json, "application/json; charset=utf-8", true);
        if (!cookie.empty())
            res.set(http::field::set_cookie, cookie);
        c->send(std::move(res), keepAlive);
    };
    const auto fields = parseForm(req.body());
    auto field = [&fields](const char* name) {
        const auto it = fields.find(name);
        return it == fields.end() ? std::string() : it->second;
    };
    if (!SameSecret(field("csrf"), csrf)) {
        answer(http::status::forbidden, JsonObject().text("error", kStale).str());
        return;
    }
    const std::string current = field("current");
    const std::string fresh = field("password");
    if (fresh.size() < 8 || fresh.size() > 256) {
        answer(http::status::bad_request,
               JsonObject().text("error", "新しいパスワードは8文字以上にしてください。").str());
        return;
    }
    const auto now = std::chrono::steady_clock::now();
    const Account* a = m_accounts.find(user);
    // The current password is subject to the same throttle as a login, so a session left open
    // cannot be used to try passwords without limit. The check of a also guards the a->hash below.
    if (!a || m_throttle.lockedUntil(user, c->address(), now)) {
        answer(http::status::too_many_requests, JsonObject().text("error", kLocked).str());
        return;
    }
    if (m_hashing >= kMaxHashing + kMaxWaiting) {
        answer(http::status::service_unavailable, JsonObject().text("error", kBusy).str());
        return;
    }
    ++m_hashing;
    net::post(m_hashPool, [this, c, answer, user, current, fresh, hash = a->hash] {
        const bool ok = VerifyPassword(hash, current);
        // The new hash costs as much as the check, so it is made on the pool too, and only when
        // the current password was right.
        const std::string newHash = ok ? HashPassword(fresh) : std::string();
        net::post(m_io, [this, c, answer, user, ok, hash, newHash] {
            --m_hashing;
            if (!ok) {
                m_throttle.failed(user, c->address(), std::chrono::steady_clock::now());
                answer(http::status::forbidden,
                       JsonObject().text("error", "今のパスワードが違います。").str());
                return;
            }
            // The file as it is now (an administrator may have changed it meanwhile).
            AccountStore store(m_accounts.path());
            std::string error;
            const Account* stored = nullptr;
            if (store.load(error))
                stored = store.find(user);
            // Written only if the stored hash is still the one that was verified. If an
            // administrator has set another password meanwhile, that one stays and the user gets
            // 409.
            if (!stored || stored->hash != hash || newHash.empty() ||
                !store.setHash(user, newHash) || !store.save(error)) {
                qWarning("password of %s not changed: %s", user.c_str(), error.c_str());
                answer(http::status::conflict,
                       JsonObject().text("error", "パスワードを変更できませんでした。").str());
                return;
            }
            // Taking over the store and its stat() at once keeps the next reloadAccounts() from
            // treating this server's own write as a change from outside.
            m_accounts = std::move(store);
            ::stat(m_accounts.path().c_str(), &m_accountsStat);
            // Every session of the account ends; this browser gets a new one.
            m_sessions.endUser(user);
            const std::string sid = m_sessions.create(user, std::chrono::system_clock::now());
            qInfo("password of %s changed from %s", user.c_str(), c->address().c_str());
            answer(http::status::ok, JsonObject().boolean("ok", true).str(),
                   std::string(kSessionCookie) + "=" + sid +
                       "; Path=/; Secure; HttpOnly; SameSite=Strict");
        });
    });
}

// Second half of a login, back on the I/O thread. The request is gone by now, so an empty one
// serves to build the page.
void WebServer::Impl::finishLogin(const std::shared_ptr<Connection>& c, bool keepAlive,
                                  const std::string& name, bool ok)
{
    Request req;
    // The account may have gone while its hash was checked.
    if (ok && !m_accounts.find(name))
        ok = false;
    if (!ok) {
        // Unknown names count as failures too, so the lock does not reveal which names exist.
        m_throttle.failed(name, c->address(), std::chrono::steady_clock::now());
        qInfo("login refused from %s", c->address().c_str());
        c->send(loginPage(req, http::status::unauthorized, kRefused, RandomHex(32)), keepAlive);
        return;
    }
    m_throttle.succeeded(name, c->address());
    const std::string sid = m_sessions.create(name, std::chrono::system_clock::now());
    qInfo("login of %s from %s", name.c_str(), c->address().c_str());
    Response res = redirect(req, "/");
    // insert() and not set(): set() would replace the first Set-Cookie with the second, and the
    // browser would end up without a session. The second one removes the login token, which has
    // served its purpose.
    res.insert(http::field::set_cookie, std::string(kSessionCookie) + "=" + sid +
                                            "; Path=/; Secure; HttpOnly; SameSite=Strict");
    res.insert(http::field::set_cookie,
               std::string(kLoginCookie) +
                   "=; Path=/; Secure; HttpOnly; SameSite=Strict; Max-Age=0");
    c->send(std::move(res), keepAlive);
}

WebServer::WebServer(WebSettings settings, StaticFiles files)
    : m_impl(std::make_unique<Impl>(std::move(settings), std::move(files)))
{
}

WebServer::~WebServer()
{
    stop();
}

// Assigned directly and not posted, so it belongs before start(): the I/O thread reads m_data
// without a lock.
void WebServer::setDataHandler(DataHandler handler)
{
    m_impl->m_data = std::move(handler);
}

bool WebServer::start(std::string& error)
{
    return m_impl->start(error);
}

void WebServer::stop()
{
    m_impl->stop();
}

// May be called from any thread: the hub is used only on the I/O thread, so the event is posted
// there. Events published before start() wait in the queue until the thread runs.
void WebServer::publish(std::string json, bool keep)
{
    Impl* impl = m_impl.get();
    net::post(impl->m_io,
              [impl, keep, json = std::move(json)] { impl->m_hub.publish(json, keep); });
}

// 0 until start() has bound the listener.
int WebServer::port() const
{
    return m_impl->m_port;
}

} // namespace telvane::web
