#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>
#include <QTimer>

#include "orvane/i18n/translations.h"
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/intake/socket_listener.h"
#include "orvane/platform/platform.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"

namespace orvane {
namespace {

// A cancelled download ends within about a second (the client looks at the
// flag about once a second while no data comes); a video's extractor ends on
// its interrupt in well under that.
constexpr int STOP_WORKERS_AT_EXIT_MS = 3000;

} // namespace

void FerrowindApp::setup_tray_icon() {
    tray_icon = new QSystemTrayIcon(this);
    QIcon icon(QDir(get_base_path()).filePath("app.ico"));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ArrowDown);
    tray_icon->setIcon(icon);
    tray_icon->setToolTip("Halcyra Orvane");
    auto *menu = new QMenu(this);
    menu->addAction(_t("tray_show"), this, &FerrowindApp::toggle_visibility);
    menu->addAction(_t("tray_quit"), this, &FerrowindApp::quit_application);
    tray_icon->setContextMenu(menu);
    tray_icon->show();
}

void FerrowindApp::toggle_visibility() {
    if (isVisible()) {
        hide();
        return;
    }
    show();
    activateWindow();
    raise();
}

void FerrowindApp::_start_background_tasks() {
    if (_background_started) return;
    _background_started = true;
    // Precise: a coarse timer may fire up to 5 % early.
    QTimer::singleShot(3000, Qt::PreciseTimer, this, [this] {
        Q_EMIT update_check_due();
        _start_update_check();
    });
    QTimer::singleShot(5000, Qt::PreciseTimer, this, [this] {
        Q_EMIT usage_ping_due();
        _start_usage_ping();
    });
    if (_clipboard_monitor && setting_bool(settings, SETTING_CLIPBOARD_MONITOR)) _clipboard_monitor->start();
}

void FerrowindApp::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    _shown_once = true;
    _start_background_tasks();
}

void FerrowindApp::closeEvent(QCloseEvent *event) {
    // Hiding is only safe when a tray exists to bring the window back.
    _remember_window_place();
    if (!_quitting && tray_icon && tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    quit_application();
}

void FerrowindApp::quit_application() {
    _quitting = true;
    // Not quit(): since Qt 6 that first asks every window to close, and this
    // window's close only hides it while the tray is there, which cancels the
    // quit.
    QCoreApplication::exit(0);
}

void FerrowindApp::cleanup_on_exit() {
    _remember_window_place();
    // The listener first: a sender it acknowledged counts its link as kept,
    // so every link it took goes into the history saved below.
    if (socket_listener) {
        socket_listener->stop();
        socket_listener->wait();
    }
    _add_arrived_urls();
    save_settings();
    save_history();
    // Running downloads end with the process, but first they get a moment to
    // take away their part files and locks: nothing of theirs is of use to a
    // next start, which cannot resume them.
    rows().stop_workers(STOP_WORKERS_AT_EXIT_MS);
}

} // namespace orvane
