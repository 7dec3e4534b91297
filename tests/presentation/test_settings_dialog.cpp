// The settings dialog on its own: what it shows for a settings object, and
// what each control writes into it.
#include "orvane/i18n/translations.h"
#include "orvane/presentation/settings_dialog.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QSignalSpy>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace orvane;

namespace {
Json from(const char *text) {
    return Json::parse(text);
}
// Headers are told from other labels only by "letter-spacing" in their style sheet, so a restyling
// without it empties this list. The order is that of the widget tree; callers sort.
QStringList header_texts(const SettingsDialog &d) {
    QStringList found;
    for (QLabel *label : d.findChildren<QLabel *>())
        if (label->styleSheet().contains("letter-spacing")) found << label->text();
    return found;
}
// Answers the next folder chooser the dialog opens: picks `folder`, or cancels when it is empty.
void answer_folder_chooser(const QString &folder, QString *seen_title, QString *seen_start) {
    // Call this before the chooser opens: opening it blocks the caller, and the timer then fires
    // in the chooser's own event loop. The timer is on the heap because it has to outlive this
    // function.
    auto *timer = new QTimer;
    // Captured by value, as the parameters are gone when this runs. The two strings pointed to
    // must still exist then.
    QObject::connect(timer, &QTimer::timeout, [=] {
        for (QWidget *w : QApplication::topLevelWidgets()) {
            auto *chooser = qobject_cast<QFileDialog *>(w);
            // No chooser on the screen yet: the timer keeps running and looks again 20 ms later.
            if (!chooser || !chooser->isVisible()) continue;
            timer->stop();
            // Deleted later, not at once, because this code is running inside the timer's own
            // signal.
            timer->deleteLater();
            *seen_title = chooser->windowTitle();
            *seen_start = chooser->directory().absolutePath();
            if (folder.isEmpty()) {
                chooser->reject();
            } else {
                // Makes the folder the chooser's current one, so that accepting with no entry
                // selected in it returns the folder itself.
                chooser->setDirectory(folder);
                static_cast<QDialog *>(chooser)->accept(); // QFileDialog's own, through the public slot
            }
            return;
        }
    });
    timer->start(20);
}
} // namespace

// Each test builds a dialog on a Json object of its own, which the dialog refers to and writes
// into. A test then works the controls through the dialog's public members and looks at the same
// object, with settings_changed telling when something was written. The functions ending in _data
// supply the rows for the test of the same name.
class TestSettingsDialog : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    // Qt Test runs this once before the other slots, so that no dialog is built with the user's
    // own APPDATA.
    void initTestCase() {
        // No settings file and no language.txt: the detected language comes from LC_ALL=fr_FR.
        qputenv("APPDATA", dir.filePath("appdata").toUtf8());
    }
    void window_and_navigation();
    void building_shows_and_writes_nothing_data();
    void building_shows_and_writes_nothing();
    void section_headers_data();
    void section_headers();
    void each_control_writes_its_key_data();
    void each_control_writes_its_key();
    void typing_1_then_6();
    void out_of_range_shown_clamped_and_kept();
    void folder_chooser_data();
    void folder_chooser();
};

void TestSettingsDialog::window_and_navigation() {
    Json s = Json::object();
    SettingsDialog d(s);
    QCOMPARE(d.windowTitle(), QString("Settings"));
    // Equal minimum and maximum sizes mean that the window can't be resized.
    QCOMPARE(d.minimumSize(), QSize(640, 440));
    QCOMPARE(d.maximumSize(), QSize(640, 440));
    QVERIFY(!(d.windowFlags() & Qt::WindowContextHelpButtonHint));
    QCOMPARE(d.nav_list->width(), 175);
    QCOMPARE(d.nav_list->focusPolicy(), Qt::NoFocus);
    QCOMPARE(d.nav_list->count(), 2);
    QCOMPARE(d.nav_list->item(0)->text(), QString::fromUtf8("  🎨  General"));
    QCOMPARE(d.nav_list->item(1)->text(), QString::fromUtf8("  ⬇  Downloads"));
    QCOMPARE(d.nav_list->currentRow(), 0);
    QCOMPARE(d.pages->currentIndex(), 0);
    d.nav_list->setCurrentRow(1);
    QCOMPARE(d.pages->currentIndex(), 1);
    // A changed index alone doesn't tell which page came up; this ties the second row to the page
    // that holds the download controls.
    QVERIFY(d.pages->currentWidget()->isAncestorOf(d.threads_spin));
    QStringList labels;
    // The search goes through all descendants, so labels on the page that isn't showing are found
    // too.
    for (QLabel *label : d.findChildren<QLabel *>())
        labels << label->text();
    for (const char *text :
         {"Default Download Folder:", "Application Theme:", "Language:", "(Restart to apply)",
          "Monitor clipboard:", "Download threads:", "Concurrent downloads:"})
        QVERIFY2(labels.contains(text), text);
    QVERIFY(labels.contains(QString::fromUtf8("Copies a URL → shows download prompt")));
    QVERIFY(labels.contains(QString::fromUtf8("Parallel connections per file (1–32)")));
    QCOMPARE(d.threads_spin->minimum(), 1);
    QCOMPARE(d.threads_spin->maximum(), 32);
    QCOMPARE(d.concurrent_spin->minimum(), 1);
    QCOMPARE(d.concurrent_spin->maximum(), 10);
    // The order matters beyond the looks: other tests choose a theme by index, 0 for Light and 1
    // for Dark.
    QCOMPARE(d.theme_combo->itemText(0), QString("Light"));
    QCOMPARE(d.theme_combo->itemText(1), QString("Dark"));
    QCOMPARE(d.lang_combo->count(), 13);
    // Each entry carries its language code as item data, apart from the text shown; index 12 is
    // the last of the 13.
    QCOMPARE(d.lang_combo->itemData(12).toString(), QString("hi"));
}

void TestSettingsDialog::building_shows_and_writes_nothing_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("theme_index");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("folder");
    QTest::addColumn<bool>("clipboard");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("concurrent");
    QTest::addColumn<bool>("notices");
    QTest::addColumn<QString>("speed_limit"); // as the box shows it
    QTest::newRow("nothing stored: defaults, detected language")
        << QByteArray("{}") << 0 << "fr"
        << "" << true << 8 << 3 << true << "No limit";
    QTest::newRow("everything stored")
        << QByteArray(
               R"({"theme":"dark","language":"ja","download_path":"/d/x","clipboard_monitor":false,)"
               R"("num_threads":4,"concurrent_downloads":7,"download_notices":false,"speed_limit":2000})")
        << 1 << "ja"
        << "/d/x" << false << 4 << 7 << false << "2000 KB/s";
    // A language stored as text but not known gives "en", not the detected "fr" that an absent one
    // gives.
    QTest::newRow("unknown theme and language")
        << QByteArray(R"({"theme":"blue","language":"xx"})") << 0 << "en"
        << "" << true << 8 << 3 << true << "No limit";
    // Nothing is converted: the text "9" doesn't become 9 threads, and neither "no" nor 0 turns a
    // check box off. A null language counts as absent, hence "fr" again.
    QTest::newRow("values of the wrong type")
        << QByteArray(
               R"({"theme":1,"language":null,"download_path":[],"clipboard_monitor":"no","num_threads":"9",)"
               R"("download_notices":0,"speed_limit":"2000"})")
        << 0 << "fr"
        << "" << true << 8 << 3 << true << "No limit";
    QTest::newRow("a negative limit: none") << QByteArray(R"({"speed_limit":-50})") << 0 << "fr"
                                            << "" << true << 8 << 3 << true << "No limit";
}

// Every control shows its value, and building neither writes nor emits.
void TestSettingsDialog::building_shows_and_writes_nothing() {
    QFETCH(QByteArray, settings);
    QFETCH(int, theme_index);
    QFETCH(QString, language);
    QFETCH(QString, folder);
    QFETCH(bool, clipboard);
    QFETCH(int, threads);
    QFETCH(int, concurrent);
    QFETCH(bool, notices);
    QFETCH(QString, speed_limit);
    Json s = Json::parse(settings.toStdString());
    // The whole object as text, so that a default filled in for an absent key would show as well:
    // "{}" has to stay "{}".
    const std::string before = s.dump();
    SettingsDialog d(s);
    QSignalSpy spy(&d, &SettingsDialog::settings_changed);
    // Shown before anything is compared, since showing and laying out the window must not change a
    // setting either.
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    QCOMPARE(spy.count(), 0);
    QCOMPARE(s.dump(), before);
    QCOMPARE(d.theme_combo->currentIndex(), theme_index);
    QCOMPARE(d.lang_combo->currentData().toString(), language);
    QCOMPARE(d.folder_label->text(), folder);
    QCOMPARE(d.clipboard_check->isChecked(), clipboard);
    QCOMPARE(d.threads_spin->value(), threads);
    QCOMPARE(d.concurrent_spin->value(), concurrent);
    QCOMPARE(d.notices_check->isChecked(), notices);
    // Compared as text because the number alone wouldn't show the unit or the words that stand for
    // no limit.
    QCOMPARE(d.speed_limit_spin->text(), speed_limit);
}

void TestSettingsDialog::section_headers_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<QStringList>("headers");
    const QStringList english{"APPEARANCE", "FOLDER", "BEHAVIOR", "PERFORMANCE"};
    QTest::newRow("tr") << QByteArray(R"({"language":"tr"})")
                        << QStringList{QString::fromUtf8("GÖRÜNÜM"), QString::fromUtf8("KLASÖR"),
                                       QString::fromUtf8("DAVRANIŞ"), "PERFORMANS"};
    // German expects the English headers, unlike Turkish: choosing a language doesn't by itself
    // mean that its headers are translated.
    QTest::newRow("de") << QByteArray(R"({"language":"de"})") << english;
    // The same empty settings select "fr" in the language box, yet the headers stay English: they
    // follow the stored language, not the detected one.
    QTest::newRow("absent, though the locale is French") << QByteArray("{}") << english;
}

void TestSettingsDialog::section_headers() {
    QFETCH(QByteArray, settings);
    QFETCH(QStringList, headers);
    Json s = Json::parse(settings.toStdString());
    SettingsDialog d(s);
    QStringList found = header_texts(d);
    // Both sides are sorted, so the test checks which headers there are and not where they stand.
    found.sort();
    headers.sort();
    QCOMPARE(found, headers);
}

void TestSettingsDialog::each_control_writes_its_key_data() {
    // Written as "name:value": a list index for theme and lang, the number itself for the spin
    // boxes, and the expected state, 0 or 1, for the check boxes.
    QTest::addColumn<QString>("control");
    QTest::addColumn<QString>("key");
    // Kept as JSON text so that the type counts too: a number stored as "5" in quotes would not
    // match 5.
    QTest::addColumn<QByteArray>("written"); // JSON of the value
    QTest::newRow("theme to Dark") << "theme:1"
                                   << "theme" << QByteArray("\"dark\"");
    QTest::newRow("theme back to Light") << "theme:0"
                                         << "theme" << QByteArray("\"light\"");
    QTest::newRow("language to Deutsch") << "lang:2"
                                         << "language" << QByteArray("\"de\"");
    QTest::newRow("clipboard off") << "clip:0"
                                   << "clipboard_monitor" << QByteArray("false");
    QTest::newRow("clipboard on") << "clip:1"
                                  << "clipboard_monitor" << QByteArray("true");
    QTest::newRow("threads") << "threads:5"
                             << "num_threads" << QByteArray("5");
    QTest::newRow("concurrent") << "concurrent:10"
                                << "concurrent_downloads" << QByteArray("10");
    QTest::newRow("notices off") << "notices:0"
                                 << "download_notices" << QByteArray("false");
    QTest::newRow("speed limit") << "speed:2000"
                                 << "speed_limit" << QByteArray("2000");
    QTest::newRow("speed limit back to none") << "speed:0"
                                              << "speed_limit" << QByteArray("0");
}

// One key changes, one emission; nothing else in the object moves.
void TestSettingsDialog::each_control_writes_its_key() {
    QFETCH(QString, control);
    QFETCH(QString, key);
    QFETCH(QByteArray, written);
    // Leaves out concurrent_downloads, download_notices and speed_limit, so those rows also show a
    // key being created. "keep" is a key that the dialog has no control for.
    Json s =
        from(R"({"theme":"light","language":"en","clipboard_monitor":true,"num_threads":8,"keep":"me"})");
    // These three rows end on the value that the box would otherwise start with, and setting a
    // control to what it already shows emits nothing. Starting from "dark" makes the step to index
    // 0 a real change; likewise 500 before 0.
    if (control == "theme:0") s["theme"] = "dark";
    if (control == "clip:1") s["clipboard_monitor"] = false;
    if (control == "speed:0") s["speed_limit"] = 500;
    SettingsDialog d(s);
    QSignalSpy spy(&d, &SettingsDialog::settings_changed);
    // "threads:5" splits into the name "threads" and the value 5.
    const int value = control.section(':', 1).toInt();
    const QString which = control.section(':', 0, 0);
    if (which == "theme") d.theme_combo->setCurrentIndex(value);
    if (which == "lang") d.lang_combo->setCurrentIndex(value);
    // A click flips the box and ignores the row's value, so the result depends on the starting
    // state: "clip:1" gets true only because false was stored above. The notices box starts
    // checked, as its key is absent.
    if (which == "clip") d.clipboard_check->click();
    if (which == "threads") d.threads_spin->setValue(value);
    if (which == "concurrent") d.concurrent_spin->setValue(value);
    if (which == "notices") d.notices_check->click();
    if (which == "speed") d.speed_limit_spin->setValue(value);
    QCOMPARE(spy.count(), 1);
    // Looking up an absent key here adds it as null, so a control that wrote nothing, or wrote
    // under another name, fails as "null" against the expected text.
    QCOMPARE(QByteArray::fromStdString(s[key.toStdString()].dump()), written);
    QVERIFY(s["keep"] == Json("me"));
}

// A value is stored at each keystroke, not when the box loses focus: typing 16 passes through 1,
// and both are written.
void TestSettingsDialog::typing_1_then_6() {
    Json s = from(R"({"num_threads":8})");
    SettingsDialog d(s);
    QList<int> stored;
    // Reads the object during the signal, so the new number has to be in it before the dialog
    // emits; in the other order the first entry would be the old 8.
    connect(&d, &SettingsDialog::settings_changed, this, [&] { stored << s["num_threads"].get<int>(); });
    d.show();
    QVERIFY(QTest::qWaitForWindowExposed(&d));
    // The threads box is on the second page, and a widget on a hidden page can't take the keyboard
    // focus.
    d.nav_list->setCurrentRow(1);
    d.threads_spin->setFocus();
    // With the 8 selected the first digit replaces it; otherwise the 1 would be typed next to it.
    d.threads_spin->selectAll();
    QTest::keyClick(d.threads_spin, Qt::Key_1);
    QTest::keyClick(d.threads_spin, Qt::Key_6);
    QCOMPARE(stored, (QList<int>{1, 16}));
}

// Stored numbers outside a box's range are shown at the nearest end, 64 as 32 and 0 as 1, but the
// object keeps them until that very control is changed.
void TestSettingsDialog::out_of_range_shown_clamped_and_kept() {
    Json s = from(R"({"num_threads":64,"concurrent_downloads":0})");
    SettingsDialog d(s);
    QCOMPARE(d.threads_spin->value(), 32);
    QCOMPARE(d.concurrent_spin->value(), 1);
    d.theme_combo->setCurrentIndex(1); // another control changes: the stored numbers stay
    QVERIFY(s["num_threads"] == Json(64));
    QVERIFY(s["concurrent_downloads"] == Json(0));
    // 31 and not 32: the box already shows 32, so setting that would be no change and 64 would
    // stay stored.
    d.threads_spin->setValue(31);
    QVERIFY(s["num_threads"] == Json(31));
}

void TestSettingsDialog::folder_chooser_data() {
    QTest::addColumn<bool>("stored");
    QTest::addColumn<bool>("pick");
    QTest::newRow("picked, starting in the stored folder") << true << true;
    QTest::newRow("cancelled: nothing changes") << true << false;
    QTest::newRow("picked without a stored folder") << false << true;
}

void TestSettingsDialog::folder_chooser() {
    QFETCH(bool, stored);
    QFETCH(bool, pick);
    // Real folders, because the chooser has to be able to open them. The space in one name checks
    // that the path comes through unaltered.
    QTemporaryDir folders;
    QDir(folders.path()).mkpath("old");
    QDir(folders.path()).mkpath("new folder");
    const QString old_folder = folders.filePath("old");
    const QString new_folder = folders.filePath("new folder");
    Json s = Json::object();
    if (stored) s["download_path"] = old_folder.toStdString();
    const std::string before = s.dump();
    SettingsDialog d(s);
    QSignalSpy spy(&d, &SettingsDialog::settings_changed);
    QString title, start;
    // Has to come before choose_folder(), which returns only once the chooser has closed; the two
    // strings are filled in by then.
    answer_folder_chooser(pick ? new_folder : QString(), &title, &start);
    d.choose_folder();
    QCOMPARE(title, QString("Select Download Folder"));
    // With no folder stored the starting place is left unchecked.
    if (stored) QCOMPARE(start, old_folder);
    if (!pick) {
        QCOMPARE(spy.count(), 0);
        QCOMPARE(s.dump(), before);
        QCOMPARE(d.folder_label->text(), stored ? old_folder : QString());
        return;
    }
    // A single emission for the pick, with the object and the label both holding the new folder.
    QCOMPARE(spy.count(), 1);
    QCOMPARE(QString::fromStdString(s["download_path"].get<std::string>()), new_folder);
    QCOMPARE(d.folder_label->text(), new_folder);
}

QTEST_MAIN(TestSettingsDialog)
#include "test_settings_dialog.moc"
