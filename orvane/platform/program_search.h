#pragma once

#include <QString>
#include <QStringList>

namespace orvane {

// A program's file name on this system: "ffmpeg.exe" for "ffmpeg" on Windows,
// the name itself elsewhere.
QString executable_file_name(const QString &program);

// The search paths the system keeps for new processes, as stored: on Windows
// the "Path" values of the machine (the key "SYSTEM\CurrentControlSet\Control
// \Session Manager\Environment" of HKLM) and then of the user (HKCU\Environment),
// each unexpanded ("%USERPROFILE%" stays as written); a value that cannot be read
// is left out. Empty where the system stores none (Linux). Any thread.
QStringList stored_search_paths();

} // namespace orvane
