/*
 * Answers questions that depend on the operating system: where the resources lie, how to bring a
 * window to the front, and which command shows a file or folder. The functions share no state. The
 * file manager functions only build a program name and its arguments; starting the program is left
 * to the caller.
 */
#include "orvane/platform/platform.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QWidget>

#include "common/app_paths.h"

#ifdef Q_OS_WIN
#include <windows.h>
#endif

namespace orvane {

QString get_base_path() {
    // applicationDirPath() needs an application object, so a call made before one exists takes the
    // folder from executable_dir().
    QString exe_dir = QCoreApplication::instance() ? QCoreApplication::applicationDirPath()
                                                   : QString::fromStdString(executable_dir());
    const QDir dir(exe_dir);
    // For an executable in /opt/x/bin this gives /opt/x/share/orvane. If neither this folder nor
    // "resources" exists, the executable's own folder is returned, so the result is not proof that
    // the resources are there.
    const QString shared = QDir::cleanPath(dir.filePath("../share/orvane"));
    if (QFileInfo(shared).isDir()) return shared;
    const QString beside = dir.filePath("resources");
    if (QFileInfo(beside).isDir()) return beside;
    return exe_dir;
}

void request_foreground(QWidget *window) {
#ifdef Q_OS_WIN
    // winId() creates the native window if the widget has none yet. A null window is ignored.
    if (window) SetForegroundWindow(reinterpret_cast<HWND>(window->winId()));
#else
    // X11 and Wayland give focus through activateWindow(); nothing more to ask.
    Q_UNUSED(window);
#endif
}

FileManagerCommand file_manager_command_for_file(const QString &file_path) {
#if defined(Q_OS_WIN)
    // Explorer takes a forward slash as the start of an option, so the path needs backslashes.
    return {"explorer", {"/select,", QDir::toNativeSeparators(file_path)}};
#elif defined(Q_OS_MACOS)
    return {"open", {"-R", file_path}};
#else
    // xdg-open cannot select a file, so the containing folder is opened instead: /home/u/a.bin
    // gives /home/u.
    return {"xdg-open", {QFileInfo(file_path).absolutePath()}};
#endif
}

FileManagerCommand file_manager_command_for_folder(const QString &folder) {
#if defined(Q_OS_WIN)
    return {"explorer", {QDir::toNativeSeparators(folder)}};
#elif defined(Q_OS_MACOS)
    return {"open", {folder}};
#else
    return {"xdg-open", {folder}};
#endif
}

} // namespace orvane
