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
    // A poll reads the clipboard only after the system has said it changed,
    // and at least every this many polls in case a notice was missed.
    static constexpr int READ_AT_LEAST_EVERY = 12;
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
    QString read_clipboard();
    QTimer *_timer = nullptr;
    bool _changed = true;
    int _polls_since_read = 0;
};

} // namespace orvane
