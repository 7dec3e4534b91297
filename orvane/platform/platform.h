#pragma once

#include <QString>
#include <QStringList>

class QWidget;

namespace orvane {

// The folder holding "app.ico" and "themes": <exe>/../share/orvane in both the
// build tree and an installed tree, else a "resources" folder beside the
// executable. Computed at each call; never fails.
QString get_base_path();

// Asks the window system to put the window above other programs' windows.
// Callers show, activate and raise the window first.
void request_foreground(QWidget *window);

// Whether a window's transparent parts show what lies behind it: always on
// Windows, macOS and Wayland; on X11 only while a compositing manager runs.
// Needs the QGuiApplication.
bool window_system_shows_transparency();

struct FileManagerCommand {
    QString program;
    QStringList arguments;
};
// How the system's file manager shows a file (select it) or opens a folder.
FileManagerCommand file_manager_command_for_file(const QString &file_path);
FileManagerCommand file_manager_command_for_folder(const QString &folder);

// The system's name and release for the usage ping: "Linux 6.1.0-18-amd64",
// "Windows 10". Empty when the system does not say.
QString system_name_and_release();

// Lets the widgets draw text with outline faces only, where the toolkit's font
// engine misreads a bitmap-only face (Windows: GDI has no outline metrics for
// one, and Qt reads them anyway). Call once the QApplication exists.
void use_outline_faces_only();

// Whether FFmpeg comes from winget here (Windows) rather than from the
// distribution's packages.
bool ffmpeg_from_winget();

} // namespace orvane
