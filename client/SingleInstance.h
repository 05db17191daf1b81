#pragma once
// The per-user guard against a second copy of the desk client: an advisory lock on a
// file named after the guard's name in the user's runtime folder. The lock belongs to
// the open file, so it goes with the process however the process ends, and a second
// guard of the same name fails even inside the same process.

#include <QString>

namespace telvane {

class SingleInstance
{
public:
    // name: "Ident8150" for the desk client.
    explicit SingleInstance(QString name);
    ~SingleInstance();
    SingleInstance(const SingleInstance&) = delete;
    SingleInstance& operator=(const SingleInstance&) = delete;

    // True when this guard now holds the lock (or already held it); false when another
    // guard of the same name holds it.
    bool tryAcquire();
    bool held() const { return m_fd >= 0; }
    const QString& lockPath() const { return m_path; }

private:
    QString m_path;
    int m_fd = -1;
};

} // namespace telvane
