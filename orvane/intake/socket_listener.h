#pragma once

#include <QString>
#include <QThread>
#include <atomic>

namespace orvane {

// The hand-off listener: one connection at a time on 127.0.0.1:port, one read
// of at most HANDOFF_MAX_BYTES each, from peers of this user only. Links reach
// the GUI thread through the two notifications (queued there by Qt).
class SocketListener : public QThread {
    Q_OBJECT
public:
    explicit SocketListener(int port, QObject *parent = nullptr);
    // Stops and waits, for owners that did not.
    ~SocketListener() override;

    // GUI thread. Makes run() end soon; does not wait (call wait() after).
    void stop();

    const int port;
    std::atomic<bool> running{true};

Q_SIGNALS:
    void new_url_received(const QString &url);
    void new_video_url_received(const QString &url);

protected:
    void run() override;

private:
    // False when the connection was closed unread.
    bool serve(long long connection);
    void wake_waits();
    long long _wake_read = -1; // ends a wait for a silent peer at stop
    long long _wake_write = -1;
};

} // namespace orvane
