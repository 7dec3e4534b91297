#pragma once

#include <QApplication>
#include <QDeadlineTimer>
#include <QDir>
#include <QMessageBox>
#include <QPointer>
#include <QTemporaryDir>
#include <QtTest>
#include <memory>

#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/transfer/download_thread.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_files.h"

namespace orvane::test {

// nginx serving a folder in which names containing "slow" trickle out.
struct SlowServer {
    QTemporaryDir root;
    NginxServer nginx;
    QString docroot() const { return root.filePath("www"); }
    bool start(const QString &slow_rate = "40k") {
        QDir().mkpath(docroot());
        // nginx applies limit_rate per request, so a download split over four connections runs at
        // about four times this rate. The match on "slow" is case-sensitive.
        return nginx.start(docroot(), "if ($uri ~ slow) { set $limit_rate " + slow_rate + "; }");
    }
    // Call start() first, since that is where the docroot is created.
    QString file(const QString &name, std::int64_t size, std::uint32_t seed = 1) {
        write_random_file(QDir(docroot()).filePath(name), size, seed);
        return nginx.url(name);
    }
};

// A main window of its own app data folder and download folder.
struct WindowHarness {
    QTemporaryDir dir;
    std::unique_ptr<FerrowindApp> window;
    // A QPointer turns null when its worker is deleted, which lets close() detect the end without
    // touching freed memory.
    QList<QPointer<DownloadWorker>> seen_workers;

    QString download_dir() const { return dir.filePath("dl"); }

    void open(int concurrent = 3, int threads = 1, const Json &history = Json::array()) {
        qputenv("APPDATA", dir.filePath("appdata").toUtf8());
        qputenv("HOME", dir.filePath("home").toUtf8());
        qputenv("USERPROFILE", dir.filePath("home").toUtf8()); // Windows' home
        QDir().mkpath(dir.filePath("appdata/Ferrowind"));
        QDir().mkpath(download_dir());
        Json s = Json::object();
        s["theme"] = "light";
        s["download_path"] = download_dir().toStdString();
        s["num_threads"] = threads;
        s["concurrent_downloads"] = concurrent;
        save_settings(s, dir.filePath("appdata/Ferrowind/settings.json"));
        if (!history.empty()) save_history(history, dir.filePath("appdata/Ferrowind/downloads.json"));
        window = std::make_unique<FerrowindApp>();
    }

    DownloadRows &rows() { return window->rows(); }
    QString status(int row) const {
        return QString::fromStdString(window->downloads[std::size_t(row)]["status"].get<std::string>());
    }
    QString url(int row) const {
        return QString::fromStdString(window->downloads[std::size_t(row)]["url"].get<std::string>());
    }
    QString cell(int row, int column) const {
        const auto item = window->table->item(row, column);
        return item ? item->text() : QString();
    }
    QStringList active_urls() const {
        QStringList urls;
        for (int r : window->active_downloads())
            urls << url(r);
        return urls;
    }
    void remember_workers() {
        for (DownloadWorker *w : window->threads())
            if (!seen_workers.contains(w)) seen_workers.append(w);
    }

    static QList<QMessageBox *> boxes() {
        QList<QMessageBox *> found;
        for (QWidget *w : QApplication::topLevelWidgets())
            if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) found << box;
        return found;
    }

    // Deletes every row and waits until every worker it ever had has ended.
    void close() {
        // Makes a second call do nothing, so a test may close early and still let the destructor
        // run.
        if (!window) return;
        // Workers are noted before remove_rows(), because the wait below relies on this list
        // alone.
        remember_workers();
        for (QMessageBox *box : boxes())
            box->done(0);
        QSet<int> all;
        for (int r = 0; r < int(window->downloads.size()); ++r)
            all.insert(r);
        if (!all.isEmpty()) rows().remove_rows(all);
        // Plain loop: the QTRY macros stop waiting once a test has failed, and
        // no worker may outlive its window here.
        QDeadlineTimer deadline(10000);
        // qWait() keeps the event loop running, and the ten seconds are shared by all workers.
        for (const auto &w : std::as_const(seen_workers))
            while (!w.isNull() && !deadline.hasExpired())
                QTest::qWait(20);
        window.reset();
    }
    ~WindowHarness() { close(); }
};

// A history record as the file holds it.
inline Json record(const std::string &url, const std::string &status, const std::string &filepath = "") {
    return Json{{"url", url},           {"filename", url.substr(url.rfind('/') + 1)},
                {"status", status},     {"size", 0},
                {"filepath", filepath}, {"date_added", "2026-01-02T03:04:05"}};
}

// The one message box open, or null when there is none or more than one.
inline QMessageBox *only_box() {
    const auto boxes = WindowHarness::boxes();
    return boxes.size() == 1 ? boxes.first() : nullptr;
}

} // namespace orvane::test
