// The real orvane binary against a listener of ours on the fixed hand-off port.
#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTemporaryDir>
#include <QtTest>

#include "common/handoff.h"
#include "orvane/shell/start_args.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"

using namespace orvane;

namespace {
const QString ORVANE = QStringLiteral(ORVANE_BIN_DIR "/orvane");

// Accepts every connection on 127.0.0.1:61111 and keeps what each one sent.
class HandoffListener : public QObject {
public:
    QTcpServer server;
    QList<QByteArray> messages; // one per closed connection
    int connections = 0;

    bool listen() { return server.listen(QHostAddress(QHostAddress::LocalHost), APP_PORT); }
    HandoffListener() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            while (QTcpSocket *s = server.nextPendingConnection()) {
                ++connections;
                auto *buffer = new QByteArray;
                connect(s, &QTcpSocket::readyRead, s, [s, buffer] { buffer->append(s->readAll()); });
                connect(s, &QTcpSocket::disconnected, this, [this, s, buffer] {
                    buffer->append(s->readAll());
                    messages.append(*buffer);
                    delete buffer;
                    s->deleteLater();
                });
            }
        });
    }
};

QProcessEnvironment env_with_appdata(const QString &appdata, const QString &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    env.insert("HOME", home);
    env.insert("USERPROFILE", home); // Windows' home
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}
} // namespace

Q_DECLARE_METATYPE(orvane::test::UnixSignal)

class TestEntry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void arguments_data();
    void arguments();
    void handoff_message_form_data();
    void handoff_message_form();
    void second_start_hands_link_over_data();
    void second_start_hands_link_over();
    void oversized_link_is_not_handed_to_a_running_instance();
    void first_start_queues_a_long_link();
    void port_that_never_answers_bounds_the_probe();
    void free_port_makes_first_instance();
    void second_start_hands_link_to_first_instance();
    void other_users_listener_leaves_this_user_a_first_instance();
    void restart_right_after_quit_listens_again();
    void quit_signals_write_both_files_data();
    void quit_signals_write_both_files();
    void app_data_folder_that_cannot_be_made_fails();
    void installed_tree_finds_its_resources();
    void missing_themes_are_reported_once_each();
};

void TestEntry::arguments_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<bool>("tray");
    QTest::addColumn<QString>("link"); // "<none>" for no link
    QTest::newRow("nothing") << QStringList{} << false << "<none>";
    QTest::newRow("link only") << QStringList{"http://h/a.zip"} << false << "http://h/a.zip";
    QTest::newRow("tray before") << QStringList{"--tray", "http://h/a"} << true << "http://h/a";
    QTest::newRow("tray after") << QStringList{"http://h/a", "--tray"} << true << "http://h/a";
    QTest::newRow("tray twice, alone") << QStringList{"--tray", "--tray"} << true << "<none>";
    QTest::newRow("two links: the first") << QStringList{"http://h/1", "http://h/2"} << false << "http://h/1";
    QTest::newRow("empty first candidate: none") << QStringList{"", "http://h/2"} << false << "<none>";
    QTest::newRow("dash text is a link, not an option") << QStringList{"-reverse"} << false << "-reverse";
    QTest::newRow("other flag text is a link") << QStringList{"--TRAY"} << false << "--TRAY";
    QTest::newRow("untrimmed") << QStringList{" http://h/a "} << false << " http://h/a ";
}

void TestEntry::arguments() {
    QFETCH(QStringList, args);
    QFETCH(bool, tray);
    QFETCH(QString, link);
    std::vector<std::string> argv;
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    const StartArgs parsed = parse_start_args(argv);
    QCOMPARE(parsed.tray, tray);
    QCOMPARE(parsed.initial_link ? QString::fromStdString(*parsed.initial_link) : QString("<none>"), link);
}

void TestEntry::handoff_message_form_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << "http://h/a.zip" << QByteArray(R"({"url": "http://h/a.zip"})");
    QTest::newRow("quotes and backslash")
        << R"(http://h/"a\b)" << QByteArray(R"({"url": "http://h/\"a\\b"})");
    QTest::newRow("non-ascii lowercase escapes")
        << QString::fromUtf8("http://h/Ü.zip") << QByteArray(R"({"url": "http://h/\u00dc.zip"})");
    QTest::newRow("beyond the BMP as a surrogate pair")
        << QString::fromUtf8("http://h/😀") << QByteArray(R"({"url": "http://h/\ud83d\ude00"})");
    QTest::newRow("empty") << "" << QByteArray(R"({"url": ""})");
}

void TestEntry::handoff_message_form() {
    QFETCH(QString, url);
    QFETCH(QByteArray, wire);
    const std::string msg = handoff_message(url.toStdString());
    QCOMPARE(QByteArray::fromStdString(msg), wire);
}

void TestEntry::second_start_hands_link_over_data() {
    QTest::addColumn<QStringList>("args");
    QTest::addColumn<QByteArray>("expected");
    QTest::newRow("link") << QStringList{"http://127.0.0.1:9/file.zip"}
                          << QByteArray(R"({"url": "http://127.0.0.1:9/file.zip"})");
    QTest::newRow("tray after the link")
        << QStringList{"http://h/x", "--tray"} << QByteArray(R"({"url": "http://h/x"})");
    QTest::newRow("a Qt option name is only a link")
        << QStringList{"-reverse"} << QByteArray(R"({"url": "-reverse"})");
    QTest::newRow("non-ascii") << QStringList{QString::fromUtf8("http://h/ç😀")}
                               << QByteArray(R"({"url": "http://h/\u00e7\ud83d\ude00"})");
    // Without a link: connect, send nothing, close.
    QTest::newRow("no argument") << QStringList{} << QByteArray();
    QTest::newRow("tray alone") << QStringList{"--tray"} << QByteArray();
    QTest::newRow("empty link") << QStringList{""} << QByteArray();
}

void TestEntry::second_start_hands_link_over() {
    QFETCH(QStringList, args);
    QFETCH(QByteArray, expected);
    HandoffListener listener;
    QVERIFY2(listener.listen(), qPrintable(listener.server.errorString()));
    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(ORVANE, args);
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(orvane.state() == QProcess::NotRunning, 15000);
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvane.exitCode(), 0);
    QTRY_COMPARE_WITH_TIMEOUT(listener.messages.size(), 1, 5000);
    QCOMPARE(listener.connections, 1);
    QCOMPARE(listener.messages.first(), expected);
    QVERIFY2(QFileInfo(dir.filePath("appdata/Ferrowind")).isDir(), "a hand-off start creates the folder too");
    // A window's default settings would have created the download folder.
    QVERIFY2(!QFileInfo::exists(dir.filePath("Downloads")), "no window was built");
}

void TestEntry::oversized_link_is_not_handed_to_a_running_instance() {
    HandoffListener listener;
    QVERIFY2(listener.listen(), qPrintable(listener.server.errorString()));
    const QString link = "http://h/" + QString(4078, 'a'); // message: 4098 bytes
    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(ORVANE, {link});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(orvane.state() == QProcess::NotRunning, 15000);
    QCOMPARE(orvane.exitCode(), 1);
    const QString err = QString::fromUtf8(orvane.readAllStandardError());
    QVERIFY2(err.contains("4098 bytes") && err.contains("limit of 4096 bytes"), qPrintable(err));
    // The probe's connection carries nothing: a message that could not be
    // read whole is never written.
    QTRY_COMPARE_WITH_TIMEOUT(listener.messages, QList<QByteArray>{QByteArray()}, 5000);
}

void TestEntry::port_that_never_answers_bounds_the_probe() {
    // Listening with a full queue and never accepting: connects get no answer.
    const int fd = test::listen_loopback(APP_PORT, 0);
    QVERIFY(fd >= 0);
    std::vector<std::unique_ptr<HandoffConnection>> fillers;
    for (ConnectResult r = ConnectResult::connected; r == ConnectResult::connected && fillers.size() < 8;) {
        fillers.push_back(std::make_unique<HandoffConnection>());
        r = fillers.back()->connect_to(APP_PORT, 300, nullptr);
    }
    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(ORVANE, {"http://h/a.zip"});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(orvane.state() == QProcess::NotRunning, 20000);
    test::close_socket(fd);
    QCOMPARE(orvane.exitCode(), 1);
    const QString err = QString::fromUtf8(orvane.readAllStandardError());
    QVERIFY2(err.contains("Could not reach port 61111: the port did not answer within 2000 ms"),
             qPrintable(err));
    QVERIFY2(!QFileInfo::exists(dir.filePath("Downloads")), "no window was built");
}

void TestEntry::free_port_makes_first_instance() {
    QTemporaryDir dir;
    const QString folder = dir.filePath("deep/appdata/Ferrowind");
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("deep/appdata"), dir.path()));
    orvane.start(ORVANE, {"--tray"});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(folder).isDir(), 15000);
    // The window's default settings create the download folder: a window was built.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir.filePath("Downloads")).isDir(), 15000);
    QCOMPARE(orvane.state(), QProcess::Running);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
}

namespace {
QJsonArray read_history(const QString &appdata) {
    QFile f(appdata + "/Ferrowind/downloads.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

// Until its hand-off listener answers (or it has ended).
bool wait_for_listener(QProcess &orvane) {
    QDeadlineTimer deadline(15000);
    while (!deadline.hasExpired() && orvane.state() == QProcess::Running) {
        HandoffConnection c;
        if (c.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr) == ConnectResult::connected) return true;
        QTest::qWait(20);
    }
    return false;
}
} // namespace

void TestEntry::second_start_hands_link_to_first_instance() {
    QTemporaryDir dir;
    QVERIFY(QDir().mkpath(dir.filePath("appdata/Ferrowind")));
    QFile old(dir.filePath("appdata/Ferrowind/downloads.json"));
    QVERIFY(old.open(QIODevice::WriteOnly));
    old.write(R"([{"url": "http://127.0.0.1:9/older.zip", "filename": "older.zip", "status": "Completed",
                  "size": 1, "filepath": "/nowhere/older.zip", "date_added": "2026-01-01T00:00:00"}])");
    old.close();
    const auto env = env_with_appdata(dir.filePath("appdata"), dir.path());
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(ORVANE, {"--tray"});
    QVERIFY(first.waitForStarted());
    QVERIFY(wait_for_listener(first));

    const QString link = QString::fromUtf8("http://127.0.0.1:9/newer ç.zip");
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(ORVANE, {link});
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardError(), QByteArray());

    // The link fails at once (nothing listens on port 9), which saves the history.
    QTRY_COMPARE_WITH_TIMEOUT(read_history(dir.filePath("appdata")).first().toObject()["url"].toString(),
                              link, 15000);
    const QJsonArray history = read_history(dir.filePath("appdata"));
    QCOMPARE(history.size(), 2);
    QCOMPARE(history[1].toObject()["url"].toString(), QString("http://127.0.0.1:9/older.zip"));
    first.terminate();
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitCode(), 0);
}

// The limit belongs to the hand-off: a first instance needs none.
void TestEntry::first_start_queues_a_long_link() {
    QTemporaryDir dir;
    const QString link = "http://127.0.0.1:9/" + QString(4981, 'a'); // 5000 characters
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(ORVANE, {"--tray", link});
    QVERIFY(orvane.waitForStarted());
    // The link fails at once (nothing listens on port 9), which saves the history.
    QTRY_COMPARE_WITH_TIMEOUT(read_history(dir.filePath("appdata")).first().toObject()["url"].toString(),
                              link, 15000);
    QCOMPARE(orvane.state(), QProcess::Running);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(15000));
}

void TestEntry::other_users_listener_leaves_this_user_a_first_instance() {
    // nobody holds the port and tells (exit 0) whether it was sent nothing.
    if (!test::can_run_as_other_user()) QSKIP("no second user to hold the port");
    test::ChildReport ready;
    const pid_t holder = test::fork_as_other_user([&] {
        const int l = test::listen_loopback(APP_PORT, 8);
        if (!ready.send(l >= 0 ? 1 : 0) || l < 0) return 2;
        std::string got;
        for (;;) { // until the test kills it
            const int a = test::accept_within(l, 60000);
            if (a < 0) return got.empty() ? 0 : 5;
            got += test::read_until_close(a, 3000);
            test::close_socket(a);
            if (!got.empty()) return 5;
        }
    });
    QCOMPARE(ready.receive(), std::optional<int>(1));

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    QByteArray out;
    connect(&orvane, &QProcess::readyReadStandardOutput, this,
            [&] { out += orvane.readAllStandardOutput(); });
    orvane.start(ORVANE, {"--tray", "http://127.0.0.1:9/mine.zip"});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("Socket listener OSError: "), 15000);
    QVERIFY2(out.contains("Socket listener OSError: Address already in use"), out.constData());
    // The window works: its link was queued (and failed, which saves the history).
    QTRY_COMPARE_WITH_TIMEOUT(read_history(dir.filePath("appdata")).first().toObject()["url"].toString(),
                              QString("http://127.0.0.1:9/mine.zip"), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(15000));
    QVERIFY(test::send_signal(holder, test::UnixSignal::term));
    const int rc = test::wait_child(holder, 10000);
    QVERIFY2(rc == 128 + test::signal_number(test::UnixSignal::term),
             "the other user's listener was sent a link");
}

void TestEntry::restart_right_after_quit_listens_again() {
    // The quit path stops the listener through a wake-up connection; that
    // must not leave the fixed port unbindable for the next start.
    QTemporaryDir dir;
    for (int run = 0; run < 2; ++run) {
        QProcess orvane;
        orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
        orvane.start(ORVANE, {"--tray"});
        QVERIFY(orvane.waitForStarted());
        QVERIFY2(wait_for_listener(orvane), orvane.readAllStandardOutput().constData());
        orvane.terminate();
        QVERIFY(orvane.waitForFinished(15000));
        const QByteArray out = orvane.readAllStandardOutput();
        QVERIFY2(!out.contains("Socket listener"), out.constData());
    }
}

void TestEntry::quit_signals_write_both_files_data() {
    QTest::addColumn<test::UnixSignal>("signal");
    QTest::newRow("SIGTERM (shutdown)") << test::UnixSignal::term;
    QTest::newRow("SIGINT (Ctrl+C)") << test::UnixSignal::interrupt;
    QTest::newRow("SIGHUP (logout)") << test::UnixSignal::hang_up;
}

void TestEntry::quit_signals_write_both_files() {
    QFETCH(test::UnixSignal, signal);
    if (test::signal_number(signal) == 0) QSKIP("no Unix signals on this system");
    // A server that never answers keeps the handed link's row busy: only the
    // quit path can have written it.
    int server_port = 0;
    const int silent = test::listen_loopback(0, 8, &server_port);
    QVERIFY(silent >= 0);
    QTemporaryDir dir;
    const auto env = env_with_appdata(dir.filePath("appdata"), dir.path());
    QProcess orvane;
    orvane.setProcessEnvironment(env);
    orvane.start(ORVANE, {"--tray"});
    QVERIFY(orvane.waitForStarted());
    QVERIFY(wait_for_listener(orvane));
    const QString link = QString("http://127.0.0.1:%1/busy.bin").arg(server_port);
    {
        HandoffConnection c;
        QCOMPARE(c.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr), ConnectResult::connected);
        QVERIFY(c.send_all(handoff_message(link.toStdString()), HANDOFF_TIMEOUT_MS, nullptr));
    }
    // The worker's HEAD reaching the silent server: the row exists by then.
    QVERIFY(test::accept_within(silent, 15000) >= 0);
    QVERIFY(!QFileInfo::exists(dir.filePath("appdata/Ferrowind/downloads.json")));
    QVERIFY(test::send_signal(orvane.processId(), signal));
    QVERIFY(orvane.waitForFinished(15000));
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvane.exitCode(), 0);
    test::close_socket(silent);
    QVERIFY(QFileInfo::exists(dir.filePath("appdata/Ferrowind/settings.json")));
    const QJsonArray history = read_history(dir.filePath("appdata"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].toObject()["url"].toString(), link);
}

void TestEntry::app_data_folder_that_cannot_be_made_fails() {
    QTemporaryDir dir;
    QFile blocker(dir.filePath("file"));
    QVERIFY(blocker.open(QIODevice::WriteOnly));
    blocker.close();
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("file"), dir.path()));
    orvane.start(ORVANE, {"http://h/a"});
    QVERIFY(orvane.waitForFinished(15000));
    QVERIFY(orvane.exitCode() != 0);
}

void TestEntry::installed_tree_finds_its_resources() {
    // DESTDIR keeps every installed file inside the folder, those for folders
    // outside the prefix (such as /etc) too.
    QTemporaryDir destdir;
    QProcessEnvironment install_env = QProcessEnvironment::systemEnvironment();
    install_env.insert("DESTDIR", destdir.path());
    QProcess install;
    install.setProcessEnvironment(install_env);
    install.start(CMAKE_COMMAND, {"--install", ORVANE_BUILD_DIR, "--prefix", "/usr"});
    QVERIFY(install.waitForFinished(60000));
    QCOMPARE(install.exitCode(), 0);
    const QDir prefix(destdir.filePath("usr"));

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(prefix.filePath("bin/orvane"), {"--tray"});
    QVERIFY(orvane.waitForStarted());
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir.filePath("Downloads")).isDir(), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
    const QString out = QString::fromUtf8(orvane.readAllStandardOutput());
    QVERIFY2(!out.contains("Stylesheet"), qPrintable(out));
}

void TestEntry::missing_themes_are_reported_once_each() {
    // A tree with the program and its icon but no themes folder.
    QTemporaryDir tree;
    QVERIFY(QDir().mkpath(tree.filePath("bin")));
    QVERIFY(QDir().mkpath(tree.filePath("share/orvane")));
    QVERIFY(QFile::copy(ORVANE, tree.filePath("bin/orvane")));
    QFile::setPermissions(tree.filePath("bin/orvane"), QFile::ReadOwner | QFile::ExeOwner);

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(tree.filePath("bin/orvane"), {"--tray"});
    QByteArray out;
    connect(&orvane, &QProcess::readyReadStandardOutput, this,
            [&] { out += orvane.readAllStandardOutput(); });
    QVERIFY(orvane.waitForStarted());
    // Both sheets are read while the window is built, before the table exists.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("dark_theme.qss"), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
    out += orvane.readAllStandardOutput();
    const QString themes = QDir::cleanPath(tree.filePath("share/orvane/themes"));
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    lines = lines.filter("Stylesheet");
    QCOMPARE(lines, (QStringList{
                        "Error: Stylesheet 'light_theme.qss' not found at '" + themes + "/light_theme.qss'.",
                        "Error: Stylesheet 'dark_theme.qss' not found at '" + themes + "/dark_theme.qss'."}));
}

QTEST_GUILESS_MAIN(TestEntry)
#include "test_entry.moc"
