// GUI-thread costs with a long history, offscreen, theme applied:
//   deleting one row out of N, and one refresh tick with 50 running downloads.
//   APPDATA=... orvane-gui-bench   (the history is made with orvane-startup-bench --generate)
#include <QApplication>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QSet>
#include <algorithm>
#include <cstdio>
#include <vector>

#include "common/app_paths.h"
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/transfer/download_thread.h"

using namespace orvane;

namespace {
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
}
} // namespace

int main(int argc, char *argv[]) {
    ensure_folder(app_data_path());
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    (void)argc;
    // Reading the file alone, then the whole window built from it.
    QElapsedTimer load;
    load.start();
    const std::size_t records =
        load_history(QDir(QString::fromStdString(app_data_path())).filePath("downloads.json")).size();
    const double load_ms = double(load.nsecsElapsed()) / 1e6;
    QElapsedTimer build;
    build.start();
    FerrowindApp window;
    const double build_ms = double(build.nsecsElapsed()) / 1e6;
    window.show();
    QApplication::processEvents();
    const int n = window.table->rowCount();
    if (std::size_t(n) != records) return 1;

    // The first save of a run writes every record's text; later ones reuse
    // them. Measured apart so that the deletes show their own cost.
    QElapsedTimer first;
    first.start();
    window.save_history();
    const double first_save = double(first.nsecsElapsed()) / 1e6;
    QElapsedTimer again;
    again.start();
    window.save_history();
    const double later_save = double(again.nsecsElapsed()) / 1e6;

    std::vector<double> deletes;
    for (int i = 0; i < 5; ++i) {
        QElapsedTimer t;
        t.start();
        window.rows().remove_rows({int(window.downloads.size()) / 2});
        QApplication::processEvents();
        deletes.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // Ten selected rows spread over the list, deleted together.
    std::vector<double> deletes_10;
    for (int i = 0; i < 5; ++i) {
        const int count = int(window.downloads.size());
        QSet<int> rows;
        for (int k = 0; k < 10; ++k)
            rows.insert(int((long long)(count - 1) * k / 9));
        QElapsedTimer t;
        t.start();
        window.rows().remove_rows(rows);
        QApplication::processEvents();
        deletes_10.push_back(double(t.nsecsElapsed()) / 1e6);
    }

    // Fifty workers that are never started: the tick only reads their counters.
    const double now = double(QDateTime::currentMSecsSinceEpoch()) / 1000.0;
    std::vector<DownloadThread *> workers;
    for (int row = 0; row < 50; ++row) {
        auto *w = new DownloadThread("http://127.0.0.1:1/x", row, QString("/tmp"), 8);
        w->start_time = now - 10 - row;
        w->file_size = 100000000;
        w->total_downloaded = 1000000LL * (row + 1);
        window.threads().insert(row, w);
        window.active_downloads().append(row);
        workers.push_back(w);
    }
    std::vector<double> ticks;
    for (int i = 0; i < 100; ++i) {
        for (DownloadThread *w : workers)
            w->total_downloaded += 8192;
        QElapsedTimer t;
        t.start();
        window.refresh_progress();
        ticks.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    // A link arriving moves every row; the next tick still costs what it did.
    std::vector<double> ticks_after_insert;
    for (int i = 0; i < 20; ++i) {
        window.rows().insert_at_top(Json{{"url", "http://127.0.0.1:1/new"}, {"status", "Queued"}});
        for (DownloadThread *w : workers)
            w->total_downloaded += 8192;
        QElapsedTimer t;
        t.start();
        window.refresh_progress();
        ticks_after_insert.push_back(double(t.nsecsElapsed()) / 1e6);
    }
    std::printf(
        "records=%d load_ms=%.1f window_built_ms=%.1f delete_one_row_ms=%.1f delete_10_rows_ms=%.1f "
        "refresh_tick_50_running_ms=%.2f tick_after_insert_ms=%.2f first_save_ms=%.1f later_save_ms=%.1f\n",
        n, load_ms, build_ms, median(deletes), median(deletes_10), median(ticks), median(ticks_after_insert),
        first_save, later_save);
    std::fflush(stdout);
    std::_Exit(0);
}
