// What a download's requests carry for a server that wants the browser's
// session: cookies kept to their own host, path and scheme, the referrer, the
// user agent and extra header lines, over ranges and over one stream.
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/public_suffix.h"
#include "tests/support/fault_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_files.h"
#include "tests/support/tls_server.h"

#include <QFile>
#include <QTemporaryDir>
#include <QTest>
#include <QUrl>

using namespace orvane;
using namespace orvane::test;

namespace {

// Runs real downloads through start_download against local servers that record what they receive,
// then compares the recorded headers with the credentials handed in. A typical test starts a
// server with a handler, fills a RequestCredentials, calls fetch into a temporary folder and reads
// server.requests(). Tests that need made-up host names use fetch_through, which makes the server
// an http proxy by way of the process environment. The check of cookie domains without a list
// skips the network and calls cookies_for_host directly. global_init runs before the tests.
const std::string SECRET = "s3cret-7Q";
const std::string AGENT = "TestBrowser/1.0 (session)";
const std::string REFERRER = "http://127.0.0.1/page-with-the-link.html";

std::string str(const QString &s) {
    return s.toStdString();
}

// The bytes travel in a std::string by length, so zero bytes inside the content survive the copy
// and the later comparison.
std::string content_of(std::int64_t size, std::uint32_t seed) {
    return random_bytes(size, seed).toStdString();
}

// The file, only for a request that holds the session cookie; 403 otherwise.
FaultReply guarded(const FaultRequest &request, const std::string &content, bool ranges) {
    // The search is for a substring, so the cookie may stand beside others in the header. Tests
    // that must rule out extra cookies compare the whole header themselves.
    if (request.header("cookie").find("session=" + SECRET) == std::string::npos) return FaultReply(403);
    if (ranges) return FaultServer::serve_ranges(request, content);
    FaultReply reply;
    reply.body = content;
    return reply;
}

// A file that cannot be opened reads as empty, so a comparison with non-empty content fails in the
// ordinary way when a download left nothing behind.
QByteArray file_bytes(const QString &path) {
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// An empty error is the only sign of success. After a failure, result keeps its default values and
// means nothing, so tests check error first.
struct Outcome {
    DownloadResult result;
    std::string error; // empty on success
};

// The download, with any failure as text, so that one failing row does not end the program.
Outcome fetch(const std::string &url, const QString &folder, int connections,
              const RequestCredentials &credentials) {
    Outcome outcome;
    try {
        outcome.result = start_download(url, folder.toStdString(), connections, {}, OverwriteAction::ask,
                                        std::nullopt, {}, credentials);
    } catch (const std::exception &e) {
        // Only exceptions derived from std::exception become text; anything else still leaves the
        // function.
        outcome.error = e.what();
        if (outcome.error.empty()) outcome.error = "(failure without text)";
    }
    return outcome;
}

// The same through `proxy` as the http proxy for every host (no_proxy cleared
// meanwhile); the environment is as before once it returns.
Outcome fetch_through(const FaultServer &proxy, const std::string &url, const QString &folder,
                      int connections, const RequestCredentials &credentials) {
    // Both spellings are saved and removed, because an exemption under either one could send a
    // request past the proxy.
    const QByteArray saved_no_proxy = qgetenv("no_proxy"), saved_no_proxy_upper = qgetenv("NO_PROXY");
    qunsetenv("no_proxy");
    qunsetenv("NO_PROXY");
    qputenv("http_proxy", proxy.url("/").toLatin1());
    // A failed download comes back as text in the outcome, not as an exception, so the lines that
    // put the variables back still run.
    const Outcome outcome = fetch(url, folder, connections, credentials);
    qunsetenv("http_proxy");
    // qgetenv gives a null array for a variable that was not set and an empty, non-null one for a
    // variable set to nothing. Testing isNull therefore restores an empty value as empty and
    // leaves an unset variable unset.
    if (!saved_no_proxy.isNull()) qputenv("no_proxy", saved_no_proxy);
    if (!saved_no_proxy_upper.isNull()) qputenv("NO_PROXY", saved_no_proxy_upper);
    return outcome;
}

// One cookie, the referrer, the user agent and one extra line: the four things
// guarded_file_arrives_whole looks for in each request. The cookie's name and value must fit the
// text guarded searches for. Path, expiry and the flags stay at their defaults.
RequestCredentials session_credentials() {
    RequestCredentials credentials;
    BrowserCookie cookie;
    cookie.name = "session";
    cookie.value = SECRET;
    cookie.domain = "127.0.0.1";
    credentials.cookies.push_back(cookie);
    credentials.referrer = REFERRER;
    credentials.user_agent = AGENT;
    credentials.headers = {"X-Extra: yes"};
    return credentials;
}

} // namespace

// Qt Test pairs a slot with the slot of the same name ending in _data and runs it once per row, so
// the two must be renamed together. Column names and types in addColumn must likewise match the
// QFETCH lines.
class TestRequestCredentials : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void guarded_file_arrives_whole_data();
    void guarded_file_arrives_whole();
    void refused_without_the_cookie();
    void cookies_stay_with_their_host_after_a_redirect_data();
    void cookies_stay_with_their_host_after_a_redirect();
    void cookie_scope_data();
    void cookie_scope();
    void public_suffix_cookies_data();
    void public_suffix_cookies();
    void cookie_domains_without_a_list_data();
    void cookie_domains_without_a_list();
    void secure_cookie_goes_over_https();
    void cookie_file();
};

// Qt Test calls a slot of this name once, before the first test, so the setup is done before any
// download starts.
void TestRequestCredentials::initTestCase() {
    global_init();
}

void TestRequestCredentials::guarded_file_arrives_whole_data() {
    QTest::addColumn<bool>("ranges");
    QTest::addColumn<int>("connections");
    QTest::addColumn<int>("requests"); // the probe and the GETs
    // One probe and four ranged GETs make 5. The other row also asks for four connections, but a
    // server without ranges allows a single GET, so probe and GET make 2.
    QTest::newRow("over four ranges") << true << 4 << 5;
    QTest::newRow("over one stream") << false << 4 << 2;
}

// Adds malformed parts to good credentials and expects the download to succeed as if they were not
// there: same bytes, same number of requests, and the good headers unchanged in each one.
void TestRequestCredentials::guarded_file_arrives_whole() {
    QFETCH(bool, ranges);
    QFETCH(int, connections);
    QFETCH(int, requests);
    // 300007 divided by 4 leaves 3, so four ranges cannot all be the same length and a mistake at
    // a boundary shows in the byte comparison.
    const std::string content = content_of(300'007, 3);
    FaultServer server;
    QVERIFY(server.start([&](const FaultRequest &r) { return guarded(r, content, ranges); }));
    RequestCredentials credentials = session_credentials();
    // Malformed parts are left out; none of them may inject a header or break the ranges.
    BrowserCookie bad;
    // The line break inside the value would end the Cookie line and turn the rest into a header of
    // its own if it were sent as it stands.
    bad.name = "evil";
    bad.value = "a\r\nX-Injected: 1";
    bad.domain = "127.0.0.1";
    credentials.cookies.push_back(bad);
    credentials.headers.push_back("X-Bad: a\r\nX-Injected: 2");
    // A Range line from outside would compete with the one each connection sets for its own part;
    // this one asks for the first byte alone.
    credentials.headers.push_back("Range: bytes=0-0");
    credentials.headers.push_back("No colon here");

    QTemporaryDir out;
    const Outcome got = fetch(server.url_std("/guarded.bin"), out.path(), connections, credentials);
    QVERIFY2(got.error.empty(), got.error.c_str());
    QCOMPARE(got.result.segmented, ranges);
    QCOMPARE(got.result.size, static_cast<std::int64_t>(content.size()));
    QCOMPARE(file_bytes(out.filePath("guarded.bin")), QByteArray::fromStdString(content));
    const auto seen = server.requests();
    QCOMPARE(static_cast<int>(seen.size()), requests);
    for (const FaultRequest &r : seen) {
        // Comparing the whole header shows that the malformed cookie was dropped entirely, not cut
        // at its line break and sent as "evil=a".
        QCOMPARE(r.header("cookie"), "session=" + SECRET);
        QCOMPARE(r.header("referer"), REFERRER);
        QCOMPARE(r.header("user-agent"), AGENT);
        QCOMPARE(r.header("x-extra"), std::string("yes"));
        // The recorded names are looked up in lower case, whatever case they were sent in.
        QVERIFY(!r.headers.count("x-injected") && !r.headers.count("x-bad"));
        if (r.method == "GET" && ranges) QVERIFY(r.header("range") != "bytes=0-0");
    }
}

// Uses two servers: one refuses because the cookie is absent, the other refuses even a request
// with full credentials. The second is needed to see what the error text says when there was
// something to give away.
void TestRequestCredentials::refused_without_the_cookie() {
    const std::string content = content_of(5000, 4);
    FaultServer server, refusing;
    QVERIFY(server.start([&](const FaultRequest &r) { return guarded(r, content, true); }));
    QVERIFY(refusing.start([](const FaultRequest &) { return FaultReply(403); }));
    QTemporaryDir out;
    const Outcome bare = fetch(server.url_std("/guarded.bin"), out.path(), 4, {});
    QVERIFY2(bare.error.find("403") != std::string::npos, bare.error.c_str());
    // A refusal names no part of what was sent.
    const Outcome refused = fetch(refusing.url_std("/guarded.bin"), out.path(), 4, session_credentials());
    QVERIFY2(refused.error.find("403") != std::string::npos, refused.error.c_str());
    for (const std::string &secret : {SECRET, AGENT, REFERRER, std::string("X-Extra")})
        QVERIFY2(refused.error.find(secret) == std::string::npos, refused.error.c_str());
    // Both failed downloads used this folder, so a partial file left by either would show up here.
    QCOMPARE(folder_entries(out.path()), QStringList{});
}

void TestRequestCredentials::cookies_stay_with_their_host_after_a_redirect_data() {
    QTest::addColumn<bool>("ranges");
    QTest::newRow("ranges") << true;
    QTest::newRow("one stream") << false;
}

// The link's host answers with a 302 to the same path on the target. Each host must get its own
// cookie and never the other's, on the probe as well as on the GETs that follow.
void TestRequestCredentials::cookies_stay_with_their_host_after_a_redirect() {
    QFETCH(bool, ranges);
    const std::string content = content_of(100'003, 5);
    // The link's host sends every request on to another host, which serves the file.
    FaultServer target, link_host;
    // Cookies are not separated by port, so a second server on the same address would count as the
    // same host. The target therefore listens on another loopback address, which some systems do
    // not offer without extra setup; the message names that case.
    QVERIFY2(target.start(
                 [&](const FaultRequest &r) {
                     // An exact match refuses both a missing b and a leaked a ("a=1; b=2"), so
                     // either mistake already fails the download.
                     if (r.header("cookie") != "b=2") return FaultReply(403);
                     // The conditional needs one expression of type FaultReply on each side, hence
                     // the lambda called on the spot to build the plain reply.
                     return ranges ? FaultServer::serve_ranges(r, content) : [&] {
                         FaultReply reply;
                         reply.body = content;
                         return reply;
                     }();
                 },
                 "127.0.0.2"),
             "cannot listen on 127.0.0.2");
    QVERIFY(link_host.start([&](const FaultRequest &r) {
        FaultReply reply(302);
        reply.headers = {{"Location", target.url_std(r.target)}};
        return reply;
    }));
    RequestCredentials credentials;
    BrowserCookie a, b;
    a.name = "a", a.value = "1", a.domain = "127.0.0.1";
    b.name = "b", b.value = "2", b.domain = "127.0.0.2";
    credentials.cookies = {a, b};
    // A header line of the host's own stays with the link's host too; any other goes along.
    credentials.headers = {"Authorization: Bearer tok", "X-Any: 1"};
    QTemporaryDir out;
    const Outcome got = fetch(link_host.url_std("/moved.bin"), out.path(), 3, credentials);
    QVERIFY2(got.error.empty(), got.error.c_str());
    QCOMPARE(got.result.segmented, ranges);
    QCOMPARE(file_bytes(out.filePath("moved.bin")), QByteArray::fromStdString(content));
    QVERIFY(!link_host.requests().empty());
    for (const FaultRequest &r : link_host.requests()) {
        QCOMPARE(r.header("cookie"), std::string("a=1"));
        QCOMPARE(r.header("authorization"), std::string("Bearer tok"));
    }
    // With three connections, one probe and three ranges reach the target, which makes 4; over one
    // stream it is the probe and one GET, 2.
    QCOMPARE(static_cast<int>(target.requests().size()), ranges ? 4 : 2);
    for (const FaultRequest &r : target.requests()) {
        QCOMPARE(r.header("cookie"), std::string("b=2"));
        QVERIFY(!r.headers.count("authorization"));
        QCOMPARE(r.header("x-any"), std::string("1"));
    }
}

void TestRequestCredentials::cookie_scope_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("host_only");
    QTest::addColumn<QString>("path");
    QTest::addColumn<bool>("secure");
    QTest::addColumn<qint64>("expires");
    QTest::addColumn<QString>("link");
    QTest::addColumn<bool>("sent");
    const QString sub = "http://files.example.test/pub/f.bin";
    QTest::newRow("host-only, its host")
        << "files.example.test" << true << "/" << false << 0LL << sub << true;
    QTest::newRow("host-only, not a subdomain")
        << "example.test" << true << "/" << false << 0LL << sub << false;
    QTest::newRow("domain, a subdomain") << "example.test" << false << "/" << false << 0LL << sub << true;
    QTest::newRow("domain given with a dot")
        << ".example.test" << false << "/" << false << 0LL << sub << true;
    QTest::newRow("domain, itself") << "example.test" << false << "/" << false << 0LL
                                    << "http://example.test/pub/f.bin" << true;
    // "badexample.test" ends in "example.test" but has no dot before it, so comparing only the
    // ends of the names would wrongly match. The match has to fall on a label boundary.
    QTest::newRow("domain, a look-alike host")
        << "example.test" << false << "/" << false << 0LL << "http://badexample.test/pub/f.bin" << false;
    QTest::newRow("another host") << "other.test" << false << "/" << false << 0LL << sub << false;
    QTest::newRow("path above the link") << "example.test" << false << "/pub" << false << 0LL << sub << true;
    QTest::newRow("path of another folder")
        << "example.test" << false << "/private" << false << 0LL << sub << false;
    // Domain and path both fit here, so the scheme is the sole reason for holding the cookie back.
    QTest::newRow("secure over http") << "files.example.test" << true << "/" << true << 0LL << sub << false;
    // Expiry counts seconds since the start of 1970, so 1000 is long past, while the next row's
    // 4102444800 is the start of 2100.
    QTest::newRow("expired") << "example.test" << false << "/" << false << 1000LL << sub << false;
    QTest::newRow("expires later") << "example.test" << false << "/" << false << 4102444800LL << sub << true;
}

void TestRequestCredentials::cookie_scope() {
    QFETCH(QString, domain);
    QFETCH(bool, host_only);
    QFETCH(QString, path);
    QFETCH(bool, secure);
    QFETCH(qint64, expires);
    QFETCH(QString, link);
    QFETCH(bool, sent);
    // Host names of our own choosing reach the loopback server as a proxy of
    // plain http; the client still matches each cookie against the link's host.
    FaultServer proxy;
    // The answer is the same with or without the cookie, so the download succeeds in every row and
    // only the recorded header decides the result.
    QVERIFY(proxy.start([](const FaultRequest &) {
        FaultReply reply;
        reply.body = "scoped";
        return reply;
    }));
    RequestCredentials credentials;
    BrowserCookie cookie;
    cookie.name = "c", cookie.value = "v", cookie.domain = str(domain), cookie.path = str(path);
    cookie.host_only = host_only, cookie.secure = secure, cookie.expires = expires;
    credentials.cookies = {cookie};
    QTemporaryDir out;
    const Outcome got = fetch_through(proxy, str(link), out.path(), 2, credentials);
    QVERIFY2(got.error.empty(), got.error.c_str());
    const auto seen = proxy.requests();
    // Two connections are allowed, but the reply offers no ranges, so there is one probe and one
    // GET.
    QCOMPARE(static_cast<int>(seen.size()), 2);
    for (const FaultRequest &r : seen) {
        // A client puts the full address in the request line when it talks to an http proxy, so
        // the target can be compared with the whole link.
        QCOMPARE(QString::fromStdString(r.target), link);
        // An absent header reads as an empty string, which stands for "not sent".
        QCOMPARE(r.header("cookie"), std::string(sent ? "c=v" : ""));
    }
}

// Each row gives two expectations, one for a build with the suffix list and one without. They
// differ where the cookie's domain is a suffix above the link's host: the list drops it, while
// without the list it is narrowed to that host and still sent there.
void TestRequestCredentials::public_suffix_cookies_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<bool>("host_only");
    QTest::addColumn<QString>("link");
    QTest::addColumn<QString>("redirect"); // where the link's host sends the request on, or empty
    QTest::addColumn<QString>("sent_to");  // the hosts that got the cookie, in order of the requests
    // The same on a build without the list, where a domain cookie is kept to the link's host.
    QTest::addColumn<QString>("without_list");
    const QString shop = "http://shop.example.co.uk/f.bin", evil = "http://evil.co.uk/f.bin";
    const QString at_shop = "shop.example.co.uk";
    QTest::newRow("a registrable domain reaches its subdomain")
        << "example.co.uk" << false << shop << "" << at_shop << at_shop;
    // The second site shares only co.uk with the cookie's domain, so it must get nothing even
    // though the redirect leads straight to it.
    QTest::newRow("a registrable domain, not a site beside it after a redirect")
        << "example.co.uk" << false << shop << evil << at_shop << at_shop;
    QTest::newRow("a public suffix reaches no site under it")
        << "co.uk" << false << shop << evil << "" << at_shop;
    // Capitals and the leading dot must be evened out before the lookup, or the suffix would not
    // be recognised.
    QTest::newRow("a public suffix given with a dot") << ".CO.UK" << false << shop << ""
                                                      << "" << at_shop;
    QTest::newRow("a private suffix of the list") << "github.io" << false << "http://someone.github.io/f.bin"
                                                  << "http://other.github.io/f.bin"
                                                  << ""
                                                  << "someone.github.io";
    QTest::newRow("a top-level name") << "uk" << false << shop << ""
                                      << "" << at_shop;
    // A suffix can be a host itself. The cookie then goes to co.uk but not to shop.co.uk, although
    // that name lies under it.
    QTest::newRow("a public suffix that is the link's own host: that host alone")
        << "co.uk" << false << "http://co.uk/f.bin"
        << "http://shop.co.uk/f.bin"
        << "co.uk"
        << "co.uk";
    // A host-only cookie needs the exact host, and shop.example.co.uk is not co.uk, so the list
    // makes no difference here.
    QTest::newRow("a host-only cookie of a suffix stays with that host") << "co.uk" << true << shop << ""
                                                                         << ""
                                                                         << "";
}

// The cookie goes through the proxy, which sees each request's host; a redirect
// sends the client on to another host through the same proxy.
void TestRequestCredentials::public_suffix_cookies() {
    QFETCH(QString, domain);
    QFETCH(bool, host_only);
    QFETCH(QString, link);
    QFETCH(QString, redirect);
    QFETCH(QString, sent_to);
    QFETCH(QString, without_list);
    // Any suffix list would hold co.uk, so a negative answer means this build has none, and the
    // row's other expectation takes over.
    if (!is_public_suffix("co.uk")) sent_to = without_list;
    FaultServer proxy;
    QVERIFY(proxy.start([&](const FaultRequest &r) {
        // Only the link itself is redirected. The request for the new address falls through to the
        // plain reply, so the client cannot go round in a loop.
        if (!redirect.isEmpty() && QString::fromStdString(r.target) == link) {
            FaultReply reply(302);
            reply.headers = {{"Location", str(redirect)}};
            return reply;
        }
        FaultReply reply;
        reply.body = "suffix";
        return reply;
    }));
    RequestCredentials credentials;
    BrowserCookie cookie;
    cookie.name = "c", cookie.value = "v", cookie.domain = str(domain), cookie.host_only = host_only;
    credentials.cookies = {cookie};
    QTemporaryDir out;
    const Outcome got = fetch_through(proxy, str(link), out.path(), 1, credentials);
    QVERIFY2(got.error.empty(), got.error.c_str());
    QStringList hosts, with_cookie;
    for (const FaultRequest &r : proxy.requests()) {
        const QString host = QUrl(QString::fromStdString(r.target)).host();
        // A host is asked more than once, by the probe and the GET, so it is noted at its first
        // request only. This keeps the order of the requests, which sent_to relies on.
        if (!hosts.contains(host)) hosts << host;
        if (r.header("cookie") == "c=v" && !with_cookie.contains(host)) with_cookie << host;
        QVERIFY2(r.header("cookie").empty() || r.header("cookie") == "c=v", r.header("cookie").c_str());
    }
    // Two hosts prove that the redirect was followed; otherwise a missing cookie at the second
    // host would prove nothing.
    QCOMPARE(hosts.size(), redirect.isEmpty() ? 1 : 2);
    QCOMPARE(with_cookie.join(','), sent_to);
}

// A build without the list keeps every domain cookie to the link's own host.
void TestRequestCredentials::cookie_domains_without_a_list_data() {
    QTest::addColumn<QString>("domain");
    QTest::addColumn<QString>("host");
    QTest::addColumn<QString>("kept"); // "domain host_only", or empty when dropped
    QTest::newRow("narrowed to the link's host") << ".example.co.uk"
                                                 << "shop.example.co.uk"
                                                 << "shop.example.co.uk host-only";
    QTest::newRow("a suffix too") << "co.uk"
                                  << "shop.example.co.uk"
                                  << "shop.example.co.uk host-only";
    // Host names compare without regard to case, and the cookie that is kept carries the link's
    // host as its domain.
    QTest::newRow("the host itself") << "Example.com"
                                     << "example.com"
                                     << "example.com host-only";
    QTest::newRow("a host not under it") << "example.com"
                                         << "example.org"
                                         << "";
    QTest::newRow("a look-alike host") << "example.com"
                                       << "badexample.com"
                                       << "";
}

// Passes one domain cookie, named d, and one host-only cookie, named h, and looks at what comes
// back. Only d is expected to be narrowed or dropped.
void TestRequestCredentials::cookie_domains_without_a_list() {
    QFETCH(QString, domain);
    QFETCH(QString, host);
    QFETCH(QString, kept);
    BrowserCookie domain_cookie, host_cookie;
    domain_cookie.name = "d", domain_cookie.domain = str(domain), domain_cookie.host_only = false;
    host_cookie.name = "h", host_cookie.domain = "other.test", host_cookie.host_only = true;
    // The lookup returns an empty optional, meaning "not known", as a build without the list
    // would. This exercises the narrowing on any build, whereas public_suffix_cookies sees just
    // the build it runs on.
    const auto got = cookies_for_host({domain_cookie, host_cookie}, str(host),
                                      [](const std::string &) { return std::optional<bool>(); });
    // Every surviving d is collected, so a duplicate would appear as a second entry after a
    // semicolon. A dropped one leaves the empty text the row expects.
    QStringList seen;
    for (const BrowserCookie &c : got)
        if (c.name == "d")
            seen << QString::fromStdString(c.domain) + (c.host_only ? " host-only" : " domain");
    QCOMPARE(seen.join(';'), kept);
    // A host-only cookie is never touched.
    QVERIFY(!got.empty() && got.back() == host_cookie);
}

// The counterpart of the "secure over http" row: the same flag on the cookie, but over TLS it has
// to be sent, or the handler answers 403.
void TestRequestCredentials::secure_cookie_goes_over_https() {
    TestCertificates certificates;
    if (!certificates.create()) QFAIL(qPrintable(certificates.error()));
    const std::string content = content_of(20'000, 6);
    TlsServer server;
    QVERIFY2(server.start(certificates.server_certificate(), certificates.server_key(),
                          [&](const TlsRequest &r) {
                              if (r.header("cookie") != "s=1") return FaultReply(403);
                              // serve_ranges takes a FaultRequest, so the method and headers,
                              // including Range, are copied over from the TLS server's own request
                              // type.
                              FaultRequest plain;
                              plain.method = r.method;
                              plain.headers = r.headers;
                              return FaultServer::serve_ranges(plain, content);
                          }),
             qPrintable(server.error()));
    // The server's certificate is signed by the test's own authority, which the client has to be
    // told of before it connects.
    qputenv("CURL_CA_BUNDLE", certificates.ca_file().toLocal8Bit());
    RequestCredentials credentials;
    BrowserCookie cookie;
    cookie.name = "s", cookie.value = "1", cookie.domain = "127.0.0.1", cookie.secure = true;
    credentials.cookies = {cookie};
    QTemporaryDir out;
    const Outcome got = fetch(str(server.url("/secure.bin")), out.path(), 2, credentials);
    // Comes before the checks because a failing QVERIFY2 or QCOMPARE returns from the function at
    // once and would leave the variable set for later tests.
    qunsetenv("CURL_CA_BUNDLE");
    QVERIFY2(got.error.empty(), got.error.c_str());
    QCOMPARE(file_bytes(out.filePath("secure.bin")), QByteArray::fromStdString(content));
    // One probe and one GET for each of the two connections.
    QCOMPARE(static_cast<int>(server.requests().size()), 3);
}

// First a readable cookie file serves a guarded download, then two unreadable paths are tried with
// the same credentials object, where only cookie_file changes.
void TestRequestCredentials::cookie_file() {
    const std::string content = content_of(70'001, 7);
    FaultServer server;
    QVERIFY(server.start([&](const FaultRequest &r) { return guarded(r, content, true); }));
    QTemporaryDir out, files;
    const QString cookies = files.filePath("cookies.txt");
    {
        // The inner scope closes the file at its end, so the text is flushed to disk before the
        // download reads it.
        QFile file(cookies);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Tab-separated fields: domain, whether subdomains count, path, secure, expiry, name,
        // value. The second cookie belongs to another host, and the exact header comparison below
        // would catch it if it were sent.
        file.write("# Netscape HTTP Cookie File\n"
                   "127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\t" +
                   QByteArray::fromStdString(SECRET) +
                   "\n"
                   "other.test\tFALSE\t/\tFALSE\t0\tforeign\tno\n");
    }
    RequestCredentials credentials;
    credentials.cookie_file = str(cookies);
    const Outcome got = fetch(server.url_std("/guarded.bin"), out.path(), 4, credentials);
    QVERIFY2(got.error.empty(), got.error.c_str());
    QCOMPARE(file_bytes(out.filePath("guarded.bin")), QByteArray::fromStdString(content));
    for (const FaultRequest &r : server.requests())
        QCOMPARE(r.header("cookie"), "session=" + SECRET);

    // A file that cannot be read fails before anything is asked or written.
    const auto asked = server.requests().size();
    // One path does not exist and the other is a folder; both must end in the same message.
    for (const QString &unreadable : {files.filePath("missing.txt"), files.path()}) {
        credentials.cookie_file = str(unreadable);
        const Outcome refused = fetch(server.url_std("/other.bin"), out.path(), 4, credentials);
        QVERIFY2(refused.error.find("Cannot read the cookie file") != std::string::npos,
                 refused.error.c_str());
    }
    QCOMPARE(server.requests().size(), asked);
    // The one file left is from the first download, so neither refused attempt created other.bin
    // or a partial file.
    QCOMPARE(folder_entries(out.path()), QStringList{"guarded.bin"});
}

// Supplies main without a GUI application, so no display is needed. The .moc include after it is
// required because a class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(TestRequestCredentials)
#include "test_request_credentials.moc"
