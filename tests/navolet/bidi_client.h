#pragma once

#include <QByteArray>
#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <QTcpSocket>

namespace orvane::test {

// WebDriver BiDi over a websocket to a browser started with
// --remote-debugging-port: enough of RFC 6455 for one client that sends
// masked text frames and reads the browser's unmasked ones.
class BidiClient {
public:
    // Opens ws://127.0.0.1:PORT/session, retrying until the browser listens.
    bool connect_to(int port, int timeout_ms);
    // The answer to one command ("result" or "error" inside), events in
    // between dropped; an empty object when none came in time.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, int timeout_ms = 10000);
    // Evaluates a script (promises awaited) in a browsing context; its value
    // when it is a primitive, else undefined. `error` gets the exception text.
    QJsonValue evaluate(const QString &context, const QString &expression, int timeout_ms = 10000,
                        QString *error = nullptr);

private:
    bool send_text(const QByteArray &payload);
    bool read_frame(QByteArray *payload, int timeout_ms);
    bool fill(qsizetype size, int timeout_ms);

    QTcpSocket socket_;
    QByteArray buffer_;
    int next_id_ = 0;
};

} // namespace orvane::test
