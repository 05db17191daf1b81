#include "MailMessage.h"

#include "SjisCodec.h"

#include <QLocale>
#include <QRandomGenerator>

#include <curl/curl.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

namespace telvane {
namespace {

// ISO-2022-JP escape sequences; each one sets how the bytes after it are read until the next.
constexpr const char* kEscAscii = "\x1B(B";
constexpr const char* kEscKanji = "\x1B$B";
constexpr const char* kEscKana = "\x1B(I";

std::string base64(std::string_view bytes)
{
    static const char* table = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    // Written as i + 2 < size because size - 2 would wrap around for inputs shorter than two
    // bytes.
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned v = unsigned((unsigned char)bytes[i]) << 16 |
                           unsigned((unsigned char)bytes[i + 1]) << 8 |
                           unsigned((unsigned char)bytes[i + 2]);
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += table[(v >> 6) & 63];
        out += table[v & 63];
    }
    // One or two bytes are left: the missing ones count as zero bits and "=" fills the group up to
    // four characters. "M" gives "TQ==", "Ma" gives "TWE=".
    if (i < bytes.size()) {
        unsigned v = unsigned((unsigned char)bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= unsigned((unsigned char)bytes[i + 1]) << 8;
        out += table[v >> 18];
        out += table[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? table[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Strips blanks and tabs only. A CR or LF stays in and makes IsPlainAddress turn the address down.
std::string trimmed(std::string_view s)
{
    const auto first = s.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = s.find_last_not_of(" \t");
    return std::string(s.substr(first, last - first + 1));
}

} // namespace

std::string Cp932ToIso2022Jp(std::string_view s)
{
    enum class Mode
    {
        Ascii,
        Kanji,
        Kana
    };
    Mode mode = Mode::Ascii;
    std::string out;
    out.reserve(s.size() * 2);
    auto to = [&](Mode m) {
        if (mode == m)
            return;
        out += m == Mode::Ascii ? kEscAscii : m == Mode::Kanji ? kEscKanji : kEscKana;
        mode = m;
    };
    for (std::size_t i = 0; i < s.size();) {
        const auto b = (unsigned char)s[i];
        // A control character would pass into the message as it is: ESC switches the
        // reader's character set (the rest of the text garbled), NUL ends it for many.
        // CP932 trail bytes are never below 0x40, so this drops whole characters only.
        if ((b < 0x20 && b != '\t' && b != '\r' && b != '\n') || b == 0x7F) {
            ++i;
            continue;
        }
        if (b < 0x80) {
            to(Mode::Ascii);
            out += char(b);
            ++i;
            continue;
        }
        if (sjis::IsHalfKana(b)) {
            to(Mode::Kana);
            out += char(b - 0x80);
            ++i;
            continue;
        }
        if (sjis::CharLength(s, i) != 2) {
            to(Mode::Ascii);
            out += '?';
            ++i;
            continue;
        }
        unsigned char lead = b;
        unsigned char trail = (unsigned char)s[i + 1];
        i += 2;
        if (sjis::IsIbmLead(lead)) {
            const auto twin = sjis::IbmTwin(std::uint16_t(lead << 8 | trail));
            if (!twin) {
                to(Mode::Ascii);
                out += '?';
                continue;
            }
            lead = (unsigned char)(*twin >> 8);
            trail = (unsigned char)(*twin & 0xFF);
        } else if (sjis::IsUserLead(lead)) { // user-defined characters: nobody else can read them
            to(Mode::Ascii);
            out += '?';
            continue;
        }
        to(Mode::Kanji);
        const sjis::JisCode jis = sjis::ToJis(lead, trail);
        out += char(jis.row);
        out += char(jis.cell);
    }
    to(Mode::Ascii);
    return out;
}

std::string EncodeHeaderText(std::string_view cp932)
{
    if (cp932.empty())
        return {};
    std::string text(cp932);
    for (char& c : text) {
        if (c == '\r' || c == '\n')
            c = ' ';
    }
    // Each word carries whole characters and at most 36 bytes before base64: with
    // "=?ISO-2022-JP?B?", 48 characters and "?=" a word takes 66, so that even the first
    // one, after "Subject: ", keeps its line within 78 characters.
    constexpr std::size_t kMaxRaw = 36;
    std::string out;
    std::size_t start = 0;
    while (start < text.size() || (start == 0 && out.empty())) {
        std::size_t end = start;
        std::string raw;
        while (end < text.size()) {
            const std::size_t next = end + sjis::CharLength(text, end);
            std::string candidate =
                Cp932ToIso2022Jp(std::string_view(text).substr(start, next - start));
            if (candidate.size() > kMaxRaw && end > start)
                break;
            raw = std::move(candidate);
            end = next;
        }
        if (!out.empty())
            out += "\r\n ";
        out += "=?ISO-2022-JP?B?" + base64(raw) + "?=";
        if (end == start)
            break;
        start = end;
    }
    return out;
}

bool IsPlainAddress(std::string_view address)
{
    if (address.empty() || address.find('@') == std::string_view::npos)
        return false;
    for (char c : address) {
        const auto b = (unsigned char)c;
        // The range test must come before strchr, which would also match a NUL byte against the
        // string's terminator.
        if (b <= 0x20 || b >= 0x7F || std::strchr("<>,;\"()[]\\", c))
            return false;
    }
    return true;
}

std::optional<std::string> BuildMailMessage(const MailParts& parts)
{
    // Only the recipient is trimmed; a blank around the sender's address makes the whole build
    // fail.
    const std::string to = trimmed(parts.to);
    if (!IsPlainAddress(parts.fromAddress) || !IsPlainAddress(to))
        return std::nullopt;
    const std::string name = parts.fromName.empty() ? std::string("(UnKnown)") : parts.fromName;

    // Offset in minutes. The sign is written apart from the absolute values, so 540 gives "+0900"
    // and -210 gives "-0330".
    const int offset = parts.date.offsetFromUtc() / 60;
    const QString zone = QStringLiteral("%1%2%3")
                             .arg(offset < 0 ? QLatin1Char('-') : QLatin1Char('+'))
                             .arg(std::abs(offset) / 60, 2, 10, QLatin1Char('0'))
                             .arg(std::abs(offset) % 60, 2, 10, QLatin1Char('0'));
    // The C locale keeps day and month names English, as the Date header requires, whatever the
    // user's language.
    const std::string date = QLocale::c()
                                 .toString(parts.date, QStringLiteral("ddd, dd MMM yyyy hh:mm:ss "))
                                 .toStdString() +
                             zone.toStdString();

    std::string m;
    // The address goes on a folded line of its own, as the encoded name may already fill the
    // first.
    m += "From: " + EncodeHeaderText(name) + "\r\n <" + parts.fromAddress + ">\r\n";
    m += "To: <" + to + ">\r\n";
    m += parts.subject.empty() ? std::string("Subject:\r\n")
                               : "Subject: " + EncodeHeaderText(parts.subject) + "\r\n";
    m += "Date: " + date + "\r\n";
    m +=
        "Message-ID: <" +
        (parts.messageId.empty() ? MakeMessageId(parts.fromAddress, parts.date) : parts.messageId) +
        ">\r\n";
    m += "MIME-Version: 1.0\r\n";
    m += "Content-Type: text/plain; charset=ISO-2022-JP\r\n";

    // Every line break as CR LF, a lone CR or LF included.
    std::string body;
    body.reserve(parts.body.size() + 2);
    for (std::size_t i = 0; i < parts.body.size(); ++i) {
        const char c = parts.body[i];
        if (c == '\r' || c == '\n') {
            body += "\r\n";
            // Skips the LF of a CR LF pair, which would otherwise count as a second break.
            if (c == '\r' && i + 1 < parts.body.size() && parts.body[i + 1] == '\n')
                ++i;
        } else {
            body += c;
        }
    }
    // The size test guards the subtraction; an empty body becomes a single line break.
    if (body.size() < 2 || body.compare(body.size() - 2, 2, "\r\n") != 0)
        body += "\r\n";
    const std::string jis = Cp932ToIso2022Jp(body);

    // RFC 5321: at most 998 bytes between two line breaks.
    constexpr std::size_t kMaxLine = 998;
    bool longLine = false;
    // Measured after conversion, because escapes lengthen a line: 498 kanji are 996 bytes in CP932
    // but 1002 here, which is too long.
    for (std::size_t start = 0; start < jis.size();) {
        std::size_t end = jis.find("\r\n", start);
        if (end == std::string::npos)
            end = jis.size();
        longLine = longLine || end - start > kMaxLine;
        start = end + 2;
    }
    m += longLine ? "Content-Transfer-Encoding: base64\r\n" : "Content-Transfer-Encoding: 7bit\r\n";
    m += "X-Mailer: VadeziZudeVivara1.0\r\n";
    m += "\r\n";
    if (!longLine) {
        m += jis;
        return m;
    }
    const std::string encoded = base64(jis);
    // 76 characters is the MIME limit for a base64 line.
    for (std::size_t i = 0; i < encoded.size(); i += 76)
        m += encoded.substr(i, 76) + "\r\n";
    return m;
}

std::string MakeMessageId(std::string_view fromAddress, const QDateTime& date)
{
    const std::size_t at = fromAddress.rfind('@');
    std::string domain =
        at == std::string_view::npos ? std::string() : std::string(fromAddress.substr(at + 1));
    // The "x@" prefix lets IsPlainAddress judge a bare domain, as it insists on an "@".
    if (domain.empty() || !IsPlainAddress("x@" + domain))
        domain = "localhost";
    const quint64 random = QRandomGenerator::system()->generate64();
    // Large enough: at most 16 hex digits of seconds, a dot, 16 random digits, ".telvane" and the
    // terminator make 42 bytes.
    char left[64];
    std::snprintf(left, sizeof left, "%llx.%016llx.telvane",
                  static_cast<unsigned long long>(date.toSecsSinceEpoch()),
                  static_cast<unsigned long long>(random));
    return std::string(left) + "@" + domain;
}

namespace {

// Read position in the message. The string is borrowed and must outlive the transfer.
struct Upload
{
    const std::string* data;
    std::size_t offset;
    // The last of the data was handed over: the closing "." follows it, after which the
    // server may deliver the message whatever happens to the dialogue.
    bool ended = false;
};

std::size_t readUpload(char* buffer, std::size_t size, std::size_t count, void* user)
{
    auto* u = static_cast<Upload*>(user);
    const std::size_t n = std::min(size * count, u->data->size() - u->offset);
    std::memcpy(buffer, u->data->data() + u->offset, n);
    u->offset += n;
    // Set in the call that hands over the last byte, not in the later one that returns 0 to signal
    // the end.
    if (u->offset == u->data->size())
        u->ended = true;
    return n;
}

// What the server said: whether it answered at all, and its first error reply (4xx,
// 5xx), the one that ended the dialogue (what follows, the reply to QUIT, says nothing
// about the failure), with the command it answered.
struct Dialogue
{
    bool answered = false;
    std::string lastCommand;
    std::string errorReply;
    std::string errorCommand;
};

// libcurl's debug callback. Commands and replies arrive in order, so the last command seen is the
// one a reply belongs to; other traffic is ignored.
int watchDialogue(CURL*, curl_infotype type, char* data, std::size_t size, void* user)
{
    auto* d = static_cast<Dialogue*>(user);
    if (size == 0)
        return 0;
    if (type == CURLINFO_HEADER_OUT) {
        const std::string_view line(data, size);
        // Keeps just the verb: "MAIL FROM:<...>" becomes "MAIL", which SmtpSend compares later.
        d->lastCommand = std::string(line.substr(0, line.find_first_of(" :\r\n")));
        return 0;
    }
    if (type != CURLINFO_HEADER_IN)
        return 0;
    d->answered = true;
    if (!d->errorReply.empty() || (data[0] != '4' && data[0] != '5'))
        return 0;
    std::string line(data, size);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r'))
        line.pop_back();
    d->errorReply = line;
    d->errorCommand = d->lastCommand;
    return 0;
}

// A non-zero return makes libcurl give up with CURLE_ABORTED_BY_CALLBACK. With a null flag the
// transfer cannot be cancelled.
int checkCancel(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t)
{
    const auto* cancel = static_cast<const std::atomic<bool>*>(user);
    return cancel && cancel->load() ? 1 : 0;
}

// Whether the TCP connection was made (a silent server accepts and never greets).
bool tcpConnected(CURL* c)
{
    curl_off_t connectTime = 0;
    return curl_easy_getinfo(c, CURLINFO_CONNECT_TIME_T, &connectTime) == CURLE_OK &&
           connectTime > 0;
}

// One deleter for both handle types; the overload picks the matching libcurl function.
struct CurlFree
{
    void operator()(CURL* c) const { curl_easy_cleanup(c); }
    void operator()(curl_slist* l) const { curl_slist_free_all(l); }
};

} // namespace

SmtpResult SmtpSend(const std::string& server, const std::string& from, const std::string& to,
                    const std::string& message, long timeoutSeconds,
                    const std::atomic<bool>* cancel)
{
    // Starts as NotConnected, which the early returns below rely on: they fill in only the detail.
    SmtpResult result;
    const std::string host = trimmed(server);
    // The setting names a host (and a port): nothing in it may turn the URL into another
    // scheme, a path or a user name.
    for (char c : host) {
        if (!(std::isalnum((unsigned char)c) || c == '.' || c == '-' || c == '_' || c == ':')) {
            result.detail = "not a host name: " + host;
            return result;
        }
    }
    if (host.empty() || !IsPlainAddress(from) || !IsPlainAddress(to)) {
        result.detail = "no server, sender or recipient";
        return result;
    }
    std::unique_ptr<CURL, CurlFree> curl(curl_easy_init());
    if (!curl) {
        result.detail = "libcurl could not start";
        return result;
    }
    // The default port is added only when the setting has no colon: "relay" gets ":25",
    // "relay:587" stays as it is.
    const std::string url = "smtp://" + host + (host.find(':') == std::string::npos ? ":25" : "");
    const std::string mailFrom = "<" + from + ">";
    std::unique_ptr<curl_slist, CurlFree> rcpt(
        curl_slist_append(nullptr, ("<" + to + ">").c_str()));
    // libcurl keeps pointers to the recipient list, these two structs and the error buffer instead
    // of copying them, so they must last through curl_easy_perform.
    Upload upload{&message, 0};
    Dialogue dialogue;
    char errorBuffer[CURL_ERROR_SIZE] = {};

    CURL* c = curl.get();
    curl_easy_setopt(c, CURLOPT_URL, url.c_str());
    curl_easy_setopt(c, CURLOPT_PROTOCOLS_STR, "smtp");
    curl_easy_setopt(c, CURLOPT_MAIL_FROM, mailFrom.c_str());
    curl_easy_setopt(c, CURLOPT_MAIL_RCPT, rcpt.get());
    // Opportunistic encryption, as mail servers use it among themselves: STARTTLS when the
    // server offers it, with whatever certificate it has (office servers mostly carry a
    // self-signed one), plain SMTP otherwise. Checking the certificate would turn such a
    // server from encrypted delivery into no delivery at all; the memo carries no login.
    curl_easy_setopt(c, CURLOPT_USE_SSL, long(CURLUSESSL_TRY));
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 0L);
    curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 0L);
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, &readUpload);
    curl_easy_setopt(c, CURLOPT_READDATA, &upload);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, curl_off_t(message.size()));
    curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, timeoutSeconds);
    // This limit covers the whole transfer, connecting included, so a long message must also fit
    // into it.
    curl_easy_setopt(c, CURLOPT_TIMEOUT, timeoutSeconds);
    // Keeps libcurl from using signals for its time-outs, which matters when this runs on a worker
    // thread.
    curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errorBuffer);
    curl_easy_setopt(c, CURLOPT_DEBUGFUNCTION, &watchDialogue);
    curl_easy_setopt(c, CURLOPT_DEBUGDATA, &dialogue);
    curl_easy_setopt(c, CURLOPT_VERBOSE, 1L); // feeds the dialogue watcher; nothing is printed
    // Called at least once a second, also while the server is silent.
    curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, &checkCancel);
    curl_easy_setopt(c, CURLOPT_XFERINFODATA, cancel);
    // Progress reporting is off by default, and checkCancel would then never be called.
    curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);

    const CURLcode code = curl_easy_perform(c);
    result.serverAnswer = dialogue.errorReply;
    if (code == CURLE_OK) {
        result.kind = SmtpResult::Sent;
        return result;
    }
    // The buffer stays empty when libcurl has no specific text; the general one for the code is
    // used then.
    result.detail = errorBuffer[0] ? errorBuffer : curl_easy_strerror(code);
    // The order matters. Once all data is out and no error reply came, delivery is open, so even a
    // cancel or time-out reports Unconfirmed. An error reply is more telling than the libcurl
    // code: one to MAIL or RCPT blames an address, one to another command gives Refused. A
    // time-out then depends on whether a connection had been made.
    if (upload.ended && dialogue.errorReply.empty())
        result.kind = SmtpResult::Unconfirmed;
    else if (code == CURLE_ABORTED_BY_CALLBACK)
        result.kind = SmtpResult::Cancelled;
    else if (!dialogue.errorReply.empty())
        result.kind = dialogue.errorCommand == "MAIL" || dialogue.errorCommand == "RCPT"
                          ? SmtpResult::AddressRefused
                          : SmtpResult::Refused;
    else if (code == CURLE_OPERATION_TIMEDOUT)
        result.kind =
            dialogue.answered || tcpConnected(c) ? SmtpResult::NoAnswer : SmtpResult::NotConnected;
    else if (code == CURLE_COULDNT_RESOLVE_HOST || code == CURLE_COULDNT_CONNECT)
        result.kind = SmtpResult::NotConnected;
    else
        result.kind = SmtpResult::ConnectionLost;
    return result;
}

} // namespace telvane
