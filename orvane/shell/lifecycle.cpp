#include <QApplication>
#include <QCloseEvent>
#include <QDir>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

#include "orvane/platform/platform.h"
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"

namespace orvane {

void FerrowindApp::setup_tray_icon() {
    tray_icon = new QSystemTrayIcon(this);
    QIcon icon(QDir(get_base_path()).filePath("app.ico"));
    if (icon.isNull() || icon.availableSizes().isEmpty()) icon = style()->standardIcon(QStyle::SP_ArrowDown);
    tray_icon->setIcon(icon);
    tray_icon->setToolTip("Halcyra Orvane");
    auto *menu = new QMenu(this);
    menu->addAction(_t("tray_show"), this, &FerrowindApp::toggle_visibility);
    menu->addAction(_t("tray_quit"), qApp, &QCoreApplication::quit);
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
}

void FerrowindApp::showEvent(QShowEvent *event) {
    QMainWindow::showEvent(event);
    _start_background_tasks();
}

void FerrowindApp::closeEvent(QCloseEvent *event) {
    // Hiding is only safe when a tray exists to bring the window back.
    if (tray_icon && tray_icon->isVisible() && QSystemTrayIcon::isSystemTrayAvailable()) {
        hide();
        event->ignore();
        return;
    }
    event->accept();
    qApp->quit();
}

void FerrowindApp::cleanup_on_exit() {
    save_settings();
    save_history();
}

} // namespace orvane
