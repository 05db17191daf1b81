/*
 * Turns SIGTERM, SIGINT and SIGHUP into calls made from the event loop. BlockTerminationSignals
 * has to run first, because a signalfd receives only signals that are blocked from their normal
 * delivery; WatchTerminationSignals then reads them through a socket notifier.
 */
#include "TerminationSignals.h"

#include <QObject>
#include <QSocketNotifier>

#include <csignal>
#include <sys/signalfd.h>
#include <unistd.h>

namespace telvane {
namespace {

sigset_t terminationSet()
{
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGHUP);
    return set;
}

} // namespace

void BlockTerminationSignals()
{
    const sigset_t set = terminationSet();
    ::pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void WatchTerminationSignals(QObject* context, std::function<void()> onSignal)
{
    const sigset_t set = terminationSet();
    const int fd = ::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK);
    if (fd < 0) {
        // Left blocked with no reader, the signals would stay pending without effect.
        qWarning("OnTelvane: signalfd failed; termination signals end the program at once");
        ::pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
        return;
    }
    auto* notifier = new QSocketNotifier(fd, QSocketNotifier::Read, context);
    QObject::connect(notifier, &QSocketNotifier::activated, context, [fd, onSignal] {
        signalfd_siginfo info;
        // Reads until nothing is pending; the descriptor is non-blocking, so the last read fails
        // instead of hanging the event loop.
        while (::read(fd, &info, sizeof info) == ssize_t(sizeof info))
            onSignal();
    });
    QObject::connect(notifier, &QObject::destroyed, [fd] { ::close(fd); });
}

} // namespace telvane
