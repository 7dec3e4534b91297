#pragma once

#include <QString>
#include <QStringList>
#include <QThread>
#include <optional>

namespace orvane {

// The winget package of a published FFmpeg build (Gyan's release builds):
// installed by the install flow, named in the manual-install text, and the
// prefix of its folder under winget's package folder.
inline constexpr const char FFMPEG_PACKAGE_ID[] = "Gyan.FFmpeg";

// Where FFmpeg was last found in this run; used only while something exists
// there. GUI thread only.
extern std::optional<QString> _cached_ffmpeg_path;

// The FFmpeg executable: the cache, then PATH, then the folder of Orvane's
// own executable. Absent when none is found. GUI thread.
std::optional<QString> get_ffmpeg_path();

// Installs FFmpeg with winget on its own thread, then looks for it.
// finished(true, path of the executable) or finished(false, message to show).
class WingetInstaller : public QThread {
    Q_OBJECT
public:
    explicit WingetInstaller(QObject *parent = nullptr);

    static constexpr int TIME_LIMIT_MS = 300 * 1000;
    int time_limit_ms = TIME_LIMIT_MS; // set before start()

    static QStringList install_arguments();
    // PATH, then (Windows) the stored machine and user search paths, then the
    // package's folders under %LOCALAPPDATA%\Microsoft\WinGet\Packages.
    static std::optional<QString> _find_ffmpeg();

Q_SIGNALS:
    // Hides QThread::finished(); connect to &QThread::finished for the thread's end.
    void finished(bool success, const QString &result);

protected:
    void run() override;
};

} // namespace orvane
