#pragma once
// Running the real TelvaneService for tests: a settings file in a temporary folder, the
// daemon as a child process with its event log copied to a file, and UDP peers on
// 127.0.0.1 that play the router and the desks.

#include <QByteArray>
#include <QCoreApplication>
#include <QDeadlineTimer>
#include <QFile>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>
#include <QTest>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace telvane::test {

inline QString serviceExecutable()
{
    return QCoreApplication::applicationDirPath() + "/TelvaneService";
}

// A UDP socket on 127.0.0.1 (or on every address, to take broadcasts) with a port of its own.
class UdpPeer
{
public:
    explicit UdpPeer(in_addr_t bindAddress = INADDR_LOOPBACK)
    {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const int big = 8 * 1024 * 1024;
        ::setsockopt(m_fd, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(bindAddress);
        ::bind(m_fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
        socklen_t length = sizeof a;
        ::getsockname(m_fd, reinterpret_cast<sockaddr*>(&a), &length);
        m_port = ntohs(a.sin_port);
    }
    ~UdpPeer() { ::close(m_fd); }
    UdpPeer(const UdpPeer&) = delete;
    UdpPeer& operator=(const UdpPeer&) = delete;

    quint16 port() const { return m_port; }

    bool sendTo(quint16 port, const QByteArray& bytes) const
    {
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(port);
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        return ::sendto(m_fd, bytes.constData(), static_cast<size_t>(bytes.size()), 0,
                        reinterpret_cast<sockaddr*>(&a), sizeof a) == bytes.size();
    }

    // The next datagram with its sender's port, or nothing within timeoutMs.
    std::optional<QByteArray> receive(int timeoutMs, quint16* fromPort = nullptr) const
    {
        pollfd p{m_fd, POLLIN, 0};
        if (::poll(&p, 1, timeoutMs) <= 0)
            return std::nullopt;
        QByteArray buffer(70000, '\0');
        sockaddr_in from{};
        socklen_t length = sizeof from;
        const ssize_t n = ::recvfrom(m_fd, buffer.data(), static_cast<size_t>(buffer.size()), 0,
                                     reinterpret_cast<sockaddr*>(&from), &length);
        if (n < 0)
            return std::nullopt;
        if (fromPort)
            *fromPort = ntohs(from.sin_port);
        buffer.resize(n);
        return buffer;
    }

private:
    int m_fd = -1;
    quint16 m_port = 0;
};

// A port nobody listens on at the moment (the daemon binds it right after).
inline quint16 freeUdpPort()
{
    UdpPeer probe;
    return probe.port();
}

struct EventLogEntry
{
    QString source;
    QByteArray text;
};

// The daemon with its settings file, spool folder and event log in a temporary folder.
class ServiceProcess
{
public:
    ServiceProcess() : m_listenPort(freeUdpPort()) {}
    ~ServiceProcess() { stop(); }

    QString folder() const { return m_dir.path(); }
    QString iniPath() const { return m_dir.path() + "/sr.ini"; }
    QString eventLogPath() const { return m_dir.path() + "/event.log"; }
    quint16 listenPort() const { return m_listenPort; }
    qint64 processId() const { return m_process.processId(); }

    // The daemon's environment: this process's, changed by these before start().
    void setEnvironmentValue(const QString& name, const QString& value)
    {
        m_environment.insert(name, value);
    }
    void removeEnvironmentValue(const QString& name) { m_environment.remove(name); }

    // sr.ini from raw lines (bytes as they stand in the file).
    void writeIni(const QByteArray& text)
    {
        QFile file(iniPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // The [General] section every test needs plus what the caller adds.
    QByteArray generalSection(quint16 relayPort, bool logHost) const
    {
        return "[General]\r\nPortBegin=" + QByteArray::number(m_listenPort) +
               "\r\nPortEnd=" + QByteArray::number(relayPort) +
               "\r\nSendAddr=127.0.0.1\r\nLogHost=" + QByteArray(logHost ? "yes" : "no") + "\r\n";
    }

    // Starts the daemon; with waitForDatabase, returns once it reports the database open.
    bool start(bool waitForDatabase, int openDelayMs = 50)
    {
        m_process.setProgram(serviceExecutable());
        m_process.setArguments({"--config", iniPath(), "--event-log", eventLogPath(),
                                "--open-delay", QString::number(openDelayMs)});
        m_process.setProcessChannelMode(QProcess::SeparateChannels);
        m_process.setProcessEnvironment(m_environment);
        m_stderr.clear();
        m_process.start();
        if (!m_process.waitForStarted(10000))
            return false;
        return waitForOutput(waitForDatabase ? "database open" : "started", 20000);
    }

    bool waitForOutput(const QByteArray& marker, int timeoutMs)
    {
        QDeadlineTimer deadline(timeoutMs);
        while (!deadline.hasExpired()) {
            m_stderr += m_process.readAllStandardError();
            if (m_stderr.contains(marker))
                return true;
            if (m_process.state() == QProcess::NotRunning)
                return false;
            m_process.waitForReadyRead(50);
        }
        return false;
    }

    // SIGTERM and wait; true when it ended by itself with exit code 0.
    bool stop()
    {
        if (m_process.state() == QProcess::NotRunning)
            return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
        m_process.terminate();
        if (!m_process.waitForFinished(15000)) {
            m_process.kill();
            m_process.waitForFinished(5000);
            return false;
        }
        m_stderr += m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit && m_process.exitCode() == 0;
    }

    QByteArray stderrText() { return m_stderr += m_process.readAllStandardError(); }

    // SIGKILL, as a crash or the OOM killer would end it.
    void kill()
    {
        m_process.kill();
        m_process.waitForFinished(10000);
        m_stderr += m_process.readAllStandardError();
    }

    // Waits for the daemon to end by itself; its exit code, or -1 when it did not end.
    int waitForExit(int timeoutMs)
    {
        if (m_process.state() != QProcess::NotRunning && !m_process.waitForFinished(timeoutMs))
            return -1;
        m_stderr += m_process.readAllStandardError();
        return m_process.exitStatus() == QProcess::NormalExit ? m_process.exitCode() : -1;
    }

    std::vector<EventLogEntry> eventLog() const
    {
        std::vector<EventLogEntry> entries;
        QFile file(eventLogPath());
        if (!file.open(QIODevice::ReadOnly))
            return entries;
        for (const QByteArray& line : file.readAll().split('\n')) {
            if (line.isEmpty())
                continue;
            const qsizetype tab = line.indexOf('\t');
            EventLogEntry entry;
            entry.source = QString::fromUtf8(line.left(tab));
            const QByteArray escaped = line.mid(tab + 1);
            for (qsizetype i = 0; i < escaped.size(); ++i) {
                if (escaped[i] == '\\' && i + 1 < escaped.size()) {
                    const char next = escaped[++i];
                    entry.text.append(next == 'n' ? '\n' : next == 'r' ? '\r' : next);
                } else {
                    entry.text.append(escaped[i]);
                }
            }
            entries.push_back(std::move(entry));
        }
        return entries;
    }

private:
    QTemporaryDir m_dir;
    quint16 m_listenPort;
    QProcessEnvironment m_environment = QProcessEnvironment::systemEnvironment();
    QProcess m_process;
    QByteArray m_stderr;
};

} // namespace telvane::test
