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
#include <arpa/inet.h>
#include <csignal>
#include <memory>
#include <netinet/in.h>
#include <optional>
#include <sys/socket.h>
#include <unistd.h>

#include "common/handoff.h"
#include "common/instance_lock.h"
#include "orvane/shell/start_args.h"
#include "tests/support/loopback.h"
#include "tests/support/processes.h"

using namespace orvane;

namespace {
// ORVANE_BIN_DIR must be defined by the build as a string literal, since it is joined with
// "/orvane" at compile time. The tests start this path, and orvanes_of compares the executables of
// running processes with it.
const QString ORVANE = QStringLiteral(ORVANE_BIN_DIR "/orvane");

// Accepts every connection on 127.0.0.1:61111, keeps what each one sent and
// acknowledges it as Orvane does.
class HandoffListener : public QObject {
public:
    // Lives in the test's own thread, so connections are taken and acknowledged only while the
    // test's event loop runs. A test using this class has to wait with the QTRY macros. A blocking
    // waitForFinished would stop the acknowledgement the sender is waiting for.
    QTcpServer server;
    QList<QByteArray> messages; // one per closed connection
    // Counts accepted connections, while messages grows when they close. Comparing both with 1
    // shows that a sender connected once and did not probe first on a separate connection.
    int connections = 0;

    // Returns false when something else holds the port, for instance an Orvane already running on
    // the machine. The port is fixed, so tests using it cannot run side by side.
    bool listen() { return server.listen(QHostAddress(QHostAddress::LocalHost), APP_PORT); }
    HandoffListener() {
        connect(&server, &QTcpServer::newConnection, this, [this] {
            // Several connections may be waiting by the time the slot runs, so it takes them until
            // none is left.
            while (QTcpSocket *s = server.nextPendingConnection()) {
                ++connections;
                // On the heap because both lambdas below share it after this slot has returned.
                // The disconnected handler takes the final content and deletes it.
                auto *buffer = new QByteArray;
                // A sender writes its message at once, then waits for the word.
                connect(s, &QTcpSocket::readyRead, s, [s, buffer] {
                    // The buffer is still empty only at the first chunk, so a message arriving in
                    // two pieces is acknowledged once. A peer that sends nothing gets no
                    // acknowledgement. The test must come before the append below.
                    if (buffer->isEmpty()) {
                        s->write(HANDOFF_ACK.data(), qint64(HANDOFF_ACK.size()));
                        s->flush();
                    }
                    buffer->append(s->readAll());
                });
                connect(s, &QTcpSocket::disconnected, this, [this, s, buffer] {
                    // Picks up bytes that came in together with the close. An entry is added even
                    // when nothing was sent, so a bare probe shows up as one empty message.
                    buffer->append(s->readAll());
                    messages.append(*buffer);
                    delete buffer;
                    // The socket is still emitting its own signal here, so its deletion has to
                    // wait for the event loop.
                    s->deleteLater();
                });
            }
        });
    }
};

// Points the program's data and home folders into the test's temporary folder, so a run neither
// reads nor changes the real user's files. The APPDATA entry also serves as a mark by which
// orvanes_of recognises the processes of one test. The offscreen platform lets windows be built
// without a display.
QProcessEnvironment env_with_appdata(const QString &appdata, const QString &home) {
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    env.insert("HOME", home);
    env.insert("USERPROFILE", home); // Windows' home
    env.insert("QT_QPA_PLATFORM", "offscreen");
    return env;
}
} // namespace

// Makes the enum usable as the column type in quit_signals_write_both_files_data. It has to stand
// at global scope, outside the unnamed namespace.
Q_DECLARE_METATYPE(orvane::test::UnixSignal)

class TestEntry : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls the private slots in the order declared here. A slot ending in _data fills a
    // table, and the slot of the same name then runs once per row. The two names must therefore
    // stay in step.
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
    void one_owner_of_a_history_data();
    void one_owner_of_a_history();
    void owner_behind_a_port_another_user_holds_data();
    void owner_behind_a_port_another_user_holds();
    void sender_behind_silent_connections_data();
    void sender_behind_silent_connections();
    void ended_owner_leaves_no_lock_data();
    void ended_owner_leaves_no_lock();
    void restart_right_after_quit_listens_again();
    void quit_signals_write_both_files_data();
    void quit_signals_write_both_files();
    void app_data_folder_that_cannot_be_made_fails();
    void installed_tree_finds_its_resources();
    void missing_themes_are_reported_once_each();
};

// The rows fix the parsing rules: exactly "--tray" is the flag, wherever it stands and however
// often, and the first other argument is the link, taken unchanged.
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
    // Holds the arguments alone, without the program's name in front, which is the form
    // parse_start_args takes.
    std::vector<std::string> argv;
    for (const QString &a : args)
        argv.push_back(a.toStdString());
    const StartArgs parsed = parse_start_args(argv);
    QCOMPARE(parsed.tray, tray);
    QCOMPARE(parsed.initial_link ? QString::fromStdString(*parsed.initial_link) : QString("<none>"), link);
}

// The expected messages are compared byte for byte, so the space after the colon and the lowercase
// hex digits are part of the format.
void TestEntry::handoff_message_form_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QByteArray>("wire");
    QTest::newRow("plain") << "http://h/a.zip" << QByteArray(R"({"url": "http://h/a.zip"})");
    QTest::newRow("quotes and backslash")
        << R"(http://h/"a\b)" << QByteArray(R"({"url": "http://h/\"a\\b"})");
    QTest::newRow("non-ascii lowercase escapes")
        << QString::fromUtf8("http://h/Ü.zip") << QByteArray(R"({"url": "http://h/\u00dc.zip"})");
    // The character is U+1F600. Less 0x10000 that leaves 0xF600, whose upper ten bits 0x3D give
    // d83d and whose lower ten bits 0x200 give de00.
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

// An empty expected value means that the start connects but sends no message. The three rows
// without a usable link have to look the same to the listener.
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

// Our listener plays the running instance. The started program must hand its link over in a single
// connection and end with code 0, having made its data folder but built no window.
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
    // Polls the state instead of calling waitForFinished, because the polling runs the event loop
    // in which the listener answers. Without an answer the program could not finish its hand-off.
    QTRY_VERIFY_WITH_TIMEOUT(orvane.state() == QProcess::NotRunning, 15000);
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvane.exitCode(), 0);
    // The process may be gone before our side has handled the close of its connection, so the
    // message is waited for separately.
    QTRY_COMPARE_WITH_TIMEOUT(listener.messages.size(), 1, 5000);
    QCOMPARE(listener.connections, 1);
    QCOMPARE(listener.messages.first(), expected);
    QVERIFY2(QFileInfo(dir.filePath("appdata/Ferrowind")).isDir(), "a hand-off start creates the folder too");
    // A window's default settings would have created the download folder.
    QVERIFY2(!QFileInfo::exists(dir.filePath("Downloads")), "no window was built");
}

// A message above the limit makes the start fail with code 1 and an error naming both sizes, while
// the running instance receives nothing.
void TestEntry::oversized_link_is_not_handed_to_a_running_instance() {
    HandoffListener listener;
    QVERIFY2(listener.listen(), qPrintable(listener.server.errorString()));
    // The link has 9 + 4078 = 4087 characters. The JSON around it adds 9 bytes in front and 2
    // behind, which makes 4098, two more than the limit of 4096.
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

// A connect that gets neither an answer nor a refusal must end after the program's own 2000 ms,
// with an error and code 1, and not hang or fall back to a first instance.
void TestEntry::port_that_never_answers_bounds_the_probe() {
    // Listening with a full queue and never accepting: connects get no answer.
    const int fd = test::listen_loopback(APP_PORT, 0);
    QVERIFY(fd >= 0);
    // Keeps the filling connections alive until the test ends. If they were dropped, the queue
    // could take the program's connect after all.
    std::vector<std::unique_ptr<HandoffConnection>> fillers;
    // Connects until one attempt no longer succeeds, which shows that the queue is full. How many
    // fit depends on the system, so the loop tries up to 8 times, with 300 ms for each attempt.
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
    // Given back before the checks below, because a failing check returns at once and would leave
    // the port taken for the tests that follow.
    test::close_socket(fd);
    QCOMPARE(orvane.exitCode(), 1);
    const QString err = QString::fromUtf8(orvane.readAllStandardError());
    QVERIFY2(err.contains("Could not reach port 61111: the port did not answer within 2000 ms"),
             qPrintable(err));
    QVERIFY2(!QFileInfo::exists(dir.filePath("Downloads")), "no window was built");
}

// With nobody on the port the program stays running as the first instance. The app data path lies
// two levels below an existing folder, so the missing parents have to be created as well.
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
    // A program that built its window and then ended would have passed the two waits above, so the
    // state is checked as well.
    QCOMPARE(orvane.state(), QProcess::Running);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
}

namespace {
// Gives an empty array when the file is missing or does not parse. Callers can therefore poll it
// while the program has yet to write it: first() of an empty array is an undefined value, which
// turns into an empty URL and does not match.
QJsonArray read_history(const QString &appdata) {
    QFile f(appdata + "/Ferrowind/downloads.json");
    if (!f.open(QIODevice::ReadOnly)) return {};
    return QJsonDocument::fromJson(f.readAll()).array();
}

// Until its hand-off listener answers (or it has ended).
bool wait_for_listener(QProcess &orvane) {
    QDeadlineTimer deadline(15000);
    // Also stops when the process has ended, so a program that fails at start is reported at once
    // and not after 15 seconds.
    while (!deadline.hasExpired() && orvane.state() == QProcess::Running) {
        HandoffConnection c;
        // Connects without sending a message, which the program meets as a probe. It proves that
        // something accepts on the port, so a test has to know that no other listener is there.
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
    // Closing writes the text out, so the first instance finds the complete file when it starts.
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
    // Blocking is fine here, as the answering side is another process and needs nothing from this
    // test's event loop.
    QVERIFY(second.waitForFinished(15000));
    QCOMPARE(second.exitCode(), 0);
    QCOMPARE(second.readAllStandardError(), QByteArray());

    // The link fails at once (nothing listens on port 9), which saves the history.
    QTRY_COMPARE_WITH_TIMEOUT(read_history(dir.filePath("appdata")).first().toObject()["url"].toString(),
                              link, 15000);
    const QJsonArray history = read_history(dir.filePath("appdata"));
    QCOMPARE(history.size(), 2);
    // New entries go to the front: the link handed over is at index 0 and the older one has moved
    // to index 1.
    QCOMPARE(history[1].toObject()["url"].toString(), QString("http://127.0.0.1:9/older.zip"));
    first.terminate();
    QVERIFY(first.waitForFinished(15000));
    QCOMPARE(first.exitCode(), 0);
}

// The limit belongs to the hand-off: a first instance needs none.
void TestEntry::first_start_queues_a_long_link() {
    QTemporaryDir dir;
    // As a hand-off this would make a message of 5011 bytes, over the limit of 4096. Appearing in
    // the history shows that the link took the direct way into the window.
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

// A listener of a different user must not count as this user's running instance. The program has
// to keep its link to itself, report that it cannot listen, and work on as a first instance.
void TestEntry::other_users_listener_leaves_this_user_a_first_instance() {
    // nobody holds the port and tells (exit 0) whether it was sent nothing.
    if (!test::can_run_as_other_user()) QSKIP("no second user to hold the port");
    test::ChildReport ready;
    const pid_t holder = test::fork_as_other_user([&] {
        const int l = test::listen_loopback(APP_PORT, 8);
        // Reports in both cases, so the parent does not wait for a child that could not listen.
        // The values returned from this function are the child's exit codes: 2 for no listener, 5
        // for having received data.
        if (!ready.send(l >= 0 ? 1 : 0) || l < 0) return 2;
        std::string got;
        for (;;) { // until the test kills it
            // A connection that closes without sending anything is allowed, so the loop goes on to
            // the next one.
            const int a = test::accept_within(l, 60000);
            if (a < 0) return got.empty() ? 0 : 5;
            got += test::read_until_close(a, 3000);
            test::close_socket(a);
            if (!got.empty()) return 5;
        }
    });
    // Waits until the child holds the port. Started earlier, the program could bind it first and
    // the test would check nothing.
    QCOMPARE(ready.receive(), std::optional<int>(1));

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    QByteArray out;
    // Collects the output as it arrives, because the message is looked for while the program is
    // still running.
    connect(&orvane, &QProcess::readyReadStandardOutput, this,
            [&] { out += orvane.readAllStandardOutput(); });
    orvane.start(ORVANE, {"--tray", "http://127.0.0.1:9/mine.zip"});
    QVERIFY(orvane.waitForStarted());
    // Waits for the beginning of the message alone. The next line checks the reason, so a
    // different error fails at once with the output shown and not by running into the time limit.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("Socket listener OSError: "), 15000);
    QVERIFY2(out.contains("Socket listener OSError: Address already in use"), out.constData());
    // The window works: its link was queued (and failed, which saves the history).
    QTRY_COMPARE_WITH_TIMEOUT(read_history(dir.filePath("appdata")).first().toObject()["url"].toString(),
                              QString("http://127.0.0.1:9/mine.zip"), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(15000));
    QVERIFY(test::send_signal(holder, test::UnixSignal::term));
    // 128 plus the signal number means that the child was still listening when the signal ended
    // it. A child that had received a link would have ended with 5.
    const int rc = test::wait_child(holder, 10000);
    QVERIFY2(rc == 128 + test::signal_number(test::UnixSignal::term),
             "the other user's listener was sent a link");
}

namespace {
// The built helper that NavoletLayout copies into its own tree. The copy matters because the tests
// need it to find a counting script in place of the real program.
const QString NAVOLET = QStringLiteral(ORVANE_BUILD_DIR "/lib/orvane/navolet");
// Compared as a whole with the error output of a second start and with the "error" value of a
// navolet reply, so both must use exactly this wording.
const QString NOT_ANSWERING =
    QStringLiteral("Orvane is already running but does not answer on 127.0.0.1:61111");

// Keeps the order of the file. A history that is missing or unreadable gives an empty list, the
// same as one without entries.
QStringList history_urls(const QString &appdata) {
    QStringList urls;
    for (const QJsonValue &r : read_history(appdata))
        urls << r.toObject()["url"].toString();
    return urls;
}

// The Orvane processes running on this app data folder.
QList<qint64> orvanes_of(const QString &appdata) {
    // Resolved because /proc/<pid>/exe names the real file, so a path with a symbolic link in it
    // would not match.
    const QString exe = QFileInfo(ORVANE).canonicalFilePath();
    // Compared with complete entries of the environment, so a folder whose path merely begins with
    // this one does not match.
    const QByteArray marker = "APPDATA=" + appdata.toUtf8();
    QList<qint64> pids;
    for (const QString &name : QDir("/proc").entryList(QDir::Dirs | QDir::NoDotAndDotDot)) {
        bool number = false;
        const qint64 pid = name.toLongLong(&number);
        if (!number || QFileInfo("/proc/" + name + "/exe").symLinkTarget() != exe) continue;
        QFile env("/proc/" + name + "/environ");
        // The entries in environ are separated by null bytes. A process whose environment we may
        // not read, or that ends during the scan, is left out.
        if (env.open(QIODevice::ReadOnly) && env.readAll().split('\0').contains(marker)) pids << pid;
    }
    return pids;
}

// An Orvane started by navolet is not a QProcess of the test and cannot be waited for as one. This
// finds the processes by their folder, asks them to quit and polls until they are gone, for up to
// 15 seconds.
void end_orvanes(const QString &appdata) {
    for (const qint64 pid : orvanes_of(appdata))
        ::kill(pid_t(pid), SIGTERM);
    QDeadlineTimer deadline(15000);
    while (!orvanes_of(appdata).isEmpty() && !deadline.hasExpired())
        QTest::qWait(20);
}

// Reads from the lock in the data folder who owns the history. This works without the port, so it
// also tells when an owner that could not listen is up.
orvane::LockHolder owner_of(const QString &appdata) {
    return lock_holder(lock_path((appdata + "/Ferrowind").toStdString(), INSTANCE_LOCK_NAME));
}

// Client ends closed however a test ends: one left open would keep the
// owner's end of its connection on the fixed port after the owner ended.
struct HeldConnections {
    std::vector<int> fds;
    void close() {
        for (const int fd : fds)
            ::close(fd);
        // Emptied so that the destructor does not close the same numbers again after an early
        // close(). By then they may belong to other files.
        fds.clear();
    }
    ~HeldConnections() { close(); }
};

// navolet where the browser would start it, beside an "orvane" that notes
// each start and then is the real one.
class NavoletLayout {
public:
    // Builds lib/orvane/navolet and bin/orvane in one temporary tree, the places they have
    // relative to each other in an installation. A start by this navolet therefore goes through
    // the script.
    NavoletLayout() {
        QDir().mkpath(dir_.filePath("lib/orvane"));
        QDir().mkpath(dir_.filePath("bin"));
        QFile::copy(NAVOLET, navolet());
        QFile script(dir_.filePath("bin/orvane"));
        // The script adds one line to "starts" and then uses exec, which replaces the shell by the
        // real program under the same process id. That is why orvanes_of finds it by its
        // executable, and why "$@" passes the arguments on unchanged.
        if (script.open(QIODevice::WriteOnly))
            script.write("#!/bin/sh\necho $$ >> '" + dir_.filePath("starts").toUtf8() + "'\nexec '" +
                         ORVANE.toUtf8() + "' \"$@\"\n");
        script.close();
        script.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    }
    QString navolet() const { return dir_.filePath("lib/orvane/navolet"); }
    // One line per start, so the line breaks are counted. Without the file the script has not run,
    // which is 0 starts.
    int starts() const {
        QFile f(dir_.filePath("starts"));
        return f.open(QIODevice::ReadOnly) ? int(f.readAll().count('\n')) : 0;
    }
    // navolet fed one browser message with the link; read its reply with reply_of.
    std::unique_ptr<QProcess> start(const QProcessEnvironment &env, const QString &link) const {
        auto p = std::make_unique<QProcess>();
        p->setProcessEnvironment(env);
        // A browser passes the address of the calling extension as the first argument of a native
        // messaging host.
        p->start(navolet(), {"chrome-extension://jfioncineiehabodnbciejkkjpalgalf/"});
        const QByteArray body = QJsonDocument(QJsonObject{{"url", link}}).toJson(QJsonDocument::Compact);
        // The message is framed as the browser does it: four bytes of length in the machine's own
        // byte order, then the JSON. The length counts UTF-8 bytes, not characters.
        const qint32 length = qint32(body.size());
        p->write(QByteArray(reinterpret_cast<const char *>(&length), 4) + body);
        // Ends the input after this one message, so navolet meets the end of its input as it does
        // when the browser closes the channel.
        p->closeWriteChannel();
        return p;
    }
    static QJsonObject reply_of(QProcess &navolet) {
        // A navolet that does not finish in time gives an empty object, which equals none of the
        // expected replies and so fails the comparison.
        if (!navolet.waitForFinished(60000)) return {};
        // Skips the four length bytes in front of the reply. What remains is taken as one JSON
        // object.
        return QJsonDocument::fromJson(navolet.readAllStandardOutput().mid(4)).object();
    }

private:
    // Removes the whole tree when the layout goes out of scope, so the layout has to outlive the
    // processes started from it.
    QTemporaryDir dir_;
};

// Another user (nobody) listening on 127.0.0.1:61111, noting whether anyone
// sent it a byte.
class OtherUsersListener {
public:
    // Returns true only after the child has reported through the pipe that it listens, so a
    // program started afterwards is sure to find the port taken.
    bool start() {
        int ready[2];
        if (::pipe(ready) != 0) return false;
        pid_ = test::fork_as_other_user([&] {
            const int l = test::listen_loopback(APP_PORT, 64);
            const char ok = l >= 0 ? 1 : 0;
            // The byte is written before a failure is acted on, so the parent learns of it as
            // well. Exit code 2 stands for no listener and 5 for received data.
            if (::write(ready[1], &ok, 1) != 1 || l < 0) return 2;
            for (;;) { // until killed
                const int a = test::accept_within(l, 120000);
                if (a < 0) return 0;
                const std::string got = test::read_until_close(a, 3000);
                ::close(a);
                if (!got.empty()) return 5;
            }
        });
        ::close(ready[1]);
        char ok = 0;
        // Our copy of the writing end is closed before this read. If the child dies without
        // reporting, the read then returns 0 and does not block.
        const bool started = ::read(ready[0], &ok, 1) == 1 && ok == 1;
        ::close(ready[0]);
        return started;
    }
    // True when it ended by our hand, having been sent nothing.
    bool stop_having_got_nothing() {
        ::kill(pid_, SIGTERM);
        // A child that had been sent something has already ended with 5, so only one still
        // listening gives 128 + SIGTERM.
        return test::wait_child(pid_, 10000) == 128 + SIGTERM;
    }

private:
    // Set by start(), which must have succeeded before stop_having_got_nothing() is called: kill()
    // takes -1 to mean every process the caller may signal.
    pid_t pid_ = -1;
};
} // namespace

// The rows with a count of 1 are the plain case. Those with 2 and 3 let the senders race for the
// ownership.
void TestEntry::one_owner_of_a_history_data() {
    QTest::addColumn<QString>("sender"); // orvane (a start with the link) or navolet
    QTest::addColumn<int>("count");      // of them at once
    QTest::newRow("one start alone") << "orvane" << 1;
    QTest::newRow("two starts at once") << "orvane" << 2;
    QTest::newRow("three starts at once") << "orvane" << 3;
    QTest::newRow("one navolet alone") << "navolet" << 1;
    QTest::newRow("two navolets at once") << "navolet" << 2;
    QTest::newRow("three navolets at once") << "navolet" << 3;
}

// Starts at once with no Orvane running: one of them owns the history, the
// others hand it their links, and every link is kept.
void TestEntry::one_owner_of_a_history() {
    QFETCH(QString, sender);
    QFETCH(int, count);
    QTemporaryDir dir;
    const QString appdata = dir.filePath("appdata");
    const auto env = env_with_appdata(appdata, dir.path());
    const NavoletLayout layout;
    QStringList links;
    std::vector<std::unique_ptr<QProcess>> processes;
    // Nothing is waited for inside the loop, so the processes overlap and compete. Each gets a
    // link of its own, which lets a lost one be noticed.
    for (int i = 0; i < count; ++i) {
        links << QString("http://127.0.0.1:9/at-once-%1.zip").arg(i);
        if (sender == "navolet") {
            processes.push_back(layout.start(env, links.last()));
        } else {
            processes.push_back(std::make_unique<QProcess>());
            processes.back()->setProcessEnvironment(env);
            processes.back()->start(ORVANE, {"--tray", links.last()});
        }
    }
    // Each navolet must report its link as delivered although no Orvane ran before, and together
    // they may have launched just one. A direct start is judged by how it ends instead.
    if (sender == "navolet") {
        for (auto &p : processes)
            QCOMPARE(NavoletLayout::reply_of(*p), QJsonObject({{"delivered", true}}));
        QCOMPARE(layout.starts(), 1);
    } else {
        // All but the owner hand their links over and end well.
        QTRY_COMPARE_WITH_TIMEOUT(std::count_if(processes.begin(), processes.end(),
                                                [](auto &p) { return p->state() == QProcess::NotRunning; }),
                                  std::ptrdiff_t(count - 1), 20000);
        // The one still running is the owner, whose exit code does not exist yet.
        for (auto &p : processes) {
            if (p->state() == QProcess::Running) continue;
            QCOMPARE(p->exitCode(), 0);
            QCOMPARE(p->readAllStandardError(), QByteArray());
        }
    }
    // Each link fails at once (nothing listens on port 9), which saves the history.
    const auto recorded = [&] {
        // Compared as a set, because the order in which the racing links arrive is not fixed.
        const QStringList urls = history_urls(appdata);
        return QSet<QString>(urls.begin(), urls.end());
    };
    QTRY_COMPARE_WITH_TIMEOUT(recorded(), QSet<QString>(links.begin(), links.end()), 20000);
    // The set hides duplicates, so the number of entries is checked too: with three senders there
    // must be three rows, not four.
    QCOMPARE(history_urls(appdata).size(), count);
    const QList<qint64> running = orvanes_of(appdata);
    QCOMPARE(running.size(), 1);
    // The process named in the lock has to be the one that is really running, not one that lost
    // the race.
    QCOMPARE(owner_of(appdata).pid, running.first());
    // Finds the owner in both cases, including one launched through navolet that is not in the
    // list of processes.
    end_orvanes(appdata);
    for (auto &p : processes) {
        p->waitForFinished(15000);
        QVERIFY2(!p->readAllStandardOutput().contains("Socket listener OSError"), "two listeners");
    }
}

void TestEntry::owner_behind_a_port_another_user_holds_data() {
    QTest::addColumn<bool>("held");
    QTest::newRow("nobody else on the port") << false;
    QTest::newRow("another user holds the port") << true;
}

// The owner runs, but another user took the port first: a start and navolet
// say so and fail, and no Orvane more is started.
void TestEntry::owner_behind_a_port_another_user_holds() {
    QFETCH(bool, held);
    OtherUsersListener other;
    // Has to come before the owner starts, otherwise the owner would bind the port itself.
    if (held) QVERIFY(other.start());
    QTemporaryDir dir;
    const QString appdata = dir.filePath("appdata");
    const auto env = env_with_appdata(appdata, dir.path());
    QProcess owner;
    owner.setProcessEnvironment(env);
    owner.start(ORVANE, {"--tray"});
    QVERIFY(owner.waitForStarted());
    // Waits for the lock and not for the port, because with the port taken a connection would
    // reach the other user's listener.
    QTRY_VERIFY_WITH_TIMEOUT(owner_of(appdata).pid == owner.processId(), 15000);
    if (!held) QVERIFY2(wait_for_listener(owner), owner.readAllStandardOutput().constData());

    const QString by_start = "http://127.0.0.1:9/by-start.zip";
    QProcess second;
    second.setProcessEnvironment(env);
    second.start(ORVANE, {by_start});
    QVERIFY(second.waitForFinished(30000));
    const QString err = QString::fromUtf8(second.readAllStandardError());
    // With the port free the link is handed over and the start ends with 0. With it taken the
    // start fails with 1 and the fixed message.
    QCOMPARE(second.exitCode(), held ? 1 : 0);
    QCOMPARE(err.trimmed(), held ? NOT_ANSWERING : QString());

    const NavoletLayout layout;
    const QString by_browser = "http://127.0.0.1:9/by-browser.zip";
    auto navolet = layout.start(env, by_browser);
    const QJsonObject reply = NavoletLayout::reply_of(*navolet);
    QCOMPARE(reply, held ? QJsonObject({{"delivered", false}, {"error", NOT_ANSWERING}})
                         : QJsonObject({{"delivered", true}}));
    // An owner exists in both cases, so navolet must not launch another one, even when it cannot
    // reach the owner.
    QCOMPARE(layout.starts(), 0);
    QCOMPARE(orvanes_of(appdata), QList<qint64>{owner.processId()});
    // One link came from the second start and one from navolet, which makes two entries.
    if (!held) QTRY_COMPARE_WITH_TIMEOUT(history_urls(appdata).size(), 2, 15000);
    owner.terminate();
    QVERIFY(owner.waitForFinished(15000));
    if (held) {
        // Neither link was accepted, so neither may appear in the history after the owner has quit
        // and had its chance to save.
        QCOMPARE(history_urls(appdata), QStringList{});
        QVERIFY2(other.stop_having_got_nothing(), "a link reached the other user");
    }
}

// The rows vary the number of idle connections and, in the last two, also limit how many
// descriptors the owner may have open.
void TestEntry::sender_behind_silent_connections_data() {
    QTest::addColumn<int>("silent"); // connections of this user that never write
    QTest::addColumn<QString>("sender");
    QTest::addColumn<int>("descriptors"); // the owner's limit, 0 for the usual
    QTest::newRow("63 silent, navolet") << 63 << "navolet" << 0;
    QTest::newRow("64 silent, navolet") << 64 << "navolet" << 0;
    QTest::newRow("300 silent, navolet") << 300 << "navolet" << 0;
    QTest::newRow("63 silent, a start") << 63 << "orvane" << 0;
    QTest::newRow("128 silent, a start") << 128 << "orvane" << 0;
    QTest::newRow("none, an owner with 20 descriptors") << 0 << "navolet" << 20;
    QTest::newRow("10 silent, an owner with 20 descriptors") << 10 << "navolet" << 20;
}

// A sender says the link arrived only when the owner has it: here it always
// arrives, as the listener keeps accepting past silent peers.
void TestEntry::sender_behind_silent_connections() {
    QFETCH(int, silent);
    QFETCH(QString, sender);
    QFETCH(int, descriptors);
#ifdef __SANITIZE_ADDRESS__
    // The sanitizer's runtime holds descriptors of its own in the owner.
    if (descriptors > 0) QSKIP("a descriptor limit this small leaves an AddressSanitizer build none to spare");
#endif
    QTemporaryDir dir;
    const QString appdata = dir.filePath("appdata");
    const auto env = env_with_appdata(appdata, dir.path());
    QProcess owner;
    owner.setProcessEnvironment(env);
    // prlimit sets the soft and the hard limit, for 20 as "--nofile=20:20", and then becomes the
    // given program. The process id therefore remains that of the owner, which the comparison with
    // orvanes_of further down relies on.
    if (descriptors > 0)
        owner.start("prlimit", {QString("--nofile=%1:%1").arg(descriptors), ORVANE, "--tray"});
    else
        owner.start(ORVANE, {"--tray"});
    QVERIFY(owner.waitForStarted());
    QVERIFY2(wait_for_listener(owner), owner.readAllStandardOutput().constData());
    HeldConnections held;
    for (int i = 0; i < silent; ++i) {
        // These stay open without writing until held.close(), so the owner has them on its hands
        // while the real sender connects behind them.
        const int s = test::connect_loopback(APP_PORT);
        QVERIFY(s >= 0);
        held.fds.push_back(s);
    }
    const QString link = "http://127.0.0.1:9/behind-silent.zip";
    bool delivered = false;
    if (sender == "navolet") {
        const NavoletLayout layout;
        auto navolet = layout.start(env, link);
        const QJsonObject reply = NavoletLayout::reply_of(*navolet);
        delivered = reply.value("delivered").toBool();
        QVERIFY2(delivered, QJsonDocument(reply).toJson().constData());
        // The link must have gone to the running owner. A reply of delivered after launching
        // another Orvane would not show that the listener got past the silent peers.
        QCOMPARE(layout.starts(), 0);
    } else {
        QProcess second;
        second.setProcessEnvironment(env);
        second.start(ORVANE, {link});
        QVERIFY(second.waitForFinished(30000));
        delivered = second.exitCode() == 0;
        QVERIFY2(delivered, second.readAllStandardError().constData());
    }
    // The sender's word is not enough: the link has to turn up in the owner's history, exactly
    // once.
    if (delivered) QTRY_COMPARE_WITH_TIMEOUT(history_urls(appdata), QStringList{link}, 15000);
    held.close();
    // The owner must have survived the load as the same process, with no second one beside it.
    QCOMPARE(orvanes_of(appdata), QList<qint64>{owner.processId()});
    owner.terminate();
    QVERIFY(owner.waitForFinished(15000));
}

// SIGTERM lets the program clean up after itself, while SIGKILL gives it no chance to. The second
// row therefore shows that the lock does not depend on a tidy exit.
void TestEntry::ended_owner_leaves_no_lock_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("quit (SIGTERM)") << int(SIGTERM);
    QTest::newRow("killed (SIGKILL)") << int(SIGKILL);
}

// However the owner ends, the next start owns the history.
void TestEntry::ended_owner_leaves_no_lock() {
    QFETCH(int, signal);
    QTemporaryDir dir;
    const QString appdata = dir.filePath("appdata");
    const auto env = env_with_appdata(appdata, dir.path());
    QProcess first;
    first.setProcessEnvironment(env);
    first.start(ORVANE, {"--tray"});
    QVERIFY(first.waitForStarted());
    QVERIFY2(wait_for_listener(first), first.readAllStandardOutput().constData());
    ::kill(pid_t(first.processId()), signal);
    // Makes sure that the old process is gone before the next one starts, so the next cannot take
    // it for a living owner.
    QVERIFY(first.waitForFinished(15000));

    const QString link = "http://127.0.0.1:9/after-the-end.zip";
    QProcess next;
    next.setProcessEnvironment(env);
    next.start(ORVANE, {"--tray", link});
    QVERIFY(next.waitForStarted());
    // The link in the history and the lock naming the new process show together that the start
    // took over and did not try to hand its link to the dead one.
    QTRY_COMPARE_WITH_TIMEOUT(history_urls(appdata), QStringList{link}, 15000);
    QCOMPARE(next.state(), QProcess::Running);
    QCOMPARE(owner_of(appdata).pid, next.processId());
    next.terminate();
    QVERIFY(next.waitForFinished(15000));
}

void TestEntry::restart_right_after_quit_listens_again() {
    // The quit path stops the listener through a wake-up connection; that
    // must not leave the fixed port unbindable for the next start.
    QTemporaryDir dir;
    // Both runs share the folder and follow each other directly. The second is the real check, as
    // it needs the port that the first has just left.
    for (int run = 0; run < 2; ++run) {
        QProcess orvane;
        orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
        orvane.start(ORVANE, {"--tray"});
        QVERIFY(orvane.waitForStarted());
        QVERIFY2(wait_for_listener(orvane), orvane.readAllStandardOutput().constData());
        orvane.terminate();
        QVERIFY(orvane.waitForFinished(15000));
        const QByteArray out = orvane.readAllStandardOutput();
        // Errors of the listener begin with these words, "Address already in use" among them.
        // Looking for the beginning catches the other reasons too.
        QVERIFY2(!out.contains("Socket listener"), out.constData());
    }
}

void TestEntry::quit_signals_write_both_files_data() {
    QTest::addColumn<test::UnixSignal>("signal");
    QTest::newRow("SIGTERM (shutdown)") << test::UnixSignal::term;
    QTest::newRow("SIGINT (Ctrl+C)") << test::UnixSignal::interrupt;
    QTest::newRow("SIGHUP (logout)") << test::UnixSignal::hang_up;
}

// Each of the three signals has to lead to an orderly quit that writes the settings and the
// history, even with a download still in progress.
void TestEntry::quit_signals_write_both_files() {
    QFETCH(test::UnixSignal, signal);
    // A signal number of 0 marks a system without these signals, where the test has nothing to
    // send.
    if (test::signal_number(signal) == 0) QSKIP("no Unix signals on this system");
    // A server that never answers keeps the handed link's row busy: only the
    // quit path can have written it.
    int server_port = 0;
    // Port 0 lets the system pick a free port, which is returned in server_port and built into the
    // link below.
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
        // The test speaks the hand-off protocol itself, so no second Orvane is needed. The block
        // ends the life of the connection object before the waiting below.
        HandoffConnection c;
        QCOMPARE(c.connect_to(APP_PORT, HANDOFF_TIMEOUT_MS, nullptr), ConnectResult::connected);
        QVERIFY(c.send_all(handoff_message(link.toStdString()), HANDOFF_TIMEOUT_MS, nullptr));
    }
    // The worker's HEAD reaching the silent server: the row exists by then.
    QVERIFY(test::accept_within(silent, 15000) >= 0);
    // No history has been written so far. The file found after the signal must therefore come from
    // the quit.
    QVERIFY(!QFileInfo::exists(dir.filePath("appdata/Ferrowind/downloads.json")));
    QVERIFY(test::send_signal(orvane.processId(), signal));
    QVERIFY(orvane.waitForFinished(15000));
    // NormalExit means that the program handled the signal and returned. Had the signal killed it,
    // this would be CrashExit.
    QCOMPARE(orvane.exitStatus(), QProcess::NormalExit);
    QCOMPARE(orvane.exitCode(), 0);
    test::close_socket(silent);
    QVERIFY(QFileInfo::exists(dir.filePath("appdata/Ferrowind/settings.json")));
    const QJsonArray history = read_history(dir.filePath("appdata"));
    QCOMPARE(history.size(), 1);
    QCOMPARE(history[0].toObject()["url"].toString(), link);
}

// An ordinary file stands where the app data folder should be, so no folder can be created below
// it. The start has to end with an error code and not go on without its data folder.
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

// Runs the program from a freshly installed tree, to show that it finds its stylesheets relative
// to where it was installed.
void TestEntry::installed_tree_finds_its_resources() {
    // DESTDIR keeps every installed file inside the folder, those for folders
    // outside the prefix (such as /etc) too.
    QTemporaryDir destdir;
    // DESTDIR is set for the install step alone. The program started later gets the usual test
    // environment.
    QProcessEnvironment install_env = QProcessEnvironment::systemEnvironment();
    install_env.insert("DESTDIR", destdir.path());
    QProcess install;
    install.setProcessEnvironment(install_env);
    // With the prefix /usr the files end up in the "usr" folder inside destdir, which the next
    // lines use as the prefix.
    install.start(CMAKE_COMMAND, {"--install", ORVANE_BUILD_DIR, "--prefix", "/usr"});
    QVERIFY(install.waitForFinished(60000));
    QCOMPARE(install.exitCode(), 0);
    const QDir prefix(destdir.filePath("usr"));

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(prefix.filePath("bin/orvane"), {"--tray"});
    QVERIFY(orvane.waitForStarted());
    // The download folder appears once the window's settings are made. Quitting before that could
    // end the program without a look for the stylesheets, and the check below would pass for
    // nothing.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo(dir.filePath("Downloads")).isDir(), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
    const QString out = QString::fromUtf8(orvane.readAllStandardOutput());
    // A sheet that is not found is reported in a line containing this word, as the next test
    // shows, so its absence means that both were found.
    QVERIFY2(!out.contains("Stylesheet"), qPrintable(out));
}

void TestEntry::missing_themes_are_reported_once_each() {
    // A tree with the program and its icon but no themes folder.
    QTemporaryDir tree;
    QVERIFY(QDir().mkpath(tree.filePath("bin")));
    QVERIFY(QDir().mkpath(tree.filePath("share/orvane")));
    QVERIFY(QFile::copy(ORVANE, tree.filePath("bin/orvane")));
    // The owner needs the right to execute the copy, and to read it.
    QFile::setPermissions(tree.filePath("bin/orvane"), QFile::ReadOwner | QFile::ExeOwner);

    QTemporaryDir dir;
    QProcess orvane;
    orvane.setProcessEnvironment(env_with_appdata(dir.filePath("appdata"), dir.path()));
    orvane.start(tree.filePath("bin/orvane"), {"--tray"});
    QByteArray out;
    // Connected before the wait for the start, so early output is collected too. The message is
    // needed while the program still runs.
    connect(&orvane, &QProcess::readyReadStandardOutput, this,
            [&] { out += orvane.readAllStandardOutput(); });
    QVERIFY(orvane.waitForStarted());
    // Both sheets are read while the window is built, before the table exists.
    QTRY_VERIFY_WITH_TIMEOUT(out.contains("dark_theme.qss"), 15000);
    orvane.terminate();
    QVERIFY(orvane.waitForFinished(10000));
    // Adds what was written between the last signal and the end, which is where a repeated report
    // would show.
    out += orvane.readAllStandardOutput();
    // The program prints a cleaned path, so the expected one is brought into the same form before
    // the texts are compared.
    const QString themes = QDir::cleanPath(tree.filePath("share/orvane/themes"));
    QStringList lines = QString::fromUtf8(out).split('\n', Qt::SkipEmptyParts);
    lines = lines.filter("Stylesheet");
    // Comparing the complete list checks the wording, the order and the number together: a third
    // report would fail it as much as a missing one.
    QCOMPARE(lines, (QStringList{
                        "Error: Stylesheet 'light_theme.qss' not found at '" + themes + "/light_theme.qss'.",
                        "Error: Stylesheet 'dark_theme.qss' not found at '" + themes + "/dark_theme.qss'."}));
}

// The test itself needs an event loop but no windows, so it runs on a QCoreApplication. The
// windows belong to the programs it starts.
QTEST_GUILESS_MAIN(TestEntry)
#include "test_entry.moc"
