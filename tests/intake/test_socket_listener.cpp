// The hand-off listener over real loopback TCP: a table of messages, each
// followed by a good one that must still be served; silent peers, another
// user, a flood, and stop.
#include <QtTest>
#include <atomic>
#include <chrono>
#include <random>
#include <thread>

#include "common/handoff.h"
#include "orvane/intake/handoff_parse.h"
#include "orvane/intake/socket_listener.h"
#include "tests/support/loopback.h"

using namespace orvane;
using namespace orvane::test;

namespace {
// What the GUI thread received, in order: "url:LINK" or "video:LINK".
class Receiver : public QObject {
public:
    QStringList got;
    QList<HandoffCredentials> credentials; // of each ordinary link
    explicit Receiver(SocketListener *listener) {
        connect(listener, &SocketListener::new_url_received, this,
                [this](const QString &u, const HandoffCredentials &c) {
                    got << "url:" + u;
                    credentials << c;
                });
        connect(listener, &SocketListener::new_video_url_received, this,
                [this](const QString &u) { got << "video:" + u; });
    }
};

int free_port() {
    int port = 0;
    const int s = listen_loopback(0, 1, &port);
    close_socket(s);
    return port;
}

// A well-behaved sender: its pieces (each one write, 100 ms apart), a
// half-close, then it stays until the listener hangs up. What the listener
// wrote back goes to *reply.
bool send_pieces(int port, const QList<QByteArray> &pieces, QByteArray *reply = nullptr) {
    const int s = connect_loopback(port);
    if (s < 0) return false;
    bool first = true;
    for (const QByteArray &p : pieces) {
        if (!first) std::this_thread::sleep_for(std::chrono::milliseconds(100));
        first = false;
        write_all(s, p.toStdString());
    }
    shutdown_write(s);
    const std::string back = read_until_close(s, 10000);
    if (reply) *reply = QByteArray::fromStdString(back);
    close_socket(s);
    return true;
}

const QByteArray ACK = QByteArray::fromStdString(std::string(HANDOFF_ACK));

// Head and end take 18 and 2 bytes, so a size of 4096 gets 4076 filler characters. The result is
// exact only when the filler is one byte long.
QByteArray message_of_size(int size, const QByteArray &tail_char = "a") {
    const QByteArray head = R"({"url": "http://h/)";
    const QByteArray end = R"("})";
    QByteArray body;
    while (head.size() + body.size() + end.size() < size)
        body += tail_char;
    return head + body + end;
}

// Accepts connections that are still waiting in the listener's queue: its
// LISTEN entry's rx_queue column in the kernel table.
int accept_queue_length(int port) {
    QFile f("/proc/net/tcp");
    if (!f.open(QIODevice::ReadOnly)) return -1;
    const QString local = QString("0100007F:%1").arg(port, 4, 16, QChar('0')).toUpper();
    for (const QByteArray &line : f.readAll().split('\n')) {
        const QList<QByteArray> cols = line.simplified().split(' ');
        // State 0A is LISTEN, which leaves out the connections that share this local address.
        // Column 4 holds tx_queue:rx_queue, both in hex.
        if (cols.size() > 4 && cols[1] == local.toLatin1() && cols[3] == "0A")
            return cols[4].split(':').value(1).toInt(nullptr, 16);
    }
    // No listening entry gives -1 and not 0, so a test for 0 also proves that the listener is
    // already up.
    return -1;
}

// The marker that ends a test. It must stay the text that Receiver records for NEXT_MESSAGE.
const QString NEXT = "url:http://h/next";
const QByteArray NEXT_MESSAGE = R"({"url": "http://h/next"})";
} // namespace

class TestSocketListener : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void init();
    void cleanup();
    void messages_data();
    void messages();
    void parse_alone_data() { messages_data(); }
    void parse_alone();
    void credentials_travel_with_the_link();
    void silent_peer_gets_a_bounded_wait();
    void raw_sender_beside_a_silent_peer();
    void sender_behind_silent_peers_data();
    void sender_behind_silent_peers();
    void other_users_connection_is_ignored();
    void flood_of_garbage();
    void stop_ends_a_wait_for_a_silent_peer_at_once();
    void stop_after_the_listener_ended();

private:
    // These are made anew for each row, because Qt Test calls init and cleanup around every row
    // and not just once per function.
    int port = 0;
    SocketListener *listener = nullptr;
    Receiver *receiver = nullptr;
};

void TestSocketListener::init() {
    port = free_port();
    listener = new SocketListener(port);
    receiver = new Receiver(listener);
    listener->start();
    // Connecting before the thread listens would be refused, so the test waits here for the
    // listening entry to appear.
    QTRY_VERIFY_WITH_TIMEOUT(accept_queue_length(port) == 0, 5000);
}

void TestSocketListener::cleanup() {
    // One test has already called stop by itself, so stop must accept a second call.
    listener->stop();
    // The thread has to end before its object is deleted. On a timeout QVERIFY returns first and
    // the deletes are skipped.
    QVERIFY(listener->wait(10000));
    delete receiver;
    delete listener;
}

void TestSocketListener::messages_data() {
    QTest::addColumn<QList<QByteArray>>("pieces");
    QTest::addColumn<QString>("expected"); // empty: nothing happens
    using L = QList<QByteArray>;
    QTest::newRow("empty connection") << L{} << "";
    QTest::newRow("sender's own form") << L{R"({"url": "http://h/a.zip"})"} << "url:http://h/a.zip";
    QTest::newRow("white space around") << L{" \r\n\t{\"url\":\"http://h/a\"} \n"} << "url:http://h/a";
    QTest::newRow("exactly 4096 bytes")
        << L{message_of_size(4096)} << "url:" + QString(message_of_size(4096).mid(9).chopped(2));
    QTest::newRow("4097 bytes") << L{message_of_size(4097)} << "";
    QTest::newRow("two objects") << L{R"({"url": "http://h/a"}{"url": "http://h/b"})"} << "";
    QTest::newRow("byte-order mark") << L{"\xEF\xBB\xBF{\"url\": \"http://h/a\"}"} << "";
    QTest::newRow("NUL byte after the object")
        << L{QByteArray(R"({"url": "http://h/a"})") + '\0' + R"({"url": "http://h/b"})"} << "";
    QTest::newRow("invalid UTF-8") << L{"{\"url\": \"http://h/\xFF\"}"} << "";
    QTest::newRow("overlong UTF-8") << L{"{\"url\": \"http://h/\xC0\xAF\"}"} << "";
    QTest::newRow("UTF-8 surrogate") << L{"{\"url\": \"http://h/\xED\xA0\x80\"}"} << "";
    QTest::newRow("lone surrogate escape") << L{R"({"url": "http://h/\ud800"})"} << "";
    // A two-byte character cut by the read limit.
    const QByteArray cut = message_of_size(4097).chopped(2) + "\xC3\xA7\"}";
    QTest::newRow("multi-byte character cut at byte 4096") << L{cut} << "";
    QTest::newRow("raw UTF-8 link") << L{"{\"url\": \"http://h/\xC3\xA7\"}"}
                                    << QString::fromUtf8("url:http://h/ç");
    QTest::newRow("escaped link") << L{R"({"url": "http://h/\u00e7\ud83d\ude00"})"}
                                  << QString::fromUtf8("url:http://h/ç😀");
    QTest::newRow("array") << L{R"(["http://h/a"])"} << "";
    QTest::newRow("string") << L{R"("http://h/a")"} << "";
    QTest::newRow("number") << L{"42"} << "";
    QTest::newRow("not JSON") << L{"GET / HTTP/1.1\r\n\r\n"} << "";
    QTest::newRow("url missing") << L{R"({"link": "http://h/a"})"} << "";
    QTest::newRow("url numeric") << L{R"({"url": 5})"} << "";
    QTest::newRow("url null") << L{R"({"url": null})"} << "";
    QTest::newRow("url empty: passed on") << L{R"({"url": ""})"} << "url:";
    QTest::newRow("url not trimmed") << L{R"({"url": " http://h/a "})"} << "url: http://h/a ";
    QTest::newRow("other keys ignored")
        << L{R"({"x": [1, {"y": 2}], "url": "http://h/a"})"} << "url:http://h/a";
    QTest::newRow("video true, ordinary host")
        << L{R"({"url": "http://h/a", "video": true})"} << "video:http://h/a";
    QTest::newRow("video false, ordinary host")
        << L{R"({"url": "http://h/a", "video": false})"} << "url:http://h/a";
    QTest::newRow("video false, video host")
        << L{R"({"url": "https://youtu.be/abc", "video": false})"} << "video:https://youtu.be/abc";
    QTest::newRow("video \"no\" is true")
        << L{R"({"url": "http://h/a", "video": "no"})"} << "video:http://h/a";
    QTest::newRow("video \"\"") << L{R"({"url": "http://h/a", "video": ""})"} << "url:http://h/a";
    QTest::newRow("video 0") << L{R"({"url": "http://h/a", "video": 0})"} << "url:http://h/a";
    QTest::newRow("video 0.0") << L{R"({"url": "http://h/a", "video": 0.0})"} << "url:http://h/a";
    QTest::newRow("video -1") << L{R"({"url": "http://h/a", "video": -1})"} << "video:http://h/a";
    QTest::newRow("video []") << L{R"({"url": "http://h/a", "video": []})"} << "url:http://h/a";
    QTest::newRow("video [0]") << L{R"({"url": "http://h/a", "video": [0]})"} << "video:http://h/a";
    QTest::newRow("video {}") << L{R"({"url": "http://h/a", "video": {}})"} << "url:http://h/a";
    QTest::newRow("video null") << L{R"({"url": "http://h/a", "video": null})"} << "url:http://h/a";
    QTest::newRow("duplicate url: the last")
        << L{R"({"url": "http://h/first", "url": "http://h/last"})"} << "url:http://h/last";
    QTest::newRow("duplicate video: the last")
        << L{R"({"url": "http://h/a", "video": true, "video": false})"} << "url:http://h/a";
    QTest::newRow("a NUL in the link") << L{R"({"url": "http://h/a\u0000.exe"})"} << "";
    QTest::newRow("nested 2000 deep beside the link")
        << L{"{\"url\": \"http://h/a\", \"x\": " + QByteArray(2000, '[') + QByteArray(2000, ']') + "}"} << "";
    QTest::newRow("nested within the bound")
        << L{R"({"url": "http://h/a", "x": [[[{"y": [1]}]]]})"} << "url:http://h/a";
    QTest::newRow("credentials beside the link")
        << L{R"({"url": "http://h/a", "referrer": "http://h/", "user_agent": "UA", "cookies": [{"name": "s", "value": "1", "domain": "h"}]})"}
        << "url:http://h/a";
    QTest::newRow("a cookie without a domain")
        << L{R"({"url": "http://h/a", "cookies": [{"name": "s", "value": "1"}]})"} << "";
    QTest::newRow("cookies not an array")
        << L{R"({"url": "http://h/a", "cookies": {"name": "s", "value": "1", "domain": "h"}})"} << "";
    QTest::newRow("a line break in the user agent")
        << L{R"({"url": "http://h/a", "user_agent": "UA\r\nCookie: x=1"})"} << "";
    QTest::newRow("in two writes 100 ms apart") << L{R"({"url": "http://)", R"(h/a"})"} << "";
}

void TestSocketListener::messages() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, expected);
    QByteArray reply;
    QVERIFY(send_pieces(port, pieces, &reply));
    QVERIFY(send_pieces(port, {NEXT_MESSAGE}));
    QTRY_VERIFY_WITH_TIMEOUT(receiver->got.contains(NEXT), 10000);
    QStringList want;
    if (!expected.isEmpty()) want << expected;
    want << NEXT;
    QCOMPARE(receiver->got, want);
    // Acknowledged exactly when taken.
    QCOMPARE(reply, expected.isEmpty() ? QByteArray() : ACK);
}

void TestSocketListener::parse_alone() {
    QFETCH(QList<QByteArray>, pieces);
    QFETCH(QString, expected);
    // What one read returns: the first piece, at most 4096 bytes of it.
    const QByteArray bytes = pieces.value(0).left(int(HANDOFF_MAX_BYTES));
    const std::optional<HandoffRequest> r =
        parse_handoff_message({bytes.constData(), std::size_t(bytes.size())});
    // A refused message gives a null QString, which compares equal to the empty expected text.
    const QString got = r ? (r->video ? "video:" : "url:") + QString::fromStdString(r->url) : QString();
    QCOMPARE(got, expected);
}

void TestSocketListener::credentials_travel_with_the_link() {
    HandoffCredentials sent;
    sent.referrer = "http://h/page";
    sent.user_agent = "Mozilla/5.0 (X11) \xC3\xA9";
    sent.cookies.push_back({"session", "s3cret", "h.test", "/files", true, false, 1893456000});
    sent.cookies.push_back({"lang", "", "h.test", "/", false, true, 0});
    QVERIFY(send_pieces(port, {QByteArray::fromStdString(handoff_message("http://h/a", sent))}));
    // Other senders carry none.
    QVERIFY(send_pieces(port, {NEXT_MESSAGE}));
    QTRY_COMPARE_WITH_TIMEOUT(receiver->got, (QStringList{"url:http://h/a", NEXT}), 5000);
    QCOMPARE(receiver->credentials.value(0), sent);
    QVERIFY(receiver->credentials.value(1).empty());
}

void TestSocketListener::silent_peer_gets_a_bounded_wait() {
    const int silent = connect_loopback(port);
    QVERIFY(silent >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(accept_queue_length(port) == 0, 5000); // it holds the listener now
    std::thread next([this] { send_pieces(port, {NEXT_MESSAGE}); });
    // Within the bound and some slack, the listener drops the silent peer...
    const auto start = std::chrono::steady_clock::now();
    read_until_close(silent, 10000);
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::milliseconds(HANDOFF_TIMEOUT_MS + 3000));
    close_socket(silent);
    // ...and serves the one waiting behind it.
    QTRY_COMPARE_WITH_TIMEOUT(receiver->got, QStringList{NEXT}, 5000);
    next.join();
}

// A sender that writes and closes at once, as the protocol allows, while
// another peer stays silent: each is accepted as it comes, so the sender is
// looked at while it is still there, and served without waiting out the
// silent one's bound.
void TestSocketListener::raw_sender_beside_a_silent_peer() {
    const int silent = connect_loopback(port);
    QVERIFY(silent >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(accept_queue_length(port) == 0, 5000);
    QStringList want;
    for (int i = 0; i < 5; ++i) {
        const QByteArray link = "http://h/raw-" + QByteArray::number(i);
        const int raw = connect_loopback(port);
        QVERIFY(raw >= 0);
        QVERIFY(write_all(raw, ("{\"url\": \"" + link + "\"}").toStdString()));
        close_socket(raw);
        want << "url:" + QString::fromUtf8(link);
        QTRY_COMPARE_WITH_TIMEOUT(receiver->got, want, 500);
    }
    // The silent peer still had its own wait all along.
    QVERIFY(!readable_within(silent, 0));
    close_socket(silent);
}

// Silent peers of this user, up to more than the listener holds at once: a
// sender behind them is still served and told so, and never told so without
// its link.
void TestSocketListener::sender_behind_silent_peers_data() {
    QTest::addColumn<int>("silent");
    QTest::newRow("63") << 63;
    QTest::newRow("64") << 64;
    QTest::newRow("300") << 300;
}

void TestSocketListener::sender_behind_silent_peers() {
    QFETCH(int, silent);
    std::vector<int> peers;
    for (int i = 0; i < silent; ++i) {
        const int s = connect_loopback(port);
        QVERIFY(s >= 0);
        peers.push_back(s);
    }
    SendResult result = SendResult::not_sent;
    std::string error;
    std::thread sender([&] {
        HandoffConnection c;
        if (c.connect_to(port, HANDOFF_TIMEOUT_MS, &error) == ConnectResult::connected)
            result = c.send_message(std::string(NEXT_MESSAGE), HANDOFF_TIMEOUT_MS, &error);
    });
    sender.join();
    QVERIFY2(result == SendResult::acknowledged, error.c_str());
    QTRY_COMPARE_WITH_TIMEOUT(receiver->got, QStringList{NEXT}, 5000);
    for (const int s : peers)
        close_socket(s);
    QVERIFY(listener->isRunning());
}

void TestSocketListener::other_users_connection_is_ignored() {
    if (!can_run_as_other_user()) QSKIP("no second user to connect as");
    const int p = port;
    const auto nobody = [p](bool wait_for_hang_up) {
        return fork_as_other_user([p, wait_for_hang_up] {
            const int s = connect_loopback(p);
            if (s < 0) return 2;
            write_all(s, R"({"url": "http://h/from-nobody"})");
            if (wait_for_hang_up) {
                shutdown_write(s);
                read_until_close(s, 10000);
            }
            close_socket(s);
            return 0;
        });
    };
    QCOMPARE(wait_child(nobody(true), 15000), 0);
    QCOMPARE(wait_child(nobody(false), 15000), 0);
    QVERIFY(send_pieces(port, {NEXT_MESSAGE}));
    QTRY_VERIFY_WITH_TIMEOUT(receiver->got.contains(NEXT), 10000);
    QCOMPARE(receiver->got, QStringList{NEXT});
}

void TestSocketListener::flood_of_garbage() {
    std::atomic<int> sent{0};
    std::vector<std::thread> clients;
    for (int t = 0; t < 8; ++t) {
        clients.emplace_back([this, t, &sent] {
            std::mt19937 random(t);
            for (int i = 0; i < 125; ++i) {
                std::string junk(random() % 5000, '\0');
                for (char &c : junk)
                    c = char(random());
                const int s = connect_loopback(port);
                if (s < 0) continue;
                write_all(s, junk);
                if (i % 2) { // half of them also stay for the hang-up
                    shutdown_write(s);
                    read_until_close(s, 10000);
                }
                close_socket(s);
                ++sent;
            }
        });
    }
    for (std::thread &c : clients)
        c.join();
    QCOMPARE(sent.load(), 1000);
    QVERIFY(send_pieces(port, {NEXT_MESSAGE}));
    QTRY_VERIFY_WITH_TIMEOUT(receiver->got.contains(NEXT), 10000);
    QCOMPARE(receiver->got, QStringList{NEXT});
    QVERIFY(listener->isRunning());
}

void TestSocketListener::stop_ends_a_wait_for_a_silent_peer_at_once() {
    const int silent = connect_loopback(port);
    QVERIFY(silent >= 0);
    QTRY_VERIFY_WITH_TIMEOUT(accept_queue_length(port) == 0, 5000);
    listener->stop();
    // Well inside the silent peer's bound: stop does not wait it out.
    QVERIFY(listener->wait(HANDOFF_TIMEOUT_MS / 2));
    close_socket(silent);
    QCOMPARE(receiver->got, QStringList{});
    // The port is free again.
    HandoffConnection c;
    QCOMPARE(c.connect_to(port, HANDOFF_TIMEOUT_MS, nullptr), ConnectResult::refused);
}

void TestSocketListener::stop_after_the_listener_ended() {
    // A second listener on a held port ends by itself; stopping it later
    // finds nothing to wake and must not hang.
    SocketListener second(port);
    second.start();
    // The port belongs to the listener from init, so this one cannot bind it and its thread ends
    // without any stop.
    QVERIFY(second.wait(5000));
    second.stop();
    QVERIFY(second.wait(1000));
    // The failed second listener must not disturb the one that holds the port.
    QVERIFY(listener->isRunning());
}

QTEST_GUILESS_MAIN(TestSocketListener)
#include "test_socket_listener.moc"
