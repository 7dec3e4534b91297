/*
 * Fetches an installer on its own thread, in stages that each end the run on failure: address
 * check, temporary file, download, signature check, then the finished signal with the path. The
 * stages share only that path and the atomic _cancelled, which other threads may set and which
 * turns later download errors into silence.
 */
#include "orvane/update/installer_downloader.h"

#include <QDir>
#include <QTemporaryFile>
#include <algorithm>

#include "common/version.h"
#include "orvane/transfer/engine/http_fetch.h"
#include "orvane/update/installer_signature.h"

namespace orvane {

InstallerDownloader::InstallerDownloader(QString url, QString signature, QString public_key, QObject *parent)
    : QThread(parent)
    , _url(std::move(url))
    , _signature(std::move(signature))
    , _public_key(std::move(public_key)) {}

void InstallerDownloader::run() {
    if (!_url.startsWith(QLatin1String("https://"), Qt::CaseInsensitive)) {
        Q_EMIT failed(QStringLiteral("The update address is not an https address: %1")
                          .arg(_url.isEmpty() ? QStringLiteral("(none)") : _url));
        return;
    }
    // Only the name leaves this block. Its end destroys the QTemporaryFile and closes the handle
    // before fetch_to_file writes to the same path.
    QString path;
    {
        QTemporaryFile file(QDir(QDir::tempPath()).filePath(QStringLiteral("XXXXXXXX_Orvane_Update.exe")));
        file.setAutoRemove(false); // it stays: the installer runs from it after we quit
        if (!file.open()) {
            Q_EMIT failed(QStringLiteral("Could not create a temporary file: %1").arg(file.errorString()));
            return;
        }
        path = file.fileName();
    }
    if (_cancelled) return;

    ServiceRequest request;
    request.url = _url.toStdString();
    request.user_agent = std::string("Orvane-Updater/") + APP_VERSION;
    request.time_out_seconds = 10;
    request.cancelled = [this] { return _cancelled.load(); };
    try {
        fetch_to_file(request, QFile::encodeName(path).toStdString(), stall_seconds,
                      [this](std::int64_t written, std::int64_t announced) {
                          // An unknown or zero size reports no progress, which also avoids
                          // dividing by zero. 512 of 2048 bytes gives 25, and the cap holds the
                          // value at 100 if more arrives than was announced.
                          if (announced > 0)
                              Q_EMIT progress(int(std::min<std::int64_t>(100, written * 100 / announced)));
                      });
    } catch (const RedirectRefused &e) {
        // A cancelled fetch may end in an exception too, so the flag is asked again before
        // anything is reported.
        if (!_cancelled)
            Q_EMIT failed(QStringLiteral("The update address led to an address that is not https: %1")
                              .arg(QString::fromStdString(e.target())));
        return;
    } catch (const std::exception &e) {
        if (!_cancelled) Q_EMIT failed(QString::fromUtf8(e.what()));
        return;
    }
    // A cancel that arrives after the last byte still ends the run here, before the signature is
    // read.
    if (_cancelled) return;
    if (!_public_key.isEmpty()) {
        const std::string why = verify_installer_signature(
            QFile::encodeName(path).toStdString(), _signature.toStdString(), _public_key.toStdString());
        if (!why.empty()) {
            Q_EMIT failed(QString::fromStdString(why));
            return;
        }
    }
    Q_EMIT finished(path);
}

} // namespace orvane
