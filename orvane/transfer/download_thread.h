#pragma once

#include "orvane/transfer/engine/download_engine.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <optional>

namespace orvane {

// Runs one ordinary download on its own thread. The GUI thread writes `row`,
// `overwrite_action`, the pause and cancel flags, and reads the counters; every
// shared field is one atomic value. Notifications carry `row` as read when sent.
class DownloadThread : public QThread {
    Q_OBJECT
public:
    DownloadThread(const QString &url, int row, const std::optional<QString> &download_path,
                   int num_threads = 8, QObject *parent = nullptr);

    const QString url;
    const std::optional<QString> download_path; // absent: run() reports an error
    const int num_threads;
    std::atomic<int> row;
    std::atomic<std::int64_t> file_size{0};
    std::atomic<std::int64_t> total_downloaded{0};
    std::atomic<double> start_time{0.0}; // seconds since the Unix epoch, 0 until begun
    std::atomic<OverwriteAction> overwrite_action{OverwriteAction::ask};

    // GUI thread. Takes effect at the next block of each connection.
    void toggle_pause();
    bool is_paused() const;
    // GUI thread, when the row is deleted: the worker ends within about 100 ms of
    // its next look and sends nothing more.
    void cancel();
    bool is_cancelled() const;

    // How often the file-exists wait and the pause wait look again.
    static constexpr int POLL_MS = 100;

Q_SIGNALS:
    void finished(int row, const QString &file_name, qint64 size);
    void error(int row, const QString &message);
    void file_exists(int row, const QString &file_name);
    void started(int row);

protected:
    void run() override;

private:
    void _on_block(std::int64_t length);

    std::atomic<bool> _is_paused{false};
    std::atomic<bool> _cancelled{false};
};

} // namespace orvane
