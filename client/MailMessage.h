#pragma once
// The mail memo's message and its delivery: a plain-text MIME message in ISO-2022-JP
// (RFC 1468 body, RFC 2047 encoded words for the subject and the display name), handed
// to the office's SMTP server with libcurl.
//
// Texts come in as CP932 bytes. CP932 holds characters plain ISO-2022-JP has no room for
// (NEC special characters such as ㈱, half-width katakana, IBM extension kanji such as
// 髙); they go out the way Japanese mail programs have long written them (the
// Microsoft ISO-2022-JP variant): NEC rows in their JIS X 0208 code space, half-width
// katakana after ESC ( I, IBM extension kanji as their NEC-selected twins. Japanese mail
// readers read them; a strict decoder shows them as unknown characters.

#include <QDateTime>

#include <atomic>
#include <optional>
#include <string>
#include <string_view>

namespace telvane {

// CP932 bytes -> ISO-2022-JP bytes, back in ASCII before every CR and LF and at the end.
// A byte sequence that is not CP932, and a user-defined character, becomes "?". Control
// characters other than TAB, CR and LF (ESC, NUL, DEL ...) are left out: typed or
// pasted text, or a customer's name, never switches the reader's character set.
std::string Cp932ToIso2022Jp(std::string_view cp932);

// RFC 2047 encoded words ("=?ISO-2022-JP?B?...?=") for a header text, each word at most
// 75 characters, each ending in ASCII, folded with CR LF and a blank. Control characters
// are left out as by Cp932ToIso2022Jp; CR and LF in the text are sent as blanks:
// a header text can never start a header line of its own. An empty text gives no word.
std::string EncodeHeaderText(std::string_view cp932);

// An address the message and the SMTP envelope can carry as it is: printable ASCII
// without blanks, angle brackets, commas, semicolons, quotes or parentheses, with an "@".
bool IsPlainAddress(std::string_view address);

struct MailParts
{
    std::string fromName;    // CP932; "(UnKnown)" when empty
    std::string fromAddress; // the Mail setting
    std::string to;          // trimmed recipient
    std::string subject;     // CP932
    std::string body;        // CP932, lines separated by CR LF
    QDateTime date;          // the Date header
    std::string messageId;   // without angle brackets; empty: one is made up
};

// A Message-ID for a message from that sender: unique random left part, the sender's
// domain on the right.
std::string MakeMessageId(std::string_view fromAddress, const QDateTime& date);

// The whole message, header and body, lines ending in CR LF. nullopt when the sender or
// the recipient is not a plain address.
//
// The body goes out as ISO-2022-JP in 7bit when every line fits the 998 bytes SMTP
// allows; a longer line (a pasted paragraph) sends the whole body base64-encoded
// instead, so that what the reader sees is exactly what was typed, with no line break
// added. An empty subject is an empty Subject header.
std::optional<std::string> BuildMailMessage(const MailParts& parts);

struct SmtpResult
{
    enum Kind
    {
        Sent,           // the server took the message (250 after the data)
        NotConnected,   // no connection: host unknown, connection refused or not made in time
        NoAnswer,       // connected, but the server did not answer within the time-out
        Refused,        // the server answered a step with an error (a full mailbox ...)
        AddressRefused, // the server refused the sender or the recipient (550 ...)
        ConnectionLost, // the connection closed before the server took the message
        Cancelled,      // the user stopped it before the whole message was sent
        // The whole message went out (its closing ".") but the server's answer to it did
        // not come (stopped, no answer, connection lost): it may have been delivered.
        Unconfirmed,
    };
    Kind kind = NotConnected;
    std::string serverAnswer; // the server's error reply that ended the dialogue
    std::string detail;       // libcurl's description of the failure
};

// One SMTP dialogue: server is "host" (port 25) or "host:port"; STARTTLS when the server
// offers it, with whatever certificate it has (not checked: opportunistic encryption, as
// between mail servers); timeoutSeconds for connecting and for the whole dialogue.
// Blocks: run it off the GUI thread. Setting *cancel stops it within about a second.
SmtpResult SmtpSend(const std::string& server, const std::string& from, const std::string& to,
                    const std::string& message, long timeoutSeconds = 60,
                    const std::atomic<bool>* cancel = nullptr);

} // namespace telvane
