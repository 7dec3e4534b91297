#include "orvane/platform/platform.h"

#include <QFileInfo>
#include <QGuiApplication>
#include <QWidget>
#include <cstdio>
#include <dlfcn.h>
#include <sys/utsname.h>

namespace orvane {

void request_foreground(QWidget *window) {
    // X11 and Wayland give focus through activateWindow(); nothing more to ask.
    Q_UNUSED(window);
}

#if !defined(Q_OS_MACOS) && QT_CONFIG(xcb)
namespace {
// Xlib, as the xcb platform plugin already loaded it; no build-time X headers needed.
struct Xlib {
    unsigned long (*intern_atom)(::Display *, const char *, int) = nullptr;
    unsigned long (*selection_owner)(::Display *, unsigned long) = nullptr;
    int (*default_screen)(::Display *) = nullptr;
    bool loaded = false;
};

const Xlib &xlib() {
    static const Xlib functions = [] {
        Xlib x;
        void *library = dlopen("libX11.so.6", RTLD_LAZY | RTLD_LOCAL);
        if (!library) return x;
        x.intern_atom = reinterpret_cast<decltype(x.intern_atom)>(dlsym(library, "XInternAtom"));
        x.selection_owner =
            reinterpret_cast<decltype(x.selection_owner)>(dlsym(library, "XGetSelectionOwner"));
        x.default_screen = reinterpret_cast<decltype(x.default_screen)>(dlsym(library, "XDefaultScreen"));
        x.loaded = x.intern_atom && x.selection_owner && x.default_screen;
        return x;
    }();
    return functions;
}
} // namespace
#endif

bool window_system_shows_transparency() {
#if defined(Q_OS_MACOS)
    return true; // always composes windows
#else
    if (QGuiApplication::platformName() != QLatin1String("xcb"))
        return true; // Wayland composes; offscreen too
#if QT_CONFIG(xcb)
    // An X server shows alpha only while a compositing manager owns _NET_WM_CM_S<screen>.
    auto *x11 = qGuiApp ? qGuiApp->nativeInterface<QNativeInterface::QX11Application>() : nullptr;
    ::Display *display = x11 ? x11->display() : nullptr;
    const Xlib &x = xlib();
    if (!display || !x.loaded) return false;
    char name[32];
    std::snprintf(name, sizeof name, "_NET_WM_CM_S%d", x.default_screen(display));
    const unsigned long atom = x.intern_atom(display, name, 0);
    return atom != 0 && x.selection_owner(display, atom) != 0;
#else
    return false;
#endif
#endif
}

FileManagerCommand file_manager_command_for_file(const QString &file_path) {
#if defined(Q_OS_MACOS)
    return {"open", {"-R", file_path}};
#else
    return {"xdg-open", {QFileInfo(file_path).absolutePath()}};
#endif
}

FileManagerCommand file_manager_command_for_folder(const QString &folder) {
#if defined(Q_OS_MACOS)
    return {"open", {folder}};
#else
    return {"xdg-open", {folder}};
#endif
}

QString system_name_and_release() {
    utsname name{};
    if (uname(&name) != 0) return {};
    return QString::fromLocal8Bit(name.sysname) + ' ' + QString::fromLocal8Bit(name.release);
}

void use_outline_faces_only() {
    // Fontconfig scales the bitmap faces too; the colour emoji font is one.
}

bool ffmpeg_from_winget() {
    return false;
}

} // namespace orvane
