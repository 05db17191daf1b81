#pragma once
// SIGTERM, SIGINT and SIGHUP (log-out, system shut-down, Ctrl+C, "scripts/run stop")
// end the desk the way "終了" does: through the main window's close, which stores its
// setting and closes the receiver.
//
// The signals are taken through a signalfd read by the event loop. BlockTerminationSignals
// must run first thing in main, before any thread exists (Qt's and the database client
// libraries' threads inherit the mask), so that no other thread takes them.

#include <functional>

class QObject;

namespace telvane {

void BlockTerminationSignals();
// Runs onSignal on the GUI thread for each signal that arrives. context owns the watcher.
void WatchTerminationSignals(QObject* context, std::function<void()> onSignal);

} // namespace telvane
