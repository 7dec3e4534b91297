#pragma once

#include <QString>
#include <array>
#include <atomic>
#include <optional>
#include <string_view>

#include "orvane/transfer/download_worker.h"
#include "orvane/video/extractor_command.h"

namespace orvane {

struct FormatOption {
    std::string_view id;
    std::string_view label;
    std::string_view format_expression; // handed to the extractor unchanged
    bool needs_ffmpeg;
    bool is_audio_mp3;

    QString label_text() const { return QString::fromUtf8(label.data(), qsizetype(label.size())); }
    QString expression_text() const {
        return QString::fromUtf8(format_expression.data(), qsizetype(format_expression.size()));
    }
};

// Runs one video download through the media extractor, a child process of
// its own process group. The GUI thread writes `row` and the cancel flag and
// reads the counters (the worker interface); a video download cannot pause
// and asks nothing about existing files.
class VideoDownloadThread : public DownloadWorker {
    Q_OBJECT
public:
    static constexpr std::array<FormatOption, 6> FORMAT_OPTIONS{{
        {"best_mp4", "Best Quality (MP4)", "bestvideo[ext=mp4]+bestaudio[ext=m4a]/best[ext=mp4]/mp4", true,
         false},
        {"720p", "720p (MP4)",
         "bestvideo[height<=720][ext=mp4]+bestaudio[ext=m4a]/best[height<=720][ext=mp4]/best[height<=720]",
         true, false},
        {"480p", "480p (MP4)", "best[height<=480][ext=mp4]/best[height<=480]", false, false},
        {"1080p", "1080p (MP4) *",
         "bestvideo[height<=1080][ext=mp4]+bestaudio[ext=m4a]/bestvideo[height<=1080]+bestaudio/"
         "best[height<=1080]",
         true, false},
        {"m4a", "M4A (Audio)", "bestaudio[ext=m4a]/bestaudio", false, false},
        {"mp3", "MP3 192kbps *", "bestaudio/best", true, true},
    }};

    VideoDownloadThread(const QString &url, int row, const QString &download_path,
                        const QString &format_expression, bool is_audio_mp3 = false,
                        const std::optional<QString> &ffmpeg_path = std::nullopt, QObject *parent = nullptr);

    const QString url;
    const QString download_path;
    const QString format_expression;
    const bool is_audio_mp3;
    const std::optional<QString> ffmpeg_path;

    // The extractor's process id while it runs (also its process group), else 0.
    qint64 extractor_process_id() const { return _extractor_pid; }

    // How often the worker looks at the cancel flag while the extractor runs.
    static constexpr int POLL_MS = 100;
    // After SIGINT: how long the extractor and its FFmpeg get to end before
    // the whole group is killed.
    static constexpr int INTERRUPT_GRACE_MS = 5000;
    // Streams complete and no report for this long: the row says it converts.
    static constexpr int CONVERTING_AFTER_MS = 1500;

    bool is_video() const override { return true; }

protected:
    void run() override;

private:
    void _run_extractor();
    void _publish();

    VideoCounters _counters; // worker thread only
    std::atomic<qint64> _extractor_pid{0};
};

// "[<label>] " and the first 50 characters after the link's last "/".
QString video_display_name(const QString &url, const FormatOption &option);
// The whole text when it has at most `limit` characters, else its first
// `limit` - 3 characters and "...". Characters, not UTF-16 units.
QString elide_text(const QString &text, int limit);
// The first `count` characters of `text`; never splits a surrogate pair.
QString first_characters(const QString &text, int count);

} // namespace orvane
