/*
 * Finds the process that holds a UDP port by joining two views of Linux's /proc. The kernel's
 * socket tables give the inodes bound to the port, and the links in each process's fd folder show
 * who has one of them open. The inode, kept as text, is the key between the two steps, and the
 * first match ends the search.
 */
#include "PortHolder.h"

#include <QDir>
#include <QFile>
#include <QSet>

namespace telvane {
namespace {

// The socket inodes bound to the port, from the kernel's tables ("sl local_address
// rem_address st ... inode": local_address is HEXADDR:HEXPORT).
QSet<QString> socketInodes(int port)
{
    QSet<QString> inodes;
    for (const char* table : {"/proc/net/udp", "/proc/net/udp6"}) {
        QFile file{QString::fromLatin1(table)};
        if (!file.open(QIODevice::ReadOnly))
            continue;
        file.readLine(); // the header
        while (!file.atEnd()) {
            const QList<QByteArray> fields = file.readLine().simplified().split(' ');
            // The inode is the tenth field, so a shorter line has none to give.
            if (fields.size() < 10)
                continue;
            const QByteArray& local = fields.at(1);
            bool ok = false;
            // The port is hexadecimal: 0100007F:C350 gives 50000.
            const int localPort = local.mid(local.lastIndexOf(':') + 1).toInt(&ok, 16);
            if (ok && localPort == port && fields.at(9) != "0")
                inodes.insert(QString::fromLatin1(fields.at(9)));
        }
    }
    return inodes;
}

} // namespace

QString UdpPortHolder(int port)
{
    const QSet<QString> inodes = socketInodes(port);
    if (inodes.isEmpty())
        return {};
    const QDir proc(QStringLiteral("/proc"));
    for (const QString& pid : proc.entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool numeric = false;
        pid.toInt(&numeric);
        if (!numeric)
            continue;
        const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
        // The System filter matters: a socket's link points to no real file, and QDir leaves such
        // links out without it.
        for (const QFileInfo& fd : fds.entryInfoList(QDir::Files | QDir::System)) {
            const QString target = fd.symLinkTarget().section(QLatin1Char('/'), -1);
            if (!target.startsWith(QLatin1String("socket:[")))
                continue;
            // From socket:[4567] this cuts 4567, the form the tables use.
            if (!inodes.contains(target.mid(8).chopped(1)))
                continue;
            QFile comm(QStringLiteral("/proc/%1/comm").arg(pid));
            const QString name = comm.open(QIODevice::ReadOnly)
                                     ? QString::fromUtf8(comm.readAll()).trimmed()
                                     : QString();
            return QStringLiteral("%1 (PID %2)")
                .arg(name.isEmpty() ? QStringLiteral("?") : name, pid);
        }
    }
    return {};
}

} // namespace telvane
