// The browser road in a real headless Firefox: our add-on's package loaded
// unsigned into a fresh profile, a host manifest in the user's folder, navolet,
// and the real orvane. Firefox is driven over WebDriver BiDi; the add-on's
// background is reached from its options page, which a chrome-scope script
// opens. Firefox tells the add-on nothing about a host that failed ("An
// unexpected error occurred" for every kind), so each case rests on
// navolet's reply.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include <csignal>
#include <unistd.h>

#include "common/handoff.h"
#include "orvane/platform/browser_registration.h"
#include "tests/navolet/bidi_client.h"
#include "tests/navolet/browser_road.h"
#include "tests/support/nginx_server.h"

using namespace orvane;
using namespace browser_road;

namespace {
// Fixed by a pref, so that the test knows the add-on's pages.
const QString ADDON_UUID = QStringLiteral("6f0c3e0a-93b5-4c9e-a7f4-0d2b8e51c7a4");

QByteArray file_bytes(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

bool write_file(const QString &path, const QByteArray &bytes) {
    QDir().mkpath(QFileInfo(path).path());
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(bytes) == bytes.size();
}
} // namespace

enum class Orvane { running, not_running, program_gone };
Q_DECLARE_METATYPE(Orvane)

class TestFirefoxRoad : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanupTestCase();
    void cleanup();
    void addon_loads_without_warnings();
    void menu_links_data();
    void menu_links();
    void downloads_data();
    void downloads();
    void menu_item_after_a_crash();

private:
    void start_firefox();
    void stop_firefox();
    bool set_orvane(Orvane state);
    // Evaluates `body` with `bg` bound to the add-on's background window; a string.
    QString in_background(const QString &body, int timeout_ms = 10000);
    QJsonObject browser_download(const QString &link);
    bool navigate(const QString &url, const QString &wait);
    // The browser window's own context (empty: none).
    QString first_chrome_window();
    bool set_site_access(bool granted);

    QString firefox_;
    QTemporaryDir dir_;
    QString appdata_, home_, profile_, downloads_, docroot_, orvane_link_;
    QProcessEnvironment env_;
    test::NginxServer nginx_;
    QProcess orvane_, browser_;
    test::BidiClient bidi_;
    QString tab_, addon_page_;
    qint64 log_seen_ = 0;
};

void TestFirefoxRoad::initTestCase() {
    firefox_ = QStandardPaths::findExecutable("firefox-esr");
    if (firefox_.isEmpty()) QSKIP("firefox-esr is not installed");
    if (port_answers()) QSKIP("port 61111 is taken here; run inside a network namespace of its own");
    QVERIFY(dir_.isValid());
    appdata_ = dir_.filePath("appdata");
    home_ = dir_.filePath("home");
    profile_ = dir_.filePath("profile");
    downloads_ = dir_.filePath("firefox-downloads");
    docroot_ = dir_.filePath("www");
    QVERIFY(QDir().mkpath(downloads_));

    // Files Orvane fetches; downloads the browser starts (slow enough that
    // the add-on pauses them before they end); a page that sets the cookie
    // /private/ wants, and one that sets a cookie too large to hand over.
    for (const QString &name : {QString("files/plain.bin"), QString("files/a b \"quoted\" name.bin"),
                                QString::fromUtf8("files/Ünïcödé 文件 📦.bin"), QString("files/started.bin")})
        QVERIFY(write_file(docroot_ + "/" + name, QByteArray(4096, 'o')));
    QVERIFY(write_file(docroot_ + "/page.html", "<!doctype html><title>page</title>"));
    QVERIFY(write_file(docroot_ + "/big/page.html", "<!doctype html><title>big</title>"));
    QVERIFY(
        write_file(docroot_ + "/links.html",
                   "<!doctype html><body style='margin:0'><a href='files/menu.bin' style='position:absolute;"
                   "left:0;top:0;width:400px;height:200px'>a link</a></body>"));
    QVERIFY(write_file(docroot_ + "/files/menu.bin", QByteArray(4096, 'm')));
    const QString slow = "add_header Content-Disposition attachment; limit_rate_after 16k; limit_rate 64k;";
    const QStringList locations = {
        "location /slow/ { " + slow + " }",
        "location /fast/ { add_header Content-Disposition attachment; }",
        R"(location = /page.html { add_header Set-Cookie "session=tea; Path=/"; })",
        R"(location /private/ { if ($cookie_session != "tea") { return 403; } )" + slow + " }",
        R"(location = /big/page.html { add_header Set-Cookie "big=)" + QString(4000, 'c') +
            R"(; Path=/big/"; })",
        "location /big/ { " + slow + " }",
    };
    QVERIFY2(nginx_.start(docroot_, {}, locations.join('\n')), qPrintable(nginx_.error()));

    // The host manifest where a user's Firefox reads it, as `orvane
    // --register-browsers` writes it once Firefox has run (its profiles folder
    // exists)...
    QVERIFY(QDir().mkpath(home_ + "/.mozilla/firefox"));
    env_ = QProcessEnvironment::systemEnvironment();
    env_.insert("APPDATA", appdata_);
    env_.insert("HOME", home_);
    env_.insert("QT_QPA_PLATFORM", "offscreen");
    env_.remove("XDG_CONFIG_HOME");
    QProcess registration;
    registration.setProcessEnvironment(env_);
    registration.start(ORVANE, {REGISTER_BROWSERS_FLAG});
    QVERIFY(registration.waitForFinished(20000));
    QCOMPARE(registration.exitCode(), 0);
    const QString host_manifest = home_ + "/.mozilla/native-messaging-hosts/" + BROWSER_HOST_NAME + ".json";
    QCOMPARE(file_bytes(host_manifest),
             QByteArray::fromStdString(firefox_host_manifest(NAVOLET.toStdString())));
    // ...but naming a navolet laid out as installed, whose Orvane a case can
    // take away: <prefix>/lib/orvane/navolet finds <prefix>/bin/orvane.
    const QString prefix = dir_.filePath("prefix");
    QVERIFY(QDir().mkpath(prefix + "/lib/orvane") && QDir().mkpath(prefix + "/bin"));
    QVERIFY(QFile::copy(NAVOLET, prefix + "/lib/orvane/navolet"));
    orvane_link_ = prefix + "/bin/orvane";
    QVERIFY(write_file(host_manifest, QByteArray::fromStdString(firefox_host_manifest(
                                          (prefix + "/lib/orvane/navolet").toStdString()))));

    // A fresh profile with the add-on's package in its extensions folder,
    // unsigned, under its id.
    QVERIFY(QDir().mkpath(profile_ + "/extensions"));
    QVERIFY(QFile::copy(FIREFOX_XPI, profile_ + "/extensions/" + FIREFOX_EXTENSION_ID + ".xpi"));
    const QStringList prefs = {
        R"("xpinstall.signatures.required", false)",
        R"("extensions.autoDisableScopes", 0)",
        R"("extensions.enabledScopes", 15)",
        QString(R"("extensions.webextensions.uuids", %1)")
            .arg(js_string(QString(R"({"%1":"%2"})").arg(FIREFOX_EXTENSION_ID, ADDON_UUID))),
        R"("devtools.console.stdout.content", true)",
        R"("browser.shell.checkDefaultBrowser", false)",
        R"("datareporting.policy.dataSubmissionEnabled", false)",
        R"("browser.download.folderList", 2)",
        QString(R"("browser.download.dir", %1)").arg(js_string(downloads_)),
        R"("browser.download.useDownloadDir", true)",
        R"("browser.download.always_ask_before_handling_new_types", false)",
    };
    QByteArray user_js;
    for (const QString &p : prefs)
        user_js += "user_pref(" + p.toUtf8() + ");\n";
    QVERIFY(write_file(profile_ + "/user.js", user_js));

    start_firefox();
}

// Firefox on the test's profile, and the add-on's background within reach.
void TestFirefoxRoad::start_firefox() {
    const int port = test::free_local_port();
    browser_.setProcessEnvironment(env_);
    browser_.setProcessChannelMode(QProcess::MergedChannels);
    browser_.setStandardOutputFile(dir_.filePath("firefox.log"), QIODevice::Append);
    browser_.start(firefox_, {"--headless", "--no-remote", "-profile", profile_,
                              "--remote-debugging-port=" + QString::number(port),
                              "--remote-allow-system-access", "about:blank"});
    QVERIFY(browser_.waitForStarted());
    QVERIFY2(bidi_.connect_to(port, 30000), "Firefox's WebDriver BiDi never answered");
    QCOMPARE(bidi_.call("session.new", {{"capabilities", QJsonObject{}}}).value("type").toString(),
             QString("success"));

    addon_page_.clear();
    // The tab for navigations, and the add-on's options page beside it,
    // opened from the chrome scope (content may not open moz-extension: pages).
    const QJsonArray tabs =
        bidi_.call("browsingContext.getTree").value("result").toObject().value("contexts").toArray();
    QVERIFY(!tabs.isEmpty());
    tab_ = tabs[0].toObject().value("context").toString();
    const QString chrome_window = first_chrome_window();
    QVERIFY(!chrome_window.isEmpty());
    QString error;
    bidi_.evaluate(chrome_window,
                   QString("gBrowser.addTab(%1, {triggeringPrincipal: "
                           "Services.scriptSecurityManager.getSystemPrincipal()}); 'ok'")
                       .arg(js_string(QString("moz-extension://%1/options.html").arg(ADDON_UUID))),
                   10000, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QDeadlineTimer deadline(20000);
    while (addon_page_.isEmpty() && !deadline.hasExpired()) {
        for (const QJsonValue &c :
             bidi_.call("browsingContext.getTree").value("result").toObject().value("contexts").toArray())
            if (c.toObject().value("url").toString().startsWith("moz-extension://" + ADDON_UUID))
                addon_page_ = c.toObject().value("context").toString();
        if (addon_page_.isEmpty()) QTest::qWait(50);
    }
    QVERIFY2(!addon_page_.isEmpty(), "the add-on's options page never opened");
    QTRY_COMPARE_WITH_TIMEOUT(in_background("typeof bg.handOverLink"), QString("function"), 15000);
}

void TestFirefoxRoad::stop_firefox() {
    if (browser_.state() == QProcess::NotRunning) return;
    bidi_.call("browser.close", {}, 5000);
    if (!browser_.waitForFinished(10000)) {
        browser_.kill();
        browser_.waitForFinished(5000);
    }
}

void TestFirefoxRoad::cleanupTestCase() {
    stop_firefox();
    set_orvane(Orvane::not_running);
}

// The add-on's lines on Firefox's console since the last case, to see why
// this one failed.
void TestFirefoxRoad::cleanup() {
    QFile log(dir_.filePath("firefox.log"));
    if (!log.open(QIODevice::ReadOnly)) return;
    log.seek(log_seen_);
    const QByteArray lines = log.readAll();
    log_seen_ += lines.size();
    if (!QTest::currentTestFailed()) return;
    for (const QByteArray &line : lines.split('\n'))
        if (line.contains("Orvane")) qWarning("firefox: %s", line.constData());
}

// Orvane running (the one this test started, or one navolet started), none
// running, or none running and its program gone from beside navolet.
bool TestFirefoxRoad::set_orvane(Orvane state) {
    QFile::remove(orvane_link_);
    if (state != Orvane::program_gone && !QFile::link(ORVANE, orvane_link_)) return false;
    const bool running = !orvane_processes(appdata_).isEmpty();
    if (state == Orvane::running) {
        if (running) return true;
        orvane_.setProcessEnvironment(env_);
        orvane_.start(ORVANE, {});
        if (!orvane_.waitForStarted()) return false;
        QDeadlineTimer deadline(20000);
        while (!port_answers()) {
            if (deadline.hasExpired()) return false;
            QTest::qWait(50);
        }
        return true;
    }
    for (const pid_t pid : orvane_processes(appdata_))
        ::kill(pid, SIGTERM);
    QDeadlineTimer deadline(15000);
    while (!orvane_processes(appdata_).isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
    orvane_.waitForFinished(1000);
    return orvane_processes(appdata_).isEmpty() && !port_answers();
}

QString TestFirefoxRoad::in_background(const QString &body, int timeout_ms) {
    QString error;
    const QJsonValue value = bidi_.evaluate(
        addon_page_, "chrome.runtime.getBackgroundPage().then(async bg => " + body + ")", timeout_ms, &error);
    return error.isEmpty() ? value.toString() : "error: " + error;
}

// Firefox's own record of the latest download of `link`, or an empty object.
QJsonObject TestFirefoxRoad::browser_download(const QString &link) {
    const QJsonArray found =
        QJsonDocument::fromJson(in_background("JSON.stringify(await bg.chrome.downloads.search({url: " +
                                              js_string(link) + ", orderBy: ['-startTime']}))")
                                    .toUtf8())
            .array();
    return found.isEmpty() ? QJsonObject() : found[0].toObject();
}

QString TestFirefoxRoad::first_chrome_window() {
    const QJsonArray windows = bidi_.call("browsingContext.getTree", {{"moz:scope", "chrome"}})
                                   .value("result")
                                   .toObject()
                                   .value("contexts")
                                   .toArray();
    return windows.isEmpty() ? QString() : windows[0].toObject().value("context").toString();
}

bool TestFirefoxRoad::navigate(const QString &url, const QString &wait) {
    return bidi_.call("browsingContext.navigate", {{"context", tab_}, {"url", url}, {"wait", wait}})
               .value("type")
               .toString() == "success";
}

// Grants or withdraws the add-on's access to every http site, from the
// chrome scope (an add-on may give up a permission but not take it back
// without the user).
bool TestFirefoxRoad::set_site_access(bool granted) {
    const QJsonArray windows = bidi_.call("browsingContext.getTree", {{"moz:scope", "chrome"}})
                                   .value("result")
                                   .toObject()
                                   .value("contexts")
                                   .toArray();
    if (windows.isEmpty()) return false;
    QString error;
    bidi_.evaluate(windows[0].toObject().value("context").toString(),
                   QString("ChromeUtils.importESModule('resource://gre/modules/ExtensionPermissions.sys.mjs')"
                           ".ExtensionPermissions.%1(%2, {permissions: [], origins: ['http://*/*']}, "
                           "WebExtensionPolicy.getByID(%2).extension).then(() => 'done')")
                       .arg(granted ? "add" : "remove", js_string(FIREFOX_EXTENSION_ID)),
                   10000, &error);
    if (!error.isEmpty()) qWarning("site access: %s", qPrintable(error));
    const QString now =
        in_background("String(await bg.chrome.permissions.contains({origins: ['http://127.0.0.1/*']}))");
    return error.isEmpty() && now == (granted ? "true" : "false");
}

// Firefox took the package as it is: under the id the host manifest allows,
// with a background script, and nothing in its manifest it did not know.
void TestFirefoxRoad::addon_loads_without_warnings() {
    QCOMPARE(in_background("bg.chrome.runtime.id"), QString(FIREFOX_EXTENSION_ID));
    const QJsonArray windows = bidi_.call("browsingContext.getTree", {{"moz:scope", "chrome"}})
                                   .value("result")
                                   .toObject()
                                   .value("contexts")
                                   .toArray();
    const QString warnings =
        bidi_
            .evaluate(windows[0].toObject().value("context").toString(),
                      QString("JSON.stringify(WebExtensionPolicy.getByID(%1).extension.warnings)")
                          .arg(js_string(FIREFOX_EXTENSION_ID)))
            .toString();
    QCOMPARE(warnings, QString("[]"));
}

void TestFirefoxRoad::menu_links_data() {
    QTest::addColumn<QString>("path");
    QTest::addColumn<Orvane>("orvane");
    QTest::newRow("plain") << "files/plain.bin" << Orvane::running;
    QTest::newRow("spaces, quotes and a query") << "files/a b \"quoted\" name.bin?q='x y'" << Orvane::running;
    QTest::newRow("non-ASCII") << QString::fromUtf8("files/Ünïcödé 文件 📦.bin") << Orvane::running;
    QTest::newRow("no Orvane running: navolet starts it") << "files/started.bin" << Orvane::not_running;
}

// The context menu's command hands the link to Orvane as it is, whether
// Orvane runs or navolet has to start it, and Orvane fetches it.
void TestFirefoxRoad::menu_links() {
    QFETCH(QString, path);
    QFETCH(Orvane, orvane);
    QVERIFY(set_orvane(orvane));
    const QString link = nginx_.url(path);
    QCOMPARE(in_background("bg.handOverLink(" + js_string(link) + ", " + js_string(nginx_.url("page.html")) +
                           ").then(r => r.delivered ? 'delivered' : r.error)"),
             QString("delivered"));
    QTRY_VERIFY_WITH_TIMEOUT(urls_of(history(appdata_)).value(0) == link, 20000);
}

void TestFirefoxRoad::downloads_data() {
    QTest::addColumn<QString>("page"); // visited first, for its cookie
    QTest::addColumn<QString>("path"); // the download
    QTest::addColumn<Orvane>("orvane");
    QTest::addColumn<QString>("reason"); // empty: handed over; "either"; else why Firefox keeps it
    struct Row {
        const char *tag;
        QString page, path;
        Orvane orvane;
        QString reason;
    };
    const Row rows[] = {
        {"handed over", "", "slow/report.bin", Orvane::running, ""},
        {"64 KiB at full speed", "", "fast/small.bin", Orvane::running, "either"},
        {"behind the page's cookie", "page.html", "private/statement.bin", Orvane::running, ""},
        {"no Orvane running: navolet starts it", "page.html", "private/woken.bin", Orvane::not_running, ""},
        {"Orvane's program gone", "page.html", "private/gone.bin", Orvane::program_gone,
         "main application not found"},
        {"a 5,000-byte link", "", "slow/long.bin?" + QString(5000, 'q'), Orvane::running, "link too long"},
        {"a cookie too large to hand over", "big/page.html", "big/large.bin", Orvane::running,
         "request too long"},
        // As the add-on's permissions page in about:addons does it.
        {"access to the site withdrawn", "page.html", "private/withdrawn.bin", Orvane::running,
         "no access to this site's cookies"},
    };
    for (const Row &r : rows)
        QTest::newRow(r.tag) << r.page << r.path << r.orvane << r.reason;
}

// With the option on, a download Firefox starts goes to Orvane, which fetches
// it whole with the browser's cookie, and Firefox's own is erased; when
// navolet cannot deliver it, Firefox keeps its download, finishes it, and
// the toolbar button says why.
void TestFirefoxRoad::downloads() {
    QFETCH(QString, page);
    QFETCH(QString, path);
    QFETCH(Orvane, orvane);
    QFETCH(QString, reason);
    const QString name = QFileInfo(QString(path).section('?', 0, 0)).fileName();
    QByteArray content = QByteArray::number(QRandomGenerator::global()->generate64()).repeated(8000);
    if (path.startsWith("fast/")) content.truncate(65536);
    QVERIFY(write_file(docroot_ + "/" + QString(path).section('?', 0, 0), content));
    QVERIFY(set_orvane(orvane));
    QCOMPARE(in_background("bg.chrome.storage.local.set({handOverDownloads: true}).then(() => 'on')"),
             QString("on"));
    const bool withdrawn = reason.contains("no access");
    if (withdrawn) QVERIFY(set_site_access(false));
    auto off = qScopeGuard([&] {
        if (withdrawn) set_site_access(true);
        in_background("bg.chrome.storage.local.set({handOverDownloads: false}).then(() => 'off')");
        in_background("bg.chrome.downloads.erase({}).then(() => 'erased')");
    });
    if (!page.isEmpty()) QVERIFY(navigate(nginx_.url(page), "complete"));
    const QString link = nginx_.url(path);
    QVERIFY(navigate(link, "none"));

    // A file that may end before the add-on can pause it: then it stays the
    // browser's and Orvane never asks for it. One copy either way.
    if (reason == "either") {
        QTRY_VERIFY_WITH_TIMEOUT(urls_of(history(appdata_)).value(0) == link ||
                                     browser_download(link).value("state") == "complete",
                                 20000);
        reason = urls_of(history(appdata_)).value(0) == link ? "" : "kept";
    }
    if (reason.isEmpty()) {
        QTRY_VERIFY_WITH_TIMEOUT(urls_of(history(appdata_)).value(0) == link, 20000);
        QTRY_VERIFY_WITH_TIMEOUT(browser_download(link).isEmpty(), 10000);
        QTRY_COMPARE_WITH_TIMEOUT(file_bytes(home_ + "/Downloads/" + name).size(), content.size(), 20000);
        QVERIFY(file_bytes(home_ + "/Downloads/" + name) == content);
        QCOMPARE(QDir(downloads_).entryList(QDir::Files), QStringList());
        return;
    }
    QTRY_COMPARE_WITH_TIMEOUT(browser_download(link).value("state").toString(), QString("complete"), 20000);
    QVERIFY(file_bytes(downloads_ + "/" + name) == content);
    QVERIFY(!urls_of(history(appdata_)).contains(link));
    QVERIFY(!QFileInfo::exists(home_ + "/Downloads/" + name));
    if (reason == "kept") {
        QVERIFY(QFile::remove(downloads_ + "/" + name));
        return;
    }
    QCOMPARE(in_background("bg.chrome.action.getBadgeText({})"), QString("!"));
    const QString title = in_background("bg.chrome.action.getTitle({})");
    QVERIFY2(title.contains(reason), qPrintable(title));
    QVERIFY(QFile::remove(downloads_ + "/" + name));
}

// A real right-click on a link in Firefox started again after it was killed
// on the same profile (no install then, so nothing but the start makes the
// menu), and the add-on's item in Firefox's own context menu.
void TestFirefoxRoad::menu_item_after_a_crash() {
    // Firefox keeps an add-on's menu items only through a clean exit.
    browser_.kill();
    QVERIFY(browser_.waitForFinished(10000));
    start_firefox();
    if (QTest::currentTestFailed()) return;
    QVERIFY(set_orvane(Orvane::running));
    QVERIFY(navigate(nginx_.url("links.html"), "complete"));
    // Only the tab in front gets a context menu.
    QCOMPARE(bidi_.call("browsingContext.activate", {{"context", tab_}}).value("type").toString(),
             QString("success"));
    const QString chrome_window = first_chrome_window();
    QVERIFY(!chrome_window.isEmpty());
    // Firefox names an add-on's item after the add-on and the item's id.
    const QString choose =
        "(() => { const menu = document.getElementById('contentAreaContextMenu');"
        "  if (menu.state !== 'open') return 'closed';"
        "  const item = [...menu.querySelectorAll('menuitem')].find("
        "    i => !i.hidden && i.id.endsWith('-menuitem-_orvane-link'));"
        "  if (!item) return 'no item';"
        "  const label = item.label; item.doCommand(); menu.hidePopup(); return label; })()";
    // A page just loaded may not take the first click yet: click until the menu opens.
    auto right_click = [&] {
        return bidi_
                   .call("input.performActions",
                         {{"context", tab_},
                          {"actions",
                           QJsonArray{QJsonObject{
                               {"type", "pointer"},
                               {"id", "mouse"},
                               {"parameters", QJsonObject{{"pointerType", "mouse"}}},
                               {"actions",
                                QJsonArray{QJsonObject{{"type", "pointerMove"}, {"x", 100}, {"y", 100}},
                                           QJsonObject{{"type", "pointerDown"}, {"button", 2}},
                                           QJsonObject{{"type", "pointerUp"}, {"button", 2}}}}}}}})
                   .value("type")
                   .toString() == "success";
    };
    QString chosen;
    QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        QVERIFY(right_click());
        QTest::qWait(100);
        chosen = bidi_.evaluate(chrome_window, choose).toString();
        if (chosen != "closed") break;
    }
    QCOMPARE(chosen, QString("Download with Orvane"));
    const QString link = nginx_.url("files/menu.bin");
    QTRY_VERIFY_WITH_TIMEOUT(urls_of(history(appdata_)).value(0) == link, 20000);
}

QTEST_GUILESS_MAIN(TestFirefoxRoad)
#include "test_firefox_road.moc"
