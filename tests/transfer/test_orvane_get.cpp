// The orvane-get program, run as a user would.
#include "common/version.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/processes.h"
#include "tests/support/test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane::test;

// QFETCH and addColumn carry values in a QVariant, so the signal type has to be known to the
// meta-type system before it can be a column in a_stopped_run_leaves_nothing_data().
Q_DECLARE_METATYPE(orvane::test::UnixSignal)

namespace {
// Mixes a Latin letter with an umlaut and Cyrillic letters, so no single 8-bit Windows code page
// is likely to hold the whole name.
const QString WIDE_NAME = QString::fromUtf8("\u00dcberblick-\u0444\u0430\u0439\u043b.bin");
}

// Each test starts the built program as a child process and judges it only by exit code, stdout,
// stderr and what is left in a fresh output folder. The servers and their files are set up once
// and shared, so tests must not change _docroot.
class TestOrvaneGet : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void run_data();
    void run();
    void information_data();
    void information();
    void two_processes_one_name_data();
    void two_processes_one_name();
    void planted_link_at_the_final_name();
    void a_stopped_run_leaves_nothing_data();
    void a_stopped_run_leaves_nothing();
    void header_and_cookie_file_data();
    void header_and_cookie_file();

private:
    // Declared before the servers, so it is destroyed after them: members go in reverse order.
    QTemporaryDir _docroot;
    // Both serve _docroot. _nginx answers at full speed; _slow is throttled, for tests that must
    // catch a download while it is still running.
    NginxServer _nginx, _slow;
    FaultServer _guarded; // the file only for the session cookie and the token
    QByteArray _guarded_content;
};

// Qt Test runs this once before the other tests, and a failure here keeps them from running, so
// they can rely on the servers being up.
void TestOrvaneGet::initTestCase() {
    QVERIFY(QFile::exists(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX));
    // 2,097,155 bytes divide evenly by neither 2 nor 4, so the parts of a split download cannot
    // all be the same size and a mistake at the last part's end changes the hash.
    QVERIFY(write_random_file(_docroot.filePath("data.bin"), 2 * 1024 * 1024 + 3, 9));
    // The same bytes under another name, so run() can compare any successful download with the
    // hash of data.bin.
    QVERIFY(QFile::copy(_docroot.filePath("data.bin"), _docroot.filePath(WIDE_NAME)));
    // "long/<any name>" is data.bin, for names longer than the file system takes.
    if (!_nginx.start(_docroot.path(), "rewrite ^/long/ /data.bin break;")) QFAIL(qPrintable(_nginx.error()));
    // nginx applies limit_rate to each request, not to the client as a whole. With four
    // connections a part of about 512 KiB at 256 KiB per second takes some two seconds, which is
    // the time the tests have to act on a running download.
    if (!_slow.start(_docroot.path(), "limit_rate 256k; rewrite ^/long/ /data.bin break;"))
        QFAIL(qPrintable(_slow.error()));
    // Filled before the server starts, because the handler reads it for each request it lets
    // through. 150,001 bytes leave a remainder of 1 over the three connections used later.
    _guarded_content = random_bytes(150'001, 10);
    // Cookie and token must both match exactly; if either is missing the reply is 403. This is how
    // the tests see from outside that the program really sent them, on each ranged request as well
    // as the first.
    QVERIFY(_guarded.start([this](const FaultRequest &r) {
        if (r.header("cookie") != "session=get-secret" || r.header("x-token") != "tok-9")
            return FaultReply(403);
        return FaultServer::serve_ranges(r, _guarded_content.toStdString());
    }));
}

// The rows fix the meaning of the exit codes: 0 for a finished download, 1 for one that was
// refused or failed, 2 for arguments that cannot be used.
void TestOrvaneGet::run_data() {
    QTest::addColumn<QStringList>("arguments"); // "URL:" prefix becomes a server link
    QTest::addColumn<bool>("existing");         // data.bin is already in the folder
    QTest::addColumn<int>("exit_code");
    // run() looks for this text in stderr when the exit code is not 0; on success it compares the
    // whole printed path with `written` instead.
    QTest::addColumn<QString>("output");  // expected in stdout (success) or stderr
    QTest::addColumn<QString>("written"); // the file that must hold the download

    QTest::newRow("download") << QStringList{"URL:data.bin", "-n", "4"} << false << 0 << "data.bin"
                              << "data.bin";
    QTest::newRow("one connection") << QStringList{"URL:data.bin", "-n", "1"} << false << 0 << "data.bin"
                                    << "data.bin";
    // The final path is printed in UTF-8 on both systems (a wide string on Windows).
    QTest::newRow("a name outside ASCII")
        << QStringList{"URL:" + WIDE_NAME, "-n", "2"} << false << 0 << "" << WIDE_NAME;
    QTest::newRow("existing file refused") << QStringList{"URL:data.bin"} << true << 1 << "already exists"
                                           << "";
    // The number goes between stem and extension, so the new file keeps its type.
    QTest::newRow("rename") << QStringList{"URL:data.bin", "--rename"} << true << 0 << "data (1).bin"
                            << "data (1).bin";
    QTest::newRow("overwrite") << QStringList{"URL:data.bin", "--overwrite"} << true << 0 << "data.bin"
                               << "data.bin";
    QTest::newRow("server error text") << QStringList{"URL:missing.bin"} << false << 1 << "404"
                                       << "";
    QTest::newRow("bad connection count") << QStringList{"URL:data.bin", "-n", "0"} << false << 2 << "-n"
                                          << "";
    // The whole argument has to be a number. A parser that stops at the first non-digit would read
    // 4 here and start the download.
    QTest::newRow("connection count not a number")
        << QStringList{"URL:data.bin", "-n", "4x"} << false << 2 << "-n"
        << "";
    QTest::newRow("both overwrite and rename")
        << QStringList{"URL:data.bin", "--rename", "--overwrite"} << false << 2 << "exclude"
        << "";
    // run() still appends -o and a folder, so the URL is the only thing lacking.
    QTest::newRow("no URL") << QStringList{} << false << 2 << "no URL"
                            << "";
    QTest::newRow("unknown option") << QStringList{"URL:data.bin", "--fast"} << false << 2 << "--fast"
                                    << "";
}

void TestOrvaneGet::run() {
    QFETCH(QStringList, arguments);
    QFETCH(bool, existing);
    QFETCH(int, exit_code);
    QFETCH(QString, output);
    QFETCH(QString, written);
    QTemporaryDir out;
    // The three bytes "old" can never match the hash of data.bin, so the overwrite row passes only
    // if the content was really replaced.
    if (existing) {
        QFile file(out.filePath("data.bin"));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write("old") == 3);
    }
    // mid(4) drops the four characters of the prefix: "URL:data.bin" becomes the _nginx link for
    // data.bin. Arguments without the prefix pass through unchanged.
    for (QString &a : arguments)
        if (a.startsWith("URL:")) a = _nginx.url(a.mid(4));
    QProcess process;
    process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX, arguments + QStringList{"-o", out.path()});
    QVERIFY(process.waitForFinished(30000));
    const QString stdout_text = QString::fromUtf8(process.readAllStandardOutput());
    const QString stderr_text = QString::fromUtf8(process.readAllStandardError());
    // Checked first, since an exit code means nothing for a process that crashed.
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QVERIFY2(process.exitCode() == exit_code, qPrintable(stdout_text + stderr_text));
    if (exit_code == 0) {
        // Apart from surrounding white space, stdout must hold the final path and nothing else, so
        // that a script can use it directly. Separators are converted because Windows prints
        // backslashes.
        QCOMPARE(QDir::fromNativeSeparators(stdout_text.trimmed()), QDir(out.path()).filePath(written));
        QCOMPARE(sha256_of_file(out.filePath(written)), sha256_of_file(_docroot.filePath("data.bin")));
        QVERIFY(!stdout_text.contains('\r')); // no progress line when not on a terminal
    } else {
        QVERIFY2(stderr_text.contains(output), qPrintable(stderr_text));
        QVERIFY(stdout_text.isEmpty());
        // A failed run must leave the folder as it found it: no part file or lock, and no second
        // file beside an existing data.bin.
        QCOMPARE(folder_entries(out.path()), existing ? QStringList{"data.bin"} : QStringList{});
    }
}

void TestOrvaneGet::information_data() {
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("first_line");
    const QString version = QString("orvane-get ") + orvane::APP_VERSION;
    QTest::newRow("version") << QStringList{"--version"} << version;
    // A valid link is given as well, yet only the version may be printed. The empty folder checked
    // in information() shows that no download took place.
    QTest::newRow("version before anything is fetched")
        << QStringList{"URL:data.bin", "--version"} << version;
    QTest::newRow("help") << QStringList{"--help"}
                          << "usage: orvane-get URL [-n CONNECTIONS] [-o FOLDER] [--rename|--overwrite]";
}

void TestOrvaneGet::information() {
    QFETCH(QStringList, arguments);
    QFETCH(QString, first_line);
    for (QString &a : arguments)
        if (a.startsWith("URL:")) a = _nginx.url(a.mid(4));
    QTemporaryDir cwd;
    QProcess process;
    // These runs get no -o, so the working directory is a fresh folder where a stray file would
    // show up.
    process.setWorkingDirectory(cwd.path());
    process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX, arguments);
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitStatus(), QProcess::NormalExit);
    QCOMPARE(process.exitCode(), 0);
    // Only the first line is compared; the help text may go on after it.
    QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()).section('\n', 0, 0), first_line);
    QCOMPARE(process.readAllStandardError(), QByteArray());
    QCOMPARE(folder_entries(cwd.path()), QStringList{});
}

void TestOrvaneGet::two_processes_one_name_data() {
    QTest::addColumn<QString>("segment");    // the link's last segment
    QTest::addColumn<QString>("written");    // the name the first run writes
    QTest::addColumn<QStringList>("second"); // the second run's options
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("output"); // its stdout on success, else in its stderr
    QTest::newRow("asked: refused as taken")
        << "data.bin"
        << "data.bin" << QStringList{} << 1 << "is being written by another download";
    QTest::newRow("rename: the next name") << "data.bin"
                                           << "data.bin" << QStringList{"--rename"} << 0 << "data (1).bin";
    QTest::newRow("overwrite: refused, not shared")
        << "data.bin"
        << "data.bin" << QStringList{"--overwrite"} << 1 << "Another download is already writing";
    // 250 bytes: too long for its part and lock names on a 255-byte file system,
    // so the stem is shortened until all of them fit, and the lock holds.
    const QString long_name = QString(246, 'x') + ".bin", fitted = QString(239, 'x') + ".bin";
    // The lock suffix ".orvane-lock" has 12 characters. 250 + 12 is 262 and too long, while the
    // fitted name has 239 + 4 = 243, and 243 + 12 is exactly 255.
    QTest::newRow("long name, asked: refused as taken")
        << long_name << fitted << QStringList{} << 1 << "is being written by another download";
    // The number has to fit in the same 243 characters, so the stem gives up four more: 235 + 4
    // for " (1)" + 4 for ".bin".
    QTest::newRow("long name, rename: the next name that fits")
        << long_name << fitted << QStringList{"--rename"} << 0 << QString(235, 'x') + " (1).bin";
}

// The first run downloads from the slow server and holds the name while the second runs from start
// to end against the fast one. The second must either be refused or take another name, and the
// first must finish as if it had been alone.
void TestOrvaneGet::two_processes_one_name() {
    QFETCH(QString, segment);
    QFETCH(QString, written);
    QFETCH(QStringList, second);
    QFETCH(int, exit_code);
    QFETCH(QString, output);
    // Both servers answer "long/<anything>" with data.bin.
    const QString path = segment == "data.bin" ? segment : "long/" + segment;
    QTemporaryDir out;
    QProcess first, other;
    first.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                {_slow.url(path), "-n", "4", "-o", out.path()});
    QVERIFY(first.waitForStarted(5000));
    // Running and writing its parts; nothing of the final name exists yet.
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out.filePath(written + ".part0")), 10000);
    // Makes sure the second run meets a name that is only claimed, not a finished file, which
    // would be refused for a different reason.
    QVERIFY(!QFileInfo::exists(out.filePath(written)));
    other.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                QStringList{_nginx.url(path), "-o", out.path()} + second);
    QVERIFY(other.waitForFinished(30000));
    const QString other_out = QString::fromUtf8(other.readAllStandardOutput());
    const QString other_err = QString::fromUtf8(other.readAllStandardError());
    QVERIFY2(other.exitCode() == exit_code, qPrintable(other_out + other_err));
    if (exit_code == 0)
        QCOMPARE(QDir::fromNativeSeparators(other_out.trimmed()), QDir(out.path()).filePath(output));
    else
        QVERIFY2(other_err.contains(output), qPrintable(other_err));
    // Only now is the first run awaited: the second had to end while the name was still in use.
    QVERIFY(first.waitForFinished(30000));
    QVERIFY2(first.exitCode() == 0, first.readAllStandardError().constData());
    QCOMPARE(QDir::fromNativeSeparators(QString::fromUtf8(first.readAllStandardOutput()).trimmed()),
             QDir(out.path()).filePath(written));
    const QByteArray expected = sha256_of_file(_docroot.filePath("data.bin"));
    QCOMPARE(sha256_of_file(out.filePath(written)), expected);
    QStringList left{written};
    if (exit_code == 0) {
        QCOMPARE(sha256_of_file(out.filePath(output)), expected);
        left.append(output);
    }
    // The comparison depends on order. "data (1).bin" is appended last but sorts before
    // "data.bin", as a blank comes before a dot.
    left.sort();
    // An exact list, so it also shows that neither run left part files or a lock behind.
    QCOMPARE(folder_entries(out.path()), left);
}

// Links already sit at the final name and at a part name, both pointing to a file outside the
// output folder. The download has to replace the links themselves; writing through either one
// would change that file.
void TestOrvaneGet::planted_link_at_the_final_name() {
    QTemporaryDir out, elsewhere;
    const QString victim = elsewhere.filePath("victim");
    QVERIFY(write_random_file(victim, 1000, 5));
    const QByteArray before = sha256_of_file(victim);
    QVERIFY(QFile::link(victim, out.filePath("data.bin")));
    QVERIFY(QFile::link(victim, out.filePath("data.bin.part1")));
    QProcess process;
    process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                  {_nginx.url("data.bin"), "--overwrite", "-o", out.path()});
    QVERIFY(process.waitForFinished(30000));
    QCOMPARE(process.exitCode(), 0);
    QCOMPARE(sha256_of_file(victim), before);
    // The name must now be a file of its own, not a link that happens to lead to the right
    // content.
    QVERIFY(!QFileInfo(out.filePath("data.bin")).isSymLink());
    QCOMPARE(sha256_of_file(out.filePath("data.bin")), sha256_of_file(_docroot.filePath("data.bin")));
    QCOMPARE(folder_entries(out.path()), QStringList{"data.bin"});
}

// Ctrl+C (or a plain kill) stops the download, which takes its part files and
// lock with it; kill -9 leaves them, and they never stand in the way of the
// next run of the same name, which takes them away.
void TestOrvaneGet::a_stopped_run_leaves_nothing_data() {
    QTest::addColumn<UnixSignal>("signal");
    QTest::addColumn<int>("exit_code"); // -1: killed by the signal
    QTest::addColumn<bool>("left");     // part files and the lock stay behind
    // 130 is the shell's convention of 128 plus the signal number, here 2 for SIGINT. A plain kill
    // reports the same 130 rather than 143, since both take the same "interrupted" way out.
    QTest::newRow("Ctrl+C") << UnixSignal::interrupt << 130 << false;
    QTest::newRow("kill") << UnixSignal::term << 130 << false;
    // SIGKILL cannot be caught, so the program has no chance to clean up. The -1 is no real exit
    // code; it only selects the CrashExit check.
    QTest::newRow("kill -9") << UnixSignal::kill << -1 << true;
}

void TestOrvaneGet::a_stopped_run_leaves_nothing() {
    QFETCH(UnixSignal, signal);
    QFETCH(int, exit_code);
    QFETCH(bool, left);
    if (signal_number(signal) == 0) QSKIP("no Unix signals on this system");
    QTemporaryDir out;
    QProcess process;
    // The slow server keeps all four parts unfinished long enough for the signal to arrive in
    // mid-download.
    process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                  {_slow.url("data.bin"), "-n", "4", "-o", out.path()});
    QVERIFY(process.waitForStarted());
    // Under way: every part has its file.
    QTRY_VERIFY_WITH_TIMEOUT(folder_entries(out.path()).filter(".part").size() == 4, 10000);
    QVERIFY(send_signal(process.processId(), signal));
    QVERIFY(process.waitForFinished(10000));
    if (exit_code < 0) {
        // QProcess reports a process ended by an uncaught signal as a crash.
        QCOMPARE(process.exitStatus(), QProcess::CrashExit);
    } else {
        QCOMPARE(process.exitStatus(), QProcess::NormalExit);
        QCOMPARE(process.exitCode(), exit_code);
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QString("orvane-get: interrupted\n"));
    }
    const QStringList after = folder_entries(out.path());
    QCOMPARE(after.contains("data.bin.orvane-lock"), left);
    QCOMPARE(after.filter(".part").size(), left ? 4 : 0);
    // Holds for kill -9 too: an unfinished download never appears under the final name, where it
    // could be taken for a complete file and would make the next run refuse.
    QVERIFY(!after.contains("data.bin"));

    // The next run of the name, neither renaming nor overwriting, is not held up.
    QProcess next;
    // Two connections follow a run that had four, so the leftovers include part files this run
    // does not need for itself. They must go as well, and a lock file whose owner is dead must not
    // count as held.
    next.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
               {_nginx.url("data.bin"), "-n", "2", "-o", out.path()});
    QVERIFY(next.waitForFinished(30000));
    QVERIFY2(next.exitCode() == 0, next.readAllStandardError().constData());
    QCOMPARE(folder_entries(out.path()), QStringList{"data.bin"});
    QCOMPARE(sha256_of_file(out.filePath("data.bin")), sha256_of_file(_docroot.filePath("data.bin")));
}

void TestOrvaneGet::header_and_cookie_file_data() {
    QTest::addColumn<QStringList>("arguments"); // COOKIES: the cookie file, MISSING: a file that is not there
    QTest::addColumn<int>("exit_code");
    QTest::addColumn<QString>("output"); // in stderr on failure
    QTest::newRow("both") << QStringList{"--cookie-file", "COOKIES", "--header", "X-Token:tok-9"} << 0 << "";
    QTest::newRow("a blank after the colon")
        << QStringList{"--header", "X-Token: tok-9", "--cookie-file", "COOKIES"} << 0 << "";
    // The token is in the second --header; a program that kept only the first would get a 403.
    QTest::newRow("repeated headers")
        << QStringList{"--header", "X-Other:1", "--header", "X-Token:tok-9", "--cookie-file", "COOKIES"} << 0
        << "";
    // This row and the next leave out one half each. Their 403 shows that the server insists on
    // both, which gives the successful rows their meaning.
    QTest::newRow("no cookie file") << QStringList{"--header", "X-Token:tok-9"} << 1 << "403";
    QTest::newRow("no header") << QStringList{"--cookie-file", "COOKIES"} << 1 << "403";
    // Exit code 1, not 2: the arguments are well formed, and it is reading the file that fails.
    QTest::newRow("a cookie file that is not there")
        << QStringList{"--cookie-file", "MISSING", "--header", "X-Token:tok-9"} << 1
        << "Cannot read the cookie file";
    QTest::newRow("header without a colon") << QStringList{"--header", "X-Token"} << 2 << "--header";
    // Sent as it stands, the line break would end the X-Token line and turn the rest into a header
    // of its own, so it counts as a bad argument.
    QTest::newRow("header with a line break")
        << QStringList{"--header", "X-Token:tok-9\r\nX-Injected: 1"} << 2 << "--header";
    // Works only as the last argument, where nothing follows that could be taken as the value.
    QTest::newRow("header without a value to take") << QStringList{"--header"} << 2 << "needs a value";
}

void TestOrvaneGet::header_and_cookie_file() {
    QFETCH(QStringList, arguments);
    QFETCH(int, exit_code);
    QFETCH(QString, output);
    QTemporaryDir out, files;
    const QString cookies = files.filePath("cookies.txt");
    {
        // The block closes the file, which writes out its buffer, before the program is started
        // and reads it.
        QFile file(cookies);
        QVERIFY(file.open(QIODevice::WriteOnly));
        // Seven fields separated by tabs: domain, subdomain flag, path, secure flag, expiry, name
        // and value. An expiry of 0 marks a session cookie, and the domain has to match the host
        // in the server's link.
        file.write("# Netscape HTTP Cookie File\n127.0.0.1\tFALSE\t/\tFALSE\t0\tsession\tget-secret\n");
    }
    for (QString &a : arguments) {
        if (a == "COOKIES") a = cookies;
        if (a == "MISSING") a = files.filePath("missing.txt");
        a.replace("\\r\\n", "\r\n");
    }
    QProcess process;
    // The row's arguments come last on purpose. With -o after it, a lone "--header" would find
    // "-o" as its value.
    process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                  QStringList{_guarded.url("guarded.bin"), "-n", "3", "-o", out.path()} + arguments);
    QVERIFY(process.waitForFinished(30000));
    const QString stdout_text = QString::fromUtf8(process.readAllStandardOutput());
    const QString stderr_text = QString::fromUtf8(process.readAllStandardError());
    QVERIFY2(process.exitCode() == exit_code, qPrintable(stdout_text + stderr_text));
    // What was sent is never shown.
    QVERIFY2(!stderr_text.contains("get-secret") && !stderr_text.contains("tok-9"), qPrintable(stderr_text));
    if (exit_code == 0) {
        QCOMPARE(QDir::fromNativeSeparators(stdout_text.trimmed()), QDir(out.path()).filePath("guarded.bin"));
        QFile file(out.filePath("guarded.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QCOMPARE(file.readAll(), _guarded_content);
    } else {
        QVERIFY2(stderr_text.contains(output), qPrintable(stderr_text));
        // Also true after a 403: a refused request leaves neither an empty file nor a part or
        // lock.
        QCOMPARE(folder_entries(out.path()), QStringList{});
    }
}

// Supplies main() with a QCoreApplication, so the tests run without a display.
QTEST_GUILESS_MAIN(TestOrvaneGet)
#include "test_orvane_get.moc"
