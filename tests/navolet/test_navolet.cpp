// navolet as the browser runs it: a real process fed real bytes on standard
// input, in a copy of the installed layout whose Orvane is a stand-in that
// records how it was started. With NAVOLET_UNDER_WINE set, the same table runs
// the cross-built navolet.exe under Wine against listeners on the Linux side.
#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include "common/handoff.h"

// POSIX leaves this declaration to the program. It stands outside the namespaces so that it names
// the C library's variable.
extern char **environ;

using namespace orvane;

namespace {

// Being set is enough: an empty value also selects Wine.
bool under_wine() {
    return qEnvironmentVariableIsSet("NAVOLET_UNDER_WINE");
}

// The length is given apart from the body so that a row can announce more, less or nonsense. Its
// four bytes go out in the machine's own order.
QByteArray frame(qint32 length, const QByteArray &body) {
    QByteArray out(reinterpret_cast<const char *>(&length), 4);
    return out + body;
}
// The honest form: the prefix is the true size of the body.
QByteArray frame(const QByteArray &body) {
    return frame(qint32(body.size()), body);
}
// The value goes in as raw JSON, so a string must bring its own quotes, while 0, null or [] can be
// passed as they are.
QByteArray url_body(const QByteArray &url_json) {
    return "{\"url\": " + url_json + "}";
}

// "Z:\tmp\x" for "/tmp/x": how a Windows program under Wine names a Linux path.
QString wine_path(const QString &path) {
    // On Linux toNativeSeparators leaves the slashes alone; the replace is what turns them.
    return "Z:" + QDir::toNativeSeparators(path).replace('/', '\\');
}

// Strings as posix_spawn takes them: a null-ended array that lives as long as this.
class SpawnStrings {
public:
    explicit SpawnStrings(const QStringList &items) { append(items); }
    // This process's environment as it is, then `extra`.
    static SpawnStrings environment_and(const QStringList &extra) {
        SpawnStrings all({});
        for (char **e = environ; *e; ++e)
            all.bytes_.emplace_back(*e);
        all.append(extra);
        return all;
    }
    char **data() {
        pointers_.clear();
        for (QByteArray &b : bytes_)
            pointers_.push_back(b.data());
        pointers_.push_back(nullptr);
        return pointers_.data();
    }

private:
    void append(const QStringList &items) {
        for (const QString &item : items)
            bytes_.push_back(item.toUtf8());
    }
    std::vector<QByteArray> bytes_;
    std::vector<char *> pointers_;
};

// Waits up to wait_ms for a child to end, then kills it.
void reap(pid_t pid, int wait_ms) {
    int status = 0;
    QDeadlineTimer deadline(wait_ms);
    while (::waitpid(pid, &status, WNOHANG) == 0 && !deadline.hasExpired())
        QTest::qWait(10);
    if (deadline.hasExpired()) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
}

// An exit_status of -1 means that the process could not be started or had to be killed at the
// deadline. Death by a signal counts as 128 plus its number, so signal 11 gives 139.
struct Run {
    QByteArray stdout_bytes;
    bool stdout_ended = false; // end of file seen while the stand-in may still run
    int exit_status = -1;
};

// Runs argv with `input` on standard input; stdout is read until its end,
// which must come even while a started Orvane lives on.
Run run_process(const QStringList &argv, const QByteArray &input, const QStringList &extra_env) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0 || pipe2(out_pipe, O_CLOEXEC) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    SpawnStrings args(argv);
    SpawnStrings env = SpawnStrings::environment_and(extra_env);
    char **arg_list = args.data();
    pid_t pid = -1;
    const int rc = posix_spawnp(&pid, arg_list[0], &actions, nullptr, arg_list, env.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    Run run;
    if (rc != 0) {
        ::close(in_pipe[1]);
        ::close(out_pipe[0]);
        return run;
    }
    // The host may stop reading early (a refused length): write from a thread.
    std::thread writer([fd = in_pipe[1], input] {
        std::size_t done = 0;
        while (done < std::size_t(input.size())) {
            const ssize_t n = ::write(fd, input.constData() + done, input.size() - done);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += std::size_t(n);
        }
        ::close(fd);
    });
    QDeadlineTimer deadline(20000);
    char buf[4096];
    while (!deadline.hasExpired()) {
        pollfd p{out_pipe[0], POLLIN, 0};
        if (::poll(&p, 1, 50) <= 0) continue;
        const ssize_t n = ::read(out_pipe[0], buf, sizeof buf);
        if (n > 0) {
            run.stdout_bytes.append(buf, n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        run.stdout_ended = true;
        break;
    }
    ::close(out_pipe[0]);
    writer.join();
    int status = 0;
    while (!deadline.hasExpired()) {
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            run.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        QTest::qWait(10);
    }
    if (run.exit_status < 0) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, &status, 0);
    }
    return run;
}

// A test_listener process on the hand-off port, as this user or another.
class Listener {
public:
    bool start(const QString &mode, bool other_user) {
        if (!dir_.isValid()) return false;
        QFile::setPermissions(dir_.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner |
                                               QFileDevice::ExeOwner | QFileDevice::ReadOther |
                                               QFileDevice::WriteOther | QFileDevice::ExeOther);
        QStringList argv;
        if (other_user)
            argv << "setpriv"
                 << "--reuid=65534"
                 << "--regid=65534"
                 << "--clear-groups";
        argv << TEST_LISTENER << QString::number(APP_PORT) << dir_.path() << mode;
        SpawnStrings args(argv);
        char **arg_list = args.data();
        if (posix_spawnp(&pid_, arg_list[0], nullptr, nullptr, arg_list, environ) != 0) return false;
        QDeadlineTimer deadline(10000);
        while (!QFile::exists(dir_.filePath("ready")) && !deadline.hasExpired())
            QTest::qWait(10);
        return QFile::exists(dir_.filePath("ready"));
    }
    // What connection n (from 1) sent, or nullopt when it never closed.
    std::optional<QByteArray> connection(int n, int wait_ms) const {
        const QString name = dir_.filePath(QString("conn-%1.bin").arg(n));
        QDeadlineTimer deadline(wait_ms);
        while (!QFile::exists(name) && !deadline.hasExpired())
            QTest::qWait(10);
        QFile f(name);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return f.readAll();
    }
    bool accepted_any() const { return QFile::exists(dir_.filePath("accepted-1")); }
    ~Listener() {
        if (pid_ <= 0) return;
        QFile stop(dir_.filePath("stop"));
        stop.open(QIODevice::WriteOnly);
        stop.close();
        reap(pid_, 5000);
    }

private:
    QTemporaryDir dir_;
    pid_t pid_ = -1;
};

// One line as navolet writes it: "[date time(.micro)?] text" and CR LF.
const QRegularExpression LOG_LINE(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d(\.\d{6})?\] ([^\r\n]*)$)");

// Returns the texts without their time stamps. A malformed line is left out and described in
// problem, which keeps the last fault found, so callers have to check both the list and problem.
QStringList log_texts(const QByteArray &log, QString *problem) {
    QStringList texts;
    if (!log.isEmpty() && !log.endsWith("\r\n")) *problem = "log does not end in CR LF";
    const QList<QByteArray> lines = log.split('\n');
    // The piece after the last LF is not a line: "a\r\nb\r\n" splits into "a\r", "b\r" and an
    // empty rest, and the loop stops before that rest.
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        QByteArray line = lines[i];
        if (!line.endsWith('\r')) {
            *problem = "line without CR: " + QString::fromUtf8(line);
            continue;
        }
        line.chop(1);
        const auto m = LOG_LINE.match(QString::fromUtf8(line));
        if (!m.hasMatch()) {
            *problem = "line out of form: " + QString::fromUtf8(line);
            continue;
        }
        // A whole second has to be written with no fraction at all, so six zeros are wrong even
        // though the pattern lets them through.
        if (m.captured(1) == ".000000") *problem = "zero microseconds written";
        texts << m.captured(2);
    }
    return texts;
}

const QString HAS_NO_URL = "Message has no URL.";
const QString SENT = "URL sent to already-running instance via socket.";
const QString LAUNCHED = "Successfully launched main application.";

// The one reply a message gets, as its log tells: nothing without a message,
// the name of the failure it logged, or delivered.
std::optional<QJsonObject> expected_reply(const QStringList &log) {
    const QString failure_prefix = "An error occurred: ";
    if (log.value(log.size() - 1) == "No message length received. Exiting.") return std::nullopt;
    if (log.value(log.size() - 1).startsWith(failure_prefix))
        return QJsonObject{{"delivered", false}, {"error", log.last().mid(failure_prefix.size())}};
    if (log.value(log.size() - 1).startsWith("Error: Main application not found at "))
        return QJsonObject{{"delivered", false}, {"error", "main application not found"}};
    if (log.contains("Message has no URL."))
        return QJsonObject{{"delivered", false}, {"error", "message has no URL"}};
    return QJsonObject{{"delivered", true}};
}

// The reply frame: a 4-byte native length and exactly that much JSON, alone.
std::optional<QJsonObject> reply_of(const QByteArray &out, QString *problem) {
    if (out.isEmpty()) return std::nullopt;
    if (out.size() < 4) {
        *problem = "a cut reply frame";
        return QJsonObject();
    }
    const qint32 length = qFromLittleEndian<qint32>(out.constData());
    if (length != out.size() - 4)
        *problem = QString("reply length %1 for %2 bytes").arg(length).arg(out.size() - 4);
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(out.mid(4), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) *problem = "the reply is no JSON object";
    return doc.object();
}

// The log of a run that got all four length bytes opens with these three lines. The length is
// shown signed, as in "Message length: -2", even when it is then refused.
QStringList lines_after_length(qint32 length, const QStringList &rest) {
    return QStringList{"Native host started.", "Attempting to read message from Chrome.",
                       QString("Message length: %1").arg(length)} +
           rest;
}

// message_table searches the log for the word "secret" to find leaked message content, so a link
// needs that word if its leak is to be noticed.
const QByteArray LINK = "https://secret.example.test/files/report.pdf";

} // namespace

class TestNavolet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void message_table_data();
    void message_table();
    void log_size_rule_data();
    void log_size_rule();
    void log_that_is_no_plain_file_data();
    void log_that_is_no_plain_file();
    void missing_orvane();
    void orvane_that_cannot_start();
    void windows_registration();

private:
    // The stand-in started as a running Orvane of this user would be: it
    // holds the lock of the app data folder until it is released.
    class Owner {
    public:
        explicit Owner(TestNavolet *test)
            : record_(test->root_.filePath(QString("owner-%1.json").arg(test->row_))) {
            QStringList argv;
            if (under_wine()) argv << "wine";
            argv << (under_wine() ? test->layout_ + "/Orvane.exe" : test->layout_ + "/bin/orvane");
            const QString record = under_wine() ? wine_path(record_) : record_;
            SpawnStrings args(argv);
            SpawnStrings envp =
                SpawnStrings::environment_and(test->env_ + QStringList{"NAVOLET_STAND_IN_RECORD=" + record});
            char **arg_list = args.data();
            posix_spawn_file_actions_t actions;
            posix_spawn_file_actions_init(&actions);
            posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
            if (posix_spawnp(&pid_, arg_list[0], &actions, nullptr, arg_list, envp.data()) != 0) pid_ = -1;
            posix_spawn_file_actions_destroy(&actions);
        }
        bool wait_until_it_owns() const {
            QDeadlineTimer deadline(20000);
            while (pid_ > 0 && !QFile::exists(record_) && !deadline.hasExpired())
                QTest::qWait(10);
            QFile f(record_);
            return f.open(QIODevice::ReadOnly) &&
                   QJsonDocument::fromJson(f.readAll()).object()["owner"].toBool();
        }
        ~Owner() {
            if (pid_ <= 0) return;
            QFile release(record_ + ".release");
            if (release.open(QIODevice::WriteOnly)) release.close();
            reap(pid_, 25000);
        }

    private:
        QString record_;
        pid_t pid_ = -1;
    };

    QTemporaryDir root_;
    QString layout_, bare_layout_; // with and without Orvane
    QString host_, bare_host_;     // navolet inside each
    QString log_dir_;
    QString record_;
    QStringList env_;
    int row_ = 0;

    Run run_host(const QString &host, const QByteArray &input, const QStringList &extra_env = {}) {
        QStringList argv;
        if (under_wine()) argv << "wine";
        // The browser passes the caller's origin; navolet ignores it.
        argv << host << "chrome-extension://abcdefghijklmnopabcdefghijklmnop/";
        const QString record = under_wine() ? wine_path(record_) : record_;
        return run_process(argv, input, env_ + extra_env + QStringList{"NAVOLET_STAND_IN_RECORD=" + record});
    }
    QByteArray read_log() const {
        QFile f(log_dir_ + "/native_host.log");
        return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
    }
    std::optional<QJsonObject> stand_in_record(int wait_ms) const {
        QDeadlineTimer deadline(wait_ms);
        while (!QFile::exists(record_) && !deadline.hasExpired())
            QTest::qWait(10);
        QFile f(record_);
        if (!f.open(QIODevice::ReadOnly)) return std::nullopt;
        return QJsonDocument::fromJson(f.readAll()).object();
    }
    void plant_old_log() {
        QDir().mkpath(log_dir_);
        QFile old(log_dir_ + "/native_host_log.txt");
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old");
    }
};

void TestNavolet::initTestCase() {
    // Lets a write to a host that has already left fail with an error instead of ending the test
    // process. An ignored signal stays ignored across exec, so the started programs inherit this
    // too.
    std::signal(SIGPIPE, SIG_IGN);
    QVERIFY(root_.isValid());
    const QString r = root_.path();
    if (under_wine()) {
        // A skip in initTestCase leaves out every test of the class.
        if (qEnvironmentVariable("WINEPREFIX").isEmpty())
            QSKIP("no Wine prefix (the wine_prefix fixture makes one)");
        // navolet looks for Orvane from its own place, so the folders matter:
        // app/navolet/navolet.exe belongs to app/Orvane.exe. The bare layout gets navolet alone,
        // for missing_orvane.
        layout_ = r + "/app";
        bare_layout_ = r + "/bare";
        host_ = layout_ + "/navolet/navolet.exe";
        bare_host_ = bare_layout_ + "/navolet/navolet.exe";
        QVERIFY(QDir().mkpath(layout_ + "/navolet"));
        QVERIFY(QDir().mkpath(bare_layout_ + "/navolet"));
        QVERIFY(QFile::copy(WINDOWS_NAVOLET, host_));
        QVERIFY(QFile::copy(WINDOWS_NAVOLET, bare_host_));
        QVERIFY(QFile::copy(WINDOWS_STAND_IN, layout_ + "/Orvane.exe"));
        // Wine sets APPDATA from its own profile, whatever the caller says.
        const QDir users(qEnvironmentVariable("WINEPREFIX") + "/drive_c/users");
        // The user name in the prefix is not known beforehand, so the profile is found by its
        // Roaming folder. "Public" belongs to no user; should several others fit, the last one is
        // taken.
        for (const QString &u : users.entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            if (QDir(users.filePath(u) + "/AppData/Roaming").exists() && u != "Public")
                log_dir_ = users.filePath(u) + "/AppData/Roaming/Ferrowind";
        QVERIFY2(!log_dir_.isEmpty(), "no user profile in the Wine prefix");
        env_ << "WINEDEBUG=-all";
    } else {
        // The Linux pair is prefix/lib/orvane/navolet and prefix/bin/orvane, the path that
        // missing_orvane expects to see in the log.
        layout_ = r + "/prefix";
        bare_layout_ = r + "/bare";
        host_ = layout_ + "/lib/orvane/navolet";
        bare_host_ = bare_layout_ + "/lib/orvane/navolet";
        QVERIFY(QDir().mkpath(layout_ + "/lib/orvane"));
        QVERIFY(QDir().mkpath(layout_ + "/bin"));
        QVERIFY(QDir().mkpath(bare_layout_ + "/lib/orvane"));
        QVERIFY(QFile::copy(NAVOLET, host_));
        QVERIFY(QFile::copy(NAVOLET, bare_host_));
        QVERIFY(QFile::copy(STAND_IN, layout_ + "/bin/orvane"));
        log_dir_ = r + "/appdata/Ferrowind";
        // Keeps the log inside the temporary directory, apart from that of an Orvane in real use.
        env_ << "APPDATA=" + r + "/appdata";
    }
}

void TestNavolet::init() {
    // A record of its own for each row: a late stand-in of one row can never
    // pass for the start of the next.
    record_ = root_.filePath(QString("record-%1.json").arg(++row_));
    // navolet appends to its log, so the lines of the row before would otherwise stand in front of
    // this row's.
    QFile::remove(log_dir_ + "/native_host.log");
}

void TestNavolet::cleanup() {
    // Lets a stand-in still waiting end (each also ends by itself), and waits
    // for it to drop the lock of the app data folder that every row shares.
    QFile release(record_ + ".release");
    if (release.open(QIODevice::WriteOnly)) release.close();
    if (QFile::exists(record_)) QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record_ + ".ended"), 25000);
}

void TestNavolet::message_table_data() {
    QTest::addColumn<QByteArray>("input");
    // none, same, other, no-read, no-accept, read-only, stand-in (Orvane
    // listens), owner+X (an Orvane of this user runs, X on the port)
    QTest::addColumn<QString>("listener");
    QTest::addColumn<QStringList>("log");      // the texts, in order
    QTest::addColumn<QByteArray>("forwarded"); // what reached the listener (or the started Orvane)
    QTest::addColumn<QVariant>("started");     // the arguments Orvane got, or invalid for none

    const QVariant not_started;
    const QVariant without_link = QStringList{};
    const QVariant with_link = QStringList{QString::fromUtf8(LINK)};
    const QByteArray body = url_body('"' + LINK + '"');
    const QByteArray sent = QByteArray::fromStdString(handoff_message(LINK.toStdString()));
    auto failed = [](qint32 length, const char *kind) {
        return lines_after_length(length, {QString("An error occurred: ") + kind});
    };
    const QStringList start = {"Native host started.", "Attempting to read message from Chrome."};

    QTest::newRow("empty input") << QByteArray() << "same"
                                 << start + QStringList{"No message length received. Exiting."}
                                 << QByteArray() << not_started;
    QTest::newRow("one length byte") << QByteArray("\x05", 1) << "none"
                                     << start + QStringList{"An error occurred: invalid length prefix"}
                                     << QByteArray() << not_started;
    QTest::newRow("three length bytes")
        << QByteArray("\x05\0\0", 3) << "none"
        << start + QStringList{"An error occurred: invalid length prefix"} << QByteArray() << not_started;
    QTest::newRow("length -2") << frame(-2, body) << "same" << failed(-2, "invalid length") << QByteArray()
                               << not_started;
    QTest::newRow("length -1 takes everything to the end")
        << frame(-1, body) << "none" << lines_after_length(-1, {"URL received.", LAUNCHED}) << QByteArray()
        << with_link;
    QTest::newRow("length 0") << frame(0, body) << "none" << failed(0, "invalid JSON") << QByteArray()
                              << not_started;
    QTest::newRow("exact body, a listener of this user")
        << frame(body) << "same" << lines_after_length(body.size(), {"URL received.", SENT}) << sent
        << not_started;
    QTest::newRow("exact body, nobody listening")
        << frame(body) << "none" << lines_after_length(body.size(), {"URL received.", LAUNCHED})
        << QByteArray() << with_link;
    QTest::newRow("bytes after the body are left unread")
        << frame(body.size(), body + "{\"url\": \"https://other.test/\"}") << "same"
        << lines_after_length(body.size(), {"URL received.", SENT}) << sent << not_started;
    QTest::newRow("input ends inside the body: the cut text fails")
        << frame(body.size(), body.left(20)) << "same" << failed(body.size(), "invalid JSON") << QByteArray()
        << not_started;
    QTest::newRow("input ends after a whole value: what arrived is used")
        << frame(body.size() + 10, body) << "same"
        << lines_after_length(body.size() + 10, {"URL received.", SENT}) << sent << not_started;
    QTest::newRow("length above 1 MiB is refused unread")
        << frame((1 << 20) + 1, body) << "same" << failed((1 << 20) + 1, "invalid length") << QByteArray()
        << not_started;
    QTest::newRow("length of exactly 1 MiB")
        << frame(body + QByteArray((1 << 20) - body.size(), ' ')) << "same"
        << lines_after_length(1 << 20, {"URL received.", SENT}) << sent << not_started;
    QTest::newRow("length -1 beyond 1 MiB") << frame(-1, body + QByteArray(1 << 20, ' ')) << "same"
                                            << failed(-1, "invalid length") << QByteArray() << not_started;
    const QByteArray bad_utf8 = url_body("\"https://secret.test/\xC3\x28\"");
    QTest::newRow("invalid UTF-8") << frame(bad_utf8) << "same" << failed(bad_utf8.size(), "invalid UTF-8")
                                   << QByteArray() << not_started;
    const QByteArray overlong = url_body("\"https://secret.test/\xC0\xAF\"");
    QTest::newRow("overlong UTF-8") << frame(overlong) << "same" << failed(overlong.size(), "invalid UTF-8")
                                    << QByteArray() << not_started;
    const QByteArray surrogate = url_body("\"https://secret.test/\xED\xA0\x80\"");
    QTest::newRow("UTF-8 of a surrogate")
        << frame(surrogate) << "same" << failed(surrogate.size(), "invalid UTF-8") << QByteArray()
        << not_started;
    QTest::newRow("byte-order mark") << frame("\xEF\xBB\xBF" + body) << "same"
                                     << failed(body.size() + 3, "invalid JSON") << QByteArray()
                                     << not_started;
    QTest::newRow("not JSON") << frame("url=https://secret.test/") << "same" << failed(24, "invalid JSON")
                              << QByteArray() << not_started;
    QTest::newRow("two values") << frame(body + body) << "same" << failed(body.size() * 2, "invalid JSON")
                                << QByteArray() << not_started;
    const QByteArray after_nul = body + '\0' + body;
    QTest::newRow("a NUL byte after the value")
        << frame(after_nul) << "same" << failed(after_nul.size(), "invalid JSON") << QByteArray()
        << not_started;
    const QByteArray array = "[\"" + LINK + "\"]";
    QTest::newRow("an array") << frame(array) << "same" << failed(array.size(), "message not an object")
                              << QByteArray() << not_started;

    struct NoLink {
        const char *name;
        QByteArray body;
    };
    for (const NoLink &c : {NoLink{"url missing", "{\"link\": \"https://secret.test/\"}"},
                            NoLink{"url empty", url_body("\"\"")}, NoLink{"url 0", url_body("0")},
                            NoLink{"url 0.0", url_body("0.0")}, NoLink{"url null", url_body("null")},
                            NoLink{"url false", url_body("false")}, NoLink{"url []", url_body("[]")},
                            NoLink{"url {}", url_body("{}")}})
        QTest::newRow(c.name) << frame(c.body) << "same"
                              << lines_after_length(c.body.size(), {HAS_NO_URL, LAUNCHED}) << QByteArray()
                              << without_link;
    for (const NoLink &c : {NoLink{"url true", url_body("true")}, NoLink{"url a number", url_body("5")},
                            NoLink{"url an array", url_body("[\"https://secret.test/\"]")},
                            NoLink{"url an object", url_body("{\"href\": \"https://secret.test/\"}")}})
        QTest::newRow(c.name) << frame(c.body) << "same"
                              << lines_after_length(c.body.size(),
                                                    {"URL received.", "An error occurred: link not a string"})
                              << QByteArray() << not_started;

    const QByteArray last = "{\"url\": \"https://first.test/\", \"url\": \"" + LINK + "\", \"video\": true}";
    QTest::newRow("a repeated key: the last counts, other members ignored")
        << frame(last) << "same" << lines_after_length(last.size(), {"URL received.", SENT}) << sent
        << not_started;

    // Non-ASCII, as the browser writes it: raw UTF-8, not escapes.
    QByteArray long_link = "https://secret.example.test/";
    for (int i = 0; i < 500; ++i)
        long_link += "\xC3\xBC"; // ü: six bytes once escaped
    const QByteArray long_body = url_body('"' + long_link + '"');
    QTest::newRow("long non-ASCII link, forwarded escaped")
        << frame(long_body) << "same" << lines_after_length(long_body.size(), {"URL received.", SENT})
        << QByteArray::fromStdString(handoff_message(long_link.toStdString())) << not_started;
    QByteArray too_long = long_link;
    for (int i = 0; i < 300; ++i)
        too_long += "\xF0\x9F\x93\xA6"; // a surrogate pair once escaped
    const QByteArray too_long_body = url_body('"' + too_long + '"');
    QTest::newRow("link too long for the channel")
        << frame(too_long_body) << "same"
        << lines_after_length(too_long_body.size(), {"URL received.", "An error occurred: link too long"})
        << QByteArray() << not_started;

    // Characters the Windows command line must quote, one argument all the same.
    const QString awkward = QString::fromUtf8("https://secret.test/a b/\"quoted\" \\\"x\\ ü\t€ 📦 tail\\");
    const QByteArray awkward_body =
        url_body(QJsonDocument(QJsonArray{awkward}).toJson(QJsonDocument::Compact).mid(1).chopped(1));
    QTest::newRow("spaces, quotes, backslashes and non-ASCII reach Orvane as one argument")
        << frame(awkward_body) << "none"
        << lines_after_length(awkward_body.size(), {"URL received.", LAUNCHED}) << QByteArray()
        << QVariant(QStringList{awkward});
    const QByteArray nul = url_body("\"https://secret.test/a\\u0000b\"");
    QTest::newRow("a NUL in the link cannot be an argument")
        << frame(nul) << "none"
        << lines_after_length(nul.size(), {"URL received.", "An error occurred: link holds a NUL character"})
        << QByteArray() << not_started;

    // Length bytes that a text-mode standard input would eat or rewrite.
    const QByteArray body26 = url_body("\"https://s.test/\"");
    QTest::newRow("length 26: a 0x1A byte first")
        << frame(body26) << "none" << lines_after_length(26, {"URL received.", LAUNCHED}) << QByteArray()
        << QVariant(QStringList{"https://s.test/"});
    QByteArray body_crlf = body + QByteArray(0x0A0D - body.size(), ' ');
    QTest::newRow("length 0x0A0D: CR LF in the length")
        << frame(body_crlf) << "none" << lines_after_length(0x0A0D, {"URL received.", LAUNCHED})
        << QByteArray() << with_link;

    QTest::newRow("a NUL in the link is not forwarded either")
        << frame(nul) << "same"
        << lines_after_length(nul.size(), {"URL received.", "An error occurred: link holds a NUL character"})
        << QByteArray() << not_started;

    // Values nested far deeper than a message can be, where the link is and
    // elsewhere: refused before anything copies them.
    const QByteArray deep_url = url_body(QByteArray(100000, '[') + QByteArray(100000, ']'));
    QTest::newRow("100000 nested arrays as the link")
        << frame(deep_url) << "same"
        << lines_after_length(deep_url.size(), {"An error occurred: message too deeply nested"})
        << QByteArray() << not_started;
    QByteArray deep_objects = "{\"url\": \"" + LINK + "\", \"x\": ";
    for (int i = 0; i < 100000; ++i)
        deep_objects += "{\"a\":";
    deep_objects += "0" + QByteArray(100000, '}') + "}";
    QTest::newRow("100000 nested objects beside the link")
        << frame(deep_objects) << "none"
        << lines_after_length(deep_objects.size(), {"An error occurred: message too deeply nested"})
        << QByteArray() << not_started;

    // The browser's credentials travel beside the link, in the same members.
    const QByteArray with_credentials =
        "{\"url\": \"" + LINK +
        "\", \"referrer\": \"https://secret.example.test/page\", \"user_agent\": \"Mozilla/5.0 (Test) "
        "\u00e9\", "
        "\"cookies\": [{\"name\": \"session\", \"value\": \"s3cret\", \"domain\": \".secret.example.test\", "
        "\"path\": \"/files\", \"secure\": true, \"host_only\": false, \"expires\": 1893456000.5}, "
        "{\"name\": \"lang\", \"value\": \"\", \"domain\": \"secret.example.test\"}], \"tabId\": 7}";
    const QByteArray credentials_sent =
        "{\"url\": \"" + LINK +
        "\", \"referrer\": \"https://secret.example.test/page\", \"user_agent\": \"Mozilla/5.0 (Test) "
        "\\u00e9\", "
        "\"cookies\": [{\"name\": \"session\", \"value\": \"s3cret\", \"domain\": \"secret.example.test\", "
        "\"path\": \"/files\", \"secure\": true, \"host_only\": false, \"expires\": 1893456000}, "
        "{\"name\": \"lang\", \"value\": \"\", \"domain\": \"secret.example.test\", \"path\": \"/\", "
        "\"secure\": false, \"host_only\": true}]}";
    QTest::newRow("credentials forwarded beside the link")
        << frame(with_credentials) << "same"
        << lines_after_length(with_credentials.size(), {"URL received.", SENT}) << credentials_sent
        << not_started;
    QTest::newRow("credentials, nobody listening: Orvane started empty, then handed the message")
        << frame(with_credentials) << "stand-in"
        << lines_after_length(with_credentials.size(), {"URL received.", LAUNCHED, SENT}) << credentials_sent
        << without_link;
    QTest::newRow("credentials, a started Orvane that never listens")
        << frame(with_credentials) << "none"
        << lines_after_length(with_credentials.size(), {"URL received.", LAUNCHED,
                                                        "An error occurred: main application not listening"})
        << QByteArray() << without_link;
    const QByteArray big_cookie = "{\"url\": \"" + LINK +
                                  "\", \"cookies\": [{\"name\": \"big\", \"value\": \"" +
                                  QByteArray(4100, 'c') + "\", \"domain\": \"secret.example.test\"}]}";
    for (const char *where : {"same", "none"})
        QTest::newRow(qPrintable(QString("a cookie too large for the message (listener %1)").arg(where)))
            << frame(big_cookie) << where
            << lines_after_length(big_cookie.size(), {"URL received.", "An error occurred: request too long"})
            << QByteArray() << not_started;
    const QByteArray split_header =
        "{\"url\": \"" + LINK + "\", \"referrer\": \"https://a.test/\\r\\nX-Evil: 1\"}";
    QTest::newRow("a line break in a credential")
        << frame(split_header) << "same"
        << lines_after_length(split_header.size(),
                              {"URL received.", "An error occurred: invalid credentials"})
        << QByteArray() << not_started;

    // A first start needs no hand-off: a long link goes on its command line,
    // unless cookies came with it, which no command line may carry.
    const QByteArray long_ascii = "https://secret.example.test/" + QByteArray(5000, 'a');
    const QByteArray long_plain = url_body('"' + long_ascii + '"');
    QTest::newRow("a 5000-byte link, nobody listening: Orvane started with it")
        << frame(long_plain) << "none" << lines_after_length(long_plain.size(), {"URL received.", LAUNCHED})
        << QByteArray() << QVariant(QStringList{QString::fromUtf8(long_ascii)});
    QTest::newRow("a 5000-byte link while Orvane runs")
        << frame(long_plain) << "same"
        << lines_after_length(long_plain.size(), {"URL received.", "An error occurred: link too long"})
        << QByteArray() << not_started;
    const QByteArray long_with_cookie = "{\"url\": \"" + long_ascii +
                                        "\", \"cookies\": [{\"name\": \"s\", \"value\": \"1\", "
                                        "\"domain\": \"secret.example.test\"}]}";
    QTest::newRow("a 5000-byte link with a cookie, nobody listening: not started")
        << frame(long_with_cookie) << "none"
        << lines_after_length(long_with_cookie.size(), {"URL received.", "An error occurred: link too long"})
        << QByteArray() << not_started;

    // Written is not delivered: only the listener's acknowledgement is.
    QTest::newRow("listener that never reads: not acknowledged")
        << frame(body) << "no-read"
        << lines_after_length(body.size(), {"URL received.", "An error occurred: link not acknowledged"})
        << QByteArray() << not_started;
    QTest::newRow("listener that reads all but never acknowledges")
        << frame(body) << "read-only"
        << lines_after_length(body.size(), {"URL received.", "An error occurred: link not acknowledged"})
        << sent << not_started;
    QTest::newRow("listener that never accepts: Orvane started after the bound")
        << frame(body) << "no-accept" << lines_after_length(body.size(), {"URL received.", LAUNCHED})
        << QByteArray() << with_link;
    QTest::newRow("another user's listener counts as none")
        << frame(body) << "other" << lines_after_length(body.size(), {"URL received.", LAUNCHED})
        << QByteArray() << with_link;

    // An Orvane of this user owns the history (it holds the lock of the app
    // data folder): the link is its alone, and no other is ever started.
    QTest::newRow("an Orvane runs and listens")
        << frame(body) << "owner+same" << lines_after_length(body.size(), {"URL received.", SENT}) << sent
        << not_started;
    QTest::newRow("an Orvane runs while another user holds the port")
        << frame(body) << "owner+other"
        << lines_after_length(body.size(),
                              {"URL received.", "An error occurred: Orvane is already running but does not "
                                                "answer on 127.0.0.1:61111"})
        << QByteArray() << not_started;
    QTest::newRow("no link while an Orvane runs: nothing started")
        << frame(url_body("\"\"")) << "owner+none" << lines_after_length(11, {HAS_NO_URL}) << QByteArray()
        << not_started;
    QTest::newRow("a 5000-byte link while an Orvane runs unheard")
        << frame(long_plain) << "owner+none"
        << lines_after_length(long_plain.size(), {"URL received.", "An error occurred: link too long"})
        << QByteArray() << not_started;
}

void TestNavolet::message_table() {
    QFETCH(QByteArray, input);
    QFETCH(QString, listener);
    QFETCH(QStringList, log);
    QFETCH(QByteArray, forwarded);
    QFETCH(QVariant, started);

    if (listener.endsWith("other") && geteuid() != 0) QSKIP("another user needs root");

    if (under_wine() && listener == "owner+same") QSKIP("under Wine no listener can be vouched for");
    std::optional<Owner> owner;
    if (listener.startsWith("owner+")) {
        listener = listener.mid(6);
        owner.emplace(this);
        QVERIFY2(owner->wait_until_it_owns(), "the running Orvane did not take the lock");
    }
    Listener peer;
    const bool stand_in_listens = listener == "stand-in";
    if (listener != "none" && !stand_in_listens)
        QVERIFY(peer.start(listener == "other" ? "read" : listener, listener == "other"));
    plant_old_log();

    const Run run =
        run_host(host_, input, stand_in_listens ? QStringList{"NAVOLET_STAND_IN_LISTEN=1"} : QStringList{});
    QCOMPARE(run.exit_status, 0);
    QVERIFY2(run.stdout_ended, "standard output stayed open after navolet ended");
    QString reply_problem;
    QCOMPARE(reply_of(run.stdout_bytes, &reply_problem), expected_reply(log));
    QVERIFY2(reply_problem.isEmpty(), qPrintable(reply_problem));
    QVERIFY2(!QFile::exists(log_dir_ + "/native_host_log.txt"), "the old log was not removed");

    const QByteArray log_bytes = read_log();
    QString problem;
    QCOMPARE(log_texts(log_bytes, &problem), log);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
    QVERIFY2(!log_bytes.contains("secret") && !log_bytes.contains("\xC3\xBC"), "message content in the log");

    if (listener == "same" || listener == "other" || listener == "read-only") {
        const auto got = peer.connection(1, forwarded.isEmpty() ? 300 : 5000);
        if (!forwarded.isEmpty())
            QCOMPARE(got.value_or("<no connection>"), forwarded);
        else
            QVERIFY2(!got || got->isEmpty(), "a link reached a listener that must not get it");
    }
    if (listener == "no-read") QVERIFY(peer.accepted_any());

    const auto record = stand_in_record(started.isValid() ? 10000 : 200);
    QCOMPARE(record.has_value(), started.isValid());
    if (!record) return;
    QStringList args;
    for (const QJsonValue &a : record->value("args").toArray())
        args << a.toString();
    QCOMPARE(args, started.toStringList());
    if (under_wine()) {
        for (const char *h : {"stdin", "stdout", "stderr"})
            QCOMPARE(record->value(h).toString(), QString("char")); // NUL, not the browser's pipes
        QCOMPARE(record->value("console").toBool(), false);
    } else {
        for (const char *h : {"stdin", "stdout", "stderr"})
            QCOMPARE(record->value(h).toString(), QString("/dev/null"));
        QCOMPARE(record->value("session_leader").toBool(), true);
        QCOMPARE(record->value("other_fds").toArray(), QJsonArray());
    }
    if (stand_in_listens) QCOMPARE(record->value("received").toString().toUtf8(), forwarded);
}

void TestNavolet::log_size_rule_data() {
    QTest::addColumn<int>("size");
    QTest::addColumn<QStringList>("left"); // the lines of this run that remain
    // 65536 bytes take the first line; that line makes the log too large, so
    // the second line empties it.
    QTest::newRow("65536 bytes: appended to")
        << 65536
        << QStringList{"Attempting to read message from Chrome.", "No message length received. Exiting."};
    QTest::newRow("65537 bytes: emptied before the first line")
        << 65537
        << QStringList{"Native host started.", "Attempting to read message from Chrome.",
                       "No message length received. Exiting."};
}

void TestNavolet::log_size_rule() {
    QFETCH(int, size);
    QFETCH(QStringList, left);
    QVERIFY(QDir().mkpath(log_dir_));
    QFile log(log_dir_ + "/native_host.log");
    QVERIFY(log.open(QIODevice::WriteOnly));
    // The filler has neither a time stamp nor a line end, so whatever remained of it would run
    // into the first log line and be reported as out of form.
    log.write(QByteArray(size, 'x'));
    log.close();

    // Empty input is the shortest run: three log lines, with neither a link nor a start.
    QCOMPARE(run_host(host_, QByteArray()).exit_status, 0);
    QString problem;
    QCOMPARE(log_texts(read_log(), &problem), left);
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestNavolet::log_that_is_no_plain_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::newRow("a named pipe") << "fifo";
    QTest::newRow("a link to another file") << "file link";
    QTest::newRow("a link to a named pipe") << "fifo link";
}

// A log that is no plain file is not written, and the run goes on as ever.
void TestNavolet::log_that_is_no_plain_file() {
    if (under_wine()) QSKIP("pipes and links of the Linux side");
    QFETCH(QString, kind);
    QVERIFY(QDir().mkpath(log_dir_));
    const QString log = log_dir_ + "/native_host.log";
    const QString other = root_.filePath("someone-elses.txt");
    const QString fifo = kind == "fifo" ? log : root_.filePath("a-pipe");
    QFile::remove(fifo);
    if (kind != "file link") QCOMPARE(::mkfifo(QFile::encodeName(fifo).constData(), 0600), 0);
    if (kind == "file link") {
        QFile f(other);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write("mine\n");
    }
    if (kind != "fifo") QVERIFY(QFile::link(kind == "file link" ? other : fifo, log));

    Listener peer;
    QVERIFY(peer.start("same", false));
    const Run run = run_host(host_, frame(url_body('"' + LINK + '"')));
    QCOMPARE(run.exit_status, 0);
    QCOMPARE(peer.connection(1, 5000).value_or("<no connection>"),
             QByteArray::fromStdString(handoff_message(LINK.toStdString())));
    QCOMPARE(QFileInfo(log).isSymLink(), kind != "fifo");
    if (kind == "file link") {
        QFile f(other);
        QVERIFY(f.open(QIODevice::ReadOnly));
        QCOMPARE(f.readAll(), QByteArray("mine\n"));
    }
    QFile::remove(log);
    QFile::remove(fifo);
}

void TestNavolet::missing_orvane() {
    const QByteArray body = url_body('"' + LINK + '"');
    const Run run = run_host(bare_host_, frame(body));
    QCOMPARE(run.exit_status, 0);
    QString reply_problem;
    QCOMPARE(reply_of(run.stdout_bytes, &reply_problem),
             QJsonObject({{"delivered", false}, {"error", "main application not found"}}));
    QVERIFY2(reply_problem.isEmpty(), qPrintable(reply_problem));
    const QString looked_for =
        under_wine() ? wine_path(bare_layout_ + "/Orvane.exe") : bare_layout_ + "/bin/orvane";
    QString problem;
    QCOMPARE(log_texts(read_log(), &problem),
             lines_after_length(body.size(),
                                {"URL received.", "Error: Main application not found at " + looked_for}));
    QVERIFY2(problem.isEmpty(), qPrintable(problem));
}

void TestNavolet::orvane_that_cannot_start() {
    // Where Orvane should be lies a file that is no program.
    const QString layout = root_.filePath("broken");
    const QString host = layout + (under_wine() ? "/navolet/navolet.exe" : "/lib/orvane/navolet");
    const QString orvane = layout + (under_wine() ? "/Orvane.exe" : "/bin/orvane");
    QVERIFY(QDir().mkpath(QFileInfo(host).path()) && QDir().mkpath(QFileInfo(orvane).path()));
    QVERIFY(QFile::copy(under_wine() ? WINDOWS_NAVOLET : NAVOLET, host));
    QFile junk(orvane);
    QVERIFY(junk.open(QIODevice::WriteOnly));
    junk.write("not a program");
    junk.close();
    const QByteArray body = url_body('"' + LINK + '"');
    const Run run = run_host(host, frame(body));
    QCOMPARE(run.exit_status, 0);
    QString reply_problem;
    QCOMPARE(reply_of(run.stdout_bytes, &reply_problem),
             QJsonObject({{"delivered", false}, {"error", "process start failed"}}));
    QVERIFY2(reply_problem.isEmpty(), qPrintable(reply_problem));
    QString problem;
    QCOMPARE(log_texts(read_log(), &problem),
             lines_after_length(body.size(), {"URL received.", "An error occurred: process start failed"}));
}

// Orvane's --register-browsers on Windows: the manifests in the app data
// folder and the registry keys naming them (the Linux side has its own test).
void TestNavolet::windows_registration() {
    if (!under_wine()) QSKIP("the Windows registration runs under Wine");
    // A folder apart from the other layouts, with the probe in Orvane's place above navolet; the
    // manifests must name the navolet inside it.
    const QString app = root_.filePath("registered");
    QVERIFY(QDir().mkpath(app + "/navolet"));
    QVERIFY(QFile::copy(WINDOWS_NAVOLET, app + "/navolet/navolet.exe"));
    QVERIFY(QFile::copy(WINDOWS_REGISTER_PROBE, app + "/register.exe"));
    QProcess probe;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("WINEDEBUG", "-all");
    probe.setProcessEnvironment(env);
    probe.start("wine", {app + "/register.exe"});
    QVERIFY(probe.waitForFinished(60000));
    const QString out = QString::fromUtf8(probe.readAllStandardOutput());
    QVERIFY2(probe.exitCode() == 0, qPrintable(out + probe.readAllStandardError()));

    const QString manifests = log_dir_ + "/native-messaging";
    const QString navolet = wine_path(app + "/navolet/navolet.exe");
    // An unreadable manifest gives an empty object, so the comparison of the path below fails
    // instead of passing unnoticed.
    const QJsonObject chromium = [&] {
        QFile f(manifests + "/com.halcyra.orvane.json");
        return f.open(QIODevice::ReadOnly) ? QJsonDocument::fromJson(f.readAll()).object() : QJsonObject();
    }();
    QCOMPARE(chromium.value("path").toString(), navolet);
    QVERIFY(chromium.contains("allowed_origins"));
    // Firefox has a manifest of its own, since it names the allowed callers in another member than
    // allowed_origins.
    QFile firefox(manifests + "/com.halcyra.orvane.firefox.json");
    QVERIFY(firefox.open(QIODevice::ReadOnly));
    QCOMPARE(QJsonDocument::fromJson(firefox.readAll()).object().value("path").toString(), navolet);

    struct Key {
        const char *key;
        const char *file;
    };
    // The three Chromium browsers share one manifest and Mozilla's key names the other, so a
    // swapped file name fails here.
    for (const Key &k :
         {Key{"Google\\Chrome", "com.halcyra.orvane.json"}, Key{"Chromium", "com.halcyra.orvane.json"},
          Key{"Microsoft\\Edge", "com.halcyra.orvane.json"},
          Key{"Mozilla", "com.halcyra.orvane.firefox.json"}}) {
        const QString key =
            QString("HKCU\\Software\\%1\\NativeMessagingHosts\\com.halcyra.orvane").arg(k.key);
        QVERIFY2(out.contains(key), qPrintable(out)); // says where it wrote
        QProcess query;
        query.setProcessEnvironment(env);
        // /ve asks for the key's default value, which is where the browsers look for the
        // manifest's path.
        query.start("wine", {"reg", "query", key, "/ve"});
        QVERIFY(query.waitForFinished(60000));
        const QString answer = QString::fromUtf8(query.readAllStandardOutput());
        // Only the end of the path is compared, as the part before it depends on the user's
        // profile in the prefix.
        QVERIFY2(answer.contains(QString("\\Ferrowind\\native-messaging\\") + k.file),
                 qPrintable(key + ": " + answer));
    }
}

QTEST_GUILESS_MAIN(TestNavolet)
#include "test_navolet.moc"
