#pragma once

#include <QString>
#include <QThread>
#include <atomic>

namespace orvane {

// Downloads the installer into a new file of the temporary folder. Reports
// exactly one of `finished` and `failed`, or nothing once cancelled.
class InstallerDownloader : public QThread {
    Q_OBJECT
public:
    // With a `public_key` (base64, see update_service.h) the file must carry a
    // valid Ed25519 `signature` before `finished` is reported.
    explicit InstallerDownloader(QString url, QString signature = {}, QString public_key = {},
                                 QObject *parent = nullptr);

    // No byte for this long ends the download as failed. Set before start().
    double stall_seconds = 30;

    bool cancelled() const { return _cancelled; }

public Q_SLOTS:
    // Takes effect within 100 ms, also while the server sends nothing. Any thread.
    void cancel() { _cancelled = true; }

Q_SIGNALS:
    void progress(int percentage);
    void finished(const QString &file_path); // success only; QThread::finished still ends every run
    void failed(const QString &message);

protected:
    void run() override;

private:
    const QString _url;
    const QString _signature;
    const QString _public_key;
    std::atomic<bool> _cancelled{false};
};

} // namespace orvane
