#pragma once

#include <QtGlobal>

// Signals to the test's own child processes (QProcess::processId()), and the
// other-user children of loopback.h: processes_posix.cpp and processes_win.cpp.
namespace orvane::test {

enum class UnixSignal { term, interrupt, hang_up, kill };

// False where the system has no such signals (Windows): the test skips that case.
bool send_signal(qint64 pid, UnixSignal which);
// The signal's number (128 + it is a shell's exit status of a process it ended).
int signal_number(UnixSignal which);

} // namespace orvane::test
