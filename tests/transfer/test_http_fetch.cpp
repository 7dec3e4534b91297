// Requests to the vendor's service: https only, checks that nothing can turn
// off, the exact bytes of a POST, and an end that never waits on a silent server.
#include "orvane/transfer/engine/file_writer.h"
#include "orvane/transfer/engine/http_fetch.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/tls_server.h"

#include <QElapsedTimer>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <functional>

using namespace orvane;
using namespace orvane::test;

namespace {
// Fills the fields the tests here share; a test then adds headers or a cancelled callback to its
// own copy. post_sends_exact_bytes compares the user agent set here with the one the server
// received.
ServiceRequest request_for(const QString &url) {
    ServiceRequest r;
    r.url = url.toStdString();
    r.user_agent = "Orvane-Test/1";
    r.time_out_seconds = 5;
    return r;
}
// Leaves everything but the body at the defaults of FaultReply. The handlers below start from this
// and then change cut_after, the stall fields or auto_content_length.
FaultReply ok(const std::string &body) {
    FaultReply reply;
    reply.body = body;
    return reply;
}
} // namespace

// Points fetch_text, post_body and fetch_to_file at local servers and checks both ends: the result
// or exception on the client side, and the requests the server recorded. The two member servers
// stay up for the whole run and keep counting, so a test notes the count first and compares the
// growth. Tests that need other certificates, silence or cut bodies start a server of their own.
// initTestCase has to come first, because it creates the certificates and sets the CA variable
// that the later fetches rely on.
class TestHttpFetch : public QObject {
    Q_OBJECT
    TestCertificates certs;
    TlsServer good;
    FaultServer plain;

private Q_SLOTS:
    // The order matters: the CA path and the server certificate both come from certs, so create()
    // precedes them, and plain is listening before good can hand out a redirect to it.
    void initTestCase() {
        QVERIFY2(certs.create(), qPrintable(certs.error()));
        qputenv("CURL_CA_BUNDLE", certs.ca_file().toLocal8Bit());
        QVERIFY(plain.start([](const FaultRequest &) { return ok("plain"); }));
        QVERIFY2(good.start(certs.server_certificate(), certs.server_key(),
                            [this](const TlsRequest &r) {
                                // An absolute Location with the http scheme. Following it would
                                // add a request to plain, which refused() would see in the count.
                                if (r.target == "/to-http") {
                                    FaultReply reply(302);
                                    reply.headers = {{"Location", plain.url_std("/x")}};
                                    return reply;
                                }
                                // A relative Location resolves against the https URL just
                                // requested, so the client comes back for /text and falls through
                                // to "hello" at the end.
                                if (r.target == "/to-https") {
                                    FaultReply reply(302);
                                    reply.headers = {{"Location", "/text"}};
                                    return reply;
                                }
                                if (r.target == "/missing") return FaultReply(404);
                                // The length sits right on the edge that text_limit() tries from
                                // both sides, with limits of 5000 and 4999.
                                if (r.target == "/big") return ok(std::string(5000, 'x'));
                                return ok("hello");
                            }),
                 qPrintable(good.error()));
    }

    void refused_data();
    void refused();
    void redirect_within_https();
    void text_limit();
    void post_sends_exact_bytes();
    void cancel_and_stall_end_a_silent_transfer_data();
    void cancel_and_stall_end_a_silent_transfer();
    void file_body_rules_data();
    void file_body_rules();
};

// Each must fail, and the plain server must never be reached.
void TestHttpFetch::refused_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("http URL") << "http";
    QTest::newRow("redirect to http") << "redirect";
    QTest::newRow("self-signed certificate") << "self";
    QTest::newRow("certificate for another host") << "wrong";
    QTest::newRow("CA file that does not exist does not switch checks off") << "no-ca";
    QTest::newRow("error status") << "404";
}

void TestHttpFetch::refused() {
    QFETCH(QString, kind);
    // plain is shared by all rows, so only the growth of its count says anything about this one.
    const std::size_t plain_before = plain.requests().size();
    // Started only for the two certificate rows; it lives until the end of the function so that
    // the fetch below can still reach it.
    TlsServer other;
    QString url = good.url("/text");
    const QByteArray ca = qgetenv("CURL_CA_BUNDLE");
    if (kind == "http") url = plain.url("/x");
    if (kind == "redirect") url = good.url("/to-http");
    if (kind == "404") url = good.url("/missing");
    if (kind == "self" || kind == "wrong") {
        // No handler is given, since the client has to reject the certificate before it sends a
        // request.
        QVERIFY(kind == "self" ? other.start(certs.self_signed_certificate(), certs.self_signed_key(), {})
                               : other.start(certs.wrong_host_certificate(), certs.wrong_host_key(), {}));
        url = other.url("/text");
    }
    // The variable belongs to the whole process. With a CA file that cannot be read the fetch must
    // fail, not go on without verification.
    if (kind == "no-ca") qputenv("CURL_CA_BUNDLE", "/nonexistent/ca.pem");
    bool failed = false;
    try {
        fetch_text(request_for(url));
    } catch (const HttpFailure &) {
        failed = true;
    }
    // Restored before the first check, because a failing QVERIFY returns from the function at once
    // and the rows after it would run with the missing CA file.
    qputenv("CURL_CA_BUNDLE", ca);
    QVERIFY(failed);
    // A fetch that throws only after it has contacted plain still fails here; the redirect row
    // depends on this.
    QCOMPARE(plain.requests().size(), plain_before);
}

void TestHttpFetch::redirect_within_https() {
    QCOMPARE(fetch_text(request_for(good.url("/to-https"))), std::string("hello"));
}

void TestHttpFetch::text_limit() {
    // The limit is inclusive: 5000 bytes fit a limit of 5000, while one byte less makes the fetch
    // throw instead of returning a shortened text.
    QCOMPARE(fetch_text(request_for(good.url("/big")), 5000).size(), std::size_t(5000));
    QVERIFY_THROWS_EXCEPTION(HttpFailure, fetch_text(request_for(good.url("/big")), 4999));
}

void TestHttpFetch::post_sends_exact_bytes() {
    const std::size_t before = good.requests().size();
    ServiceRequest r = request_for(good.url("/ping"));
    r.headers = {"Content-Type: application/json"};
    // The length is explicit because the constructor would otherwise stop at the NUL. The JSON
    // takes 15 bytes, as the doubled backslash leaves the six characters of the escape as they
    // are; the NUL and "tail" bring it to 20.
    const std::string body = std::string("{\"a\": \"\\u00e9\"}\0tail", 20);
    post_body(r, body);
    const auto requests = good.requests();
    // Exactly one more request, so a body that was sent twice fails here too.
    QCOMPARE(requests.size(), before + 1);
    const TlsRequest &seen = requests.back();
    QCOMPARE(seen.method, std::string("POST"));
    QCOMPARE(seen.target, std::string("/ping"));
    QCOMPARE(seen.header("user-agent"), std::string("Orvane-Test/1"));
    QCOMPARE(seen.header("content-type"), std::string("application/json"));
    QCOMPARE(seen.body, body);
}

// A server that accepts and then sends nothing (before or after its headers):
// a cancel ends the request at once, and without one the stall bound does.
void TestHttpFetch::cancel_and_stall_end_a_silent_transfer_data() {
    QTest::addColumn<bool>("before_headers");
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel, silent before headers") << true << true;
    QTest::newRow("cancel, silent after 600 bytes") << false << true;
    QTest::newRow("stall bound, silent before headers") << true << false;
    QTest::newRow("stall bound, silent after 600 bytes") << false << false;
}

void TestHttpFetch::cancel_and_stall_end_a_silent_transfer() {
    QFETCH(bool, before_headers);
    QFETCH(bool, cancel);
    TlsServer silent;
    QVERIFY(
        silent.start(certs.server_certificate(), certs.server_key(), [before_headers](const TlsRequest &) {
            // The body has 1000 bytes, so after a cut at 600 the client is still owed 400 and
            // cannot take the silence for the end of the transfer.
            FaultReply reply = ok(std::string(1000, 'z'));
            if (before_headers)
                reply.stall_before_headers_ms = -1;
            else
                reply.cut_after = 600, reply.stall_ms = -1;
            return reply;
        }));
    QTemporaryDir dir;
    const QString path = dir.filePath("out.bin");
    // Both values cross threads: the canceller sets cancelled and the fetch polls it through
    // r.cancelled, while the progress callback sets received and the canceller reads it.
    std::atomic<bool> cancelled{false};
    std::atomic<std::int64_t> received{0};
    ServiceRequest r = request_for(silent.url("/slow"));
    r.cancelled = [&] { return cancelled.load(); };
    std::thread canceller;
    if (cancel)
        canceller = std::thread([&] {
            // The cancel must land in the silence, not ahead of it. So the thread waits until the
            // server has seen the request and, in the rows with a partial body, until 600 bytes
            // have been reported; the file size checked below relies on that.
            while (silent.requests().empty() || (!before_headers && received < 600))
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            cancelled = true;
        });
    QElapsedTimer clock;
    clock.start();
    bool was_cancelled = false;
    QString text;
    try {
        // With 60 seconds the stall bound cannot be what ends a cancel row within the 3000 ms
        // allowed below. In the other rows half a second is the bound under test.
        fetch_to_file(r, path.toStdString(), cancel ? 60 : 0.5,
                      [&](std::int64_t written, std::int64_t) { received = written; });
    } catch (const FetchCancelled &) {
        was_cancelled = true;
    } catch (const HttpFailure &e) {
        text = e.what();
    }
    // Taken before the join, so the canceller's sleep is not counted as time the fetch needed.
    const qint64 took = clock.elapsed();
    // Joined before any check can return early: destroying a joinable std::thread terminates the
    // program, and the thread uses locals of this function.
    if (canceller.joinable()) canceller.join();
    QCOMPARE(was_cancelled, cancel);
    if (!cancel) QVERIFY2(text.contains("timed out"), qPrintable(text));
    QVERIFY2(took < 3000, qPrintable(QString::number(took)));
    if (!before_headers) QCOMPARE(QFile(path).size(), qint64(600)); // the partial file stays as written
    silent.stop();
}

void TestHttpFetch::file_body_rules_data() {
    QTest::addColumn<int>("announced"); // -1: no Content-Length
    QTest::addColumn<int>("sent");
    QTest::addColumn<bool>("succeeds");
    QTest::addColumn<QList<qint64>>("reports"); // first and last on_progress values
    QTest::newRow("exact length") << 20000 << 20000 << true << QList<qint64>{0, 20000};
    QTest::newRow("1000 announced, 600 sent") << 1000 << 600 << false << QList<qint64>{0, 600};
    QTest::newRow("no length") << -1 << 3000 << true << QList<qint64>{0, 3000};
    QTest::newRow("empty body") << 0 << 0 << true << QList<qint64>{0, 0};
}

void TestHttpFetch::file_body_rules() {
    QFETCH(int, announced);
    QFETCH(int, sent);
    QFETCH(bool, succeeds);
    QFETCH(QList<qint64>, reports);
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [=](const TlsRequest &) {
        // The body is as long as the larger of the two numbers. For 1000 and 600 it has 1000 bytes
        // and is cut at 600; for -1 and 3000 it has 3000 and goes out without a length.
        FaultReply reply = ok(std::string(std::size_t(std::max(announced, sent)), 'q'));
        reply.cut_after = sent;
        if (announced < 0) reply.auto_content_length = false;
        return reply;
    }));
    QTemporaryDir dir;
    const QString path = dir.filePath("out.bin");
    QFile old(path);
    QVERIFY(old.open(QIODevice::WriteOnly));
    // Longer than the largest body sent, 20000 bytes, so a file that was not truncated would show
    // in the size check.
    old.write(QByteArray(50000, 'o')); // written from its start: nothing old survives
    old.close();
    QList<qint64> seen;
    QList<qint64> lengths;
    bool ok_end = true;
    try {
        fetch_to_file(request_for(server.url("/f")), path.toStdString(), 5,
                      [&](std::int64_t w, std::int64_t a) {
                          seen << w;
                          lengths << a;
                      });
    } catch (const HttpFailure &) {
        ok_end = false;
    }
    QCOMPARE(ok_end, succeeds);
    QVERIFY(!seen.isEmpty());
    // The first report is 0 even when data follows, and a cut transfer still reports the 600 bytes
    // it wrote before it fails.
    QCOMPARE((QList<qint64>{seen.first(), seen.last()}), reports);
    // A missing Content-Length reaches the callback as -1, the same value the row uses.
    QCOMPARE(lengths.first(), qint64(announced));
    QCOMPARE(QFile(path).size(), qint64(sent));
    // Progress rises strictly, in steps of at most 8192 bytes, so 20000 bytes take at least three
    // steps after the 0. The empty body can have just one report, as a second 0 would not be a
    // rise.
    for (int i = 1; i < seen.size(); ++i)
        QVERIFY(seen[i] - seen[i - 1] <= 8192 && seen[i] > seen[i - 1]);
}

QTEST_GUILESS_MAIN(TestHttpFetch)
#include "test_http_fetch.moc"
