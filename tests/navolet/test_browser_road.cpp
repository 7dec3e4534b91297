// The whole browser road in a real headless Chromium: our extension, a host
// manifest naming the built navolet, and the real orvane. Links go through the
// extension's own sendToOrvane and through a download that the hand-over
// option takes from the browser; each must end at the top of Orvane's list,
// whether Orvane was running or navolet had to start it.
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
#include "tests/support/nginx_server.h"

using namespace orvane;

namespace {
const QString CHROMIUM = QStringLiteral("/usr/lib/chromium/chromium");
const QString ORVANE = QDir::cleanPath(QStringLiteral(ORVANE_BIN_DIR "/orvane"));
const QString NAVOLET = QDir::cleanPath(QStringLiteral(ORVANE_BIN_DIR "/../lib/orvane/navolet"));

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

QJsonArray history(const QString &appdata) {
    QFile f(appdata + "/Ferrowind/downloads.json");
    return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).array() : QJsonArray();
}

QStringList urls_of(const QJsonArray &records) {
    QStringList urls;
    for (const QJsonValue &r : records)
        urls << r.toObject().value("url").toString();
    return urls;
}

// Orvane processes of this test: our binary, with our APPDATA.
QList<pid_t> orvane_processes(const QString &appdata) {
    QList<pid_t> found;
    const QByteArray marker = "APPDATA=" + appdata.toUtf8();
    for (const QString &entry : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const pid_t pid = entry.toInt(&number);
        if (!number || QFile::symLinkTarget("/proc/" + entry + "/exe") != ORVANE) continue;
        QFile environ_file("/proc/" + entry + "/environ");
        if (!environ_file.open(QIODevice::ReadOnly)) continue;
        if (environ_file.readAll().split('\0').contains(marker)) found << pid;
    }
    return found;
}

bool wait_gone(pid_t pid, int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (::kill(pid, 0) == 0 && !deadline.hasExpired())
        QTest::qWait(20);
    return ::kill(pid, 0) != 0;
}

bool port_answers() {
    QTcpSocket probe;
    probe.connectToHost(QHostAddress::LocalHost, APP_PORT);
    const bool ok = probe.waitForConnected(200);
    probe.abort();
    return ok;
}
} // namespace

class TestBrowserRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void links_reach_orvane_through_the_browser();

private:
    QTemporaryDir dir_;
};

void TestBrowserRoad::links_reach_orvane_through_the_browser() {
    if (!QFileInfo(CHROMIUM).isExecutable()) QSKIP("Chromium is not installed");
    if (port_answers()) QSKIP("port 61111 is taken here; run inside a network namespace of its own");
    QVERIFY(dir_.isValid());
    const QString appdata = dir_.filePath("appdata");
    const QString home = dir_.filePath("home");
    const QString profile = dir_.filePath("profile");
    QVERIFY(QDir().mkpath(home) && QDir().mkpath(profile + "/NativeMessagingHosts"));

    // The files Orvane will fetch, and a download the browser starts itself.
    const QString docroot = dir_.filePath("www");
    QVERIFY(QDir().mkpath(docroot + "/files") && QDir().mkpath(docroot + "/dl"));
    for (const char *name : {"files/plain.bin", "files/later.bin", "dl/report.bin"}) {
        QFile f(docroot + "/" + name);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QByteArray(65536, 'o'));
    }
    test::NginxServer nginx;
    // The browser's download must still run when the extension pauses it.
    QVERIFY2(nginx.start(docroot, "add_header Content-Disposition attachment;",
                         "location /dl/ { add_header Content-Disposition attachment; "
                         "limit_rate_after 16k; limit_rate 32k; }"),
             qPrintable(nginx.error()));

    QFile manifest(profile + "/NativeMessagingHosts/" + BROWSER_HOST_NAME + ".json");
    QVERIFY(manifest.open(QIODevice::WriteOnly));
    manifest.write(QByteArray::fromStdString(chromium_host_manifest(NAVOLET.toStdString())));
    manifest.close();

    // Both Orvanes (the one started here and the one navolet starts) and
    // navolet itself get this environment through the browser.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    env.insert("HOME", home);
    env.insert("QT_QPA_PLATFORM", "offscreen");

    QProcess orvane;
    orvane.setProcessEnvironment(env);
    orvane.start(ORVANE, {});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(port_answers(), 20000);

    int to_browser[2], from_browser[2];
    QVERIFY(::pipe(to_browser) == 0 && ::pipe(from_browser) == 0);
    const int browser_reads = high_fd(to_browser[0]), browser_writes = high_fd(from_browser[1]);
    DevTools devtools;
    devtools.to = high_fd(to_browser[1]);
    devtools.from = high_fd(from_browser[0]);
    QProcess chromium;
    chromium.setProcessEnvironment(env);
    chromium.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    chromium.setStandardOutputFile(QProcess::nullDevice());
    chromium.setChildProcessModifier([browser_reads, browser_writes] {
        ::dup2(browser_reads, 3);
        ::dup2(browser_writes, 4);
    });
    chromium.start(CHROMIUM,
                   {"--headless=new", "--no-sandbox", "--user-data-dir=" + profile,
                    "--load-extension=" EXTENSION_DIR, "--disable-extensions-except=" EXTENSION_DIR,
                    "--no-first-run", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-gpu", "--enable-logging=stderr", "--remote-debugging-pipe", "about:blank"});
    QVERIFY(chromium.waitForStarted());
    ::close(browser_reads);
    ::close(browser_writes);
    auto stop_chromium = qScopeGuard([&] {
        ::close(devtools.to); // the browser ends when its pipe does
        if (!chromium.waitForFinished(5000)) {
            chromium.kill();
            chromium.waitForFinished(5000);
        }
        ::close(devtools.from);
    });

    // The extension's service worker, once its script has run.
    const QString worker_url = QString("chrome-extension://%1/background.js").arg(CHROME_EXTENSION_ID);
    QString worker, page;
    QDeadlineTimer deadline(20000);
    while ((worker.isEmpty() || page.isEmpty()) && !deadline.hasExpired()) {
        for (const QJsonValue &t :
             devtools.call("Target.getTargets").value("result").toObject().value("targetInfos").toArray()) {
            const QJsonObject info = t.toObject();
            if (info.value("type") == "service_worker" && info.value("url") == worker_url)
                worker = info.value("targetId").toString();
            if (info.value("type") == "page") page = info.value("targetId").toString();
        }
        if (worker.isEmpty() || page.isEmpty()) QTest::qWait(50);
    }
    QVERIFY2(!worker.isEmpty(), "the extension's worker never appeared");
    const QString session = devtools.call("Target.attachToTarget", {{"targetId", worker}, {"flatten", true}})
                                .value("result")
                                .toObject()
                                .value("sessionId")
                                .toString();
    QVERIFY(!session.isEmpty());
    QTRY_COMPARE_WITH_TIMEOUT(devtools.evaluate(session, "typeof handOverLink").toString(),
                              QString("function"), 10000);

    // The context menu's command: "sent" once the host said delivered.
    auto send = [&](const QString &link) {
        const QString call = "handOverLink(" +
                             QString::fromUtf8(QJsonDocument(QJsonArray{link}).toJson(QJsonDocument::Compact))
                                 .mid(1)
                                 .chopped(1) +
                             ", '').then(r => r.delivered ? 'sent' : r.error)";
        return devtools.evaluate(session, call).toString();
    };

    // Orvane running: links with spaces, quotes and non-ASCII, as they are.
    const QStringList links = {nginx.url("files/plain.bin"),
                               nginx.url("files/a b \"quoted\" name.bin?q='x y'"),
                               nginx.url(QString::fromUtf8("files/Ünïcödé 文件 📦.bin"))};
    for (const QString &link : links)
        QCOMPARE(send(link), QString("sent"));

    // The option takes a download the browser starts and cancels the browser's own.
    QCOMPARE(
        devtools.evaluate(session, "chrome.storage.local.set({handOverDownloads: true}).then(() => 'on')")
            .toString(),
        QString("on"));
    const QString page_session =
        devtools.call("Target.attachToTarget", {{"targetId", page}, {"flatten", true}})
            .value("result")
            .toObject()
            .value("sessionId")
            .toString();
    const QString handed = nginx.url("dl/report.bin");
    devtools.call("Page.navigate", {{"url", handed}}, page_session);
    const QString erased = devtools
                               .evaluate(session,
                                         "(async () => {"
                                         "  for (let i = 0; i < 200; i++) {"
                                         "    const d = await chrome.downloads.search({});"
                                         "    if (i > 0 && d.length === 0) return 'erased';"
                                         "    await new Promise(r => setTimeout(r, 25));"
                                         "  }"
                                         "  return JSON.stringify(await chrome.downloads.search({}));"
                                         "})()",
                                         15000)
                               .toString();
    QCOMPARE(erased, QString("erased"));

    // "sent" means the listener had read the message before navolet ended.
    // Orvane saves its list when it quits: every link at the top, newest first.
    const QStringList expected_top = {handed, links[2], links[1], links[0]};
    ::kill(pid_t(orvane.processId()), SIGTERM);
    QVERIFY(orvane.waitForFinished(15000));
    QCOMPARE(urls_of(history(appdata)).mid(0, 4), expected_top);

    // No Orvane running: navolet starts one with the link, and it queues it.
    QVERIFY(!port_answers());
    const QString later = nginx.url("files/later.bin");
    QCOMPARE(send(later), QString("sent"));
    QTRY_VERIFY_WITH_TIMEOUT(!orvane_processes(appdata).isEmpty(), 15000);
    const pid_t started = orvane_processes(appdata).first();
    // A finished download is saved at once.
    QTRY_VERIFY_WITH_TIMEOUT(urls_of(history(appdata)).value(0) == later, 20000);
    ::kill(started, SIGTERM);
    QVERIFY(wait_gone(started, 15000));
    QCOMPARE(urls_of(history(appdata)).mid(0, 5), QStringList{later} + expected_top);
}

QTEST_GUILESS_MAIN(TestBrowserRoad)
#include "test_browser_road.moc"
