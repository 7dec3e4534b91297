// The sender and the owner check against real loopback sockets, with a second
// user played by a forked child that has dropped to nobody.
#include <QtTest>
#include <atomic>
#include <chrono>
#include <thread>

#include "common/handoff.h"
#include "common/peer_owner.h"
#include "tests/support/loopback.h"

using namespace orvane;
using namespace orvane::test;

namespace {
// Owns one descriptor and closes it at the end of the scope, also when a failed check leaves a
// test early. -1 means nothing to close. A test that closes the descriptor by hand must set fd to
// -1, or the destructor would close the same number again, which by then may belong to another
// socket.
struct Fd {
    int fd = -1;
    explicit Fd(int f = -1)
        : fd(f) {}
    ~Fd() {
        if (fd >= 0) close_socket(fd);
    }
    // A copy would be a second owner, and both would close the same number.
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
};

// With stays_open the client ends its sending side but keeps the socket until the test hangs up.
// With closes_at_once the socket may be gone before its owner is looked up.
enum class ClientEnd { stays_open, closes_at_once };
} // namespace

// Lets the test tables store these types in their columns and QFETCH read them back.
Q_DECLARE_METATYPE(PeerOwner)
Q_DECLARE_METATYPE(ClientEnd)
Q_DECLARE_METATYPE(SendResult)

class TestHandoff : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void peer_owner_of_client_data();
    void peer_owner_of_client();
    void peer_owner_of_unconnected_socket();
    void sender_treats_other_users_listener_as_none();
    void sender_counts_only_an_acknowledgement_data();
    void sender_counts_only_an_acknowledgement();
    void sender_size_limit_data();
    void sender_size_limit();
    void connect_to_silent_port_is_bounded();
    void connect_to_free_port_is_refused();
};

void TestHandoff::peer_owner_of_client_data() {
    QTest::addColumn<bool>("other_user");
    QTest::addColumn<ClientEnd>("end");
    QTest::addColumn<QList<PeerOwner>>("expected"); // any of these
    QTest::newRow("our client, open") << false << ClientEnd::stays_open << QList{PeerOwner::same_user};
    QTest::newRow("nobody's client, open") << true << ClientEnd::stays_open << QList{PeerOwner::other_user};
    // The kernel soon forgets a closed socket's owner and shows uid 0: as root
    // that must not pass for ourselves.
    QTest::newRow("nobody's client, closed at once")
        << true << ClientEnd::closes_at_once << QList{PeerOwner::other_user, PeerOwner::unknown};
    // Timing decides between the two answers, depending on whether the kernel still knows the
    // owner. Naming another user would be wrong in both cases.
    QTest::newRow("our client, closed at once")
        << false << ClientEnd::closes_at_once << QList{PeerOwner::same_user, PeerOwner::unknown};
}

void TestHandoff::peer_owner_of_client() {
    QFETCH(bool, other_user);
    QFETCH(ClientEnd, end);
    QFETCH(QList<PeerOwner>, expected);
    int port = 0;
    // Port 0 lets the system choose a free port, which comes back through the pointer.
    Fd listener(listen_loopback(0, 8, &port));
    QVERIFY(listener.fd >= 0);
    // The same steps serve as a thread of this process or as a forked child. The return value
    // matters for the child, whose exit code it becomes: 2 means it could not connect.
    const auto client = [port, end] {
        const int s = connect_loopback(port);
        if (s < 0) return 2;
        write_all(s, "x");
        if (end == ClientEnd::closes_at_once) {
            close_socket(s);
            return 0;
        }
        shutdown_write(s);
        read_until_close(s, 10000); // until the test has looked and hung up
        close_socket(s);
        return 0;
    };
    // Skipped before a thread or child is started, so nothing is left running.
    if (other_user && !can_run_as_other_user()) QSKIP("no second user to run a client as");
    pid_t child = -1;
    std::thread own;
    if (other_user)
        child = fork_as_other_user(client);
    else
        own = std::thread(client);
    Fd accepted(accept_within(listener.fd, 10000));
    QVERIFY(accepted.fd >= 0);
    if (end == ClientEnd::closes_at_once) {
        // Wait until the client's close has reached us, so the kernel has
        // turned its socket into a closed one.
        QCOMPARE(QByteArray::fromStdString(read_until_close(accepted.fd, 10000)), QByteArray("x"));
    }
    // The owner is looked up while the connection is still open on this side. Closing it
    // afterwards is what releases a client that stays open, so waiting for the client before the
    // close would only run into its 10 s bound.
    const PeerOwner owner = peer_owner(accepted.fd);
    close_socket(accepted.fd);
    accepted.fd = -1;
    if (other_user)
        QCOMPARE(wait_child(child, 10000), 0);
    else
        own.join();
    // Judged last, so that a wrong owner is reported after the client has been waited for.
    QVERIFY2(expected.contains(owner), QByteArray::number(int(owner)));
}

void TestHandoff::peer_owner_of_unconnected_socket() {
    Fd s(unconnected_socket());
    // An open socket without a peer and an invalid descriptor both give unknown, so neither passes
    // for this user.
    QCOMPARE(peer_owner(s.fd), PeerOwner::unknown);
    QCOMPARE(peer_owner(-1), PeerOwner::unknown);
}

void TestHandoff::sender_treats_other_users_listener_as_none() {
    // nobody listens on a free port and reports what it received.
    if (!can_run_as_other_user()) QSKIP("no second user to listen as");
    // Created before the fork so that both processes share it. The child's port number travels
    // back through it.
    ChildReport report;
    // Each exit code names the step that went wrong. Zero needs a connection that arrived and
    // carried no byte.
    const pid_t child = fork_as_other_user([&] {
        int port = 0;
        const int l = listen_loopback(0, 8, &port);
        if (l < 0) return 2;
        if (!report.send(port)) return 3;
        const int a = accept_within(l, 10000);
        if (a < 0) return 4;
        const std::string got = read_until_close(a, 10000);
        return got.empty() ? 0 : 5; // 5: our link reached another user
    });
    const std::optional<int> reported = report.receive();
    QVERIFY(reported);
    const int port = *reported;

    HandoffConnection c;
    std::string error;
    // The TCP connection itself succeeds, or the child would exit with 4. The refusal therefore
    // comes from the owner check, and callers see the same result as for a port without a
    // listener.
    QCOMPARE(c.connect_to(port, HANDOFF_TIMEOUT_MS, &error), ConnectResult::refused);
    QVERIFY2(error.find("another user") != std::string::npos, error.c_str());
    // Sending after the refusal must fail too. A single byte that got through would turn the
    // child's exit code into 5.
    QVERIFY(!c.send_all(handoff_message("http://h/secret.zip"), HANDOFF_TIMEOUT_MS, &error));
    QCOMPARE(wait_child(child, 15000), 0);
}

void TestHandoff::sender_counts_only_an_acknowledgement_data() {
    QTest::addColumn<QList<QByteArray>>("reply"); // the listener's writes after reading, then it hangs up
    QTest::addColumn<bool>("hang_up");            // false: it keeps the connection open, silent
    QTest::addColumn<SendResult>("expected");
    using L = QList<QByteArray>;
    const QByteArray ack = QByteArray::fromStdString(std::string(HANDOFF_ACK));
    QTest::newRow("acknowledged") << L{ack} << true << SendResult::acknowledged;
    // The reply may be split anywhere, so the sender has to collect pieces until the
    // acknowledgement is complete.
    QTest::newRow("acknowledged in two pieces")
        << L{ack.left(3), ack.mid(3)} << true << SendResult::acknowledged;
    // The complete text is enough. Success must not depend on the listener hanging up.
    QTest::newRow("acknowledged, the listener stays open") << L{ack} << false << SendResult::acknowledged;
    // A listener of an older kind reads the message and says nothing.
    QTest::newRow("hung up without a word") << L{} << true << SendResult::unconfirmed;
    QTest::newRow("other bytes") << L{"{\"ok\": false}\n"} << true << SendResult::unconfirmed;
    // Five bytes of the right text followed by a close are still no confirmation.
    QTest::newRow("half an acknowledgement") << L{ack.left(5)} << true << SendResult::unconfirmed;
    // Neither a byte nor a close arrives here, so only the sender's own time limit ends the wait.
    QTest::newRow("silent until the bound") << L{} << false << SendResult::unconfirmed;
}

void TestHandoff::sender_counts_only_an_acknowledgement() {
    QFETCH(QList<QByteArray>, reply);
    QFETCH(bool, hang_up);
    QFETCH(SendResult, expected);
    int port = 0;
    Fd listener(listen_loopback(0, 8, &port));
    QVERIFY(listener.fd >= 0);
    // Starts as not_sent, a value that no row expects, so a sender that fails to connect and
    // returns early makes the test fail.
    std::atomic<SendResult> result{SendResult::not_sent};
    std::string send_error;
    // Runs in its own thread because send_message() waits for the reply that this thread writes
    // further down.
    std::thread sender([&] {
        HandoffConnection c;
        if (c.connect_to(port, HANDOFF_TIMEOUT_MS, &send_error) != ConnectResult::connected) return;
        result = c.send_message(handoff_message("http://h/a.zip"), 10000, &send_error);
    });
    Fd accepted(accept_within(listener.fd, 10000));
    QVERIFY(accepted.fd >= 0);
    // The sender half-closes and stays: its owner can be told.
    const std::string got = read_until_close(accepted.fd, 10000);
    QCOMPARE(got, handoff_message("http://h/a.zip"));
    QCOMPARE(peer_owner(accepted.fd), PeerOwner::same_user);
    for (const QByteArray &piece : reply) {
        QVERIFY(write_all(accepted.fd, piece.toStdString()));
        std::this_thread::sleep_for(std::chrono::milliseconds(50)); // each its own segment
    }
    // Without a hang-up the socket stays open until the function ends, which is after the join, so
    // the sender meets silence and not a close.
    if (hang_up) {
        close_socket(accepted.fd);
        accepted.fd = -1;
    }
    sender.join();
    QCOMPARE(result.load(), expected);
    // The sender's thread has ended, so its plain string can be read. An error text is expected
    // for every result except an acknowledgement.
    QCOMPARE(send_error.empty(), expected == SendResult::acknowledged);
}

void TestHandoff::sender_size_limit_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<bool>("accepted");
    QTest::newRow("exactly the limit") << int(HANDOFF_MAX_BYTES) << true;
    QTest::newRow("one byte over") << int(HANDOFF_MAX_BYTES + 1) << false;
    QTest::newRow("far over") << 100000 << false;
}

void TestHandoff::sender_size_limit() {
    QFETCH(int, size);
    QFETCH(bool, accepted);
    // The message for an empty link measures the fixed part. If that took 20 bytes, a size of 4096
    // would need 4076 letters, and the check below confirms the sum.
    const std::string frame = handoff_message("");
    const std::string message = handoff_message(std::string(size - frame.size(), 'a'));
    QCOMPARE(int(message.size()), size);
    // An empty line means the size is allowed. Otherwise the text has to name both the actual size
    // and the limit.
    const std::string line = handoff_size_error(message);
    QCOMPARE(line.empty(), accepted);
    if (!accepted) {
        QVERIFY2(line.find(std::to_string(size)) != std::string::npos, line.c_str());
        QVERIFY2(line.find("4096") != std::string::npos, line.c_str());
    }

    int port = 0;
    Fd listener(listen_loopback(0, 8, &port));
    std::string received;
    std::thread reader([&] {
        const int a = accept_within(listener.fd, 10000);
        if (a < 0) return;
        received = read_until_close(a, 10000);
        // Acknowledges only when something arrived. For a refused message the read ends empty and
        // the socket is just closed.
        if (!received.empty()) write_all(a, std::string(HANDOFF_ACK));
        close_socket(a);
    });
    bool ok = false;
    std::string error;
    {
        // The inner block ends the connection's life before the join. When nothing is sent, the
        // reader is waiting for just that close, and would otherwise sit out its 10 s.
        HandoffConnection c;
        QCOMPARE(c.connect_to(port, HANDOFF_TIMEOUT_MS, &error), ConnectResult::connected);
        ok = c.send_all(message, HANDOFF_TIMEOUT_MS, &error);
    }
    reader.join();
    QCOMPARE(ok, accepted);
    // Refused means not a byte written.
    QCOMPARE(received.size(), accepted ? message.size() : std::size_t(0));
    // send_all() must report the very line that handoff_size_error() gives for the message.
    if (!accepted) QCOMPARE(error, line);
}

void TestHandoff::connect_to_silent_port_is_bounded() {
    // A listener that never accepts, with its queue full: further connects get
    // no answer at all.
    int port = 0;
    Fd listener(listen_loopback(0, 0, &port));
    QVERIFY(listener.fd >= 0);
    // Keeps the earlier connections alive, so their places in the queue stay taken while the next
    // one tries.
    std::vector<std::unique_ptr<HandoffConnection>> fillers;
    std::string error;
    ConnectResult r = ConnectResult::connected;
    const auto start = std::chrono::steady_clock::now();
    // Stops at the first attempt that does not connect. If all eight got through, r would still be
    // connected and the comparison below would fail. Eight waits of 300 ms are 2.4 s, far below
    // the 20 s allowed.
    for (int i = 0; i < 8 && r == ConnectResult::connected; ++i) {
        fillers.push_back(std::make_unique<HandoffConnection>());
        r = fillers.back()->connect_to(port, 300, &error);
    }
    // Silence counts as failed and not as refused, because something may well be listening there.
    QCOMPARE(r, ConnectResult::failed);
    QVERIFY2(error.find("did not answer within 300 ms") != std::string::npos, error.c_str());
    // Generous: the system's own wait is over two minutes.
    QVERIFY(std::chrono::steady_clock::now() - start < std::chrono::seconds(20));
}

void TestHandoff::connect_to_free_port_is_refused() {
    // The probe gets a free port from the system and gives it up at the end of its block, leaving
    // a port number that has just lost its listener.
    int port = 0;
    { Fd probe(listen_loopback(0, 1, &port)); }
    HandoffConnection c;
    std::string error;
    QCOMPARE(c.connect_to(port, HANDOFF_TIMEOUT_MS, &error), ConnectResult::refused);
}

QTEST_GUILESS_MAIN(TestHandoff)
#include "test_handoff.moc"
