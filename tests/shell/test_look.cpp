// What a user reads in every window: whole texts in every language, enough
// contrast in both themes, legible action icons, Qt's own buttons translated.
#include <QAbstractButton>
#include <QComboBox>
#include <QDialogButtonBox>
#include <QDir>
#include <QHeaderView>
#include <QInputDialog>
#include <QLabel>
#include <QListWidget>
#include <QMessageBox>
#include <QPainter>
#include <QPushButton>
#include <QScrollBar>
#include <QSpinBox>
#include <QStackedWidget>
#include <QTemporaryDir>
#include <QtTest>
#include <map>
#include <memory>

#include "orvane/i18n/translations.h"
#include "orvane/intake/download_prompt_bubble.h"
#include "orvane/presentation/contrast.h"
#include "orvane/presentation/settings_dialog.h"
#include "orvane/presentation/table_delegates.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/transfer/download_thread.h"
#include "tests/shell/text_recorder.h"

using namespace orvane;
using orvane::test::DrawnText;
using orvane::test::TextRecorder;

namespace {

// Opens the real window and its dialogs with prepared state, renders them into a TextRecorder and
// checks the recorded texts against widget sizes and grabbed pixels. open_window builds a new
// FerrowindApp in a given language and theme, and open_window_part then brings up one dialog,
// bubble or the window itself. The tests share the current window in w, which has to exist before
// a part is opened, and cleanup() removes it after each data row. Fit is judged by recorded
// extents against widget, section or cell edges, legibility by contrast against the commonest
// colour behind a text or, for icons, a sampled cell pixel.
const QStringList LANGUAGES = {"en", "tr", "de", "fr", "es", "pt", "ru", "ja", "it", "nl", "zh", "ko", "hi"};
// The position in this list is also the table row that open_window gives the status to. Reordering
// it moves the rows, and action_icons_legible counts on row 2 being "Downloading".
const QStringList STATUSES = {"Completed", "Error", "Downloading", "Paused", "Queued", "Waiting..."};

// Fixed colour pairs that the design chose for each other (text on its own
// ground) and that stay as they are, although they reach less than 4.5:1.
bool kept_pair(const QColor &text, const QColor &ground) {
    // Each pair is text first, ground second, and only an exact match counts: the same colours
    // swapped, or a shade one step off, are not excused.
    static const std::vector<std::pair<QRgb, QRgb>> pairs = {
        {0xffffff, 0x2ea843}, {0xffffff, 0x0078d7}, {0xffffff, 0xf59e0b}, // status badges
        {0xffffff, 0x6b7280}, {0xffffff, 0xd93025}, {0xffffff, 0x9ca3af},
        {0x9e9e9e, 0xffffff},                       // hints, section headers, host
        {0x808080, 0xffffff},                       // the format dialog's notes
        {0xffffff, 0xf57c00}, {0xffffff, 0xe53935}, // bubble buttons
        {0xf57c00, 0xffffff}, {0xe53935, 0xffffff}, // bubble product line
        {0x1a73e8, 0xe3eeff},                       // settings navigation, selected
        {0x000000, 0xd93025}, // a failed row's percentage on its red bar, the bar's own look
    };
    // QRgb carries alpha in its top byte, so opaque white is 0xffffffff. The mask cuts it to
    // 0xffffff, the form used in the list.
    for (const auto &[t, g] : pairs)
        if ((text.rgb() & 0xffffff) == t && (ground.rgb() & 0xffffff) == g) return true;
    return false;
}

// The colour most pixels of the rectangle have: the ground a text is drawn on.
QColor ground_under(const QImage &image, const QRectF &extent) {
    // Rounds outwards to whole pixels, so an extent from 3.2 to 7.6 covers pixels 3 to 7. Cutting
    // it to the image keeps pixel() in range; if nothing is left, the loops do not run and the
    // result is black.
    const QRect rect = extent.toAlignedRect().intersected(image.rect());
    std::map<QRgb, int> counts;
    for (int y = rect.top(); y <= rect.bottom(); ++y)
        for (int x = rect.left(); x <= rect.right(); ++x)
            ++counts[image.pixel(x, y)];
    QRgb best = 0;
    int most = -1;
    // The map is sorted by colour value and only a larger count replaces the best, so a tie goes
    // to the smaller value and the result is the same on every run.
    for (const auto &[rgb, n] : counts)
        if (n > most) {
            best = rgb;
            most = n;
        }
    return QColor::fromRgb(best);
}

// Renders the widget with its children into a recorder of the same size, so the extents are in the
// widget's own coordinates and can be compared with its width or with a grab of it. Texts of
// blanks only are dropped, as they have nothing to read or to cut.
QVector<DrawnText> texts_of(QWidget *widget) {
    TextRecorder recorder(widget->size());
    widget->render(&recorder);
    QVector<DrawnText> texts;
    for (const DrawnText &t : recorder.texts)
        if (!t.text.trimmed().isEmpty()) texts << t;
    return texts;
}

// Every text the widget draws fits inside it: from the first pixel of its
// advance to the last, and the ink of its tallest marks (the dots of İ, Ö).
void check_fits(QWidget *widget, const QString &what) {
    const QVector<DrawnText> texts = texts_of(widget);
    // Without this a widget that draws nothing would pass, since the loop below would have nothing
    // to check.
    QVERIFY2(!texts.isEmpty(), qPrintable(what + ": draws no text"));
    for (const DrawnText &t : texts) {
        const QFontMetricsF metrics(t.font);
        // The extent's top plus the ascent is the baseline, and the bounding rectangle's top is
        // measured from there, negative upwards. With a top of 0, an ascent of 12 and marks
        // reaching 13 above the baseline, the ink starts at -1 and is cut.
        const qreal ink_top = t.extent.top() + metrics.ascent() + metrics.boundingRect(t.text).top();
        QVERIFY2(t.extent.left() >= -0.5 && t.extent.right() <= widget->width() + 0.5 && ink_top >= -0.5,
                 qPrintable(QString("%1: \"%2\" drawn at %3..%4 (ink from %5) in %6 x %7")
                                .arg(what, t.text)
                                .arg(t.extent.left())
                                .arg(t.extent.right())
                                .arg(ink_top)
                                .arg(widget->width())
                                .arg(widget->height())));
    }
}

// Removes an ampersand that is followed by another kind of character: "&Save" becomes "Save" and
// "A && B" becomes "A & B", as a button draws them.
QString strip_mnemonic(QString text) {
    return text.remove(QRegularExpression("&(?=[^&])"));
}

// Ends each open dialog with 0, which is QDialog::Rejected, so no question is accepted on the way
// out. Dialogs left open would also be found by the next open_top_level.
void close_top_levels() {
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *dialog = qobject_cast<QDialog *>(w)) dialog->done(0);
    QApplication::processEvents();
}

// Runs the event loop a few times so that a dialog opened through queued events can appear, then
// returns the first visible top-level widget of type T, or null. Subclasses match too, so asking
// for QDialog finds any dialog; earlier ones must be closed first.
template <typename T> T *open_top_level() {
    for (int i = 0; i < 5; ++i)
        QApplication::processEvents();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *found = qobject_cast<T *>(w); found && found->isVisible()) return found;
    return nullptr;
}

} // namespace

class TestLook : public QObject {
    Q_OBJECT
    QTemporaryDir dir;
    // Declared after dir and so destroyed before it: the window is gone before the folder with its
    // files is removed.
    std::unique_ptr<FerrowindApp> w;
    // Numbers the data folders, so each window starts from its own files and not from what an
    // earlier one saved.
    int next = 0;

    // A window in the language and theme, with a row of every status and one
    // of a status no tint knows.
    void open_window(const QString &language, const QString &theme) {
        // Dialogs are closed while the window still exists, because a dialog may be its child and
        // would be destroyed with it.
        close_top_levels();
        w.reset();
        const QString appdata = dir.filePath(QString::number(next++));
        // Set before the window is built further down, so that the app looks for its state in the
        // folder prepared here.
        qputenv("APPDATA", appdata.toUtf8());
        QDir().mkpath(appdata + "/Ferrowind");
        Json settings = Json::object();
        settings["language"] = language.toStdString();
        settings["theme"] = theme.toStdString();
        settings["download_path"] = dir.path().toStdString();
        QVERIFY(save_settings(settings, appdata + "/Ferrowind/settings.json"));
        Json history = Json::array();
        // Seven records: 0 to 5 are saved as "Completed" and get their own status once the window
        // exists, while record 6 keeps "Cancelled".
        for (int i = 0; i < STATUSES.size() + 1; ++i) {
            Json r = Json::object();
            r["url"] = "https://downloads.example.com/file-" + std::to_string(i) + ".zip";
            r["filename"] = "file-" + std::to_string(i) + ".zip";
            r["status"] = i < STATUSES.size() ? "Completed" : "Cancelled";
            r["size"] = i == 0 ? 10737418240LL : 1111111111LL; // 10 GiB and 1 GiB
            r["date_added"] = "2026-11-10T12:34:56.123456";
            r["duration"] = "59m 59s";
            history.push_back(r);
        }
        QVERIFY(save_history(history, appdata + "/Ferrowind/downloads.json"));
        // Both the program's own texts and those of Qt are switched before the window is built, so
        // its widgets are created in the right language.
        set_current_language(language);
        install_qt_translations();
        w = std::make_unique<FerrowindApp>(std::nullopt, true);
        for (int row = 0; row < STATUSES.size(); ++row)
            w->rows().set_row_status(row, STATUSES[row]);
        w->show();
        // Waits until the window is really on screen, because sizes and pixels are not settled
        // before that.
        QVERIFY(QTest::qWaitForWindowExposed(w.get()));
    }

    // Opens the named part of the current window and returns its widget, or null if it did not
    // appear or the name is unknown, so callers check the result. The names have to match those in
    // the data functions; variants such as "settings downloads" are reduced to "settings" by the
    // caller.
    QWidget *open_window_part(const QString &part) {
        if (part == "update box") {
            w->_show_update_dialog("9.9.9", "https://example.invalid/setup.exe", "Notes");
            return open_top_level<QMessageBox>();
        }
        if (part == "delete question") {
            w->delete_selected_rows(0);
            return open_top_level<QMessageBox>();
        }
        if (part == "add new") {
            w->add_download_dialog();
            return open_top_level<QInputDialog>();
        }
        if (part == "settings") {
            w->open_settings_dialog();
            // The window keeps this dialog in a member, so no search among the top-level widgets
            // is needed.
            return w->_settings_dialog;
        }
        if (part == "format") {
            w->handle_new_video_url("https://www.youtube.com/watch?v=abcdefghijk");
            return open_top_level<QDialog>();
        }
        if (part.startsWith("bubble")) {
            // A link of each kind: each has its own accent.
            static const QMap<QString, QString> files = {{"bubble", "report.pdf"},
                                                         {"bubble video", "clip.mp4"},
                                                         {"bubble audio", "song.mp3"},
                                                         {"bubble archive", "backup.zip"},
                                                         {"bubble other", "setup.exe"}};
            w->show_clipboard_prompt("https://downloads.example.com/files/" + files.value(part));
            // value(0) gives null when no bubble was added, where plain indexing would be out of
            // range.
            return w->_prompt_bubbles.value(0);
        }
        if (part == "error box") {
            // This box is put together here from the program's translated texts, so its look is
            // tested without a failing download.
            auto *box = new QMessageBox(QMessageBox::Critical, _t("err_download_title"),
                                        _t("err_download_msg", {{"row", 1}, {"message", "HTTP 404"}}),
                                        QMessageBox::Ok, w.get());
            // Nobody else keeps the box, so it deletes itself once close_top_levels closes it.
            // open() returns at once, where exec() would block the test.
            box->setAttribute(Qt::WA_DeleteOnClose);
            box->open();
            return box;
        }
        return part == "main window" ? w.get() : nullptr;
    }

private Q_SLOTS:
    // Qt Test runs this after each data row, also after a failed one, so no dialog or window leaks
    // into the next row.
    void cleanup() {
        close_top_levels();
        w.reset();
    }

    void texts_fit_data();
    void texts_fit();
    void texts_readable_data();
    void texts_readable();
    void action_icons_legible_data();
    void action_icons_legible();
    void status_line_in_the_theme_data();
    void status_line_in_the_theme();
    void qt_buttons_follow_language_data();
    void qt_buttons_follow_language();
};

// 13 languages times 6 parts make 78 rows, and each row goes through both themes.
void TestLook::texts_fit_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("part");
    for (const QString &language : LANGUAGES)
        for (const char *part :
             {"main window", "update box", "delete question", "add new", "settings", "bubble"})
            QTest::addRow("%s %s", qPrintable(language), part) << language << QString(part);
}

// Has three branches: the main window is checked by header section and table cell, the settings
// dialog by label, button and page, and the remaining parts by their buttons. Each theme gets a
// new window, so nothing is left over from restyling.
void TestLook::texts_fit() {
    QFETCH(QString, language);
    QFETCH(QString, part);
    // Wine's offscreen platform has no font database: every glyph is an em
    // square of no face, so no width says how a real face fits.
    if (QFontInfo(QApplication::font()).family().isEmpty())
        QSKIP("no font face to measure with: the platform's font database is empty");
    for (const char *theme : {"light", "dark"}) {
        open_window(language, theme);
        const QString what = QString("%1 (%2)").arg(part, theme);
        QWidget *shown = open_window_part(part);
        QVERIFY2(shown, qPrintable(what + " did not open"));
        QVERIFY(QTest::qWaitForWindowExposed(shown));

        if (part == "main window") {
            DownloadTable *table = w->table;
            QHeaderView *header = table->horizontalHeader();
            // The first start's place, as wide as the language's columns need
            // (this screen has room): no header cut, none out of sight, and
            // File Name at least 200 px, yet no wider than that asks.
            QCOMPARE(w->geometry().topLeft(), QPoint(100, 100));
            QCOMPARE(w->height(), 600);
            QVERIFY(w->width() >= 1000);
            // A scroll range of 0 means that all columns fit in the view together.
            QCOMPARE(table->horizontalScrollBar()->maximum(), 0);
            const int name_width = header->sectionSize(1);
            // The column needs 200 px or the width of its own header, whichever is larger: a
            // header hint of 260 makes the least width 260.
            const int least = std::max(200, header->sectionSizeHint(1));
            QVERIFY2(name_width >= 200, qPrintable(QString("%1: File Name %2 px").arg(what).arg(name_width)));
            // The upper limit holds only for a window that grew past 1000 px. With a least width
            // of 200 and a 14 px scroll bar, the column may be up to 254 px wide.
            if (w->width() > 1000)
                // Give or take the room kept for a scroll bar and more row numbers.
                QVERIFY2(name_width <= least + table->verticalScrollBar()->sizeHint().width() + 40,
                         qPrintable(QString("%1: File Name %2 px in a window of %3")
                                        .arg(what)
                                        .arg(name_width)
                                        .arg(w->width())));
            // Every header whole inside its section.
            QMap<int, QString> drawn_headers;
            for (const DrawnText &t : texts_of(header)) {
                // The section is found from the middle of the text, so a text that sticks out on
                // one side is still compared with its own section.
                const int column = header->logicalIndexAt(t.extent.center().toPoint());
                QVERIFY(column >= 0);
                drawn_headers[column] += t.text; // a text may come in runs of several fonts
                const int left = header->sectionViewportPosition(column);
                const int right = left + header->sectionSize(column);
                const QFontMetricsF metrics(t.font);
                const qreal ink_top = t.extent.top() + metrics.ascent() + metrics.boundingRect(t.text).top();
                QVERIFY2(t.extent.left() >= left && t.extent.right() <= right && ink_top >= 0,
                         qPrintable(QString("%1: header \"%2\" at %3..%4 in %5..%6")
                                        .arg(what, t.text)
                                        .arg(t.extent.left())
                                        .arg(t.extent.right())
                                        .arg(left)
                                        .arg(right)));
            }
            // The runs joined together must give the full header text. A header shortened with an
            // ellipsis would fit its section but fails here.
            for (auto it = drawn_headers.cbegin(); it != drawn_headers.cend(); ++it)
                QCOMPARE(it.value(), table->horizontalHeaderItem(it.key())->text());
            // Every badge label inside its badge, every cell text on one line inside its cell.
            QMap<int, QString> badges;
            for (const DrawnText &t : texts_of(table->viewport())) {
                const QModelIndex index = table->indexAt(t.extent.center().toPoint());
                QVERIFY(index.isValid());
                const QRect cell = table->visualRect(index);
                if (index.column() == 4) continue; // the progress bar's own text
                if (index.column() == 3) {
                    badges[index.row()] += t.text;
                    // Measured against the shape recorded with the text and not against the cell,
                    // because a label can leave its badge and still be inside the cell.
                    QVERIFY2(t.extent.left() >= t.last_shape.left() &&
                                 t.extent.right() <= t.last_shape.right(),
                             qPrintable(QString("%1: badge \"%2\" wider than its badge").arg(what, t.text)));
                } else {
                    // File names grow with the data and may end in "…"; the rest is whole.
                    if (index.column() != 1) QVERIFY(index.data().toString().contains(t.text));
                    // QRect::right() is the last pixel inside, one less than the real edge: a cell
                    // at 100 that is 80 wide has right() 179 and ends at 180, hence the + 1.
                    QVERIFY2(t.extent.left() >= cell.left() && t.extent.right() <= cell.right() + 1,
                             qPrintable(QString("%1: \"%2\" outside its cell").arg(what, t.text)));
                }
            }
            // Compares the joined runs with the translated label for the six known statuses. A row
            // whose badge was never drawn gives an empty string and fails.
            for (int row = 0; row < STATUSES.size(); ++row)
                QCOMPARE(badges.value(row), _status_label(STATUSES[row]));
        } else if (part == "settings") {
            auto *dialog = static_cast<SettingsDialog *>(shown);
            // Section headers are recognised by the letter-spacing in their style sheet, so
            // changing that style also changes which labels are checked here.
            for (QLabel *label : dialog->findChildren<QLabel *>())
                if (label->isVisible() && label->styleSheet().contains("letter-spacing"))
                    check_fits(label, what + " section header");
            for (QAbstractButton *button : dialog->findChildren<QPushButton *>())
                if (button->isVisible()) check_fits(button, what + " button " + button->text());
            // On both pages every label and hint whole (the folder's path may be
            // cut), and the number boxes all on one ground, in either theme.
            for (int page = 0; page < dialog->pages->count(); ++page) {
                // Choosing a row in the list is what turns the page, so list rows and pages have
                // to be in the same order. The events are processed before the labels are
                // measured, to let the new page lay itself out.
                dialog->nav_list->setCurrentRow(page);
                QApplication::processEvents();
                for (QLabel *label : dialog->pages->currentWidget()->findChildren<QLabel *>())
                    if (label->isVisible() && label != dialog->folder_label && !label->text().isEmpty())
                        QVERIFY2(label->width() >= label->sizeHint().width(),
                                 qPrintable(QString("%1: \"%2\" cut to %3 of %4 px")
                                                .arg(what, label->text())
                                                .arg(label->width())
                                                .arg(label->sizeHint().width())));
            }
            // Taken after the loop, so it shows the last page; the three number boxes have to be
            // on that page for the pixels below to be theirs.
            const QImage drawn = dialog->grab().toImage();
            // Collects one pixel from the same place in each box, 24 px from the right edge and 4
            // px down. A set keeps equal colours once, so a size of 1 means that all three agree.
            QSet<QRgb> grounds;
            for (QSpinBox *box : {dialog->threads_spin, dialog->concurrent_spin, dialog->speed_limit_spin})
                grounds << drawn.pixel(box->mapTo(dialog, QPoint(box->width() - 24, 4)));
            QVERIFY2(grounds.size() == 1, qPrintable(what + ": number boxes on different grounds"));
        } else {
            const QList<QAbstractButton *> buttons = shown->findChildren<QAbstractButton *>();
            int checked = 0;
            for (QAbstractButton *button : buttons) {
                // Buttons that are hidden or carry only an icon have no text to measure.
                if (!button->isVisible() || button->text().isEmpty()) continue;
                ++checked;
                check_fits(button, what + " button " + button->text());
                QString drawn;
                for (const DrawnText &t : texts_of(button))
                    drawn += t.text;
                // Compares what was painted with the button's full text, so a label that was
                // shortened to fit is caught as well.
                QCOMPARE(drawn, strip_mnemonic(button->text()));
            }
            // Keeps the loop from passing with nothing checked, for example when the buttons are
            // there but hidden.
            QVERIFY(checked >= 2);
        }
        close_top_levels();
    }
}

// 14 parts in two themes give 28 rows, one of which skips itself.
void TestLook::texts_readable_data() {
    QTest::addColumn<QString>("part");
    QTest::addColumn<QString>("theme");
    for (const char *theme : {"light", "dark"})
        for (const char *part :
             {"main window", "settings", "settings downloads", "format", "bubble", "bubble video",
              "bubble audio", "bubble archive", "bubble other", "update box", "delete question", "error box",
              "add new", "settings turned dark"})
            QTest::addRow("%s %s", part, theme) << QString(part) << QString(theme);
}

// Takes a picture and a list of texts from the same widget, finds the ground behind each text in
// the picture and requires 4.5:1 between it and the text's pen colour. Variants of a part are set
// up first, and both recordings follow once events are processed, so they show the same state.
void TestLook::texts_readable() {
    QFETCH(QString, part);
    QFETCH(QString, theme);
    if (part == "settings turned dark" && theme == "dark") QSKIP("a change from light only");
    open_window("en", theme);
    // All names that begin with "settings" open the same dialog; the page or theme change that
    // tells them apart is applied after it is on screen.
    QWidget *shown = open_window_part(part.startsWith("settings") ? QString("settings") : part);
    QVERIFY(shown);
    QVERIFY(QTest::qWaitForWindowExposed(shown));
    // Row 1 is the second page. The plain "settings" part stays on the page the dialog opens with.
    if (part == "settings downloads") static_cast<SettingsDialog *>(shown)->nav_list->setCurrentRow(1);
    if (part == "settings turned dark") {
        // Chosen while the dialog is open: it restyles at once, with the window.
        static_cast<SettingsDialog *>(shown)->theme_combo->setCurrentIndex(1);
        QCOMPARE(w->styleSheet(), w->dark_theme);
    }
    // Its shadow would draw the card as a picture, without its texts.
    if (part.startsWith("bubble"))
        for (QWidget *child : shown->findChildren<QWidget *>())
            child->setGraphicsEffect(nullptr);
    QApplication::processEvents();

    // The format without alpha makes equal colours compare equal when ground_under counts them.
    const QImage image = shown->grab().toImage().convertToFormat(QImage::Format_RGB32);
    const QVector<DrawnText> texts = texts_of(shown);
    QVERIFY(texts.size() >= 2);
    // The bubble's kind glyph is a picture on its tile (a colour emoji where the
    // system has one), a mark rather than text.
    QRect glyph_tile;
    // Other parts may have no child named "icon". The tile then stays a null rectangle, which
    // contains no point, so no text is skipped.
    if (auto *icon = shown->findChild<QLabel *>("icon"))
        glyph_tile = QRect(icon->mapTo(shown, QPoint()), icon->size());
    // Collected instead of stopping at the first, so one run names every text that is too faint.
    QStringList failures;
    for (const DrawnText &t : texts) {
        if (glyph_tile.contains(t.extent.center().toPoint())) continue;
        const QColor ground = ground_under(image, t.extent);
        const double ratio = contrast_ratio(t.pen, ground);
        // Hint grey #9e9e9e on white is below 4.5 and passes only because kept_pair lists it; the
        // same grey on another ground would be reported.
        if (ratio < 4.5 && !kept_pair(t.pen, ground))
            failures << QString("\"%1\" %2 on %3: %4:1")
                            .arg(t.text, t.pen.name(), ground.name())
                            .arg(ratio, 0, 'f', 2);
    }
    QVERIFY2(failures.isEmpty(), qPrintable(failures.join("\n")));
}

void TestLook::status_line_in_the_theme_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
}

// The line under the table takes the theme's ground: a light strip under a
// dark window was the one part the dark theme missed.
void TestLook::status_line_in_the_theme() {
    QFETCH(QString, theme);
    open_window("en", theme);
    QLabel *line = w->_status_bar_label;
    QApplication::processEvents();
    QCOMPARE(line->height(), 26);
    QCOMPARE(line->font().pixelSize(), 12);
    const QImage image = line->grab().toImage().convertToFormat(QImage::Format_RGB32);
    // Counted over the whole line, where the plain ground takes up far more pixels than the
    // letters.
    const QColor ground = ground_under(image, QRectF(image.rect()));
    const QColor window_ground =
        ground_under(w->grab().toImage().convertToFormat(QImage::Format_RGB32), QRectF(w->table->geometry()));
    if (theme == "light") {
        QCOMPARE(ground.name(), QString("#e8eaed"));
    } else {
        // Lightness runs from 0 to 1. The light theme's #e8eaed lies near 0.92, so a strip left in
        // that colour fails clearly.
        QVERIFY2(ground.lightnessF() < 0.25, qPrintable(ground.name()));
        QVERIFY2(window_ground.lightnessF() < 0.25, qPrintable(window_ground.name()));
    }
    // Its top line parts it from the table.
    QVERIFY(QColor::fromRgb(image.pixel(image.width() / 2, 0)) != ground);
}

void TestLook::action_icons_legible_data() {
    QTest::addColumn<QString>("theme");
    QTest::newRow("light") << "light";
    QTest::newRow("dark") << "dark";
}

// Judges each icon by how many of its pixels stand out from the row's ground, since icons are
// painted and have no text to record. The first icon must look greyed wherever the toggle has
// nothing to act on, and the others must be legible in each row.
void TestLook::action_icons_legible() {
    QFETCH(QString, theme);
    open_window("en", theme);
    DownloadTable *table = w->table;
    // Row 2 runs an ordinary download (never started here): its toggle acts.
    auto *worker = new DownloadThread("https://downloads.example.com/file-2.zip", 2, dir.path(), 1, w.get());
    // The worker is entered both in the thread map and in the list of active rows, and the table
    // is repainted before the picture is taken, so the picture shows row 2 as running.
    w->threads()[2] = worker;
    w->active_downloads().append(2);
    table->viewport()->update();
    QApplication::processEvents();
    const QImage image = table->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);

    const auto legible_pixels = [&](const QRect &icon, const QColor &ground) {
        // Counts the pixels that reach 3:1 against the ground. Soft edges blend into the ground
        // and mostly stay below that, so the count reflects the solid strokes.
        int count = 0;
        for (int y = icon.top(); y <= icon.bottom(); ++y)
            for (int x = icon.left(); x <= icon.right(); ++x)
                if (contrast_ratio(QColor::fromRgb(image.pixel(x, y)), ground) >= 3.0) ++count;
        return count;
    };
    for (int row = 0; row < table->rowCount(); ++row) {
        const QRect cell = table->visualRect(table->model()->index(row, 0));
        const auto areas = ActionDelegate::_action_areas(cell);
        // A single pixel near the cell's left edge at half height gives the ground. It is taken
        // for each row, because rows need not share one colour.
        const QColor ground = QColor::fromRgb(image.pixel(cell.left() + 2, cell.center().y()));
        for (int area = 0; area < 4; ++area) {
            // Centres an 18 px square in the cell's height: in a 40 px row it starts 11 px down
            // and leaves 11 px below.
            const QRect icon(areas[area].left() + 3, cell.top() + (cell.height() - 18) / 2, 18, 18);
            const int legible = legible_pixels(icon, ground);
            const QString where = QString("row %1 (%2) icon %3 on %4: %5 pixels reach 3:1")
                                      .arg(row)
                                      .arg(table->item(row, 3)->text())
                                      .arg(area)
                                      .arg(ground.name())
                                      .arg(legible);
            // Area 0 is the toggle and only row 2 has a worker. Greyed means fewer than 8 legible
            // pixels and legible means at least 20, so a half-faded icon with 8 to 19 fails either
            // way.
            if (area == 0 && row != 2)
                QVERIFY2(legible < 8, qPrintable(where + ", but its toggle does nothing: not greyed"));
            else
                QVERIFY2(legible >= 20, qPrintable(where));
        }
    }
    // Greyed, and still nothing happens on a click.
    const QString before = table->item(0, 3)->text();
    // Row 0 is "Completed" and has no worker, so the call has to leave its status text as it was.
    w->toggle_pause(0);
    QCOMPARE(table->item(0, 3)->text(), before);
    // The worker is taken out of both places before it is deleted, so the window, which lives on
    // until cleanup(), keeps no pointer to it.
    w->active_downloads().removeAll(2);
    w->threads().remove(2);
    delete worker;
}

void TestLook::qt_buttons_follow_language_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("cancel");
    QTest::newRow("German") << "de"
                            << "Abbrechen";
    QTest::newRow("Italian") << "it"
                             << "Annulla";
    QTest::newRow("Turkish") << "tr" << QString::fromUtf8("İptal");
}

// Checks the Cancel button in two places: in the dialog the program opens and in a message box
// built here. Both get the text from Qt's own translations, so a missing Qt catalogue shows up
// even when the program's texts are translated.
void TestLook::qt_buttons_follow_language() {
    QFETCH(QString, language);
    QFETCH(QString, cancel);
    open_window(language, "light");
    w->add_download_dialog();
    auto *dialog = open_top_level<QInputDialog>();
    QVERIFY(dialog);
    auto *buttons = dialog->findChild<QDialogButtonBox *>();
    QVERIFY(buttons);
    QCOMPARE(strip_mnemonic(buttons->button(QDialogButtonBox::Cancel)->text()), cancel);
    // Never shown, because the buttons already have their texts once the box is built. It lives on
    // the stack and is gone before cleanup() destroys its parent window.
    QMessageBox box(QMessageBox::Question, "t", "x", QMessageBox::Yes | QMessageBox::No | QMessageBox::Cancel,
                    w.get());
    QCOMPARE(strip_mnemonic(box.button(QMessageBox::Cancel)->text()), cancel);
}

// Creates a full QApplication, which widgets need; the GUI-less variant could not build the
// window.
QTEST_MAIN(TestLook)
#include "test_look.moc"
