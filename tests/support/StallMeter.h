#pragma once
// The longest pause between the GUI thread's turns since the meter was made: a timer
// that should fire every 5 ms measures how late each of its turns came. For that pause
// it also keeps what the thread did meanwhile: its processor time and its time ready to
// run but left waiting for a processor (so a pause the desk's work made is told from one
// the machine made).

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <utility>

namespace telvane::test {

class StallMeter
{
public:
    StallMeter()
    {
        m_tick.setInterval(5);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            const qint64 cpu = threadCpuNs();
            const qint64 cpuUsed = cpu - std::exchange(m_lastCpuNs, cpu);
            const qint64 queued = runQueueNs();
            const qint64 queuedNow = queued - std::exchange(m_lastQueuedNs, queued);
            if (!m_last.isValid()) {
                m_last.start();
                return;
            }
            if (const qint64 pause = m_last.restart(); pause > m_longest) {
                m_longest = pause;
                m_longestCpuNs = cpuUsed;
                m_longestQueuedNs = queuedNow;
                m_longestEndedNs = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                       std::chrono::steady_clock::now().time_since_epoch())
                                       .count();
            }
        });
        m_tick.start();
    }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    // Milliseconds.
    qint64 longest() const { return m_longest; }
    // The GUI thread's processor time in the longest pause (ns): far less than the pause
    // means the thread waited (for a lock, a reply, or a processor) rather than worked.
    qint64 longestCpuNs() const { return m_longestCpuNs; }
    // The time the GUI thread was ready to run but waited for a processor in the longest
    // pause (ns; 0 where the kernel does not say).
    qint64 longestQueuedNs() const { return m_longestQueuedNs; }
    // When the longest pause ended, on the steady clock (ns).
    qint64 longestEndedNs() const { return m_longestEndedNs; }

private:
    static qint64 threadCpuNs()
    {
        timespec ts{};
        ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
        return qint64(ts.tv_sec) * 1000000000 + ts.tv_nsec;
    }

    // The second field of the thread's schedstat: ns spent runnable on a run queue.
    static qint64 runQueueNs()
    {
        FILE* f = std::fopen("/proc/thread-self/schedstat", "r");
        if (!f)
            return 0;
        unsigned long long run = 0;
        unsigned long long queued = 0;
        const int n = std::fscanf(f, "%llu %llu", &run, &queued);
        std::fclose(f);
        return n == 2 ? qint64(queued) : 0;
    }

    QTimer m_tick;
    QElapsedTimer m_last;
    qint64 m_longest = 0;
    qint64 m_longestEndedNs = 0;
    qint64 m_longestCpuNs = 0;
    qint64 m_lastCpuNs = 0;
    qint64 m_longestQueuedNs = 0;
    qint64 m_lastQueuedNs = 0;
};

} // namespace telvane::test
