#include "orvane/transfer/download_thread.h"

#include "common/app_paths.h"
#include "orvane/transfer/engine/chunk_thread.h"
#include "orvane/transfer/engine/path_claims.h"
#include "orvane/transfer/engine/rate_limiter.h"

#include <chrono>
#include <filesystem>
#include <thread>

namespace orvane {
namespace {

// Raised by the progress callback once the row is gone; never shown.
struct DownloadCancelled : std::exception {
    const char *what() const noexcept override { return "Download cancelled"; }
};

void nap() {
    std::this_thread::sleep_for(std::chrono::milliseconds(DownloadThread::POLL_MS));
}

double unix_now() {
    return std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
}

} // namespace

DownloadThread::DownloadThread(const QString &url, int row, const std::optional<QString> &download_path,
                               int num_threads, QObject *parent)
    : DownloadWorker(row, parent)
    , url(url)
    , download_path(download_path)
    , num_threads(num_threads) {
    // Many downloads of small files start threads in quick succession: stacks
    // that the C library keeps for reuse, as the engine's own.
    if (const std::size_t size = engine_thread_stack_size(); size > 0) setStackSize(uint(size));
}

void DownloadThread::set_credentials(const RequestCredentials &credentials) {
    _credentials = credentials;
}

void DownloadThread::toggle_pause() {
    _is_paused = !_is_paused;
}
bool DownloadThread::is_paused() const {
    return _is_paused;
}

void DownloadThread::_on_block(std::int64_t length) {
    if (length < 0) { // bytes of a given-up attempt, taken back
        total_downloaded.fetch_add(length);
        return;
    }
    // Every download's connections share one budget; a deleted row stops waiting.
    shared_rate_limiter().pass(length, [this] { return _cancelled.load(); });
    while (_is_paused && !_cancelled)
        nap();
    if (_cancelled) throw DownloadCancelled();
    total_downloaded.fetch_add(length);
}

void DownloadThread::run() {
    Q_EMIT started(row);
    start_time = unix_now();
    try {
        if (!download_path || download_path->isEmpty()) throw DownloadError("No download folder is set.");
        const std::string folder = download_path->toStdString();
        // The claim's lock lives in the folder, so the folder must exist first.
        ensure_download_folder(folder);
        // The name the engine writes, so that the question names it.
        const std::string name = fitted_file_name(folder, file_name_from_url(url.toStdString()));
        const std::filesystem::path target = path_from_utf8(folder) / path_from_utf8(name);

        // Held until the engine is done, so that a second download of the same name,
        // in this process or another, is asked about it like about a file on disk.
        PathClaim claim(utf8_from_path(target));
        std::error_code ec;
        const bool taken =
            !claim.held() || std::filesystem::exists(std::filesystem::symlink_status(target, ec));
        if (taken) {
            if (overwrite_action == OverwriteAction::ask) {
                Q_EMIT file_exists(row, QString::fromStdString(name));
                while (overwrite_action == OverwriteAction::ask && !_cancelled)
                    nap();
                if (_cancelled) return;
            }
            if (overwrite_action == OverwriteAction::cancel) {
                Q_EMIT error(row, QStringLiteral("Download cancelled by user."));
                return;
            }
        }
        if (!claim.held()) claim = PathClaim(utf8_from_path(target));

        const DownloadResult result = start_download(
            url.toStdString(), folder, num_threads, [this](std::int64_t length) { _on_block(length); },
            overwrite_action, name, [this](std::int64_t size) { file_size = size; }, _credentials,
            &_cancelled);
        if (_cancelled) return;
        Q_EMIT finished(row, QString::fromStdString(result.file_name), result.size);
    } catch (const std::exception &e) {
        if (_cancelled) return;
        Q_EMIT error(row, QString::fromUtf8(e.what()));
    } catch (...) {
        if (_cancelled) return;
        Q_EMIT error(row, QStringLiteral("Unknown error"));
    }
}

} // namespace orvane
