#include <QDir>
#include <QFile>
#include <iostream>

#include "orvane/intake/download_prompt_bubble.h"
#include "orvane/platform/platform.h"
#include "orvane/presentation/settings_dialog.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"
#include "orvane/transfer/engine/rate_limiter.h"

namespace orvane {

QString FerrowindApp::load_stylesheet(const QString &file_name) {
    const QString theme_path = QDir(QDir(get_base_path()).filePath("themes")).filePath(file_name);
    QFile file(theme_path);
    if (!file.exists()) {
        std::cout << "Error: Stylesheet '" << file_name.toStdString() << "' not found at '"
                  << theme_path.toStdString() << "'." << std::endl;
        return {};
    }
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        // Unreadable counts as missing: the toolkit's own look.
        std::cout << "Error: Stylesheet '" << file_name.toStdString()
                  << "' could not be read: " << file.errorString().toStdString() << std::endl;
        return {};
    }
    return QString::fromUtf8(file.readAll());
}

void FerrowindApp::apply_theme() {
    const QString &sheet =
        setting_string(settings, SETTING_THEME) == QLatin1String(THEME_DARK) ? dark_theme : light_theme;
    // Every change calls this; re-polishing a large table for the same sheet is not free.
    if (styleSheet() == sheet) return;
    setStyleSheet(sheet);
    // Fonts and paddings come with the sheet.
    _fit_columns();
    // Dialogs and boxes with fixed colours of their own follow the theme too.
    if (_settings_dialog) _settings_dialog->apply_look(_dark_look());
    for (DownloadPromptBubble *bubble : std::as_const(_prompt_bubbles))
        bubble->apply_look(_dark_look());
}

void FerrowindApp::open_settings_dialog() {
    auto *dialog = new SettingsDialog(settings, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    connect(dialog, &SettingsDialog::settings_changed, this, &FerrowindApp::handle_settings_changed);
    dialog->apply_look(_dark_look());
    _settings_dialog = dialog;
    // Modal to the window; closing it keeps every change made so far.
    dialog->open();
}

void FerrowindApp::handle_settings_changed() {
    save_settings();
    apply_theme();
    apply_speed_limit();
    // After every change, whichever key: a running monitor starts afresh.
    apply_clipboard_monitor_setting();
}

void FerrowindApp::apply_speed_limit() {
    shared_rate_limiter().set_limit(std::int64_t(setting_int(settings, SETTING_SPEED_LIMIT)) * 1024);
}

} // namespace orvane
