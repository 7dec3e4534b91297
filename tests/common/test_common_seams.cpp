// The Qt-free system seams of common/, on the system the test runs on (Linux,
// or Windows under Wine): the app data folder, the program's folder, the
// home folder, the local clock, replacing a file, and the hand-off sockets
// with their owner check.
#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>
#include <chrono>
#include <fstream>

#include "common/app_paths.h"
#include "common/handoff.h"
#include "common/local_socket.h"
#include "common/local_time.h"
#include "common/peer_owner.h"
#include "common/replace_file.h"
#include "common/unix_tcp_table.h"

using namespace orvane;

namespace {
// Sent by paths_of_copy() and recognised by main(), which then writes the paths and exits without
// running a test.
constexpr const char PRINT_PATHS[] = "--print-paths";
// Mixes accented Latin with Cyrillic letters, which no single-byte Windows code page holds
// together, so a conversion through such a page would damage the name. The escapes spell out the
// UTF-8 bytes.
const QString BEYOND_ASCII = QString::fromUtf8("J\xC3\xB6rg \xC3\x86r\xC3\xB8 \xD0\x94\xD0\xBE\xD0\xBC");

bool windows() {
    return QSysInfo::productType() == QLatin1String("windows");
}

QString text(const std::string &utf8) {
    return QString::fromStdString(utf8);
}

// What a copy of this program, started in `folder` with `appdata`, says.
QStringList paths_of_copy(const QString &folder, const QString &appdata) {
    const QString copy = QDir(folder).filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    if (!QDir().mkpath(folder) ||
        (!QFile::exists(copy) && !QFile::copy(QCoreApplication::applicationFilePath(), copy)))
        return {"<no copy>"};
    // The output file lies in the same folder, so its name has to survive the copy's command line
    // as well.
    const QString out = QDir(folder).filePath("paths.txt");
    QProcess p;
    // setProcessEnvironment() replaces the whole environment, so it starts from the current one
    // and only APPDATA differs.
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("APPDATA", appdata);
    p.setProcessEnvironment(env);
    p.start(copy, {PRINT_PATHS, out});
    // A failure comes back as a list with one marker in it, which the caller's comparison then
    // prints where it expected a path.
    if (!p.waitForFinished(60000) || p.exitCode() != 0) return {"<no run>"};
    QFile f(out);
    if (!f.open(QIODevice::ReadOnly)) return {"<no output>"};
    // The copy writes its program folder, a newline and the data folder without a closing newline,
    // so a good run gives exactly these two entries.
    return QString::fromUtf8(f.readAll()).split('\n');
}

// A listener on some free port of 127.0.0.1.
net::Socket listen_somewhere(int *port) {
    // The clock picks the first port to try, from 41000 to 55999, so runs close together seldom
    // begin at the same one. A remainder of 2500 starts at 43500, and the search then goes up to
    // 64999.
    for (int p = 41000 + int(QDateTime::currentMSecsSinceEpoch() % 15000); p < 65000; ++p) {
        const net::Socket s = net::open_stream();
        if (s == net::NO_SOCKET) return s;
        // The port is stored only on success, and the open socket then belongs to the caller. A
        // socket that could not listen is closed, and the next port gets a new one.
        if (net::listen_loopback(s, p)) {
            *port = p;
            return s;
        }
        net::close_socket(s);
    }
    return net::NO_SOCKET;
}

net::Socket accept_within(net::Socket listener, int ms) {
    std::vector<net::Wait> waits{{listener, net::READABLE, 0}};
    // Zero or less means that nothing arrived in time or the wait failed. Either way the caller
    // gets NO_SOCKET and is not left waiting in accept.
    if (net::wait_for_any(waits, ms) <= 0) return net::NO_SOCKET;
    return net::accept_connection(listener);
}

std::string read_all(net::Socket s, int ms) {
    std::string got;
    char buf[1024];
    // A steady clock keeps the bound right even if the system time is set meanwhile.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
    while (std::chrono::steady_clock::now() < deadline) {
        std::vector<net::Wait> waits{{s, net::READABLE, 0}};
        // Waiting in slices of 100 ms brings the loop back to its deadline check, so a silent peer
        // holds it at most about one slice too long.
        if (net::wait_for_any(waits, 100) <= 0) continue;
        const auto n = net::receive(s, buf, sizeof buf);
        // "Would block" only says that nothing is there yet, so it must not end the text. Zero
        // means the peer has finished sending, and that or another error does end it. After a
        // timeout the caller gets whatever had come so far.
        if (n < 0 && net::error_would_block(net::last_error())) continue;
        if (n <= 0) break;
        got.append(buf, std::size_t(n));
    }
    return got;
}
} // namespace

class TestCommonSeams : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void app_data_folder_follows_appdata();
    void app_data_folder_without_appdata();
    void paths_beyond_ascii_in_a_copy();
    void home_folder();
    void local_time_matches_the_clock_data();
    void local_time_matches_the_clock();
    void replace_file_data();
    void replace_file();
    void handoff_reaches_a_listener_of_this_user();
    void closed_port_is_refused();
    void a_held_port_cannot_be_taken();
    void unix_tcp_table_rows_data();
    void unix_tcp_table_rows();
};

void TestCommonSeams::app_data_folder_follows_appdata() {
    QTemporaryDir dir;
    const QByteArray saved = qgetenv("APPDATA");
    const QString roaming = QDir::toNativeSeparators(dir.filePath("Roaming"));
    // The variable is set just for the one call and restored before the comparison, which may
    // leave the function.
    qputenv("APPDATA", roaming.toUtf8());
    const QString got = text(app_data_path());
    qputenv("APPDATA", saved);
    QCOMPARE(got, roaming + QDir::separator() + "Ferrowind");
    if (windows() && !saved.isEmpty()) // Wine's own profile, as every Windows program sees it
        QCOMPARE(text(app_data_path()), QString::fromLocal8Bit(saved) + "\\Ferrowind");
}

void TestCommonSeams::app_data_folder_without_appdata() {
    const QByteArray saved = qgetenv("APPDATA");
    qputenv("APPDATA", "");
    const QString got = text(app_data_path());
    // Asked while APPDATA is still empty, so that both answers come from the same environment and
    // can be compared.
    const QString home = text(user_data_home());
    qputenv("APPDATA", saved);
    QCOMPARE(got, QDir::toNativeSeparators(home + "/Ferrowind"));
    if (windows())
        QVERIFY2(home.endsWith("\\AppData\\Roaming"), qPrintable(home)); // the profile's roaming folder
    else
        QVERIFY2(home.startsWith('/'), qPrintable(home));
}

// The program's folder and APPDATA with letters beyond ASCII (and beyond the
// system's code page): both come through whole, and the folder is made
// where they say.
void TestCommonSeams::paths_beyond_ascii_in_a_copy() {
    QTemporaryDir dir;
    const QString program_folder = QDir::toNativeSeparators(dir.filePath(BEYOND_ASCII + " bin"));
    const QString appdata = QDir::toNativeSeparators(dir.filePath(BEYOND_ASCII + " roaming"));
    const QStringList said = paths_of_copy(program_folder, appdata);
    // value() gives an empty string for an index past the end, so a one-entry failure list fails
    // the comparison and does not stop the program.
    QCOMPARE(said.value(0), program_folder);
    QCOMPARE(said.value(1), appdata + QDir::separator() + "Ferrowind");
    QVERIFY2(QFileInfo(appdata + "/Ferrowind").isDir(), "made under another name");
    // Exactly two entries may exist, the program's folder and the roaming one. A folder made under
    // a garbled name would be a third.
    QCOMPARE(QDir(dir.path()).entryList(QDir::AllEntries | QDir::NoDotAndDotDot).size(), 2);
}

void TestCommonSeams::home_folder() {
    // On Unix this needs HOME to hold an absolute path. Otherwise home_dir() answers from the
    // account database and differs from the variable.
    const QString home = text(home_dir());
    if (windows())
        QCOMPARE(home, qEnvironmentVariable("USERPROFILE"));
    else
        QCOMPARE(home, qEnvironmentVariable("HOME"));
}

void TestCommonSeams::local_time_matches_the_clock_data() {
    QTest::addColumn<qint64>("seconds");
    QTest::newRow("the epoch") << qint64(0);
    QTest::newRow("a leap day") << qint64(951782400 + 12 * 3600 + 34 * 60 + 56); // 2000-02-29 12:34:56 UTC
    QTest::newRow("now") << QDateTime::currentSecsSinceEpoch();
}

void TestCommonSeams::local_time_matches_the_clock() {
    QFETCH(qint64, seconds);
    const std::tm t = local_time(std::time_t(seconds));
    const QDateTime qt = QDateTime::fromSecsSinceEpoch(seconds, Qt::LocalTime);
    // tm_year counts from 1900 and tm_mon from 0, so 29 February 2000 arrives as 100, 1, 29. Both
    // sides are rebuilt from plain date and time, which leaves just the clock fields to compare.
    QCOMPARE(
        QDateTime(QDate(t.tm_year + 1900, t.tm_mon + 1, t.tm_mday), QTime(t.tm_hour, t.tm_min, t.tm_sec)),
        QDateTime(qt.date(), qt.time()));
}

void TestCommonSeams::replace_file_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("target_exists");
    QTest::newRow("over an existing file") << "settings.json" << true;
    QTest::newRow("onto a free name") << "settings.json" << false;
    QTest::newRow("a name beyond ASCII") << BEYOND_ASCII + ".json" << true;
}

void TestCommonSeams::replace_file() {
    QFETCH(QString, name);
    QFETCH(bool, target_exists);
    QTemporaryDir dir;
    const QString from = dir.filePath(name + ".part");
    const QString to = dir.filePath(name);
    QFile f(from);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write("new");
    f.close();
    if (target_exists) {
        // The block closes the old target before the move, since Windows can refuse to replace a
        // file that is still open. Its text is longer than "new", so leftover bytes would show if
        // it were merely written over.
        QFile old(to);
        QVERIFY(old.open(QIODevice::WriteOnly));
        old.write("old and longer");
    }
    // The namespace is needed: inside this class the bare name finds the test slot itself.
    QVERIFY(orvane::replace_file(from.toStdString(), to.toStdString()));
    QVERIFY(!QFile::exists(from));
    QFile got(to);
    QVERIFY(got.open(QIODevice::ReadOnly));
    QCOMPARE(got.readAll(), QByteArray("new"));
    // The source went with the first move. A second call must fail and leave the target's three
    // bytes alone.
    QVERIFY2(!orvane::replace_file(from.toStdString(), to.toStdString()), "a missing source moved");
    QCOMPARE(QFileInfo(to).size(), 3);
}

// The sender's and the listener's owner checks both vouch for a peer of this
// user: on Windows under Wine through the Unix table, whose TCP table names
// no process for loopback sockets.
void TestCommonSeams::handoff_reaches_a_listener_of_this_user() {
    int port = 0;
    const net::Socket listener = listen_somewhere(&port);
    QVERIFY(listener != net::NO_SOCKET);
    HandoffConnection sender;
    std::string error;
    // The system completes the connection from the listener's queue, so connecting works before
    // anyone has called accept.
    QCOMPARE(sender.connect_to(port, 2000, &error), ConnectResult::connected);
    const net::Socket accepted = accept_within(listener, 2000);
    QVERIFY(accepted != net::NO_SOCKET);
    QCOMPARE(peer_owner(int(accepted)), PeerOwner::same_user);
    const std::string message = handoff_message("https://example.test/f\xC3\xBC.zip");
    std::string received;
    // The listener's part: read the message to its end, then acknowledge it.
    std::thread reader([&] {
        received = read_all(accepted, 5000);
        net::send_some(accepted, HANDOFF_ACK.data(), HANDOFF_ACK.size());
    });
    // Sending runs beside the reader thread, because the acknowledgement has to come while this
    // call is in progress.
    const bool sent = sender.send_all(message, 2000, &error);
    // Joined before any check: a failed check returns, and destroying a thread that is still
    // joinable ends the program. The join also makes `received` ready to read.
    reader.join();
    QVERIFY2(sent, error.c_str());
    QCOMPARE(received, message);
    net::close_socket(accepted);
    net::close_socket(listener);
}

void TestCommonSeams::closed_port_is_refused() {
    int port = 0;
    const net::Socket listener = listen_somewhere(&port);
    QVERIFY(listener != net::NO_SOCKET);
    // The port was held a moment ago, so it is known to be usable and now has no listener.
    net::close_socket(listener);
    HandoffConnection sender;
    std::string error;
    QCOMPARE(sender.connect_to(port, 3000, &error), ConnectResult::refused);
    QVERIFY(!error.empty());
}

// No address reuse either way: the second listener fails, and the first
// still gets the connections.
void TestCommonSeams::a_held_port_cannot_be_taken() {
    int port = 0;
    const net::Socket first = listen_somewhere(&port);
    QVERIFY(first != net::NO_SOCKET);
    const net::Socket second = net::open_stream();
    QVERIFY(second != net::NO_SOCKET);
    QVERIFY(!net::listen_loopback(second, port));
    net::close_socket(second);
    HandoffConnection sender;
    QCOMPARE(sender.connect_to(port, 2000, nullptr), ConnectResult::connected);
    // Accepting on the first listener proves that the connection went there and not to the second
    // socket.
    const net::Socket accepted = accept_within(first, 2000);
    QVERIFY(accepted != net::NO_SOCKET);
    net::close_socket(accepted);
    net::close_socket(first);
}

void TestCommonSeams::unix_tcp_table_rows_data() {
    QTest::addColumn<QByteArray>("row");
    QTest::addColumn<long long>("uid"); // -1: none
    const QByteArray head =
        "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid\n";
    // 127.0.0.1:61111 (0xEEB7) seen from the socket whose local end is 127.0.0.1:40000 (0x9C40).
    QTest::newRow("the other end")
        << head + "   1: 0100007F:9C40 0100007F:EEB7 01 00000000:00000000 00:00000000 "
                  "00000000  1000        0 1 1 0\n"
        << 1000LL;
    // Both ends match, but state 06 is TIME_WAIT, whose uid column reads 0 whoever owned the
    // socket. Taking it literally would name root.
    QTest::newRow("closed by its process (timer 3)")
        << head +
               "   1: 0100007F:9C40 0100007F:EEB7 06 00000000:00000000 03:00000000 00000000     0 0 0 3 0\n"
        << -1LL;
    // Port 9C41 is 40001, one off the wanted 40000. Its uid of 1000 would show up if only the
    // remote end were compared.
    QTest::newRow("another connection") << head + "   1: 0100007F:9C41 0100007F:EEB7 01 00000000:00000000 "
                                                  "00:00000000 00000000  1000        0 1 1 0\n"
                                        << -1LL;
    QTest::newRow("no rows") << head << -1LL;
}

void TestCommonSeams::unix_tcp_table_rows() {
    QFETCH(QByteArray, row);
    QFETCH(long long, uid);
    QTemporaryDir dir;
    const QString table = dir.filePath("tcp");
    QFile f(table);
    QVERIFY(f.open(QIODevice::WriteOnly));
    f.write(row);
    f.close();
    // The wanted row has `self` as its local end and `other` as its remote one: 40000 is 9C40 and
    // 61111 is EEB7.
    const net::Ipv4End self{0x0100007F, 40000}, other{0x0100007F, 61111};
    const auto got = uid_in_tcp_table(QDir::toNativeSeparators(table).toStdString(), self, other);
    QCOMPARE(got ? (long long)(*got) : -1LL, uid);
    // A table that cannot be opened counts as no answer, just like one without a matching row.
    QVERIFY(!uid_in_tcp_table(dir.filePath("missing").toStdString(), self, other));
}

int main(int argc, char **argv) {
    // Must exist before the tests run, as paths_of_copy() asks it for the program's own path.
    QCoreApplication app(argc, argv);
    // Handled before Qt Test sees the arguments, since the flag is not one of its options.
    if (argc == 3 && qstrcmp(argv[1], PRINT_PATHS) == 0) {
        std::string folder = app_data_path();
        // The copy makes the folder itself, so the parent can check on disk which name was really
        // used.
        if (!ensure_folder(folder)) folder = "<not made>";
        // The wide command line: argv holds the code page's bytes on Windows.
        std::ofstream out(path_from_utf8(app.arguments().value(2).toStdString()), std::ios::binary);
        out << executable_dir() << '\n' << folder;
        return out ? 0 : 1;
    }
    TestCommonSeams test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_common_seams.moc"
