// The settings dialog opened from the window: every change is saved and
// applied at once (theme, clipboard monitor), the language waits for a restart.
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/platform/platform.h"
#include "orvane/presentation/settings_dialog.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/transfer/engine/rate_limiter.h"

#include <QAction>
#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFile>
#include <QFontDatabase>
#include <QListWidget>
#include <QMessageBox>
#include <QSpinBox>
#include <QTemporaryDir>
#include <QTest>
#include <QTextLayout>
#include <QToolBar>

using namespace orvane;

namespace {
// An unreadable file gives a null Json and bad text a discarded value, neither of them an
// exception. Reading a key as a given type then throws, so a missing settings file cannot pass a
// check.
Json read_file(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(f.readAll().toStdString(), nullptr, false);
}
} // namespace

class TestSettingsFlow : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    int run = 0;

    // A window of its own app data folder, with `stored` as its settings file.
    std::unique_ptr<FerrowindApp> open_window(const Json &stored) {
        const QString base = dir.filePath(QString("run%1").arg(++run));
        qputenv("APPDATA", (base + "/appdata").toUtf8());
        qputenv("HOME", (base + "/home").toUtf8());
        qputenv("USERPROFILE", (base + "/home").toUtf8()); // Windows' home
        QDir().mkpath(base + "/appdata/Ferrowind");
        save_settings(stored, base + "/appdata/Ferrowind/settings.json");
        auto w = std::make_unique<FerrowindApp>(std::nullopt, true);
        return w;
    }
    static SettingsDialog *open_dialog(FerrowindApp &w) {
        QAction *settings = nullptr;
        for (QAction *a : w.findChild<QToolBar *>()->actions())
            if (a->text() == "Settings") settings = a;
        if (!settings) return nullptr;
        settings->trigger();
        return w._settings_dialog;
    }

private Q_SLOTS:
    void initTestCase();
    void toolbar_opens_the_dialog_on_the_window_settings();
    void navigation_symbols_come_from_scalable_faces();
    void theme_restyles_window_and_open_dialog_at_once();
    void typed_threads_saved_as_they_come();
    void clamped_number_stays_in_the_file();
    void language_waits_for_the_next_start();
    void clipboard_monitor_follows_every_change();
    void speed_limit_holds_from_the_start_and_at_every_change();
};

void TestSettingsFlow::toolbar_opens_the_dialog_on_the_window_settings() {
    auto w = open_window(Json{{"theme", "light"}});
    SettingsDialog *d = open_dialog(*w);
    QVERIFY(d);
    QVERIFY(d->isVisible());
    QVERIFY(d->isModal());
    QCOMPARE(d->parentWidget(), w.get());
    QVERIFY(QApplication::activeModalWidget() == d || d->windowModality() != Qt::NonModal);
    // No box in place of the dialog any more.
    for (QWidget *top : QApplication::topLevelWidgets())
        QVERIFY(!qobject_cast<QMessageBox *>(top) || !top->isVisible());
    // The dialog writes the window's own object, not a copy.
    d->concurrent_spin->setValue(5);
    QCOMPARE(w->settings["concurrent_downloads"].get<int>(), 5);
    d->close();
    // The dialog is deleted from the event loop after closing, so the pointer is polled until it
    // clears; d must not be used from here on.
    QTRY_VERIFY(w->_settings_dialog.isNull()); // a new one each time, never reused
    QVERIFY(open_dialog(*w));
}

// As the program starts.
void TestSettingsFlow::initTestCase() {
    use_outline_faces_only();
}

// The rows' symbols are in none of the UI faces, so the toolkit looks for a
// fallback. A bitmap-only face there (Wine lists the host's colour emoji font
// as one) crashed the Windows build's font engine or made a row as tall as the
// face's one size; a run of the real `windows` platform shows it.
void TestSettingsFlow::navigation_symbols_come_from_scalable_faces() {
    auto w = open_window(Json{{"theme", "light"}});
    w->show();
    SettingsDialog *d = open_dialog(*w);
    QVERIFY(d);
    QVERIFY(QTest::qWaitForWindowExposed(d));
    const QFont font = d->nav_list->font();
    const int line = QFontMetrics(font).height();
    QCOMPARE(d->nav_list->count(), 2);
    for (int row = 0; row < d->nav_list->count(); ++row) {
        const QString text = d->nav_list->item(row)->text();
        QTextLayout layout(text, font);
        layout.beginLayout();
        layout.createLine();
        layout.endLayout();
        const QList<QGlyphRun> runs = layout.glyphRuns();
        QVERIFY2(!runs.isEmpty(), qPrintable(text));
        for (const QGlyphRun &run : runs) {
            const QRawFont face = run.rawFont();
            QVERIFY2(QFontDatabase::isSmoothlyScalable(face.familyName(), face.styleName()),
                     qPrintable(text + " drawn with " + face.familyName()));
        }
        // Its paddings (11 px above and below) and a line of about the text's height.
        QVERIFY2(d->nav_list->sizeHintForRow(row) <= 22 + 2 * line,
                 qPrintable(QString("%1: %2 px for %3 px lines")
                                .arg(text)
                                .arg(d->nav_list->sizeHintForRow(row))
                                .arg(line)));
    }
}

void TestSettingsFlow::theme_restyles_window_and_open_dialog_at_once() {
    auto w = open_window(Json{{"theme", "light"}});
    // Two empty style sheets would compare equal and let the checks below pass with no theme
    // applied.
    QVERIFY(!w->light_theme.isEmpty() && !w->dark_theme.isEmpty());
    QCOMPARE(w->styleSheet(), w->light_theme);
    w->show();
    QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    SettingsDialog *d = open_dialog(*w);
    QVERIFY(QTest::qWaitForWindowExposed(d));
    const QImage window_before = w->grab().toImage();
    const QImage dialog_before = d->grab().toImage();
    d->theme_combo->setCurrentIndex(1);
    // Compared without waiting: saving and restyling are done before setCurrentIndex returns.
    QCOMPARE(w->styleSheet(), w->dark_theme);
    QCOMPARE(QString::fromStdString(read_file(w->settings_file)["theme"].get<std::string>()),
             QString("dark"));
    // Both repaint in the new look without being reopened.
    QVERIFY(w->grab().toImage() != window_before);
    QVERIFY(d->grab().toImage() != dialog_before);
    d->theme_combo->setCurrentIndex(0);
    QCOMPARE(w->styleSheet(), w->light_theme);
    QCOMPARE(QString::fromStdString(read_file(w->settings_file)["theme"].get<std::string>()),
             QString("light"));
    QCOMPARE(d->grab().toImage(), dialog_before);
}

void TestSettingsFlow::typed_threads_saved_as_they_come() {
    auto w = open_window(Json{{"num_threads", 8}});
    w->show();
    SettingsDialog *d = open_dialog(*w);
    QVERIFY(QTest::qWaitForWindowExposed(d));
    QList<int> in_file;
    // Slots run in the order they were connected. The window connected its own when the dialog was
    // opened, so the file is already written when this one reads it.
    connect(d, &SettingsDialog::settings_changed, this, [&] {
        in_file << read_file(w->settings_file)["num_threads"].get<int>();
    }); // after the window saved
    d->nav_list->setCurrentRow(1);
    d->threads_spin->setFocus();
    // With the old 8 selected, the first key replaces it: the box goes from 8 to 1 and then to 16.
    // Without the selection the digits would be added to the 8.
    d->threads_spin->selectAll();
    QTest::keyClick(d->threads_spin, Qt::Key_1);
    QTest::keyClick(d->threads_spin, Qt::Key_6);
    // Both steps must be there: a save held back until editing ends would leave out the 1, and a
    // repeated signal would add an entry.
    QTRY_COMPARE(in_file, (QList<int>{1, 16}));
    QCOMPARE(w->settings["num_threads"].get<int>(), 16);
}

void TestSettingsFlow::clamped_number_stays_in_the_file() {
    auto w = open_window(Json{{"theme", "light"}, {"num_threads", 64}});
    SettingsDialog *d = open_dialog(*w);
    // The box stops at 32, so a stored 64 shows as 32. A save that gathered the values of the
    // widgets would write that 32 at the theme change; the 64 gives way once this box itself is
    // changed, here to 20.
    QCOMPARE(d->threads_spin->value(), 32);
    QCOMPARE(read_file(w->settings_file)["num_threads"].get<int>(), 64); // opening wrote nothing
    d->theme_combo->setCurrentIndex(1);                                  // a save for another key
    QCOMPARE(read_file(w->settings_file)["num_threads"].get<int>(), 64);
    d->threads_spin->setValue(20);
    QCOMPARE(read_file(w->settings_file)["num_threads"].get<int>(), 20);
}

void TestSettingsFlow::language_waits_for_the_next_start() {
    auto w = open_window(Json{{"language", "en"}});
    const QString title = w->windowTitle();
    QStringList toolbar;
    for (QAction *a : w->findChild<QToolBar *>()->actions())
        toolbar << a->text();
    SettingsDialog *d = open_dialog(*w);
    const QString dialog_title = d->windowTitle();
    d->lang_combo->setCurrentIndex(d->lang_combo->findData("de"));
    QCOMPARE(QString::fromStdString(read_file(w->settings_file)["language"].get<std::string>()),
             QString("de"));
    QCOMPARE(w->windowTitle(), title);
    QStringList after;
    for (QAction *a : w->findChild<QToolBar *>()->actions())
        after << a->text();
    QCOMPARE(after, toolbar);
    QCOMPARE(d->windowTitle(), dialog_title);
    QCOMPARE(d->nav_list->item(0)->text(), QString::fromUtf8("  🎨  General"));
}

// A running monitor starts afresh after any change (what the clipboard holds
// then counts as seen); the checkbox stops and starts it.
void TestSettingsFlow::clipboard_monitor_follows_every_change() {
    auto w = open_window(Json{{"clipboard_monitor", true}});
    w->_start_background_tasks();
    w->start_clipboard_monitor();
    QVERIFY(w->_clipboard_monitor && w->_clipboard_monitor->is_running());
    QStringList detected;
    // Connected once, before the restart: a link reported afterwards shows that the same monitor
    // object went on and was not replaced.
    connect(w->_clipboard_monitor, &ClipboardMonitor::url_detected, this,
            [&](const QString &url) { detected << url; });
    SettingsDialog *d = open_dialog(*w);
    // This link is on the clipboard when the theme change restarts the monitor, so it counts as
    // seen. The next one is set after the restart and is the single entry expected.
    QApplication::clipboard()->setText("https://example.com/before-the-change.zip");
    d->theme_combo->setCurrentIndex(1); // not a clipboard key, still a restart
    QApplication::clipboard()->setText("https://example.com/after-the-change.zip");
    QTRY_VERIFY_WITH_TIMEOUT(!detected.isEmpty(), 5000);
    QCOMPARE(detected, QStringList{"https://example.com/after-the-change.zip"});

    // The box starts checked, so the first click turns the monitor off and the second turns it on.
    // The monitor object stays while stopped and can still be asked.
    d->clipboard_check->click();
    QCOMPARE(read_file(w->settings_file)["clipboard_monitor"].get<bool>(), false);
    QVERIFY(!w->_clipboard_monitor->is_running());
    d->clipboard_check->click();
    QCOMPARE(read_file(w->settings_file)["clipboard_monitor"].get<bool>(), true);
    QVERIFY(w->_clipboard_monitor->is_running());
}

// Every download asks the one limiter; the window keeps it at the setting.
void TestSettingsFlow::speed_limit_holds_from_the_start_and_at_every_change() {
    auto w = open_window(Json{{"speed_limit", 300}});
    QCOMPARE(shared_rate_limiter().limit(), 300 * 1024);
    SettingsDialog *d = open_dialog(*w);
    QCOMPARE(d->speed_limit_spin->value(), 300);
    d->speed_limit_spin->setValue(2000);
    QCOMPARE(shared_rate_limiter().limit(), 2000 * 1024);
    QCOMPARE(read_file(w->settings_file)["speed_limit"].get<int>(), 2000);
    d->speed_limit_spin->setValue(0);
    QCOMPARE(shared_rate_limiter().limit(), 0);
    QCOMPARE(read_file(w->settings_file)["speed_limit"].get<int>(), 0);
    d->close();
    // A file without the key: no limit, and the key stays out of it.
    w = open_window(Json{{"theme", "light"}});
    QCOMPARE(shared_rate_limiter().limit(), 0);
    open_dialog(*w)->theme_combo->setCurrentIndex(1);
    QVERIFY(!read_file(w->settings_file).contains("speed_limit"));
    QVERIFY(!read_file(w->settings_file).contains("download_notices"));
}

QTEST_MAIN(TestSettingsFlow)
#include "test_settings_flow.moc"
