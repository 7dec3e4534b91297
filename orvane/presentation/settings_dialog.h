#pragma once

#include <QDialog>
#include <QPalette>
#include <QPointer>
#include <vector>

#include "orvane/state/persistence.h"

class QCheckBox;
class QComboBox;
class QLabel;
class QListWidget;
class QSpinBox;
class QStackedWidget;
class QVBoxLayout;

namespace orvane {

// Two pages of settings without OK or Cancel: every change is written into the
// caller's settings object at once and announced by settings_changed. Building
// the dialog writes nothing. GUI thread only.
class SettingsDialog : public QDialog {
    Q_OBJECT
public:
    SettingsDialog(Json &settings, QWidget *parent = nullptr);

    QListWidget *nav_list = nullptr;
    QStackedWidget *pages = nullptr;
    QComboBox *theme_combo = nullptr;
    QComboBox *lang_combo = nullptr;
    QLabel *folder_label = nullptr;
    QCheckBox *clipboard_check = nullptr;
    QSpinBox *threads_spin = nullptr;
    QSpinBox *concurrent_spin = nullptr;
    QCheckBox *notices_check = nullptr;
    QSpinBox *speed_limit_spin = nullptr; // KB/s, 0 shown as "No limit"

    void on_theme_change(const QString &text);
    void on_lang_change(int index);
    void on_clipboard_change(int state);
    void on_threads_change(int value);
    void on_concurrent_change(int value);
    void on_notices_change(int state);
    void on_speed_limit_change(int value);
    void choose_folder();

    // The fixed colours of its parts for the light theme (as built) or the
    // dark one; the window calls it whenever the applied theme changes.
    void apply_look(bool dark);

Q_SIGNALS:
    void settings_changed();

private:
    QWidget *_build_general();
    QWidget *_build_downloads();
    void _section_header(QVBoxLayout *page, const QString &english, const QString &turkish);
    void _row(QVBoxLayout *page, const QString &label, const QString &hint, QWidget *control);
    void _connect_controls();
    QVBoxLayout *_new_page(QWidget *page, const QString &title);
    // Sets the widget's sheet for the current look and keeps both for apply_look.
    void _styled(QWidget *widget, const char *light, const char *dark);

    struct Look {
        QPointer<QWidget> widget;
        const char *light;
        const char *dark;
    };
    std::vector<Look> _looks;
    bool _dark = false;

    Json &_settings;
};

} // namespace orvane
