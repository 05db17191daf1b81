// The desk's call-event receiver: listens on a UDP port for the lines the relay daemon
// forwards and for other desks' broadcast lines, and turns every datagram into events.
//
// Threading: everything - reading, parsing, the events, the broadcast windows - happens
// on the thread that owns the object (the GUI thread), one datagram at a time: the next
// datagram is handed over only after every handler of the previous one has returned
// (also when a handler runs a nested event loop). Handlers need no locking. Call
// reports keep their order of arrival among themselves, as do the other lines.
//
// Floods: datagrams are read from the socket as soon as it reports them, at most
// kReadsPerCall at a time (a burst of thousands read at once held the GUI thread for
// tens of milliseconds; the rest is read at the next turn), into two queues: call reports
// (incoming, outgoing, charge) and everything else (broadcast lines, other router lines), each in
// order of arrival. One turn of the event loop hands the handlers the queued call reports first,
// then the other lines, and stops after kDatagramsPerTurn datagrams, kBytesPerTurn bytes or
// kLinesPerTurn lines (at least one datagram a turn); the rest waits for the next turn, so a call
// pops up right behind a burst of broadcasts or of long datagrams, and timers, painting and input
// run between turns however fast datagrams come. Nothing is dropped: past kMaxQueuedBytes the
// datagrams stay in the socket until the queues have room. At most kMaxMessageWindows
// broadcast windows are open at once: past that the oldest window takes the new text and
// starts its count again.
#pragma once

#include "CallReport.h"

#include <QList>
#include <QObject>
#include <QPointer>

#include <cstdint>

#include <deque>
#include <functional>
#include <stdexcept>
#include <string>

class QTimer;
class QUdpSocket;

namespace telvane {

class TSyslogMessage;

// A failure of Open; what() is the text to show the user.
class ESocketError : public std::runtime_error
{
public:
    using std::runtime_error::runtime_error;
};

// Event types. Every argument is a byte string as it came in the datagram (Shift_JIS);
// no sender argument. TelNo / Charge is the parsed value, SyslogHost the datagram
// sender's dotted IPv4 address, PeerNo the router's line tag.
using TOnReceive = std::function<void(const std::string& Log)>;
using TOnTel = std::function<void(const std::string& TelNo, const std::string& SyslogHost,
                                  const std::string& PeerNo)>;
using TOnCharge = std::function<void(const std::string& Charge, const std::string& SyslogHost,
                                     const std::string& PeerNo)>;

class TTelvane : public QObject
{
    Q_OBJECT

public:
    static constexpr int kDefaultPort = 514;
    // Datagrams are read into a buffer of this size; longer ones are cut to it.
    static constexpr int kBufferSize = 8192;
    static constexpr int kDatagramsPerTurn = 16;
    static constexpr std::size_t kBytesPerTurn = 64 * 1024;
    // Line breaks of the texts handed over in one turn (the raw-text panel's work).
    static constexpr std::size_t kLinesPerTurn = 1024;
    static constexpr std::size_t kMaxQueuedBytes = 16 * 1024 * 1024;
    static constexpr int kReadsPerCall = 256;
    static constexpr int kMaxMessageWindows = 8;

    explicit TTelvane(QObject* owner = nullptr);
    // Stops listening and destroys the broadcast windows still open.
    ~TTelvane() override;

    int PortNo() const { return m_portNo; }
    // Takes effect at the next Open.
    void SetPortNo(int portNo) { m_portNo = portNo; }

    // Starts listening on PortNo on every local IPv4 address; does nothing when already
    // listening. Throws ESocketError: "No bindings specified." for a port below 1,
    // "Could not bind socket. Address and port are already in use." when another socket
    // holds the port, the system's text for any other failure.
    void Open();
    // Stops listening; nothing happens when not listening. Datagrams not yet handed to
    // the handlers are dropped with the socket.
    void Close();
    bool Active() const;

    // Raised with the raw text of every datagram, before its call event.
    TOnReceive OnReceive;
    TOnTel OnTelIn;
    TOnTel OnTelOut;
    TOnCharge OnCharge;
    // Same shape as OnTelIn; no line kind raises it.
    TOnTel OnTelInDigit;

    // Broadcast windows opened by this receiver and still open.
    QList<TSyslogMessage*> MessageWindows() const;

    // Datagrams read from the socket since construction (diagnostics and load tests).
    std::uint64_t DatagramsRead() const { return m_datagramsRead; }
    // Datagrams read but not yet handed to the handlers.
    std::size_t Queued() const { return m_calls.size() + m_others.size(); }

private:
    struct Datagram
    {
        std::string text; // up to the first zero byte
        TCallReport report;
    };

    void ReadPendingDatagrams();
    // Moves waiting datagrams from the socket into the queues, up to kMaxQueuedBytes.
    void ReadSocket();
    // One turn: the queued datagrams the budget allows, call reports first.
    void HandleTurn();
    void ShowBroadcast(const std::string& text);
    void ShowPendingBroadcasts();
    void HandleDatagram(const Datagram& d);

    int m_portNo = kDefaultPort;
    QUdpSocket* m_socket = nullptr;
    // One receive buffer, reused for every datagram.
    std::string m_buffer;
    // A turn is running: a handler's nested event loop (a message box) may read the
    // socket but never starts another turn.
    bool m_handling = false;
    // Zero-interval, single shot: the next turn, after the event loop's other sources.
    QTimer* m_turnTimer = nullptr;
    std::deque<Datagram> m_calls;
    std::deque<Datagram> m_others;
    std::size_t m_queuedBytes = 0;
    std::uint64_t m_datagramsRead = 0;
    // Broadcast texts of the current turn, not yet in a window.
    std::deque<std::string> m_pendingBroadcasts;
    QList<QPointer<TSyslogMessage>> m_windows;
};

} // namespace telvane
