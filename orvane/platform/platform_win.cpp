#include "orvane/platform/platform.h"

#include <QDir>
#include <QSysInfo>
#include <QWidget>
#include <windows.h>

namespace orvane {

void request_foreground(QWidget *window) {
    if (window) SetForegroundWindow(reinterpret_cast<HWND>(window->winId()));
}

bool window_system_shows_transparency() {
    return true; // Windows always composes windows
}

FileManagerCommand file_manager_command_for_file(const QString &file_path) {
    return {"explorer", {"/select,", QDir::toNativeSeparators(file_path)}};
}

FileManagerCommand file_manager_command_for_folder(const QString &folder) {
    return {"explorer", {QDir::toNativeSeparators(folder)}};
}

QString system_name_and_release() {
    // "Windows 10", "Windows 11": the product's own release number.
    return QStringLiteral("Windows ") + QSysInfo::productVersion();
}

bool ffmpeg_from_winget() {
    return true;
}

} // namespace orvane
