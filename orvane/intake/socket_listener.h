#pragma once

#include <QMetaType>
#include <QString>
#include <QThread>
#include <atomic>

#include "common/handoff.h"

namespace orvane {

// The hand-off listener on 127.0.0.1:port: every connection is accepted as it
// comes and its owner checked at once; peers of this user get one read of at
// most HANDOFF_MAX_BYTES each, within HANDOFF_TIMEOUT_MS of their own, all
// waited for together, and HANDOFF_ACK once their link has been taken. Links reach the GUI thread through the
// two notifications (queued there by Qt); an ordinary link carries the browser's credentials that came with
// it (empty for other senders).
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
    void new_url_received(const QString &url, const orvane::HandoffCredentials &credentials);
    void new_video_url_received(const QString &url);

protected:
    void run() override;

private:
    // The one read of a connection that has data (or has hung up); true when
    // it held a link, which is then acknowledged.
    bool serve(long long connection);
    // Whether a served connection that has something to read holds only
    // the end of the peer's data.
    static bool peer_hung_up(long long connection);
    void wake_waits();
    long long _wake_read = -1; // ends a wait for a silent peer at stop
    long long _wake_write = -1;
};

} // namespace orvane

Q_DECLARE_METATYPE(orvane::HandoffCredentials)
