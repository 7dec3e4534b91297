// The painted progress bars: RowProgressBar keeps QProgressBar's range and value
// rules, and ProgressBarDelegate paints what a styled QProgressBar cell widget shows.
#include <QHBoxLayout>
#include <QHeaderView>
#include <QProgressBar>
#include <QTableWidget>
#include <QtTest>
#include <climits>
#include <map>
#include <memory>

#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"

using namespace orvane;

namespace {

const char *LIGHT_THEME = "QWidget { font-family: 'DejaVu Sans'; font-size: 13px; color: #202124; }"
                          "QTableWidget { background-color: #ffffff; gridline-color: #e0e0e0;"
                          "  selection-background-color: #cce4f7; selection-color: #000000; }"
                          "QProgressBar { color: rgb(10, 20, 30); }";
// "QTableWidget QProgressBar" matches a bar inside a table and not one standing alone, so the
// painted side has to resolve its style as a child of the table would. The item padding must not
// shift the bar.
const char *DARK_THEME = "QWidget { background-color: #1e1f22; color: #e8eaed; font-size: 12px; }"
                         "QTableWidget { background-color: #2b2d31; gridline-color: #3c3f45; }"
                         "QTableWidget QProgressBar { color: #f0f0f0; }"
                         "QTableWidget::item { padding: 3px 5px; }";

// Two tables side by side in one window under one theme: the left one with real
// QProgressBar cell widgets, the right one with the painted bars.
struct BarTables {
    // Owns the rest through Qt's parent links: the layout makes both tables its children and the
    // delegates name it as their parent, so the raw pointers below need no delete.
    QWidget window;
    QTableWidget *real = nullptr;
    QTableWidget *painted = nullptr;
    ColorRowDelegate *color_delegate = nullptr;
    ProgressBarDelegate *bar_delegate = nullptr;
    // Bars by table row. std::map keeps an element's address when others are inserted, so a
    // pointer handed to the delegate stays good while further rows are added.
    std::map<int, RowProgressBar> bars;

    explicit BarTables(const QString &theme, int rows = 3) {
        window.setStyleSheet(theme);
        auto *layout = new QHBoxLayout(&window);
        real = make_table(rows);
        painted = make_table(rows);
        layout->addWidget(real);
        layout->addWidget(painted);
        color_delegate = new ColorRowDelegate(&window);
        // The lookup reads bars at the time of the call, so it finds bars that set_bar() adds
        // after construction. A row without an entry yields nullptr and has to look like the bare
        // cell.
        bar_delegate = new ProgressBarDelegate(
            [this](int row) -> const RowProgressBar * {
                const auto it = bars.find(row);
                return it == bars.end() ? nullptr : &it->second;
            },
            &window);
        for (QTableWidget *table : {real, painted}) {
            for (int column = 0; column < table->columnCount(); ++column)
                table->setItemDelegateForColumn(column, color_delegate);
        }
        // Must follow the loop, which would put color_delegate back on column 4. The real table
        // keeps color_delegate there, for the cell beneath its widget.
        painted->setItemDelegateForColumn(4, bar_delegate);
        window.resize(1300, 260);
    }

    static QTableWidget *make_table(int rows) {
        auto *table = new QTableWidget(rows, 6);
        table->setFocusPolicy(Qt::NoFocus);
        table->setSelectionBehavior(QAbstractItemView::SelectRows);
        table->verticalHeader()->setDefaultSectionSize(42);
        table->verticalHeader()->hide();
        // The widths add up to 700 in a table 640 wide, so the last column is cut off, but column
        // 4 spans 495 to 615 and stays in view.
        const int widths[] = {150, 160, 80, 105, 120, 85};
        for (int column = 0; column < 6; ++column)
            table->setColumnWidth(column, widths[column]);
        // Keeps the layout from giving the two viewports different sizes; the comparison by
        // coordinates needs equal images.
        table->setFixedSize(640, 220);
        for (int row = 0; row < rows; ++row) {
            for (int column = 0; column < 6; ++column) {
                if (column != 4)
                    table->setItem(row, column, new QTableWidgetItem(column == 1 ? "file.zip" : ""));
            }
        }
        return table;
    }

    // Gives row the same bar in both tables.
    void set_bar(int row, const QString &status, int minimum, int maximum, int value, bool set_value = true) {
        auto *widget = new QProgressBar;
        // The range goes first, because a value outside the current range is ignored: 1250 would
        // be lost against the initial 0 to 100, but is taken once the range is 500 to 1500.
        widget->setRange(minimum, maximum);
        if (set_value) widget->setValue(value);
        widget->setStyleSheet(progress_bar_style_sheet(status));
        real->setCellWidget(row, 4, widget);

        RowProgressBar &bar = bars[row];
        bar.setRange(minimum, maximum);
        if (set_value) bar.setValue(value);
        style_progress_bar(&bar, status);
    }

    void show() {
        window.show();
        // Rectangles and pixels are read once the window is exposed and its layout has settled.
        // QVERIFY expands to a plain return, so this helper has to return void.
        QVERIFY(QTest::qWaitForWindowExposed(&window));
    }

    // Grabs the viewport and not the table, so image coordinates match visualRect() and the header
    // stays out. Cell widgets are children of the viewport and are rendered with it. RGB32 leaves
    // no alpha to compare.
    static QImage shot(QTableWidget *table) {
        return table->viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32);
    }
};

int differing_pixels(const QImage &a, const QImage &b, const QRect &area) {
    int count = 0;
    // bottom() and right() of a QRect are the last pixels inside it, hence the inclusive loops.
    // The area has to lie within both images.
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x) {
            if (a.pixel(x, y) != b.pixel(x, y)) ++count;
        }
    }
    return count;
}

QColor pixel(const QImage &image, int x, int y) {
    return QColor(image.pixel(x, y));
}

} // namespace

// Qt Test calls a slot once per row of the slot with the same name plus _data. The tests that
// paint build their own BarTables, so no widget state passes from one row to the next.
class TestRowProgress : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void range_and_value_follow_qprogressbar_data();
    void range_and_value_follow_qprogressbar();
    void painted_bar_matches_widget_data();
    void painted_bar_matches_widget();
    void colours_per_status_data();
    void colours_per_status();
    void theme_change_reaches_painted_bars();
    void busy_bar_sweeps_with_the_clock();
    void shared_keys_and_unknown_keys();
};

void TestRowProgress::range_and_value_follow_qprogressbar_data() {
    // Operations: "r min max", "v value", "m min", "M max", "x" (reset).
    QTest::addColumn<QStringList>("operations");
    QTest::newRow("new bar has no value") << QStringList{};
    QTest::newRow("value in range") << QStringList{"v 37", "v 100", "v 0"};
    QTest::newRow("value above range ignored") << QStringList{"v 40", "v 101"};
    QTest::newRow("negative value ignored") << QStringList{"v 40", "v -5"};
    // With both limits at 0 the bar is busy and the range check on values is off, so 12345 and -7
    // are both stored.
    QTest::newRow("busy range takes any value") << QStringList{"v 40", "r 0 0", "v 12345", "v -7"};
    QTest::newRow("busy back to percent keeps fitting value")
        << QStringList{"r 0 0", "v 0", "r 0 100", "v 99"};
    // 80 does not fit 0 to 50, so the value is reset to -1, one below the minimum, rather than
    // clamped to 50.
    QTest::newRow("narrowed range drops value") << QStringList{"v 80", "r 0 50"};
    QTest::newRow("raised minimum drops value") << QStringList{"v 10", "r 20 100"};
    // One below the minimum already means no value, so 0 can stay as it is when the range becomes
    // 1 to 100.
    QTest::newRow("value just below minimum kept") << QStringList{"r 0 100", "v 0", "r 1 100"};
    // The maximum is lifted to the minimum, giving 50 to 50. After that 50 is accepted and 10 is
    // ignored.
    QTest::newRow("inverted range") << QStringList{"r 50 10", "v 50", "v 10"};
    // The minimum pulls the maximum up with it. 5 falls out of 200 to 200 and is reset to 199.
    QTest::newRow("set minimum above maximum") << QStringList{"v 5", "m 200"};
    QTest::newRow("set maximum below minimum") << QStringList{"r 10 20", "v 15", "M 5"};
    QTest::newRow("reset") << QStringList{"v 70", "x"};
    // A reset cannot go one below INT_MIN without overflowing, so the value becomes INT_MIN
    // itself, which is also the minimum.
    QTest::newRow("extreme range") << QStringList{"r " + QString::number(INT_MIN) + " " +
                                                      QString::number(INT_MAX),
                                                  "v 0", "x", "v " + QString::number(INT_MIN)};
}

void TestRowProgress::range_and_value_follow_qprogressbar() {
    QFETCH(QStringList, operations);
    QProgressBar widget;
    RowProgressBar bar;
    auto same = [&](const QString &after) {
        QVERIFY2(bar.minimum() == widget.minimum() && bar.maximum() == widget.maximum() &&
                     bar.value() == widget.value(),
                 qPrintable(QString("after '%1': bar %2..%3=%4, widget %5..%6=%7")
                                .arg(after)
                                .arg(bar.minimum())
                                .arg(bar.maximum())
                                .arg(bar.value())
                                .arg(widget.minimum())
                                .arg(widget.maximum())
                                .arg(widget.value())));
    };
    same("construction");
    for (const QString &operation : operations) {
        const QStringList parts = operation.split(' ');
        // A missing part comes back as an empty string, which toInt() turns into 0, so "x" and "v
        // 37" need no parsing of their own.
        const int a = parts.value(1).toInt();
        const int b = parts.value(2).toInt();
        switch (parts[0][0].toLatin1()) {
        case 'r':
            widget.setRange(a, b), bar.setRange(a, b);
            break;
        case 'v':
            widget.setValue(a), bar.setValue(a);
            break;
        case 'm':
            widget.setMinimum(a), bar.setMinimum(a);
            break;
        case 'M':
            widget.setMaximum(a), bar.setMaximum(a);
            break;
        case 'x':
            widget.reset(), bar.reset();
            break;
        }
        same(operation);
    }
}

void TestRowProgress::painted_bar_matches_widget_data() {
    QTest::addColumn<QString>("theme");
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("minimum");
    QTest::addColumn<int>("maximum");
    QTest::addColumn<int>("value");
    QTest::addColumn<bool>("selected");

    for (const auto &[theme_name, theme] :
         {std::pair{"no theme", ""}, {"light", LIGHT_THEME}, {"dark", DARK_THEME}}) {
        const QString t = QString::fromLatin1(theme);
        auto row = [&](const char *name) -> QTestData & {
            return QTest::newRow(qPrintable(QString("%1, %2").arg(theme_name, name)));
        };
        row("queued, empty") << t << "Queued" << 0 << 100 << 0 << false;
        row("downloading 37%") << t << "Downloading" << 0 << 100 << 37 << false;
        row("downloading 99%, selected") << t << "Downloading" << 0 << 100 << 99 << true;
        row("completed, full") << t << "Completed" << 0 << 100 << 100 << false;
        row("completed, selected") << t << "Completed" << 0 << 100 << 100 << true;
        row("paused 50%") << t << "Paused" << 0 << 100 << 50 << false;
        row("error keeps its value") << t << "Error" << 0 << 100 << 63 << false;
        row("unknown status") << t << "Mystery" << 0 << 100 << 5 << false;
        row("no value yet") << t << "Waiting..." << 0 << 100 << -1 << false;
        // 3 of 7 is 42.86 percent, which puts the label's rounding to the test as well as the
        // chunk's width.
        row("other range") << t << "Downloading" << 0 << 7 << 3 << false;
        // 1250 is 750 steps into a range of 1000, or 75 percent, provided the minimum is
        // subtracted first.
        row("offset range") << t << "Paused" << 500 << 1500 << 1250 << false;
        row("negative range") << t << "Error" << -300 << -100 << -150 << false;
        // The span is 2^32 - 1 steps, too many for an int, so working out the filled part needs
        // wider arithmetic.
        row("widest range") << t << "Completed" << INT_MIN << INT_MAX << 0 << false;
        // The span is zero, so dividing by it has to be avoided. The bar is not busy either, as
        // that takes 0 to 0.
        row("one-step range") << t << "Completed" << 5 << 5 << 5 << false;
    }
}

void TestRowProgress::painted_bar_matches_widget() {
    QFETCH(QString, theme);
    QFETCH(QString, status);
    QFETCH(int, minimum);
    QFETCH(int, maximum);
    QFETCH(int, value);
    QFETCH(bool, selected);

    BarTables tables(theme, 4); // row 3 has no bar: the cell alone
    const bool has_value = value >= minimum;
    // Rows 0 and 2 carry the bar under test around a full one in row 1, so with a selection one
    // shot holds it both selected and unselected.
    tables.set_bar(0, status, minimum, maximum, value, has_value);
    tables.set_bar(1, "Completed", 0, 100, 100);
    tables.set_bar(2, status, minimum, maximum, value, has_value);
    if (selected) {
        tables.real->selectRow(0);
        tables.painted->selectRow(0);
    }
    tables.show();

    const QImage real = BarTables::shot(tables.real);
    const QImage painted = BarTables::shot(tables.painted);
    QCOMPARE(painted.size(), real.size());
    const QRect area = tables.real->visualRect(tables.real->model()->index(0, 4))
                           .united(tables.real->visualRect(tables.real->model()->index(3, 4)));
    // Two extra pixels on each side catch paint that spills out of the bar column; the
    // intersection keeps them inside the image.
    const int differing =
        differing_pixels(real, painted, area.adjusted(-2, -2, 2, 2).intersected(real.rect()));
    // Saved before the QCOMPARE, which leaves the function when it fails. The names are fixed, so
    // a later row overwrites the images of an earlier one.
    if (differing || qEnvironmentVariableIsSet("ORVANE_KEEP_SHOTS")) {
        real.save(QDir::temp().filePath("orvane_bar_real.png"));
        painted.save(QDir::temp().filePath("orvane_bar_painted.png"));
    }
    QCOMPARE(differing, 0);
}

void TestRowProgress::colours_per_status_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("chunk");
    QTest::addColumn<QColor>("background");
    QTest::newRow("Downloading") << "Downloading" << QColor("#0078d7") << QColor("#e8e8e8");
    QTest::newRow("Waiting...") << "Waiting..." << QColor("#0078d7") << QColor("#e8e8e8");
    QTest::newRow("Queued") << "Queued" << QColor("#0078d7") << QColor("#e8e8e8");
    QTest::newRow("Completed") << "Completed" << QColor("#2ea843") << QColor("#d4f5da");
    QTest::newRow("Paused") << "Paused" << QColor("#888888") << QColor("#e0e0e0");
    QTest::newRow("Error") << "Error" << QColor("#d93025") << QColor("#ffd6d3");
    QTest::newRow("unknown is blue") << "paused" << QColor("#0078d7") << QColor("#e8e8e8");
    QTest::newRow("empty is blue") << "" << QColor("#0078d7") << QColor("#e8e8e8");
}

void TestRowProgress::colours_per_status() {
    QFETCH(QString, status);
    QFETCH(QColor, chunk);
    QFETCH(QColor, background);

    BarTables tables("", 1);
    tables.set_bar(0, status, 0, 100, 50);
    tables.show();
    const QImage image = BarTables::shot(tables.painted);
    const QRect cell = tables.painted->visualRect(tables.painted->model()->index(0, 4));
    const int middle = cell.top() + cell.height() / 2;
    // Margins of 6 and 8 pixels leave the cell's own background around the bar.
    const QColor base = pixel(image, cell.left() + 2, middle);
    QCOMPARE(pixel(image, cell.left() + 3, cell.top() + 4), base);
    QCOMPARE(pixel(image, cell.left() + cell.width() / 2, cell.top() + 5), base);
    // If the cell had one of the bar's colours, the two margin checks above could not tell it from
    // the bar.
    QVERIFY(base != chunk && base != background);
    // Half full: chunk on the left quarter, groove on the right quarter (text sits in the middle).
    QCOMPARE(pixel(image, cell.left() + cell.width() / 4, middle), chunk);
    QCOMPARE(pixel(image, cell.left() + cell.width() * 3 / 4 + 5, middle), background);
}

void TestRowProgress::theme_change_reaches_painted_bars() {
    BarTables tables(LIGHT_THEME, 1);
    tables.set_bar(0, "Downloading", 0, 100, 100);
    tables.show();
    const QRect cell = tables.painted->visualRect(tables.painted->model()->index(0, 4));

    // Changes the theme after the first paint, so a style kept from that paint would show as a
    // difference. The 20px gives way to the 11px in the widget's own sheet, while the text colour
    // still comes from the theme.
    tables.window.setStyleSheet("QProgressBar { color: rgb(250, 0, 250); font-size: 20px; }");
    tables.painted->viewport()->repaint();
    const QImage real = BarTables::shot(tables.real);
    const QImage painted = BarTables::shot(tables.painted);
    QCOMPARE(differing_pixels(real, painted, cell), 0);
    // The theme's text colour is really there (text over the full chunk).
    bool magenta = false;
    for (int x = cell.left(); x <= cell.right() && !magenta; ++x) {
        for (int y = cell.top(); y <= cell.bottom() && !magenta; ++y)
            magenta = pixel(painted, x, y) == QColor(250, 0, 250);
    }
    QVERIFY(magenta);
}

void TestRowProgress::busy_bar_sweeps_with_the_clock() {
    BarTables tables("", 1);
    tables.set_bar(0, "Downloading", 0, 0, 0);
    qint64 now = 0;
    // Replaces the delegate's clock, so the chunk's position depends on now and not on elapsed
    // time. Set before show(), so the first paint uses it too.
    tables.bar_delegate->_set_busy_clock([&now] { return now; });
    tables.show();
    const QRect cell = tables.painted->visualRect(tables.painted->model()->index(0, 4));
    const int middle = cell.top() + cell.height() / 2;
    const QColor chunk("#0078d7"), groove("#e8e8e8");
    const qint64 half = ProgressBarDelegate::BUSY_PERIOD_MS / 2;
    // Sets the time, then grabs, which renders the cell anew for that time. The fraction runs over
    // the whole cell, margins included, so values near 0 or 1 would miss the bar.
    auto at = [&](qint64 msecs, double fraction) {
        now = msecs;
        const QImage image = BarTables::shot(tables.painted);
        return pixel(image, cell.left() + int(cell.width() * fraction), middle);
    };
    // No text on a busy bar: the middle is chunk or groove, never a glyph.
    QCOMPARE(at(0, 0.25), chunk);
    QCOMPARE(at(0, 0.5 - 0.04), chunk);
    QCOMPARE(at(0, 0.75), groove);
    QCOMPARE(at(half, 0.25), groove);
    QCOMPARE(at(half, 0.75), chunk);
    // Three quarters on, the chunk wraps round: both ends filled, the middle empty.
    const qint64 three_quarters = ProgressBarDelegate::BUSY_PERIOD_MS * 3 / 4;
    // The chunk is half a bar wide and starts at 75 percent here, so it covers 75 to 100 and
    // carries on from 0 to 25.
    QCOMPARE(at(three_quarters, 0.15), chunk);
    QCOMPARE(at(three_quarters, 0.5), groove);
    QCOMPARE(at(three_quarters, 0.85), chunk);
    QCOMPARE(at(ProgressBarDelegate::BUSY_PERIOD_MS, 0.25), chunk);

    // Right to left it starts on the right and sweeps leftwards.
    tables.window.setLayoutDirection(Qt::RightToLeft);
    // Delivers the pending layout events, so that the rectangle below is measured after the
    // mirroring.
    QCoreApplication::processEvents();
    const QRect mirrored = tables.painted->visualRect(tables.painted->model()->index(0, 4));
    QVERIFY(mirrored != cell);
    auto at_mirrored = [&](qint64 msecs, double fraction) {
        now = msecs;
        const QImage image = BarTables::shot(tables.painted);
        return pixel(image, mirrored.left() + int(mirrored.width() * fraction), middle);
    };
    QCOMPARE(at_mirrored(0, 0.25), groove);
    QCOMPARE(at_mirrored(0, 0.75), chunk);
    QCOMPARE(at_mirrored(half, 0.25), chunk);
    QCOMPARE(at_mirrored(half, 0.75), groove);
}

void TestRowProgress::shared_keys_and_unknown_keys() {
    RowProgressBar bar;
    QCOMPARE(bar.statusStyle(), QString());
    style_progress_bar(&bar, "Error");
    QCOMPARE(bar.statusStyle(), QString("Error"));
    style_progress_bar(&bar, "Something else");
    QCOMPARE(bar.statusStyle(), QString("Something else"));
    style_progress_bar(nullptr, "Error"); // no bar: nothing happens

    QCOMPARE(progress_bar_style_sheet("Something else"), progress_bar_style_sheet("Downloading"));
    QCOMPARE(progress_bar_style_sheet("Queued"), progress_bar_style_sheet("Downloading"));
    QVERIFY(progress_bar_style_sheet("Completed") != progress_bar_style_sheet("Downloading"));
    const QString sheet = progress_bar_style_sheet("Error");
    for (const char *declaration : {"border: none;", "border-radius: 8px;", "text-align: center;",
                                    "font-size: 11px;", "font-weight: 600;", "margin: 8px 6px;",
                                    "background-color: #ffd6d3;", "background-color: #d93025;"})
        QVERIFY2(sheet.contains(declaration), declaration);
    // Finding both colours would also succeed with them swapped. The pale one has to stand before
    // the chunk selector, for the groove, and the strong one after it, for the chunk.
    QVERIFY(sheet.indexOf("QProgressBar::chunk") < sheet.indexOf("#d93025"));
    QVERIFY(sheet.indexOf("QProgressBar::chunk") > sheet.indexOf("#ffd6d3"));
}

// Supplies main() with a QApplication. The moc file is included after the class because a Q_OBJECT
// class defined in a .cpp file needs its generated code in the same unit.
QTEST_MAIN(TestRowProgress)
#include "test_row_progress.moc"
