#include "tests/navolet/bidi_client.h"

#include <QDeadlineTimer>
#include <QJsonDocument>
#include <QRandomGenerator>
#include <QThread>

namespace orvane::test {

bool BidiClient::connect_to(int port, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    for (;;) {
        socket_.abort();
        socket_.connectToHost(QStringLiteral("127.0.0.1"), quint16(port));
        if (socket_.waitForConnected(500)) break;
        if (deadline.hasExpired()) return false;
        QThread::msleep(50);
    }
    QByteArray key(16, '\0');
    for (char &c : key)
        c = char(QRandomGenerator::global()->bounded(256));
    const QByteArray request =
        "GET /session HTTP/1.1\r\nHost: 127.0.0.1:" + QByteArray::number(port) +
        "\r\nUpgrade: websocket\r\nConnection: Upgrade\r\nSec-WebSocket-Key: " + key.toBase64() +
        "\r\nSec-WebSocket-Version: 13\r\n\r\n";
    socket_.write(request);
    if (!socket_.waitForBytesWritten(2000)) return false;
    buffer_.clear();
    while (!buffer_.contains("\r\n\r\n")) {
        if (deadline.hasExpired() ||
            !socket_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime()))))
            return false;
        buffer_ += socket_.readAll();
    }
    const qsizetype end = buffer_.indexOf("\r\n\r\n") + 4;
    const bool upgraded = buffer_.startsWith("HTTP/1.1 101");
    buffer_.remove(0, end);
    return upgraded;
}

bool BidiClient::send_text(const QByteArray &payload) {
    QByteArray frame;
    frame.append(char(0x81)); // FIN, text
    const qsizetype n = payload.size();
    if (n < 126) {
        frame.append(char(0x80 | n));
    } else if (n < 65536) {
        frame.append(char(0x80 | 126));
        frame.append(char(n >> 8));
        frame.append(char(n & 0xff));
    } else {
        frame.append(char(0x80 | 127));
        for (int shift = 56; shift >= 0; shift -= 8)
            frame.append(char((quint64(n) >> shift) & 0xff));
    }
    const quint32 mask = QRandomGenerator::global()->generate();
    const char m[4] = {char(mask >> 24), char(mask >> 16), char(mask >> 8), char(mask)};
    frame.append(m, 4);
    for (qsizetype i = 0; i < n; ++i)
        frame.append(char(payload[i] ^ m[i % 4]));
    socket_.write(frame);
    return socket_.waitForBytesWritten(5000);
}

bool BidiClient::fill(qsizetype size, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (buffer_.size() < size) {
        if (socket_.bytesAvailable() == 0 &&
            (deadline.hasExpired() ||
             !socket_.waitForReadyRead(int(qMax<qint64>(1, deadline.remainingTime())))))
            return false;
        buffer_ += socket_.readAll();
    }
    return true;
}

bool BidiClient::read_frame(QByteArray *payload, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    payload->clear();
    for (;;) {
        if (!fill(2, int(deadline.remainingTime()))) return false;
        const auto b0 = quint8(buffer_[0]), b1 = quint8(buffer_[1]);
        qsizetype header = 2;
        quint64 length = b1 & 0x7f;
        if (length == 126) {
            header = 4;
            if (!fill(header, int(deadline.remainingTime()))) return false;
            length = quint64(quint8(buffer_[2])) << 8 | quint8(buffer_[3]);
        } else if (length == 127) {
            header = 10;
            if (!fill(header, int(deadline.remainingTime()))) return false;
            length = 0;
            for (int i = 2; i < 10; ++i)
                length = length << 8 | quint8(buffer_[i]);
        }
        if (!fill(header + qsizetype(length), int(deadline.remainingTime()))) return false;
        const QByteArray data = buffer_.mid(header, qsizetype(length));
        buffer_.remove(0, header + qsizetype(length));
        const int opcode = b0 & 0x0f;
        if (opcode == 0x8) return false;              // closed
        if (opcode == 0x9 || opcode == 0xA) continue; // ping and pong carry nothing for us
        payload->append(data);
        if (b0 & 0x80) return true; // the last fragment
    }
}

QJsonObject BidiClient::call(const QString &method, const QJsonObject &params, int timeout_ms) {
    const int id = ++next_id_;
    const QJsonObject command{{"id", id}, {"method", method}, {"params", params}};
    if (!send_text(QJsonDocument(command).toJson(QJsonDocument::Compact))) return {};
    QDeadlineTimer deadline(timeout_ms);
    QByteArray payload;
    while (!deadline.hasExpired() && read_frame(&payload, int(deadline.remainingTime()))) {
        const QJsonObject message = QJsonDocument::fromJson(payload).object();
        if (message.value("id").toInt() == id) return message;
    }
    return {};
}

QJsonValue BidiClient::evaluate(const QString &context, const QString &expression, int timeout_ms,
                                QString *error) {
    const QJsonObject answer = call(
        "script.evaluate",
        {{"expression", expression}, {"target", QJsonObject{{"context", context}}}, {"awaitPromise", true}},
        timeout_ms);
    const QJsonObject result = answer.value("result").toObject();
    if (error) {
        if (answer.isEmpty())
            *error = QStringLiteral("no answer");
        else if (answer.value("type") == "error")
            *error = answer.value("message").toString();
        else if (result.value("type") == "exception")
            *error = result.value("exceptionDetails").toObject().value("text").toString();
        else
            error->clear();
    }
    return result.value("result").toObject().value("value");
}

} // namespace orvane::test
