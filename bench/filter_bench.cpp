// The filter with a long history, offscreen, theme applied: from a key press
// in the filter field to the table painted with its result. Types a name one
// key at a time (each key narrows), takes it back (each key widens), then
// walks the status choice; prints the median and the slowest of each.
//   APPDATA=... orvane-filter-bench   (the history is made with orvane-startup-bench --generate)
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QTest>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/app_paths.h"
#include "orvane/shell/ferrowind_app.h"

using namespace orvane;

namespace {
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}
double slowest(const std::vector<double> &v) {
    return v.empty() ? 0 : *std::max_element(v.begin(), v.end());
}

// One step, until what it shows is painted.
template <typename Step> double shown_after(FerrowindApp &window, Step step) {
    QElapsedTimer t;
    t.start();
    step();
    QApplication::processEvents(); // the view lays its rows out again
    window.table->viewport()->repaint();
    return double(t.nsecsElapsed()) / 1e6;
}
} // namespace

int main(int argc, char *argv[]) {
    ensure_folder(app_data_path());
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    (void)argc;
    FerrowindApp window;
    window.show();
    if (!QTest::qWaitForWindowExposed(&window)) return 1;
    QApplication::processEvents();
    const int n = window.table->rowCount();

    // The field taking the focus readies the search.
    QApplication::setActiveWindow(&window);
    if (!QTest::qWaitForWindowActive(&window)) return 1;
    const double focus_ms =
        shown_after(window, [&] { window._filter_field->setFocus(Qt::ShortcutFocusReason); });

    const QString typed = "Archive-4242";
    std::vector<double> narrowing, widening, statuses;
    int least_shown = n;
    for (const QChar c : typed) {
        narrowing.push_back(
            shown_after(window, [&] { QTest::keyClick(window._filter_field, c.toLatin1()); }));
        least_shown = std::min(least_shown, window.table->model()->rowCount());
    }
    for (qsizetype i = 0; i < typed.size(); ++i)
        widening.push_back(
            shown_after(window, [&] { QTest::keyClick(window._filter_field, Qt::Key_Backspace); }));
    for (int choice = 1; choice < window._filter_status->count(); ++choice)
        statuses.push_back(shown_after(window, [&] { window._filter_status->setCurrentIndex(choice); }));
    statuses.push_back(shown_after(window, [&] { window._filter_status->setCurrentIndex(0); }));

    // Clear Completed on the whole list, answered at once.
    QElapsedTimer clear;
    clear.start();
    window.clear_completed();
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible())
            box->button(QMessageBox::Yes)->click();
    QApplication::processEvents();
    window.table->viewport()->repaint();
    const double clear_ms = double(clear.nsecsElapsed()) / 1e6;
    const int left = window.table->rowCount();

    std::printf(
        "records=%d focus_ms=%.1f key_narrowing_ms=%.1f key_narrowing_max_ms=%.1f key_widening_ms=%.1f "
        "key_widening_max_ms=%.1f status_choice_ms=%.1f status_choice_max_ms=%.1f least_shown=%d "
        "clear_completed_ms=%.1f rows_left=%d\n",
        n, focus_ms, median(narrowing), slowest(narrowing), median(widening), slowest(widening),
        median(statuses), slowest(statuses), least_shown, clear_ms, left);
    std::fflush(stdout);
    std::_Exit(0);
}
