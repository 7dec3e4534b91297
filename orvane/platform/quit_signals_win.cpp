#include "orvane/platform/quit_signals.h"

#include <QMetaObject>
#include <QObject>
#include <windows.h>

namespace orvane {

namespace {
QObject *quit_target = nullptr;
std::function<void()> *quit_call = nullptr;

BOOL WINAPI on_console_event(DWORD) {
    if (!quit_target) return FALSE;
    QMetaObject::invokeMethod(
        quit_target, [] { (*quit_call)(); }, Qt::QueuedConnection);
    // The system ends the process once this returns; give the GUI thread
    // time to write both files first.
    Sleep(5000);
    return TRUE;
}
} // namespace

void route_quit_signals(QObject *parent, std::function<void()> on_quit) {
    quit_target = parent;
    quit_call = new std::function<void()>(std::move(on_quit));
    SetConsoleCtrlHandler(on_console_event, TRUE);
}

} // namespace orvane
