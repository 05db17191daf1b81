#include "TTelvane.h"

#include "TSyslogMessage.h"

#include <QHostAddress>
#include <QTimer>
#include <QUdpSocket>
#include <QtGlobal>

#include <algorithm>
#include <exception>

namespace telvane {
namespace {

// Bursts arrive while a handler may be busy (a pop-up, a nested message box); the
// kernel keeps them until the GUI thread comes back to read them.
constexpr int kReceiveBufferBytes = 4 * 1024 * 1024;

std::string DottedIPv4(const QHostAddress& address)
{
    bool ok = false;
    const quint32 ip = address.toIPv4Address(&ok);
    if (!ok)
        return address.toString().toStdString();
    return std::to_string(ip >> 24) + '.' + std::to_string((ip >> 16) & 0xFF) + '.' +
           std::to_string((ip >> 8) & 0xFF) + '.' + std::to_string(ip & 0xFF);
}

} // namespace

TTelvane::TTelvane(QObject* owner) : QObject(owner), m_buffer(kBufferSize, '\0')
{
    setObjectName(QStringLiteral("Telvane1"));
    m_socket = new QUdpSocket(this);
    connect(m_socket, &QUdpSocket::readyRead, this, &TTelvane::ReadPendingDatagrams);
    m_turnTimer = new QTimer(this);
    m_turnTimer->setSingleShot(true);
    m_turnTimer->setInterval(0);
    connect(m_turnTimer, &QTimer::timeout, this, &TTelvane::HandleTurn);
}

TTelvane::~TTelvane()
{
    Close();
    for (const QPointer<TSyslogMessage>& w : std::as_const(m_windows))
        delete w.data();
}

void TTelvane::Open()
{
    if (Active())
        return;
    if (m_portNo < 1)
        throw ESocketError("No bindings specified.");
    if (m_portNo > 65535)
        throw ESocketError("Port " + std::to_string(m_portNo) + " is out of range.");
    // No address sharing: a port another program listens on must be refused, not split.
    if (!m_socket->bind(QHostAddress::AnyIPv4, static_cast<quint16>(m_portNo),
                        QAbstractSocket::DontShareAddress)) {
        const bool inUse = m_socket->error() == QAbstractSocket::AddressInUseError;
        const std::string why = m_socket->errorString().toStdString();
        m_socket->abort();
        if (inUse)
            throw ESocketError("Could not bind socket. Address and port are already in use.");
        throw ESocketError(why);
    }
    m_socket->setSocketOption(QAbstractSocket::ReceiveBufferSizeSocketOption, kReceiveBufferBytes);
}

void TTelvane::Close()
{
    if (m_socket->state() != QAbstractSocket::UnconnectedState)
        m_socket->close();
    m_calls.clear();
    m_others.clear();
    m_queuedBytes = 0;
    m_turnTimer->stop();
}

bool TTelvane::Active() const
{
    return m_socket->state() == QAbstractSocket::BoundState;
}

QList<TSyslogMessage*> TTelvane::MessageWindows() const
{
    QList<TSyslogMessage*> open;
    for (const QPointer<TSyslogMessage>& w : m_windows) {
        if (w)
            open.append(w.data());
    }
    return open;
}

void TTelvane::ReadPendingDatagrams()
{
    ReadSocket();
    if (!m_calls.empty() || !m_others.empty())
        m_turnTimer->start();
}

void TTelvane::ReadSocket()
{
    for (int reads = 0;
         reads < kReadsPerCall && m_queuedBytes < kMaxQueuedBytes &&
         m_socket->state() == QAbstractSocket::BoundState && m_socket->hasPendingDatagrams();
         ++reads) {
        const qint64 size = m_socket->pendingDatagramSize();
        if (size > kBufferSize)
            qDebug("Telvane1: datagram of %lld bytes cut to %d", static_cast<long long>(size),
                   kBufferSize);
        QHostAddress sender;
        const qint64 n = m_socket->readDatagram(m_buffer.data(), kBufferSize, &sender);
        if (n < 0) {
            qWarning("Telvane1: reading a datagram failed: %s",
                     qPrintable(m_socket->errorString()));
            break;
        }
        ++m_datagramsRead;
        // The text ends at the first zero byte and never reaches past this datagram.
        std::string_view text(m_buffer.data(), static_cast<std::size_t>(n));
        if (const std::size_t zero = text.find('\0'); zero != std::string_view::npos)
            text = text.substr(0, zero);
        Datagram d{std::string(text), ParseCallReport(text, DottedIPv4(sender))};
        m_queuedBytes += d.text.size() + sizeof(Datagram);
        const bool call =
            d.report.Kind == rkTelIn || d.report.Kind == rkTelOut || d.report.Kind == rkCharge;
        (call ? m_calls : m_others).push_back(std::move(d));
    }
}

void TTelvane::HandleTurn()
{
    ReadSocket();
    if (m_handling)
        return; // the running turn schedules the next one when its handler returns
    m_handling = true;
    int datagrams = 0;
    std::size_t bytes = 0;
    std::size_t lines = 0;
    while ((!m_calls.empty() || !m_others.empty()) &&
           (datagrams == 0 ||
            (datagrams < kDatagramsPerTurn && bytes < kBytesPerTurn && lines < kLinesPerTurn))) {
        std::deque<Datagram>& queue = m_calls.empty() ? m_others : m_calls;
        const Datagram d = std::move(queue.front());
        queue.pop_front();
        m_queuedBytes -= d.text.size() + sizeof(Datagram);
        ++datagrams;
        bytes += d.text.size();
        lines +=
            1 + static_cast<std::size_t>(std::count_if(
                    d.text.begin(), d.text.end(), [](char c) { return c == '\n' || c == '\r'; }));
        HandleDatagram(d);
    }
    ShowPendingBroadcasts();
    m_handling = false;
    ReadSocket();
    if (!m_calls.empty() || !m_others.empty() || !m_pendingBroadcasts.empty())
        m_turnTimer->start();
}

void TTelvane::ShowBroadcast(const std::string& text)
{
    // Shown at the end of the turn. Of more broadcasts than there are windows only the
    // newest can stay on screen, so older texts of the same turn are dropped here rather
    // than laid out in a window and replaced a moment later.
    m_pendingBroadcasts.push_back(text);
    if (m_pendingBroadcasts.size() > std::size_t(kMaxMessageWindows))
        m_pendingBroadcasts.pop_front();
}

void TTelvane::ShowPendingBroadcasts()
{
    // A new window (made, laid out and first painted) is the costly part: one a turn, so
    // that a burst that opens every window does not hold a call's pop-up back; the rest
    // wait for the next turns.
    bool opened = false;
    while (!m_pendingBroadcasts.empty()) {
        m_windows.removeAll(QPointer<TSyslogMessage>());
        const bool reuse = m_windows.size() >= kMaxMessageWindows;
        if (!reuse && opened)
            break;
        const std::string text = std::move(m_pendingBroadcasts.front());
        m_pendingBroadcasts.pop_front();
        TSyslogMessage* window = nullptr;
        if (reuse) {
            // A stream of broadcasts must not open a window per line: the oldest window
            // takes the new text and counts again from the start, as the newest.
            window = m_windows.takeFirst();
        } else {
            window = new TSyslogMessage();
            opened = true;
        }
        m_windows.append(window);
        window->ShowText(text);
    }
}

void TTelvane::HandleDatagram(const Datagram& d)
{
    const TCallReport& r = d.report;
    const std::string& senderHost = r.SyslogHost;
    // A failing handler costs its own datagram's remaining events, never the receiver.
    try {
        if (OnReceive)
            OnReceive(d.text);
        switch (r.Kind) {
        case rkTelIn:
            if (OnTelIn)
                OnTelIn(r.Value, r.SyslogHost, r.PeerNo);
            break;
        case rkTelOut:
            if (OnTelOut)
                OnTelOut(r.Value, r.SyslogHost, r.PeerNo);
            break;
        case rkCharge:
            if (OnCharge)
                OnCharge(r.Value, r.SyslogHost, r.PeerNo);
            break;
        case rkSpeak:
            ShowBroadcast(r.Value);
            break;
        case rkNone:
            break;
        }
    } catch (const std::exception& e) {
        qWarning("Telvane1: an event handler failed on a datagram from %s: %s", senderHost.c_str(),
                 e.what());
    } catch (...) {
        qWarning("Telvane1: an event handler failed on a datagram from %s", senderHost.c_str());
    }
}

} // namespace telvane
