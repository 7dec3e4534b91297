#pragma once

#include "orvane/transfer/download_worker.h"
#include "orvane/transfer/engine/download_engine.h"

#include <QString>
#include <QThread>
#include <atomic>
#include <cstdint>
#include <optional>

namespace orvane {

// Runs one ordinary download on its own thread. Beyond the worker interface the
// GUI thread writes `overwrite_action` and the pause flag. Notifications carry
// `row` as read when sent.
class DownloadThread : public DownloadWorker {
    Q_OBJECT
public:
    DownloadThread(const QString &url, int row, const std::optional<QString> &download_path,
                   int num_threads = 8, QObject *parent = nullptr);

    const QString url;
    const std::optional<QString> download_path; // absent: run() reports an error
    const int num_threads;
    std::atomic<OverwriteAction> overwrite_action{OverwriteAction::ask};

    // GUI thread, before start(): what every request of this download carries.
    // Kept in memory only; a retry gets a new worker and is given them again.
    void set_credentials(const RequestCredentials &credentials);

    // GUI thread. Takes effect at the next block of each connection.
    void toggle_pause();
    bool is_paused() const;
    // cancel() (the worker interface) takes effect within about a second, also
    // while no data comes; the engine then removes the download's part files.

    // How often the file-exists wait and the pause wait look again.
    static constexpr int POLL_MS = 100;

Q_SIGNALS:
    void file_exists(int row, const QString &file_name);

protected:
    void run() override;

private:
    void _on_block(std::int64_t length);

    std::atomic<bool> _is_paused{false};
    RequestCredentials _credentials; // written before start(), read by run()
};

} // namespace orvane
