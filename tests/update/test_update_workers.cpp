// The update check, the installer download and the usage ping against a local
// HTTPS server with a CA made at test time.
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/update/installer_downloader.h"
#include "orvane/update/update_checker.h"
#include "orvane/update/update_service.h"
#include "orvane/update/usage_ping.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_files.h"
#include "tests/support/tls_server.h"
#include "tests/update/update_test_keys.h"

#include <QCryptographicHash>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>
#include <QTimer>

using namespace orvane;
using namespace orvane::test;

namespace {

// Runs the update workers, which are threads, against servers on this machine and checks both what
// they report and what they send. A test starts a server with a handler that builds the replies,
// points a worker at its URL and lets a helper connect the signals, start the thread and spin the
// event loop until the thread ends. Reports come back through queued connections into one Reports
// object, which is compared afterwards. The certificates and the temporary folder are shared by
// the tests, so their setup has to succeed before any worker runs.
FaultReply json(const std::string &body, int status = 200) {
    FaultReply reply(status);
    reply.headers = {{"Content-Type", "application/json"}};
    reply.body = body;
    return reply;
}

// What a worker reported, received on the test's thread (queued), in order.
struct Reports {
    // One entry per report: "version|url|notes|signature" from the checker, "finished:path" or
    // "failed:message" from the downloader.
    QStringList events;
    // Percentages in the order they arrived.
    QList<int> progress;
    // Set when the thread has finished, whether or not it reported anything.
    bool ended = false;
};

// The context object lives in the test's thread, so the lambda runs there and not in the worker.
// Queued calls to one receiver arrive in the order they were posted, so whatever the worker
// emitted before its end is already in r when ended turns true. Taking a plain QThread pointer
// picks the thread's own finished signal, not the downloader's signal of that name.
void watch_end(QThread *thread, Reports &r, QObject *context) {
    QObject::connect(thread, &QThread::finished, context, [&r] { r.ended = true; });
}

} // namespace

class TestUpdateWorkers : public QObject {
    Q_OBJECT
    TestCertificates certs;
    // Takes the installer files the workers create; tests count its entries, so nothing else may
    // be written here.
    QTemporaryDir temp;

    // Returns true when the thread ended within 20 seconds, which says nothing about whether a
    // version was announced; that is read from r.
    bool run_checker(const QString &url, Reports &r) {
        QObject context;
        UpdateChecker checker(url);
        QObject::connect(&checker, &UpdateChecker::update_available, &context,
                         [&r](const QString &v, const QString &u, const QString &n, const QString &s) {
                             r.events << QStringList{v, u, n, s}.join('|');
                         });
        watch_end(&checker, r, &context);
        // Started after the connections are made, because a signal emitted earlier would be lost.
        checker.start();
        // The wait has to run the event loop: the queued reports and the end flag are delivered by
        // it, and a blocking wait on the thread would leave both undelivered.
        return QTest::qWaitFor([&] { return r.ended; }, 20000);
    }

    // Runs one installer download; `on_progress` may cancel.
    bool run_downloader(InstallerDownloader &d, Reports &r,
                        const std::function<void(int)> &on_progress = {}) {
        QObject context;
        // The callback is copied into the lambda and runs in the test's thread, while the download
        // goes on in its own.
        QObject::connect(&d, &InstallerDownloader::progress, &context, [&r, on_progress](int p) {
            r.progress << p;
            if (on_progress) on_progress(p);
        });
        // This finished carries the path of the file and is a different signal from the thread's
        // end, which watch_end observes.
        QObject::connect(&d, &InstallerDownloader::finished, &context,
                         [&r](const QString &path) { r.events << "finished:" + path; });
        QObject::connect(&d, &InstallerDownloader::failed, &context,
                         [&r](const QString &message) { r.events << "failed:" + message; });
        watch_end(&d, r, &context);
        d.start();
        return QTest::qWaitFor([&] { return r.ended; }, 20000);
    }

    QStringList temp_files() const { return folder_entries(temp.path()); }
    // Removes plain files only; a subfolder would stay and be counted by later tests.
    void clear_temp() {
        for (const QString &name : temp_files())
            QFile::remove(temp.filePath(name));
    }

private Q_SLOTS:
    // Qt Test runs this once, before the first test. The environment is set here because the
    // workers started later depend on it.
    void initTestCase() {
        global_init();
        QVERIFY2(certs.create(), qPrintable(certs.error()));
        // Names the test CA's certificate file, so that the local server's certificate can be
        // verified like a public one.
        qputenv("CURL_CA_BUNDLE", certs.ca_file().toLocal8Bit());
        qputenv("TMPDIR", temp.path().toLocal8Bit()); // the installer's temporary files land here
        qputenv("TMP", temp.path().toLocal8Bit());    // and on Windows
    }
    // Runs before every test and before every data row, so the file counts below start from an
    // empty folder.
    void init() { clear_temp(); }

    void manifest_over_https_data();
    void manifest_over_https();
    void refused_peers_data();
    void refused_peers();
    void unconfigured_service_sends_nothing();
    void installer_outcomes_data();
    void installer_outcomes();
    void installer_signature_data();
    void installer_signature();
    void cancel_mid_transfer_reports_nothing_and_keeps_the_partial_file();
    void cancel_and_stall_while_nothing_arrives_data();
    void cancel_and_stall_while_nothing_arrives();
    void ping_sends_the_exact_line();
    void ping_failure_is_silent();
};

void TestUpdateWorkers::manifest_over_https_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QString>("announced"); // "version|url|notes|signature", empty for nothing
    // Builds a manifest without notes and signature, hence the two empty fields at the end of the
    // announced text.
    const auto v = [](const char *version) {
        return QByteArray("{\"version\": \"") + version + "\", \"download_url\": \"https://h/i.exe\"}";
    };
    QTest::newRow("2.5.1: the running version") << 200 << v("2.5.1") << "";
    QTest::newRow("2.5.2") << 200 << v("2.5.2") << "2.5.2|https://h/i.exe||";
    QTest::newRow("2.6") << 200 << v("2.6") << "2.6|https://h/i.exe||";
    QTest::newRow("3") << 200 << v("3") << "3|https://h/i.exe||";
    QTest::newRow("2.5.1.0") << 200 << v("2.5.1.0") << "2.5.1.0|https://h/i.exe||";
    // The part "0-beta" is not a number, so nothing is announced although 2.6 alone would be
    // newer.
    QTest::newRow("2.6.0-beta") << 200 << v("2.6.0-beta") << "";
    QTest::newRow("empty version") << 200 << v("") << "";
    // Blanks around the numbers are tolerated in the comparison, but the announced text is the
    // manifest's own, blanks included.
    QTest::newRow("\" 2 . 6\"") << 200 << v(" 2 . 6") << " 2 . 6|https://h/i.exe||";
    QTest::newRow("+3") << 200 << v("+3") << "+3|https://h/i.exe||";
    QTest::newRow("no version") << 200 << QByteArray("{\"download_url\": \"https://h/i.exe\"}") << "";
    QTest::newRow("empty object") << 200 << QByteArray("{}") << "";
    QTest::newRow("array") << 200 << QByteArray("[{\"version\": \"3\"}]") << "";
    // The same body is announced with status 200, so this row shows that the status decides before
    // the body does.
    QTest::newRow("404 with a newer manifest as its body") << 404 << v("3") << "";
    // A missing download_url does not hold the announcement back; its field is just empty.
    QTest::newRow("notes and signature travel along")
        << 200
        << QByteArray("{\"version\": \"2.6.0\", \"notes\": \"<ul><li>x</li></ul>\", \"signature\": \"c2ln\"}")
        << "2.6.0||<ul><li>x</li></ul>|c2ln";
}

// One GET with the checker's User-Agent, never retried; only a newer version is announced.
void TestUpdateWorkers::manifest_over_https() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    QFETCH(QString, announced);
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(),
                         [&](const TlsRequest &) { return json(body.toStdString(), status); }));
    Reports r;
    QVERIFY(run_checker(update_check_url(server.url("/")), r));
    // An empty expectation means no event at all, not one event with empty text.
    QCOMPARE(r.events, announced.isEmpty() ? QStringList{} : QStringList{announced});
    const auto requests = server.requests();
    // Holds for the 404 row as well: an error answer is not asked for again.
    QCOMPARE(requests.size(), std::size_t(1));
    QCOMPARE(requests[0].method, std::string("GET"));
    QCOMPARE(requests[0].target, std::string("/orvane/version.json"));
    QCOMPARE(requests[0].header("user-agent"), std::string("Orvane-UpdateChecker/2.5.1"));
}

void TestUpdateWorkers::refused_peers_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("self-signed certificate") << "self";
    QTest::newRow("redirect to http") << "redirect";
    QTest::newRow("plain http service") << "http";
    QTest::newRow("nobody listening") << "closed";
}

// A newer version offered through any of these is never announced.
void TestUpdateWorkers::refused_peers() {
    QFETCH(QString, kind);
    // Version 9 would be announced if it came from an accepted peer, so an empty event list means
    // the peer was refused.
    const std::string newer = "{\"version\": \"9\"}";
    FaultServer plain;
    QVERIFY(plain.start([&](const FaultRequest &) { return json(newer); }));
    TlsServer server;
    const bool self = kind == "self";
    QVERIFY(server.start(self ? certs.self_signed_certificate() : certs.server_certificate(),
                         self ? certs.self_signed_key() : certs.server_key(), [&](const TlsRequest &) {
                             // Apart from the redirect row the TLS server offers the newer version
                             // itself, so with the self-signed certificate nothing but the
                             // certificate stands in the way.
                             if (kind != "redirect") return json(newer);
                             FaultReply reply(302);
                             reply.headers = {{"Location", plain.url_std("/orvane/version.json")}};
                             return reply;
                         }));
    QString base = server.url("/");
    if (kind == "http") base = plain.url("/");
    // Takes a port number that is free, so the connection finds no listener.
    if (kind == "closed") base = QString("https://127.0.0.1:%1").arg(free_local_port());
    Reports r;
    QVERIFY(run_checker(update_check_url(base), r));
    QCOMPARE(r.events, QStringList{});
    // For the redirect this shows that the http target was not contacted. In the "http" row the
    // plain server is the service itself, so no count is checked there.
    if (kind != "http") QCOMPARE(plain.requests().size(), std::size_t(0));
}

// The build's default service lies under ".invalid": not even looked up.
void TestUpdateWorkers::unconfigured_service_sends_nothing() {
    // Holds for a build with default settings; configuring a service address or a public key makes
    // this test fail.
    QVERIFY(service_base_url().endsWith(".invalid"));
    QVERIFY(!is_service_address(update_check_url(service_base_url())));
    QVERIFY(is_service_address("https://127.0.0.1:5/x"));
    // The ending is compared without regard to case.
    QVERIFY(!is_service_address("https://a.INVALID/x"));
    QVERIFY(update_public_key().isEmpty());
    QElapsedTimer clock;
    clock.start();
    Reports r;
    QVERIFY(run_checker(update_check_url(service_base_url()), r));
    QVERIFY(r.events.isEmpty());
    // The thread still has to start and end normally; the short bound tells an immediate end from
    // a network attempt that had to time out.
    QVERIFY(clock.elapsed() < 1000);
}

// The file is made once the URL itself is accepted, before the server's answer is known. That is
// why a 404 or a refused redirect leaves a file behind, while an empty or http URL does not.
void TestUpdateWorkers::installer_outcomes_data() {
    QTest::addColumn<QString>("path");    // on the server; "" for an empty URL, "http:" for a plain one
    QTest::addColumn<QString>("outcome"); // "finished" or "failed"
    QTest::addColumn<bool>("file_made");
    QTest::addColumn<QList<int>>("progress"); // first and last report, rising in between; empty: none
    QTest::newRow("whole body with a length") << "/full"
                                              << "finished" << true << QList<int>{0, 100};
    // 600 of 1000 bytes is 60 percent, the last report before the connection breaks off.
    QTest::newRow("1000 announced, 600 sent") << "/short"
                                              << "failed" << true << QList<int>{0, 60};
    // Without a Content-Length there is no total to take a percentage of.
    QTest::newRow("no length: no progress at all") << "/nolength"
                                                   << "finished" << true << QList<int>{};
    QTest::newRow("404") << "/missing"
                         << "failed" << true << QList<int>{};
    QTest::newRow("empty URL: no file made") << ""
                                             << "failed" << false << QList<int>{};
    QTest::newRow("http URL: no file made") << "http:"
                                            << "failed" << false << QList<int>{};
    QTest::newRow("redirect to http: refused, said so") << "/to-http"
                                                        << "failed" << true << QList<int>{};
}

void TestUpdateWorkers::installer_outcomes() {
    QFETCH(QString, path);
    QFETCH(QString, outcome);
    QFETCH(bool, file_made);
    QFETCH(QList<int>, progress);
    const std::string content = random_bytes(81920, 7).toStdString(); // ten blocks of 8192
    // The target of the redirect row. It serves a complete body, so following the redirect would
    // end in "finished" and show up.
    FaultServer plain;
    QVERIFY(plain.start([&](const FaultRequest &) {
        FaultReply reply;
        reply.body = content;
        return reply;
    }));
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [&](const TlsRequest &r) {
        FaultReply reply;
        if (r.target == "/to-http")
            reply.status = 302, reply.headers = {{"Location", plain.url_std("/setup.exe")}};
        if (r.target == "/full") reply.body = content;
        // The reply announces 1000 bytes and the connection is cut after 600, so the client can
        // tell that the body is incomplete.
        if (r.target == "/short") reply.body = std::string(1000, 's'), reply.cut_after = 600;
        if (r.target == "/nolength") reply.body = content, reply.auto_content_length = false;
        if (r.target == "/missing") reply.status = 404;
        return reply;
    }));
    QString url = server.url(path);
    if (path.isEmpty()) url.clear();
    // Port and path belong to the working TLS server; the scheme alone is what gets this URL
    // refused.
    if (path == "http:") url = QString("http://127.0.0.1:%1/full").arg(server.port());
    InstallerDownloader d(url);
    Reports r;
    QVERIFY(run_downloader(d, r));
    QCOMPARE(r.events.size(), 1);
    QVERIFY2(r.events[0].startsWith(outcome + ":"), qPrintable(r.events[0]));
    if (path.isEmpty() || path == "http:") QVERIFY(r.events[0].contains("https"));
    if (path == "/to-http") {
        // The message names the refused target, not the address the download started from.
        QCOMPARE(r.events[0],
                 "failed:The update address led to an address that is not https: " + plain.url("/setup.exe"));
        QCOMPARE(plain.requests().size(), std::size_t(0));
    }
    if (progress.isEmpty())
        QCOMPARE(r.progress, QList<int>{});
    else
        QCOMPARE((QList<int>{r.progress.first(), r.progress.last()}), progress);
    // Equal neighbours are allowed; a report must not fall below the one before it.
    for (int i = 1; i < r.progress.size(); ++i)
        QVERIFY(r.progress[i] >= r.progress[i - 1]);
    const QStringList files = temp_files();
    QCOMPARE(files.size(), file_made ? 1 : 0);
    if (file_made) QVERIFY2(files[0].endsWith("_Orvane_Update.exe"), qPrintable(files[0]));
    if (outcome == "finished") {
        // Cuts off the "finished:" mark to get the path back.
        const QString file = r.events[0].mid(QString("finished:").size());
        QCOMPARE(QFileInfo(file).absolutePath(), QFileInfo(temp.path()).absoluteFilePath());
        // Comparing hashes covers the whole content, so a lost, doubled or reordered block of the
        // ten would be noticed.
        QCOMPARE(
            sha256_of_file(file),
            QCryptographicHash::hash(QByteArray::fromStdString(content), QCryptographicHash::Sha256).toHex());
    }
}

// The outcome depends on the key first: with one configured, a missing or unusable signature is a
// failure; with none, no signature is asked for.
void TestUpdateWorkers::installer_signature_data() {
    QTest::addColumn<bool>("key_configured");
    QTest::addColumn<QString>("signature"); // "good", "other bytes", "none", "garbage", "truncated"
    QTest::addColumn<bool>("accepted");
    QTest::newRow("key and a good signature") << true << "good" << true;
    QTest::newRow("key, signature of other bytes") << true << "other bytes" << false;
    QTest::newRow("key, no signature") << true << "none" << false;
    QTest::newRow("key, signature not base64") << true << "garbage" << false;
    QTest::newRow("key, signature cut short") << true << "truncated" << false;
    QTest::newRow("no key: no check") << false << "none" << true;
}

// With the distributor's key, only an installer whose bytes carry its signature is handed on.
void TestUpdateWorkers::installer_signature() {
    QFETCH(bool, key_configured);
    QFETCH(QString, signature);
    QFETCH(bool, accepted);
    SigningKey key;
    QVERIFY(key.valid());
    const QByteArray content = random_bytes(50000, 3);
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [&](const TlsRequest &) {
        FaultReply reply;
        reply.body = content.toStdString();
        return reply;
    }));
    // Stays empty for "none".
    QByteArray sig;
    if (signature == "good") sig = key.sign_base64(content);
    // A well-formed signature by the right key, but over the first 49999 of the 50000 bytes, so it
    // fails on the content alone.
    if (signature == "other bytes") sig = key.sign_base64(content.left(49999));
    if (signature == "garbage") sig = "not*base64!";
    // 40 base64 characters still decode, to 30 bytes, so this row tests the signature's length and
    // not its encoding.
    if (signature == "truncated") sig = key.sign_base64(content).left(40);
    InstallerDownloader d(server.url("/setup.exe"), QString::fromLatin1(sig),
                          key_configured ? QString::fromLatin1(key.public_key_base64()) : QString());
    Reports r;
    QVERIFY(run_downloader(d, r));
    QCOMPARE(r.events.size(), 1);
    QVERIFY2(r.events[0].startsWith(accepted ? "finished:" : "failed:"), qPrintable(r.events[0]));
    // The message has to mention the signature, so a download that failed for another reason does
    // not pass as a refusal.
    if (!accepted) QVERIFY(r.events[0].contains("signature"));
}

// Cancelled on the first report after 600 bytes: no report at all, the
// thread ends at once although the server keeps the connection open, and the
// partial file stays.
void TestUpdateWorkers::cancel_mid_transfer_reports_nothing_and_keeps_the_partial_file() {
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [](const TlsRequest &) {
        FaultReply reply;
        reply.body = std::string(100000, 'c');
        // 16384 of 100000 bytes is 16 percent, so a report above zero arrives before the server
        // falls silent.
        reply.cut_after = 16384;
        reply.stall_ms = -1;
        return reply;
    }));
    InstallerDownloader d(server.url("/setup.exe"));
    Reports r;
    QElapsedTimer clock;
    QVERIFY(run_downloader(d, r, [&](int p) {
        // Reports already queued may still arrive after the cancel; the second condition keeps
        // them from restarting the clock.
        if (p > 0 && !d.cancelled()) {
            d.cancel();
            clock.start();
        }
    }));
    // The clock is valid only if the cancel happened; without this check a run with no progress
    // report could pass unnoticed.
    QVERIFY(clock.isValid());
    QVERIFY2(clock.elapsed() < 2000, qPrintable(QString::number(clock.elapsed())));
    // Neither finished nor failed: for a cancelled download the end of the thread is the one sign.
    QCOMPARE(r.events, QStringList{});
    const QStringList files = temp_files();
    QCOMPARE(files.size(), 1);
    QVERIFY(QFileInfo(temp.filePath(files[0])).size() > 0);
    server.stop();
}

void TestUpdateWorkers::cancel_and_stall_while_nothing_arrives_data() {
    QTest::addColumn<bool>("cancel");
    QTest::newRow("cancel before any header") << true;
    QTest::newRow("stall bound") << false;
}

void TestUpdateWorkers::cancel_and_stall_while_nothing_arrives() {
    QFETCH(bool, cancel);
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [](const TlsRequest &) {
        FaultReply reply;
        reply.stall_before_headers_ms = -1;
        return reply;
    }));
    InstallerDownloader d(server.url("/setup.exe"));
    // Set before the thread starts. The cancel row gets 60 seconds, far beyond the 3 second limit
    // below, so a stall timeout cannot pass for a prompt cancel.
    d.stall_seconds = cancel ? 60 : 0.5;
    Reports r;
    // Owns the timer and is destroyed before the downloader and the server, which the timer's
    // lambda refers to.
    QObject context;
    if (cancel) {
        auto *poll = new QTimer(&context);
        // Fires inside the event loop of run_downloader. Waiting for the request to show up on the
        // server puts the cancel in the phase where the worker waits for headers. The timer keeps
        // firing, so cancel has to bear repeated calls.
        QObject::connect(poll, &QTimer::timeout, &context, [&] {
            if (!server.requests().empty()) d.cancel();
        });
        poll->start(20);
    }
    QElapsedTimer clock;
    clock.start();
    QVERIFY(run_downloader(d, r));
    QVERIFY2(clock.elapsed() < 3000, qPrintable(QString::number(clock.elapsed())));
    if (cancel)
        QCOMPARE(r.events, QStringList{});
    else
        QVERIFY2(r.events.size() == 1 && r.events[0].startsWith("failed:") &&
                     r.events[0].contains("timed out"),
                 qPrintable(r.events.join(';')));
    server.stop();
}

// The body byte for byte, with the system's name and release (as uname -sr
// gives them) and the locale of the test's environment (LC_ALL=de_AT.UTF-8).
void TestUpdateWorkers::ping_sends_the_exact_line() {
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(),
                         [](const TlsRequest &) { return json("{\"ok\":true}"); }));
    // The expected system text is worked out independently of the ping.
    QByteArray os;
    if (QSysInfo::productType() == QLatin1String("windows")) {
        // Windows has no uname: the product and its release, as "Windows 10".
        os = "Windows " + QSysInfo::productVersion().toUtf8();
    } else {
        QProcess uname;
        uname.start("uname", {"-sr"});
        QVERIFY(uname.waitForFinished(5000));
        // uname ends its line with a newline, which must not get into the expected JSON.
        os = uname.readAllStandardOutput().trimmed();
    }
    UsagePing ping("0123456789abcdef0123456789abcdef", usage_ping_url(server.url("/")));
    Reports r;
    QObject context;
    // The ping has no result to collect, so the end of the thread is all that is watched.
    watch_end(&ping, r, &context);
    ping.start();
    QVERIFY(QTest::qWaitFor([&] { return r.ended; }, 20000));
    const auto requests = server.requests();
    QCOMPARE(requests.size(), std::size_t(1));
    const TlsRequest &p = requests[0];
    QCOMPARE(p.method, std::string("POST"));
    QCOMPARE(p.target, std::string("/wp-json/orvane/v1/ping"));
    // The version appears here and in the body below; both change with the program's version.
    QCOMPARE(p.header("user-agent"), std::string("Orvane-Ping/2.5.1"));
    QCOMPARE(p.header("content-type"), std::string("application/json"));
    // Compared as bytes, so the order of the fields and the blanks after colons and commas count
    // too. The language is the locale without its encoding: de_AT.UTF-8 gives "de_AT".
    QCOMPARE(
        QByteArray::fromStdString(p.body),
        QByteArray(
            "{\"install_id\": \"0123456789abcdef0123456789abcdef\", \"version\": \"2.5.1\", \"os\": \"") +
            os + "\", \"lang\": \"de_AT\"}");
}

// Error answers, nobody listening, a silent server: the ping just ends.
void TestUpdateWorkers::ping_failure_is_silent() {
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(), [](const TlsRequest &) {
        FaultReply reply(500);
        return reply;
    }));
    // The first URL gets a 500 answer, the second meets a port without a listener.
    for (const QString &url :
         QStringList{usage_ping_url(server.url("/")),
                     usage_ping_url(QString("https://127.0.0.1:%1").arg(free_local_port()))}) {
        UsagePing ping("id", url);
        Reports r;
        QObject context;
        watch_end(&ping, r, &context);
        ping.start();
        QVERIFY(QTest::qWaitFor([&] { return r.ended; }, 20000));
    }
    // The second URL leads elsewhere, so the single request is the one answered with 500.
    QCOMPARE(server.requests().size(), std::size_t(1)); // not retried
}

// The application object supplies the event loop that qWaitFor and the queued reports rely on.
QTEST_GUILESS_MAIN(TestUpdateWorkers)
#include "test_update_workers.moc"
