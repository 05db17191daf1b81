#pragma once
// The longest pause between the GUI thread's turns since the meter was made: a timer
// that should fire every 5 ms measures how late each of its turns came.

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

#include <algorithm>

namespace telvane::test {

class StallMeter
{
public:
    StallMeter()
    {
        m_tick.setInterval(5);
        QObject::connect(&m_tick, &QTimer::timeout, [this] {
            if (m_last.isValid())
                m_longest = std::max(m_longest, m_last.restart());
            else
                m_last.start();
        });
        m_tick.start();
    }
    StallMeter(const StallMeter&) = delete;
    StallMeter& operator=(const StallMeter&) = delete;

    // Milliseconds.
    qint64 longest() const { return m_longest; }

private:
    QTimer m_tick;
    QElapsedTimer m_last;
    qint64 m_longest = 0;
};

} // namespace telvane::test
