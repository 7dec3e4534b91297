#include "orvane/platform/platform.h"

#include <QApplication>
#include <QDir>
#include <QFont>
#include <QSysInfo>
#include <QWidget>
#include <utility>
#include <vector>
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

void use_outline_faces_only() {
    // Qt's GDI font engine takes a face's outline metrics without looking at
    // whether GDI gave any; for a bitmap-only face with a character map (Wine
    // lists the host's colour emoji font so) it reads garbage and may crash.
    // A fallback for a character the UI face lacks may land on such a face.
    // ForceOutline keeps bitmap faces out of matching, fallbacks included.
    const auto outline = [](QFont font) {
        font.setStyleStrategy(QFont::StyleStrategy(font.styleStrategy() | QFont::ForceOutline));
        return font;
    };
    // The theme's fonts for these classes: setting the application font drops
    // them, so they are read first and set again.
    static const char *const CLASSES[] = {"QMenu",
                                          "QMenuBar",
                                          "QMenuItem",
                                          "QMessageBox",
                                          "QLabel",
                                          "QTipLabel",
                                          "QStatusBar",
                                          "QMdiSubWindowTitleBar",
                                          "QDockWidgetTitle",
                                          "QPushButton",
                                          "QCheckBox",
                                          "QRadioButton",
                                          "QToolButton",
                                          "QAbstractItemView",
                                          "QListView",
                                          "QHeaderView",
                                          "QListBox",
                                          "QComboMenuItem",
                                          "QComboLineEdit",
                                          "QSmallFont",
                                          "QMiniFont"};
    const QFont application = QApplication::font();
    std::vector<std::pair<const char *, QFont>> own;
    for (const char *name : CLASSES)
        if (const QFont font = QApplication::font(name); font != application) own.emplace_back(name, font);
    QApplication::setFont(outline(application));
    for (const auto &[name, font] : own)
        QApplication::setFont(outline(font), name);
}

bool ffmpeg_from_winget() {
    return true;
}

} // namespace orvane
