// Host manifests: the extension's ID behind its key, the per-user files that
// `orvane --register-browsers` writes, and the system-wide ones that
// `cmake --install` lays out.
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

#include "orvane/platform/browser_registration.h"

using namespace orvane;

namespace {
const QString ORVANE = QStringLiteral(ORVANE_BIN_DIR "/orvane");
// Cleaned because manifests are compared by text: a build folder spelled with ".." or a doubled
// slash would otherwise differ from an equal path.
const QString BUILT_NAVOLET = QDir::cleanPath(QStringLiteral(ORVANE_BUILD_DIR "/lib/orvane/navolet"));

// A file that can't be opened, isn't JSON or has no object at its top gives an empty object, so a
// missing manifest shows up as a failed comparison in the caller.
QJsonObject read_json(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).object();
}

// Parsed back into an object, so that comparisons look at the JSON content and not at spacing or
// the order of keys.
QJsonObject expected_chromium(const QString &path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(chromium_host_manifest(path.toStdString())))
        .object();
}
QJsonObject expected_firefox(const QString &path) {
    return QJsonDocument::fromJson(QByteArray::fromStdString(firefox_host_manifest(path.toStdString())))
        .object();
}
} // namespace

// The first two tests start no other program; the last two run the built orvane and cmake with a
// temporary folder in place of the home folder or the root, then read the files left there. Those
// files are compared with the output of the manifest functions themselves, so it is
// manifest_forms, with its literal values, that pins down what a manifest holds.
class TestBrowserRegistration : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void extension_id_follows_from_its_key();
    void manifest_forms();
    void per_user_registration_data();
    void per_user_registration();
    void system_wide_install();
};

void TestBrowserRegistration::extension_id_follows_from_its_key() {
    const QJsonObject manifest = read_json(EXTENSION_DIR "/manifest.json");
    const QByteArray key = QByteArray::fromBase64(manifest.value("key").toString().toLatin1());
    // A missing key decodes to nothing, and nothing still has a hash; stopping here tells that
    // case from a wrong ID.
    QVERIFY(!key.isEmpty());
    // 32 hex digits are the first 16 bytes of the hash. The loop shifts each digit into the
    // letters a to p: a byte 0x3f is "3f", and becomes "dp" (3 is d, 15 is p).
    QByteArray id = QCryptographicHash::hash(key, QCryptographicHash::Sha256).toHex().left(32);
    for (char &c : id)
        c = char('a' + (c <= '9' ? c - '0' : c - 'a' + 10));
    QCOMPARE(QString::fromLatin1(id), QString(CHROME_EXTENSION_ID));
    QCOMPARE(manifest.value("manifest_version").toInt(), 3);
}

void TestBrowserRegistration::manifest_forms() {
    const QJsonObject c = expected_chromium("/usr/lib/orvane/navolet");
    QCOMPARE(c.value("name").toString(), QString(BROWSER_HOST_NAME));
    QCOMPARE(c.value("path").toString(), QString("/usr/lib/orvane/navolet"));
    QCOMPARE(c.value("type").toString(), QString("stdio"));
    // The browser matches the origin with its trailing slash, or not at all.
    QCOMPARE(c.value("allowed_origins").toArray(),
             QJsonArray{QString("chrome-extension://%1/").arg(CHROME_EXTENSION_ID)});
    QVERIFY(!c.contains("allowed_extensions"));
    const QJsonObject f = expected_firefox("/usr/lib/orvane/navolet");
    QCOMPARE(f.value("allowed_extensions").toArray(), QJsonArray{QString(FIREFOX_EXTENSION_ID)});
    QVERIFY(!f.contains("allowed_origins"));
}

void TestBrowserRegistration::per_user_registration_data() {
    QTest::addColumn<QStringList>("present"); // user folders that exist, under HOME
    QTest::addColumn<QStringList>("written"); // manifests expected, under HOME
    QTest::addColumn<int>("exit_status");
    // Chromium's manifest goes inside the folder that shows it has run, Firefox's beside it:
    // .mozilla/firefox is the sign, .mozilla/native-messaging-hosts the target.
    QTest::newRow("Chromium and Firefox")
        << QStringList{".config/chromium", ".mozilla/firefox"}
        << QStringList{".config/chromium/NativeMessagingHosts/com.halcyra.orvane.json",
                       ".mozilla/native-messaging-hosts/com.halcyra.orvane.json"}
        << 0;
    QTest::newRow("Chrome only")
        << QStringList{".config/google-chrome"}
        << QStringList{".config/google-chrome/NativeMessagingHosts/com.halcyra.orvane.json"} << 0;
    QTest::newRow("no browser has run: nothing written, status 1") << QStringList{} << QStringList{} << 1;
    // Another program may have made ~/.mozilla (or registered a host there):
    // Firefox has run only once its profiles folder exists.
    QTest::newRow("~/.mozilla without Firefox's profiles")
        << QStringList{".mozilla/native-messaging-hosts"} << QStringList{} << 1;
}

void TestBrowserRegistration::per_user_registration() {
    QFETCH(QStringList, present);
    QFETCH(QStringList, written);
    QFETCH(int, exit_status);
    QTemporaryDir home;
    for (const QString &p : present)
        QVERIFY(QDir(home.path()).mkpath(p));

    QProcess orvane;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", home.path());
    // An inherited value would take the place of ~/.config and could lead out of the temporary
    // home.
    env.remove("XDG_CONFIG_HOME");
    orvane.setProcessEnvironment(env);
    orvane.start(ORVANE, {REGISTER_BROWSERS_FLAG});
    QVERIFY(orvane.waitForFinished(20000));
    QCOMPARE(orvane.exitCode(), exit_status);
    const QString out = QString::fromUtf8(orvane.readAllStandardOutput());
    if (exit_status != 0) QVERIFY(orvane.readAllStandardError().contains("no browser folders found"));

    QStringList found;
    // QDir::Hidden is needed to enter .config and .mozilla; without it the search would find
    // nothing, and the rows that expect no files would pass whatever was written.
    QDirIterator it(home.path(), {"*.json"}, QDir::Files | QDir::Hidden, QDirIterator::Subdirectories);
    while (it.hasNext())
        found << QDir(home.path()).relativeFilePath(it.next());
    // The iterator promises no order, so both lists are sorted. Comparing them whole also catches
    // a manifest that no row asked for.
    found.sort();
    written.sort();
    QCOMPARE(found, written);
    for (const QString &w : written) {
        const QString file = home.filePath(w);
        QVERIFY2(out.contains(file), qPrintable(out)); // says where it wrote
        const bool firefox = w.startsWith(".mozilla");
        QCOMPARE(read_json(file),
                 firefox ? expected_firefox(BUILT_NAVOLET) : expected_chromium(BUILT_NAVOLET));
    }
    // The search above sees only files; this also rules out an empty Chrome folder made for a user
    // who has none.
    QVERIFY(!QDir(home.filePath(".config/google-chrome")).exists() ||
            present.contains(".config/google-chrome"));
}

void TestBrowserRegistration::system_wide_install() {
    QTemporaryDir destdir;
    QProcess install;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    // CMake puts DESTDIR in front of each absolute install path, so /etc and /usr/lib/mozilla land
    // in the temporary folder too.
    env.insert("DESTDIR", destdir.path());
    install.setProcessEnvironment(env);
    install.setProcessChannelMode(QProcess::MergedChannels);
    // The prefix is given at install time, so the path inside the manifests has to follow it and
    // not one fixed when the build was configured.
    install.start(CMAKE_COMMAND, {"--install", ORVANE_BUILD_DIR, "--prefix", "/opt/orvane"});
    QVERIFY(install.waitForFinished(120000));
    QVERIFY2(install.exitCode() == 0, install.readAll().constData());

    // Without DESTDIR: the files are looked up below the temporary folder, but the manifests must
    // name the path as it will be once the tree is in place.
    const QString navolet = "/opt/orvane/lib/orvane/navolet";
    QVERIFY(QFileInfo(destdir.path() + navolet).isExecutable());
    QVERIFY(QFileInfo::exists(destdir.path() + "/opt/orvane/bin/orvane"));
    for (const char *dir : {"/etc/chromium/native-messaging-hosts", "/etc/opt/chrome/native-messaging-hosts"})
        QCOMPARE(read_json(destdir.path() + dir + "/com.halcyra.orvane.json"), expected_chromium(navolet));
    QCOMPARE(read_json(destdir.path() + "/usr/lib/mozilla/native-messaging-hosts/com.halcyra.orvane.json"),
             expected_firefox(navolet));
    QVERIFY(QFileInfo::exists(destdir.path() + "/opt/orvane/share/orvane/browser-extension/manifest.json"));
    QVERIFY(QFileInfo::exists(destdir.path() + "/opt/orvane/share/orvane/orvane-firefox.xpi"));
}

QTEST_GUILESS_MAIN(TestBrowserRegistration)
#include "test_browser_registration.moc"
