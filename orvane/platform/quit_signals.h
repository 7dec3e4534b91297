#pragma once

#include <functional>

class QObject;

namespace orvane {

// Turns SIGTERM, SIGINT and SIGHUP (a logout, a shutdown, Ctrl+C in the
// terminal) into a call of on_quit on the GUI thread, so they end the program
// the way the tray's "Quit" does. On Windows: console Ctrl+C, close, logoff
// and shutdown events. Call once, on the GUI thread, with the event loop's
// owner as parent.
void route_quit_signals(QObject *parent, std::function<void()> on_quit);

} // namespace orvane
