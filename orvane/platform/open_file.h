#pragma once

#include <QString>

namespace orvane {

// Opens the file with the program the desktop associates with its type and
// returns at once, without waiting for that program. False, with the reason in
// `error` (may be null), when no program could be started. GUI thread.
bool open_with_default_program(const QString &file_path, QString *error = nullptr);

// Whether opening the file runs it as a program (or a script, a shortcut, an
// installer) rather than showing it in one.
bool opening_runs_program(const QString &file_path);

} // namespace orvane
