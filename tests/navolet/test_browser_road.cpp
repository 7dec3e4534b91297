// The whole browser road in a real headless Chromium: our extension, a host
// manifest naming the built navolet, and the real orvane. Links go through the
// extension's context-menu command and through downloads that the hand-over
// option takes from the browser: each ends in exactly one place, Orvane's
// folder (the browser's download erased) or, when Orvane could not take it,
// the browser's (finished there, the reason on the toolbar button), whether
// Orvane was running or navolet had to start it. A file behind the page's
// cookie arrives whole through Orvane's own requests.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include "common/handoff.h"
#include "orvane/platform/browser_registration.h"
#include "tests/navolet/browser_road.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_files.h"

using namespace orvane;
using namespace browser_road;

namespace {
const QString CHROMIUM = QStringLiteral("/usr/lib/chromium/chromium");

// Chromium's DevTools protocol over --remote-debugging-pipe: it reads
// commands on its fd 3 and writes answers and events on its fd 4, each
// message ending in a NUL byte.
class DevTools {
public:
    int to = -1, from = -1;

    // The answer to one command (events in between are dropped), or an empty
    // object when none came in time.
    QJsonObject call(const QString &method, const QJsonObject &params = {}, const QString &session = {},
                     int timeout_ms = 10000) {
        QJsonObject command{{"id", ++next_id_}, {"method", method}, {"params", params}};
        if (!session.isEmpty()) command["sessionId"] = session;
        const QByteArray bytes = QJsonDocument(command).toJson(QJsonDocument::Compact) + '\0';
        if (::write(to, bytes.constData(), bytes.size()) != bytes.size()) return {};
        QDeadlineTimer deadline(timeout_ms);
        while (!deadline.hasExpired()) {
            const qsizetype end = buffer_.indexOf('\0');
            if (end >= 0) {
                const QJsonObject message = QJsonDocument::fromJson(buffer_.left(end)).object();
                buffer_.remove(0, end + 1);
                if (message.value("id").toInt() == next_id_) return message;
                continue;
            }
            pollfd p{from, POLLIN, 0};
            if (::poll(&p, 1, 50) <= 0) continue;
            char chunk[65536];
            const ssize_t n = ::read(from, chunk, sizeof chunk);
            if (n <= 0) return {};
            buffer_.append(chunk, n);
        }
        return {};
    }

    // Evaluates an expression (promises awaited) in a target; its value.
    QJsonValue evaluate(const QString &session, const QString &expression, int timeout_ms = 10000) {
        const QJsonObject answer = call(
            "Runtime.evaluate", {{"expression", expression}, {"awaitPromise", true}, {"returnByValue", true}},
            session, timeout_ms);
        return answer.value("result").toObject().value("result").toObject().value("value");
    }

private:
    int next_id_ = 0;
    QByteArray buffer_;
};

// A pipe end moved above the standard and the DevTools descriptors, closed on exec.
int high_fd(int fd) {
    const int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, 10);
    ::close(fd);
    return moved;
}

bool wait_gone(pid_t pid, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (::kill(pid, 0) == 0 && !deadline.hasExpired())
        QTest::qWait(20);
    return ::kill(pid, 0) != 0;
}

// The record of a link in the list, once it says "Completed".
bool completed(const QString &appdata, const QString &url) {
    for (const QJsonValue &r : history(appdata))
        if (r.toObject().value("url").toString() == url)
            return r.toObject().value("status").toString() == "Completed";
    return false;
}

} // namespace

class TestBrowserRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void handed_to_a_running_orvane();
    void kept_when_a_running_orvane_cannot_take_it();
    void navolet_starts_orvane_and_hands_it_the_cookies();
    void kept_when_navolet_cannot_start_orvane();
    void no_manifest_errors_in_developer_mode();

private:
    QTemporaryDir dir_;
    QString appdata_, home_, profile_, docroot_, orvane_folder_, browser_folder_;
    QProcessEnvironment env_;
    test::NginxServer nginx_;
    QProcess chromium_;
    DevTools devtools_;
    QString worker_session_, page_session_;
    QProcess orvane_;

    QJsonValue js(const QString &expression, int timeout_ms = 10000) {
        return devtools_.evaluate(worker_session_, expression, timeout_ms);
    }
    void write_host_manifest(const QString &navolet) {
        QFile manifest(profile_ + "/NativeMessagingHosts/" + BROWSER_HOST_NAME + ".json");
        QVERIFY(manifest.open(QIODevice::WriteOnly));
        manifest.write(QByteArray::fromStdString(chromium_host_manifest(navolet.toStdString())));
    }
    // The context menu's command: "sent" once the host said delivered.
    QString send(const QString &link) {
        return js("handOverLink(" + js_string(link) + ", '').then(r => r.delivered ? 'sent' : r.error)")
            .toString();
    }
    // Lets the browser start a download of `url`, as a click on the page would,
    // and tells where it ended: "erased" (handed over: cancelled, then
    // erased), "complete <file>", "interrupted <reason>" or "none".
    QString download(const QString &url, int timeout_ms = 20000) {
        devtools_.call("Page.navigate", {{"url", url}, {"referrer", nginx_.url("page.html")}}, page_session_);
        return js(QString("(async () => {"
                          "  for (let i = 0; i < %2; i++) {"
                          "    const id = testSeen[%1];"
                          "    if (id !== undefined) {"
                          "      const d = await chrome.downloads.search({id});"
                          "      if (d.length === 0) return 'erased';"
                          "      if (d[0].state === 'complete') return 'complete ' + d[0].filename;"
                          "      if (d[0].state === 'interrupted' && d[0].error !== 'USER_CANCELED')"
                          "        return 'interrupted ' + d[0].error;"
                          "    }"
                          "    await new Promise(r => setTimeout(r, 25));"
                          "  }"
                          "  return 'none';"
                          "})()")
                      .arg(js_string(url))
                      .arg(timeout_ms / 25),
                  timeout_ms + 5000)
            .toString();
    }
    QString title() { return js("chrome.action.getTitle({})").toString(); }
    // Sets the hand-over option and waits until the extension has seen it.
    void hand_over(bool on) {
        const QString value = on ? "true" : "false";
        QCOMPARE(
            js("chrome.storage.local.set({handOverDownloads: " + value + "}).then(() => 'set')").toString(),
            QString("set"));
        QTRY_COMPARE_WITH_TIMEOUT(js("String(handOverSetting)").toString(), value, 5000);
    }
    void start_orvane() {
        orvane_.setProcessEnvironment(env_);
        orvane_.start(ORVANE, {});
        QVERIFY(orvane_.waitForStarted());
        QTRY_VERIFY_WITH_TIMEOUT(port_answers(), 20000);
    }
    void stop_orvane(pid_t pid) {
        ::kill(pid, SIGTERM);
        QVERIFY(wait_gone(pid, 15000));
        if (orvane_.state() != QProcess::NotRunning) QVERIFY(orvane_.waitForFinished(15000));
    }
    // The browser kept the download and finished it, whole, where it saves.
    void verify_kept(const QString &path, const QString &result, const QString &reason) {
        QCOMPARE(result, "complete " + browser_folder_ + "/" + QFileInfo(path).fileName());
        QCOMPARE(test::sha256_of_file(browser_folder_ + "/" + QFileInfo(path).fileName()),
                 test::sha256_of_file(docroot_ + "/" + path));
        QVERIFY2(title().contains(reason), qPrintable(title()));
        QVERIFY(!QFileInfo::exists(orvane_folder_ + "/" + QFileInfo(path).fileName()));
    }
    // Orvane has the file, whole, and the browser has none of it.
    void verify_handed_over(const QString &path, const QString &result) {
        QCOMPARE(result, QString("erased"));
        QTRY_VERIFY_WITH_TIMEOUT(completed(appdata_, nginx_.url(path)), 20000);
        QCOMPARE(test::sha256_of_file(orvane_folder_ + "/" + QFileInfo(path).fileName()),
                 test::sha256_of_file(docroot_ + "/" + path));
        QCOMPARE(test::folder_entries(browser_folder_).filter(QFileInfo(path).completeBaseName()),
                 QStringList());
    }
};

void TestBrowserRoad::initTestCase() {
    if (!QFileInfo(CHROMIUM).isExecutable()) QSKIP("Chromium is not installed");
    if (port_answers()) QSKIP("port 61111 is taken here; run inside a network namespace of its own");
    QVERIFY(dir_.isValid());
    appdata_ = dir_.filePath("appdata");
    home_ = dir_.filePath("home");
    profile_ = dir_.filePath("profile");
    docroot_ = dir_.filePath("www");
    orvane_folder_ = dir_.filePath("orvane-downloads");
    browser_folder_ = home_ + "/Downloads";
    for (const QString &d :
         {home_, profile_ + "/NativeMessagingHosts", docroot_ + "/files", docroot_ + "/dl/big",
          docroot_ + "/private", orvane_folder_, appdata_ + "/Ferrowind"})
        QVERIFY(QDir().mkpath(d));
    // Orvane saves apart from the browser, so that each copy can be told.
    QFile settings(appdata_ + "/Ferrowind/settings.json");
    QVERIFY(settings.open(QIODevice::WriteOnly));
    settings.write(QJsonDocument(QJsonObject{{"download_path", orvane_folder_}}).toJson());
    settings.close();

    struct File {
        const char *path;
        qint64 size;
    };
    std::uint32_t seed = 1;
    for (const File &f :
         {File{"files/plain.bin", 4096}, File{"dl/small.bin", 65536}, File{"private/secret.bin", 1500011},
          File{"private/second.bin", 1500007}, File{"dl/long.bin", 262144}, File{"dl/big/kept.bin", 262144},
          File{"dl/nohost.bin", 262144}})
        QVERIFY(test::write_random_file(docroot_ + "/" + f.path, f.size, seed++));
    QFile page(docroot_ + "/page.html");
    QVERIFY(page.open(QIODevice::WriteOnly));
    page.write("<!doctype html><title>files</title><a href=\"private/secret.bin\">secret</a>");
    page.close();
    // The browser's own download must still be running when the extension
    // pauses it; the private files answer 403 without the page's cookie.
    QVERIFY2(
        nginx_.start(docroot_, "add_header Content-Disposition attachment;",
                     "location /dl/ { add_header Content-Disposition attachment; "
                     "limit_rate_after 16k; limit_rate 128k; }\n"
                     "location /private/ { if ($cookie_session != \"s3cret\") { return 403; } "
                     "add_header Content-Disposition attachment; limit_rate_after 64k; limit_rate 512k; }\n"
                     "location = /page.html { default_type text/html; "
                     "add_header Set-Cookie \"session=s3cret; Path=/private/; HttpOnly\"; }"),
        qPrintable(nginx_.error()));
    write_host_manifest(NAVOLET);

    // Both Orvanes (the one started here and the one navolet starts) and
    // navolet itself get this environment through the browser.
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("APPDATA", appdata_);
    env_.insert("HOME", home_);
    env_.insert("QT_QPA_PLATFORM", "offscreen");

    int to_browser[2], from_browser[2];
    QVERIFY(::pipe(to_browser) == 0 && ::pipe(from_browser) == 0);
    const int browser_reads = high_fd(to_browser[0]), browser_writes = high_fd(from_browser[1]);
    devtools_.to = high_fd(to_browser[1]);
    devtools_.from = high_fd(from_browser[0]);
    chromium_.setProcessEnvironment(env_);
    chromium_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    chromium_.setStandardOutputFile(QProcess::nullDevice());
    chromium_.setChildProcessModifier([browser_reads, browser_writes] {
        ::dup2(browser_reads, 3);
        ::dup2(browser_writes, 4);
    });
    chromium_.start(CHROMIUM,
                    {"--headless=new", "--no-sandbox", "--user-data-dir=" + profile_,
                     "--load-extension=" EXTENSION_DIR, "--disable-extensions-except=" EXTENSION_DIR,
                     "--no-first-run", "--disable-background-networking", "--disable-component-update",
                     "--disable-sync", "--disable-gpu", "--remote-debugging-pipe", "about:blank"});
    QVERIFY(chromium_.waitForStarted());
    ::close(browser_reads);
    ::close(browser_writes);

    // The extension's service worker, once its script has run.
    const QString worker_url = QString("chrome-extension://%1/background.js").arg(CHROME_EXTENSION_ID);
    QString worker, page_target;
    QDeadlineTimer deadline(20000);
    while ((worker.isEmpty() || page_target.isEmpty()) && !deadline.hasExpired()) {
        for (const QJsonValue &t :
             devtools_.call("Target.getTargets").value("result").toObject().value("targetInfos").toArray()) {
            const QJsonObject info = t.toObject();
            if (info.value("type") == "service_worker" && info.value("url") == worker_url)
                worker = info.value("targetId").toString();
            if (info.value("type") == "page") page_target = info.value("targetId").toString();
        }
        if (worker.isEmpty() || page_target.isEmpty()) QTest::qWait(50);
    }
    QVERIFY2(!worker.isEmpty(), "the extension's worker never appeared");
    auto attach = [&](const QString &target) {
        return devtools_.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
            .value("result")
            .toObject()
            .value("sessionId")
            .toString();
    };
    worker_session_ = attach(worker);
    page_session_ = attach(page_target);
    QVERIFY(!worker_session_.isEmpty() && !page_session_.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(js("typeof handOverLink").toString(), QString("function"), 10000);
    // Which download each link became, however soon the extension erases it.
    QCOMPARE(js("globalThis.testSeen = {}; chrome.downloads.onCreated.addListener(i => { testSeen[i.url] = "
                "i.id; });"
                " 'ready'")
                 .toString(),
             QString("ready"));

    // The page sets the cookie the private files need.
    devtools_.call("Page.navigate", {{"url", nginx_.url("page.html")}}, page_session_);
    QTRY_COMPARE_WITH_TIMEOUT(js("chrome.cookies.getAll({url: " +
                                 js_string(nginx_.url("private/secret.bin")) + "}).then(c => c.length)")
                                  .toInt(),
                              1, 10000);
}

void TestBrowserRoad::cleanupTestCase() {
    if (devtools_.to >= 0) ::close(devtools_.to); // the browser ends when its pipe does
    if (chromium_.state() != QProcess::NotRunning && !chromium_.waitForFinished(5000)) {
        chromium_.kill();
        chromium_.waitForFinished(5000);
    }
    if (devtools_.from >= 0) ::close(devtools_.from);
    for (const pid_t pid : orvane_processes(appdata_))
        ::kill(pid, SIGKILL);
}

void TestBrowserRoad::handed_to_a_running_orvane() {
    start_orvane();
    // Links with spaces, quotes and non-ASCII, as they are.
    const QStringList links = {nginx_.url("files/plain.bin"),
                               nginx_.url("files/a b \"quoted\" name.bin?q='x y'"),
                               nginx_.url(QString::fromUtf8("files/Ünïcödé 文件 📦.bin"))};
    for (const QString &link : links)
        QCOMPARE(send(link), QString("sent"));

    hand_over(true);
    // Behind the page's cookie: only Orvane's requests carrying it get the file.
    verify_handed_over("private/secret.bin", download(nginx_.url("private/secret.bin")));
    QCOMPARE(title(), QString("Orvane"));

    // A small file may finish before it can be paused: then it stays the
    // browser's and Orvane never asks for it. One copy either way.
    const QString small = download(nginx_.url("dl/small.bin"));
    if (small == "erased") {
        verify_handed_over("dl/small.bin", small);
    } else {
        QCOMPARE(small, "complete " + browser_folder_ + "/small.bin");
        QCOMPARE(test::sha256_of_file(browser_folder_ + "/small.bin"),
                 test::sha256_of_file(docroot_ + "/dl/small.bin"));
        QVERIFY(!urls_of(history(appdata_)).contains(nginx_.url("dl/small.bin")));
        QVERIFY(!QFileInfo::exists(orvane_folder_ + "/small.bin"));
    }
    // Each link arrived once, newest first.
    QTRY_COMPARE_WITH_TIMEOUT(urls_of(history(appdata_)).mid(small == "erased" ? 2 : 1, 3),
                              (QStringList{links[2], links[1], links[0]}), 10000);
}

void TestBrowserRoad::kept_when_a_running_orvane_cannot_take_it() {
    QVERIFY(port_answers());
    // A link longer than the hand-off allows.
    const QString long_link = nginx_.url("dl/long.bin?pad=" + QString(5000, 'p'));
    verify_kept("dl/long.bin", download(long_link), "link too long");
    // Cookies that make the message too large: the link never goes without them.
    for (const char *name : {"c1", "c2"})
        QCOMPARE(
            js(QString("chrome.cookies.set({url: %1, name: '%2', value: 'v'.repeat(3000), path: '/dl/big/'})"
                       ".then(c => c ? 'set' : String(chrome.runtime.lastError))")
                   .arg(js_string(nginx_.url("dl/big/")), name))
                .toString(),
            QString("set"));
    verify_kept("dl/big/kept.bin", download(nginx_.url("dl/big/kept.bin")), "request too long");

    const QStringList urls = urls_of(history(appdata_));
    QVERIFY(!urls.contains(long_link) && !urls.contains(nginx_.url("dl/big/kept.bin")));
    stop_orvane(pid_t(orvane_.processId()));
}

void TestBrowserRoad::navolet_starts_orvane_and_hands_it_the_cookies() {
    QVERIFY(!port_answers());
    // Navolet starts Orvane without the link and hands it the whole message,
    // cookies included, once it listens.
    verify_handed_over("private/second.bin", download(nginx_.url("private/second.bin")));
    QCOMPARE(urls_of(history(appdata_)).value(0), nginx_.url("private/second.bin"));
    const QList<pid_t> started = orvane_processes(appdata_);
    QCOMPARE(started.size(), 1);
    // The credentials stay in memory: no trace of the cookie in Orvane's files.
    for (const char *name : {"settings.json", "downloads.json", "native_host.log"}) {
        QFile f(appdata_ + "/Ferrowind/" + name);
        if (f.open(QIODevice::ReadOnly)) QVERIFY2(!f.readAll().contains("s3cret"), name);
    }
    QFile cmdline(QString("/proc/%1/cmdline").arg(started.first()));
    QVERIFY(cmdline.open(QIODevice::ReadOnly));
    QVERIFY(!cmdline.readAll().contains("second.bin"));
    stop_orvane(started.first());
}

void TestBrowserRoad::kept_when_navolet_cannot_start_orvane() {
    QVERIFY(!port_answers());
    // A navolet whose Orvane is missing.
    const QString bare = dir_.filePath("bare/lib/orvane/navolet");
    QVERIFY(QDir().mkpath(QFileInfo(bare).path()));
    QVERIFY(QFile::copy(NAVOLET, bare));
    write_host_manifest(bare);
    verify_kept("dl/nohost.bin", download(nginx_.url("dl/nohost.bin")), "main application not found");
    QVERIFY(orvane_processes(appdata_).isEmpty());
    write_host_manifest(NAVOLET);
}

// Developer mode, which "Load unpacked" needs, lists what Chromium flags in a
// manifest (another browser's keys, such as background scripts beside the
// worker) among the extension's errors. Last: it reloads the extension.
void TestBrowserRoad::no_manifest_errors_in_developer_mode() {
    const QString target = devtools_.call("Target.createTarget", {{"url", "chrome://extensions"}})
                               .value("result")
                               .toObject()
                               .value("targetId")
                               .toString();
    QVERIFY(!target.isEmpty());
    const QString session = devtools_.call("Target.attachToTarget", {{"targetId", target}, {"flatten", true}})
                                .value("result")
                                .toObject()
                                .value("sessionId")
                                .toString();
    QVERIFY(!session.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(devtools_.evaluate(session, "typeof chrome.developerPrivate").toString(),
                              QString("object"), 10000);
    // Errors are kept from the next load on: reload, and wait for it.
    const QString script =
        QStringList{
            "(async () => {",
            "  const id = " + js_string(CHROME_EXTENSION_ID) + ";",
            "  await chrome.developerPrivate.updateProfileConfiguration({inDeveloperMode: true});",
            "  const loaded = new Promise(resolve => chrome.developerPrivate.onItemStateChanged.addListener(",
            "    e => { if (e.item_id === id && e.event_type === 'LOADED') resolve('loaded'); }));",
            "  await chrome.developerPrivate.reload(id, {failQuietly: true});",
            "  const how = await Promise.race([loaded, new Promise(r => setTimeout(() => r('no load'), "
            "5000))]);",
            "  const info = await chrome.developerPrivate.getExtensionInfo(id);",
            "  return JSON.stringify([how, info.manifestErrors.map(e => e.message), info.installWarnings]);",
            "})()"}
            .join('\n');
    QCOMPARE(devtools_.evaluate(session, script, 10000).toString(), QString(R"(["loaded",[],[]])"));
}

QTEST_GUILESS_MAIN(TestBrowserRoad)
#include "test_browser_road.moc"
