#pragma once

#include <QString>
#include <QThread>
#include <atomic>

namespace orvane {

// Sends one anonymous usage ping and reports nothing, whatever happens.
class UsagePing : public QThread {
    Q_OBJECT
public:
    UsagePing(QString install_id, QString ping_url, QObject *parent = nullptr);

    // "Linux 6.1.0-18-amd64", "Windows 10": the system's name and release, or empty.
    static QString os_text();
    // The first five characters of the user's default locale name, or empty.
    static QString lang_text();

    // Ends a running ping within 100 ms. Any thread.
    void stop() { _stopping = true; }

protected:
    void run() override;

private:
    const QString _install_id;
    const QString _url;
    std::atomic<bool> _stopping{false};
};

} // namespace orvane
