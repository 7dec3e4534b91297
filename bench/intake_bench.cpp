// Links handed over in a burst, in process and offscreen, into a window whose
// history is already long (made with orvane-startup-bench --generate):
//   APPDATA=... orvane-intake-bench burst [COUNT [SECONDS]]
//       COUNT links to a server that accepts and never answers (so the rows
//       stay busy and nothing else reaches the GUI thread), one connection
//       each, as fast as one client sends (or spread evenly over SECONDS);
//       prints the time until all are rows and the longest GUI stall.
//   APPDATA=... orvane-intake-bench to-the-end URL_LIST
//       each link of the file (one per line) handed over; prints the time
//       until every row says "Completed".
//   APPDATA=... orvane-intake-bench save-cost
//       one whole-history save, median of five, and the GUI thread's part
//       of a background save after a completion.
//   APPDATA=... orvane-intake-bench failures URL_LIST
//       each link of the file (links that fail, one per line) handed over;
//       every time a failure box is open, "Dismiss All" (or Ok for the last)
//       is clicked, until every row says "Error". Then the Delete question for
//       the selected first row: how long until it shows. Also the most
//       failure boxes open at once and the longest GUI stall.
// Run it where the hand-off port is free (its own network namespace).
#include <QAbstractButton>
#include <QApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QMessageBox>
#include <QSaveFile>
#include <QTimer>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <netinet/in.h>
#include <sys/socket.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "common/app_paths.h"
#include "common/handoff.h"
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"

using namespace orvane;

namespace {
double ms(const QElapsedTimer &t) {
    return double(t.nsecsElapsed()) / 1e6;
}

std::vector<std::string> read_lines(const char *path) {
    std::vector<std::string> out;
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return out;
    for (const QByteArray &line : f.readAll().split('\n'))
        if (!line.trimmed().isEmpty()) out.push_back(line.trimmed().toStdString());
    return out;
}

// Longest gap between ticks of a 1 ms timer: how long the GUI thread was busy.
struct StallMeter {
    QTimer timer;
    QElapsedTimer since;
    double worst = 0;
    int over_100_ms = 0;
    StallMeter() {
        timer.setTimerType(Qt::PreciseTimer);
        timer.setInterval(1);
        QObject::connect(&timer, &QTimer::timeout, [this] {
            const double gap = ms(since);
            worst = std::max(worst, gap);
            if (gap > 100) ++over_100_ms;
            since.restart();
        });
    }
    void start() {
        since.start();
        timer.start();
    }
};

void send_all_links(const std::vector<std::string> &links, std::atomic<int> *failed, double seconds) {
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t i = 0; i < links.size(); ++i) {
        const std::string &link = links[i];
        if (seconds > 0)
            std::this_thread::sleep_until(
                start + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                            std::chrono::duration<double>(seconds * double(i) / double(links.size()))));
        HandoffConnection c;
        if (c.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr) != ConnectResult::connected ||
            !c.send_all(handoff_message(link), HANDOFF_TIMEOUT_MS, nullptr))
            ++*failed;
    }
}

// Listens on a free port and never answers; returns the port.
int silent_server() {
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (::bind(s, reinterpret_cast<sockaddr *>(&a), sizeof a) != 0 || ::listen(s, 4096) != 0) return -1;
    ::getsockname(s, reinterpret_cast<sockaddr *>(&a), &len);
    return ntohs(a.sin_port);
}

int wait_listening(QApplication &app) {
    QElapsedTimer t;
    t.start();
    while (t.elapsed() < 10000) {
        HandoffConnection c;
        if (c.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr) == ConnectResult::connected) return 0;
        app.processEvents();
    }
    std::fprintf(stderr, "the listener did not come up\n");
    return 1;
}
} // namespace

int main(int argc, char *argv[]) {
    if (argc < 2) return 2;
    ensure_folder(app_data_path());
    int qt_argc = 1;
    char *qt_argv[] = {argv[0], nullptr};
    QApplication app(qt_argc, qt_argv);
    QApplication::setQuitOnLastWindowClosed(false);
    const std::string mode = argv[1];
    FerrowindApp window;
    const std::size_t before = window.downloads.size();

    if (mode == "save-cost") {
        std::vector<double> runs;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            window.save_history();
            runs.push_back(ms(t));
        }
        std::sort(runs.begin(), runs.end());
        // The file write alone, for comparison: same size, through a save file.
        QFile current(window.download_history_file);
        current.open(QIODevice::ReadOnly);
        const QByteArray bytes = current.readAll();
        std::vector<double> writes;
        for (int i = 0; i < 5; ++i) {
            QElapsedTimer t;
            t.start();
            QSaveFile f(window.download_history_file + ".bench");
            f.open(QIODevice::WriteOnly);
            f.write(bytes);
            f.commit();
            writes.push_back(ms(t));
        }
        QFile::remove(window.download_history_file + ".bench");
        std::sort(writes.begin(), writes.end());
        // The GUI thread's share of a background save: the text from the
        // records' kept texts, after one record changed.
        std::vector<double> texts;
        for (int i = 0; i < 5; ++i) {
            window.rows().set_row_status(0, "Completed");
            QElapsedTimer t;
            t.start();
            const std::string text = window.rows().history_text();
            texts.push_back(ms(t));
        }
        std::sort(texts.begin(), texts.end());
        std::printf(
            "records=%zu save_history_ms=%.1f of_which_file_write_ms=%.1f background_save_gui_ms=%.2f\n",
            before, runs[2], writes[2], texts[2]);
        std::fflush(stdout);
        std::_Exit(0);
    }

    if (mode == "failures" && argc > 2) {
        const std::vector<std::string> links = read_lines(argv[2]);
        window.start_socket_listener();
        window.show();
        if (wait_listening(app) != 0) return 1;
        StallMeter stalls;
        stalls.start();
        std::atomic<int> failed{0};
        QElapsedTimer t;
        t.start();
        std::thread client(send_all_links, links, &failed, 0.0);
        const auto failure_boxes = [] {
            int open = 0;
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) ++open;
            return open;
        };
        const auto all_failed = [&] {
            if (window.downloads.size() < before + links.size()) return false;
            for (std::size_t r = 0; r < links.size(); ++r)
                if (window.downloads[r]["status"] != "Error") return false;
            return true;
        };
        int most_open = 0, dismissed = 0;
        double last_dismiss_ms = 0;
        QElapsedTimer since_dismiss;
        while (t.elapsed() < 120000) {
            app.processEvents(QEventLoop::WaitForMoreEvents, 5);
            most_open = std::max(most_open, failure_boxes());
            QMessageBox *box = window.rows().failure_box();
            if (!box || !box->isVisible()) {
                if (all_failed() && window.rows().failures_waiting() == 0) break;
                continue;
            }
            // The user dismisses all that wait; the last one alone takes Ok.
            QAbstractButton *all = nullptr;
            for (QAbstractButton *b : box->buttons())
                if (box->buttonRole(b) == QMessageBox::RejectRole && b->isVisible()) all = b;
            since_dismiss.start();
            (all ? all : box->button(QMessageBox::Ok))->click();
            ++dismissed;
            last_dismiss_ms = ms(t);
        }
        client.join();
        const bool done = all_failed();
        // The Delete question after the last dismissal, as the user asks it.
        window.table->selectRow(0);
        QElapsedTimer ask;
        ask.start();
        window.delete_selected_rows();
        QMessageBox *question = nullptr;
        while (ask.elapsed() < 60000 && !question) {
            for (QWidget *w : QApplication::topLevelWidgets())
                if (auto *b = qobject_cast<QMessageBox *>(w);
                    b && b->isVisible() && b->icon() == QMessageBox::Question)
                    question = b;
            if (!question) app.processEvents(QEventLoop::AllEvents, 5);
        }
        const double ask_ms = ms(ask), after_dismissal_ms = ms(since_dismiss);
        std::printf("mode=failures records=%zu links=%zu all_failed=%s boxes_clicked=%d most_boxes_open=%d "
                    "last_dismissal_at_ms=%.0f delete_question_ms=%.1f after_last_dismissal_ms=%.1f "
                    "worst_gui_stall_ms=%.1f send_failures=%d\n",
                    before, links.size(), done ? "yes" : "no", dismissed, most_open, last_dismiss_ms, ask_ms,
                    after_dismissal_ms, stalls.worst, failed.load());
        std::fflush(stdout);
        std::_Exit(0);
    }

    std::vector<std::string> links;
    double spread_s = 0;
    if (mode == "burst") {
        if (argc > 3) spread_s = std::atof(argv[3]);
        const int count = argc > 2 ? std::atoi(argv[2]) : 500;
        const int port = silent_server();
        for (int i = 0; i < count; ++i)
            links.push_back("http://127.0.0.1:" + std::to_string(port) + "/burst-" + std::to_string(i) +
                            ".bin");
    } else if (mode == "to-the-end" && argc > 2) {
        links = read_lines(argv[2]);
    } else {
        return 2;
    }
    window.start_socket_listener();
    window.show();
    if (wait_listening(app) != 0) return 1;

    StallMeter stalls;
    std::atomic<int> failed{0};
    QElapsedTimer t;
    stalls.start();
    t.start();
    std::thread client(send_all_links, links, &failed, spread_s);
    const auto done = [&] {
        if (window.downloads.size() < before + links.size()) return false;
        if (mode == "burst") return true;
        for (std::size_t r = 0; r < links.size(); ++r)
            if (window.downloads[r]["status"] != "Completed") return false;
        return true;
    };
    while (!done() && t.elapsed() < 120000 + qint64(spread_s * 1000))
        app.processEvents(QEventLoop::WaitForMoreEvents, 5);
    const double all_ms = ms(t);
    client.join();

    // Newest on top: the last one sent is row 0.
    bool in_order = window.downloads.size() == before + links.size();
    for (std::size_t i = 0; in_order && i < links.size(); ++i)
        in_order = window.downloads[links.size() - 1 - i]["url"] == links[i];
    std::printf(
        "mode=%s records=%zu links=%zu spread_s=%.0f all_ms=%.0f per_link_ms=%.2f worst_gui_stall_ms=%.1f "
        "stalls_over_100_ms=%d in_order=%s send_failures=%d done=%s\n",
        mode.c_str(), before, links.size(), spread_s, all_ms, all_ms / double(links.size()), stalls.worst,
        stalls.over_100_ms, in_order ? "yes" : "no", failed.load(), done() ? "yes" : "no");
    std::fflush(stdout);
    std::_Exit(0);
}
