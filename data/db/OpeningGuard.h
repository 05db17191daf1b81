#pragma once
// Internal to the database layer.

#include "Database.h"

namespace telvane::db {

// A prepared statement belongs to one opening of its connection: after close() or a
// reopen the engine's handle for it is gone, so using it must fail with a connection
// error instead of touching freed state. C has isOpen() and generation(), a counter
// that every open() and close() moves on.
template <typename C> class OpeningGuard
{
public:
    explicit OpeningGuard(const C& connection)
        : m_connection(connection), m_generation(connection.generation())
    {
    }
    bool valid() const
    {
        return m_connection.isOpen() && m_connection.generation() == m_generation;
    }
    void check() const
    {
        if (!valid())
            throw DbError("The prepared statement's connection was closed", true);
    }

private:
    const C& m_connection;
    unsigned m_generation;
};

// Seconds a call may take beyond ConnectionParams::timeoutSeconds before the connection
// is given up: a statement waiting for a lock then fails as a lock wait (and says so)
// before the connection's own time-out takes it for a server that does not answer.
inline constexpr int kLockWaitMargin = 2;

// TCP keepalive on a connected socket: the first probe after `seconds` idle, then every
// `seconds / 6` (at least 5), three unanswered probes end the connection. Does nothing
// for a socket that is not TCP (a local socket).
void setKeepAlive(int fd, int seconds);

} // namespace telvane::db
