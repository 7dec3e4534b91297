#pragma once

#include <QObject>
#include <QString>

class QTimer;

namespace orvane {

// Polls the clipboard every 800 ms and reports each new text worth a prompt.
// GUI thread only.
class ClipboardMonitor : public QObject {
    Q_OBJECT
public:
    static constexpr int POLL_MS = 800;
    explicit ClipboardMonitor(QObject *parent = nullptr);

    // Takes what the clipboard holds now as seen, then polls.
    void start();
    void stop();
    // The link as seen; an empty one means the clipboard's current text.
    void reset(const QString &url = QString());
    bool is_running() const;

    QString _last_url;
    void _check();

Q_SIGNALS:
    void url_detected(const QString &url);

private:
    QTimer *_timer = nullptr;
};

} // namespace orvane
