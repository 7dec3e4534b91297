/*
 * Finds an FFmpeg executable and, on request, has winget install one. The lookup for the GUI
 * thread keeps its hit in a shared cache; the installer thread leaves that cache alone and hands
 * its path or message over by signal. After winget ends, the installer searches more widely than
 * the lookup does, because a running process keeps the PATH it was started with.
 */
#include "orvane/video/ffmpeg_provisioning.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <exception>

#include "orvane/platform/child_group.h"
#include "orvane/platform/program_search.h"

namespace orvane {

std::optional<QString> _cached_ffmpeg_path;

std::optional<QString> get_ffmpeg_path() {
    // A stale entry is not cleared, only passed over: it counts again if the file comes back and
    // no search has replaced it.
    if (_cached_ffmpeg_path && QFileInfo::exists(*_cached_ffmpeg_path)) return _cached_ffmpeg_path;
    if (const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg")); !found.isEmpty()) {
        _cached_ffmpeg_path = found;
        return found;
    }
    // Without an application object the folder would come back empty, and an empty QDir means the
    // current directory.
    if (QCoreApplication::instance()) {
        const QString beside = QDir(QCoreApplication::applicationDirPath())
                                   .filePath(executable_file_name(QStringLiteral("ffmpeg")));
        if (QFileInfo(beside).isFile()) {
            _cached_ffmpeg_path = beside;
            return beside;
        }
    }
    return std::nullopt;
}

namespace {

std::optional<QString> in_package_folders() {
    const QString local = qEnvironmentVariable("LOCALAPPDATA");
    if (local.isEmpty()) return std::nullopt;
    const QDir packages(QDir(local).filePath(QStringLiteral("Microsoft/WinGet/Packages")));
    if (!packages.exists()) return std::nullopt;
    const QString prefix = QString::fromLatin1(FFMPEG_PACKAGE_ID);
    const QString executable = executable_file_name(QStringLiteral("ffmpeg"));
    QDirIterator folders(packages.path(), QDir::Dirs | QDir::NoDotAndDotDot);
    while (folders.hasNext()) {
        const QString folder = folders.next();
        // A prefix test, since folder names may carry a suffix: both "Gyan.FFmpeg_x" and
        // "gyan.ffmpeg" pass.
        if (!folders.fileName().startsWith(prefix, Qt::CaseInsensitive)) continue;
        QDirIterator files(folder, QDir::Files, QDirIterator::Subdirectories);
        while (files.hasNext()) {
            const QString file = files.next();
            if (files.fileName() == executable) return file;
        }
    }
    return std::nullopt;
}

} // namespace

WingetInstaller::WingetInstaller(QObject *parent)
    : QThread(parent) {}

QStringList WingetInstaller::install_arguments() {
    return {QStringLiteral("install"), QString::fromLatin1(FFMPEG_PACKAGE_ID),
            QStringLiteral("--accept-source-agreements"), QStringLiteral("--accept-package-agreements")};
}

std::optional<QString> WingetInstaller::_find_ffmpeg() {
    if (const QString found = QStandardPaths::findExecutable(QStringLiteral("ffmpeg")); !found.isEmpty())
        return found;
    // Where an installation has just put it, before any process of ours
    // could see the new search path.
    const QString executable = executable_file_name(QStringLiteral("ffmpeg"));
    for (const QString &value : stored_search_paths()) {
        for (const QString &entry : value.split(QLatin1Char(';'))) {
            const QString folder = entry.trimmed();
            // "C:\a; ;C:\b" yields a blank middle entry, which QDir would take for the current
            // directory.
            if (folder.isEmpty()) continue;
            const QString candidate = QDir(folder).filePath(executable);
            if (QFileInfo(candidate).isFile()) return candidate;
        }
    }
    return in_package_folders();
}

void WingetInstaller::run() {
    // An exception that left run() would end the whole program, so it becomes a failed result.
    try {
        QProcess winget;
        winget.setProgram(QStringLiteral("winget"));
        winget.setArguments(install_arguments());
        // A prompt meets the end of input at once instead of waiting for an answer nobody can
        // give.
        winget.setStandardInputFile(QProcess::nullDevice());
        // Declared after the process, so it is destroyed first, while the process object still
        // exists.
        ChildGroup group(winget);
        winget.start();
        if (!winget.waitForStarted(30000)) {
            Q_EMIT finished(false, winget.errorString());
            return;
        }
        group.started();
        if (!winget.waitForFinished(time_limit_ms)) {
            group.kill();
            winget.waitForFinished(5000);
            Q_EMIT finished(false, QStringLiteral("Installation timed out."));
            return;
        }
        // Looked for before the exit code is read: a non-zero exit still counts as success when
        // FFmpeg is there, for example from an earlier installation.
        if (const auto found = _find_ffmpeg()) {
            Q_EMIT finished(true, *found);
            return;
        }
        if (winget.exitStatus() != QProcess::NormalExit || winget.exitCode() != 0) {
            const QString output = QString::fromLocal8Bit(winget.readAllStandardError()).trimmed();
            Q_EMIT finished(false, output.isEmpty() ? QStringLiteral("winget failed") : output);
            return;
        }
        Q_EMIT finished(false, QStringLiteral("FFmpeg was installed but could not be located.\n"
                                              "Please restart Orvane and try again."));
    } catch (const std::exception &e) {
        Q_EMIT finished(false, QString::fromUtf8(e.what()));
    }
}

} // namespace orvane
