#pragma once

#include <QString>
#include <QThread>
#include <atomic>

namespace orvane {

// Fetches the update manifest once and announces a newer version; every
// failure ends in silence.
class UpdateChecker : public QThread {
    Q_OBJECT
public:
    explicit UpdateChecker(QString manifest_url, QObject *parent = nullptr);

    static bool _is_newer(const QString &remote, const QString &current);

    // Ends a running check within 100 ms, silently. Any thread.
    void stop() { _stopping = true; }

Q_SIGNALS:
    // `signature` is the manifest's base64 Ed25519 signature of the installer, or empty.
    void update_available(const QString &version, const QString &download_url, const QString &notes,
                          const QString &signature);

protected:
    void run() override;

private:
    const QString _url;
    std::atomic<bool> _stopping{false};
};

} // namespace orvane
