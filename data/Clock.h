#pragma once
// The clock and the random delay the data module uses, replaceable in tests.

#include <QDateTime>
#include <QRandomGenerator>

namespace telvane {

class Clock
{
public:
    virtual ~Clock() = default;
    // Local date and time.
    virtual QDateTime now() const { return QDateTime::currentDateTime(); }
    // A number in 0 .. bound-1 (the call-log refresh delay, bound 10000 ms).
    virtual int random(int bound) { return int(QRandomGenerator::global()->bounded(bound)); }
};

} // namespace telvane
