// Paint cost of the download table with its delegates and painted progress bars,
// for growing row counts under a theme stylesheet. Only the visible rows are
// painted, so the cost per repaint should not grow with the history.
//
//   QT_QPA_PLATFORM=offscreen table_paint_bench [rows...]
#include <QApplication>
#include <QElapsedTimer>
#include <QHeaderView>
#include <QScrollBar>
#include <QSignalBlocker>
#include <QTableWidget>
#include <QVBoxLayout>
#include <QtTest>
#include <cstdio>
#include <memory>
#include <vector>

#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates.h"

using namespace orvane;

namespace {

const char *THEME = "QWidget { font-family: 'DejaVu Sans'; font-size: 13px; color: #202124; }"
                    "QTableWidget { background-color: #ffffff; gridline-color: #e0e0e0; }"
                    "QHeaderView::section { background: #f1f3f4; padding: 4px; border: none; }"
                    "QProgressBar { color: #202124; }";

// Rows take these in turn by index modulo 6, and measure relies on the order: index 0 gets a full
// bar and index 5 a busy one.
const char *STATUSES[] = {"Completed", "Downloading", "Paused", "Error", "Queued", "Waiting..."};

// The fill time is one total, up to the first processed events after the window is exposed. The
// other two are averages per repaint. All three are zero if the window was never exposed.
struct Figures {
    double fill_ms;
    double repaint_ms;
    double scrolled_repaint_ms;
};

// Builds a new window for each row count, so no run inherits items or scroll position from the one
// before. The repaint count is a divisor and must be above zero.
Figures measure(int rows, int repaints) {
    QWidget window;
    window.setStyleSheet(THEME);
    auto *layout = new QVBoxLayout(&window);
    auto *table = new QTableWidget(0, 9);
    layout->addWidget(table);
    table->verticalHeader()->setDefaultSectionSize(42);
    table->verticalHeader()->setSectionResizeMode(QHeaderView::Fixed);
    table->setSelectionBehavior(QAbstractItemView::SelectRows);
    const int widths[] = {150, 240, 80, 105, 120, 85, 85, 70, 115};
    for (int c = 0; c < 9; ++c)
        table->setColumnWidth(c, widths[c]);

    std::vector<std::unique_ptr<RowProgressBar>> bars;
    auto *color = new ColorRowDelegate(table);
    auto *badge = new StatusBadgeDelegate(table);
    auto *actions = new ActionDelegate(table);
    // The bars are never placed in the table as widgets; the delegate looks one up by row while
    // painting. The null result covers a row without a bar, as between setting the row count and
    // resizing the vector.
    auto *progress = new ProgressBarDelegate(
        [&bars](int row) -> const RowProgressBar * {
            return row >= 0 && row < int(bars.size()) ? bars[std::size_t(row)].get() : nullptr;
        },
        table);
    for (int c = 0; c < 9; ++c)
        table->setItemDelegateForColumn(c, color);
    // These three replace the general delegate set by the loop above, so they have to come after
    // it.
    table->setItemDelegateForColumn(0, actions);
    table->setItemDelegateForColumn(3, badge);
    table->setItemDelegateForColumn(4, progress);

    QElapsedTimer timer;
    timer.start();
    table->setRowCount(rows);
    bars.resize(std::size_t(rows));
    {
        // With the model's signals blocked, filling 10000 rows does not send a change notice for
        // each of their 80000 items. The single dataChanged after the block stands in for them and
        // spans columns 0 to 8.
        const QSignalBlocker blocker(table->model());
        for (int r = 0; r < rows; ++r) {
            const QString status = STATUSES[r % 6];
            const QString texts[] = {
                "",           QString("file-%1.zip").arg(r), "12.34 MB", status, "", "--", "--", "1m 5s",
                "Today 12:00"};
            for (int c = 0; c < 9; ++c) {
                if (c != 4) table->setItem(r, c, new QTableWidgetItem(texts[c]));
            }
            auto bar = std::make_unique<RowProgressBar>();
            bar->setRange(0, r % 6 == 5 ? 0 : 100); // some busy bars
            // Row 6 is completed and shows 100, row 7 is downloading and shows 7.
            bar->setValue(r % 6 == 0 ? 100 : r % 100);
            style_progress_bar(bar.get(), status);
            bars[std::size_t(r)] = std::move(bar);
            set_row_color(table, r, status);
        }
    }
    // An empty table has no last row to name, since rows - 1 would be -1.
    if (rows > 0)
        Q_EMIT table->model()->dataChanged(table->model()->index(0, 0), table->model()->index(rows - 1, 8));
    window.resize(1150, 900);
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return {};
    QCoreApplication::processEvents();
    const double fill_ms = timer.nsecsElapsed() / 1e6;

    timer.restart();
    // repaint() paints at once, while update() would merge the requests into fewer paints and
    // spoil the average.
    for (int i = 0; i < repaints; ++i)
        table->viewport()->repaint();
    const double repaint_ms = timer.nsecsElapsed() / 1e6 / repaints;

    QScrollBar *scroll = table->verticalScrollBar();
    timer.restart();
    for (int i = 0; i < repaints; ++i) {
        // Spreads the positions evenly from the top: with a maximum of 1000 and 50 repaints, step
        // 25 lands on 500 and the last step on 980. The product is formed in 64 bits before the
        // division.
        scroll->setValue(int(qint64(scroll->maximum()) * i / repaints));
        table->viewport()->repaint();
    }
    const double scrolled_ms = timer.nsecsElapsed() / 1e6 / repaints;
    return {fill_ms, repaint_ms, scrolled_ms};
}

} // namespace

int main(int argc, char **argv) {
    QApplication app(argc, argv);
    std::vector<int> counts;
    for (int i = 1; i < argc; ++i)
        counts.push_back(QString(argv[i]).toInt());
    // An argument that is not a number counts as 0 rows, so these defaults apply only when no
    // argument is given.
    if (counts.empty()) counts = {100, 1000, 10000, 100000};
    measure(10, 5); // warm-up: fonts, icons, style sheets
    std::printf("%8s %12s %14s %20s\n", "rows", "fill+show ms", "repaint ms", "scroll+repaint ms");
    for (int rows : counts) {
        const Figures f = measure(rows, 50);
        std::printf("%8d %12.1f %14.2f %20.2f\n", rows, f.fill_ms, f.repaint_ms, f.scrolled_repaint_ms);
    }
    return 0;
}
