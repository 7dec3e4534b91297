// Theme switch and settings dialog costs with a long history:
//   APPDATA=... orvane-theme-bench [--shots DIR]
// Prints the median time from a theme change until the window has repainted
// in the new theme, and from the Settings action until the dialog is painted.
// With --shots, also writes PNGs of the window and every dialog and box in
// both themes, in the stored language (run it on a real X server to see them).
#include <QApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QInputDialog>
#include <QListWidget>
#include <QMessageBox>
#include <QScreen>
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/presentation/settings_dialog.h"
#include "orvane/shell/ferrowind_app.h"

using namespace orvane;

namespace {
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}

void settle() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
}

void set_theme(FerrowindApp &window, const char *theme) {
    window.settings["theme"] = theme;
    window.handle_settings_changed();
}

// The newest top-level window of type T, grabbed and closed.
template <typename T> void shoot_top_level(const QString &path) {
    settle();
    for (QWidget *w : QApplication::topLevelWidgets()) {
        auto *dialog = qobject_cast<T *>(w);
        if (!dialog || !dialog->isVisible()) continue;
        dialog->grab().save(path);
        dialog->close();
        settle();
        return;
    }
}

void shoot(const QString &dir, const QString &theme, FerrowindApp &window) {
    window.grab().save(QDir(dir).filePath("window_" + theme + ".png"));
    window._show_update_dialog("9.9.9", "https://example.invalid/setup.exe", "Faster <b>downloads</b>");
    shoot_top_level<QMessageBox>(QDir(dir).filePath("update_box_" + theme + ".png"));
    window.add_download_dialog();
    shoot_top_level<QInputDialog>(QDir(dir).filePath("add_new_" + theme + ".png"));
    window.handle_new_video_url("https://www.youtube.com/watch?v=abcdefghijk");
    shoot_top_level<QDialog>(QDir(dir).filePath("video_format_" + theme + ".png"));
    window.show_clipboard_prompt("https://downloads.example.com/files/report.pdf");
    shoot_top_level<QDialog>(QDir(dir).filePath("bubble_" + theme + ".png"));
    auto *box = new QMessageBox(QMessageBox::Warning, _t("update_title"),
                                _t("update_error", {{"message", "Could not resolve host: example.invalid"}}),
                                QMessageBox::Ok, &window);
    box->show();
    settle();
    box->grab().save(QDir(dir).filePath("message_box_" + theme + ".png"));
    delete box;
    window.open_settings_dialog();
    settle();
    SettingsDialog *dialog = window._settings_dialog;
    dialog->grab().save(QDir(dir).filePath("settings_general_" + theme + ".png"));
    dialog->nav_list->setCurrentRow(1);
    settle();
    dialog->grab().save(QDir(dir).filePath("settings_downloads_" + theme + ".png"));
    dialog->nav_list->setCurrentRow(0);
    settle();
    // The whole screen, window and dialog together, as the X server shows them.
    if (QScreen *screen = QGuiApplication::primaryScreen())
        screen->grabWindow(0).save(QDir(dir).filePath("screen_" + theme + ".png"));
    dialog->close();
    settle();
}
} // namespace

int main(int argc, char *argv[]) {
    ensure_folder(app_data_path());
    QString shots;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::strcmp(argv[i], "--shots") == 0) shots = QString::fromLocal8Bit(argv[i + 1]);
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    set_current_language(detect_language());
    FerrowindApp window(std::nullopt, true);
    window.setGeometry(20, 20, 1000, 600);
    window.show();
    settle();
    const int n = window.table->rowCount();

    if (!shots.isEmpty()) {
        QDir().mkpath(shots);
        set_theme(window, "light");
        settle();
        shoot(shots, "light", window);
        set_theme(window, "dark");
        settle();
        shoot(shots, "dark", window);
    }

    std::vector<double> switches;
    for (int i = 0; i < 6; ++i) {
        QElapsedTimer t;
        t.start();
        set_theme(window, i % 2 ? "light" : "dark");
        window.repaint(); // painted in the new theme before the clock stops
        switches.push_back(double(t.nsecsElapsed()) / 1e6);
        settle();
    }

    std::vector<double> opens;
    for (int i = 0; i < 7; ++i) {
        QElapsedTimer t;
        t.start();
        window.open_settings_dialog();
        SettingsDialog *dialog = window._settings_dialog;
        dialog->repaint();
        opens.push_back(double(t.nsecsElapsed()) / 1e6);
        dialog->close();
        settle();
    }
    std::printf("records=%d theme_switch_ms=%.1f open_settings_ms=%.1f\n", n, median(switches),
                median(opens));
    std::fflush(stdout);
    std::_Exit(0);
}
