// The engine against a real nginx: ranges as asked, whole files, TLS, disk errors.
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/path_claims.h"
#include "tests/support/nginx_server.h"
#include "tests/support/system_faults.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_files.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <mutex>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

// Collects what the two callbacks report, in a form that stays correct when several connections
// report at the same time. The callbacks keep a pointer to it, so it must outlive the download.
struct Recorder {
    std::atomic<std::int64_t> bytes{0};
    std::atomic<std::int64_t> largest_block{0};
    std::atomic<int> empty_blocks{0};
    std::mutex mutex;
    // Filled under the mutex. The tests read it without the lock, which is fine because they do so
    // after start_download has returned.
    std::vector<std::int64_t> sizes;

    ProgressCallback progress() {
        return [this](std::int64_t n) {
            bytes += n;
            if (n <= 0) ++empty_blocks;
            // Raises the maximum without a lock. If another thread stores a value in between, the
            // exchange fails and loads that value into seen. With n = 8192 and a rival 6000 the
            // loop tries again; with a rival 8192 it stops, as n is no longer larger.
            std::int64_t seen = largest_block;
            while (n > seen && !largest_block.compare_exchange_weak(seen, n)) {
            }
        };
    }
    SizeCallback size() {
        return [this](std::int64_t s) {
            const std::lock_guard lock(mutex);
            sizes.push_back(s);
        };
    }
};

// Gives UTF-8, the form in which these tests hand addresses, folders and names to the engine.
std::string str(const QString &s) {
    return s.toStdString();
}

} // namespace

// Calls the engine directly on the test's thread: start_download returns when the file is complete
// and reports a failure as a DownloadError. All tests share one server and one output folder, so
// each must leave that folder empty or let cleanup do it.
class TestEngine : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void cleanup();
    void ranges_are_asked_as_split();
    void whole_file_data();
    void whole_file();
    void existing_file_replaced_or_renamed();
    void final_path_of_a_running_download_is_taken();
    void blocking_callback_does_not_time_out();
    void http_error_writes_nothing();
    void merge_data();
    void merge();
    void disk_write_error_names_the_part();
    void tls_data();
    void tls();
    void planted_links_are_replaced_data();
    void planted_links_are_replaced();
    void download_folder_data();
    void download_folder();
    void full_disk_refused_before_writing_data();
    void full_disk_refused_before_writing();

private:
    QTemporaryDir _docroot;
    NginxServer _nginx;
    QTemporaryDir _out;
};

void TestEngine::initTestCase() {
    global_init();
    QVERIFY(_docroot.isValid());
    // 203 bytes do not divide evenly by eight, which makes the rule for the remainder visible in
    // the ranges asked for.
    QVERIFY(write_random_file(_docroot.filePath("f203.bin"), 203, 203));
    QVERIFY(write_random_file(_docroot.filePath("report.pdf"), 100 * 1024, 7));
    QVERIFY(write_random_file(_docroot.filePath("slow.bin"), 3 * 1024 * 1024, 8));
    if (!_nginx.start(_docroot.path())) QFAIL(qPrintable(_nginx.error()));
}

// QDir::remove deletes files but not folders. A test that makes a folder in the output folder has
// to remove it itself.
void TestEngine::cleanup() {
    for (const QString &name : folder_entries(_out.path()))
        QDir(_out.path()).remove(name);
    set_time_outs({});
}

// Counts the lines of the whole access log, so it must stay the first test that sends a request to
// this server.
void TestEngine::ranges_are_asked_as_split() {
    Recorder rec;
    const auto result = start_download(str(_nginx.url("f203.bin")), str(_out.path()), 8, rec.progress(),
                                       OverwriteAction::ask, std::nullopt, rec.size());
    QCOMPARE(result.file_name, std::string("f203.bin"));
    QCOMPARE(result.size, 203);
    QVERIFY(result.segmented);
    // The size is reported exactly once here, not once per connection.
    QCOMPARE(rec.sizes, std::vector<std::int64_t>{203});
    QCOMPARE(rec.bytes.load(), 203);
    QCOMPARE(sha256_of_file(_out.filePath("f203.bin")), sha256_of_file(_docroot.filePath("f203.bin")));
    QCOMPARE(folder_entries(_out.path()), QStringList{"f203.bin"});

    // Every range request carries the probe's ETag as If-Range, so a changed
    // resource comes back whole (and is refused) instead of being mixed in.
    // nginx logs a request only once it has answered it: wait for all nine lines.
    QTRY_COMPARE_WITH_TIMEOUT(_nginx.access_log().size(), 9, 5000);
    // The eight requests run side by side and are logged in any order, so they are compared as a
    // set.
    QSet<QString> ranges;
    int heads = 0;
    for (const QString &line : _nginx.access_log()) {
        // A log line has six fields separated by spaces: method, path, range, If-Range, status and
        // bytes sent.
        const QStringList f = line.split(' ');
        QCOMPARE(f.size(), 6);
        if (f[0] == "HEAD") {
            ++heads;
            continue;
        }
        QCOMPARE(f[0], QString("GET"));
        QVERIFY2(f[3].startsWith("\\x22"), qPrintable(line)); // nginx escapes the ETag's quotes
        QCOMPARE(f[4], QString("206"));
        // Joining the range and the bytes sent checks both in one comparison: the first part reads
        // "bytes=0-24 25".
        ranges.insert(f[2] + " " + f[5]);
    }
    QCOMPARE(heads, 1);
    // 203 / 8 gives 25 with a remainder of 3. Seven parts take 25 bytes each, 175 in all, and the
    // last takes the other 28.
    const QSet<QString> expected = {"bytes=0-24 25",    "bytes=25-49 25",   "bytes=50-74 25",
                                    "bytes=75-99 25",   "bytes=100-124 25", "bytes=125-149 25",
                                    "bytes=150-174 25", "bytes=175-202 28"};
    QCOMPARE(ranges, expected);
}

void TestEngine::whole_file_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("connections");
    QTest::addColumn<bool>("segmented");
    QTest::newRow("8 connections, odd size") << qint64(1024 * 1024 * 3 + 7) << 8 << true;
    QTest::newRow("one connection still segmented") << qint64(300000) << 1 << true;
    QTest::newRow("32 connections") << qint64(2 * 1024 * 1024 + 1) << 32 << true;
    // Never more parts than bytes: five bytes give five ranges of one byte, however many
    // connections were allowed.
    QTest::newRow("fewer bytes than connections") << qint64(5) << 8 << true;
    QTest::newRow("one byte") << qint64(1) << 8 << true;
    // An empty resource has no byte that a range could name, so it is fetched with one plain
    // request and the result says it was not segmented.
    QTest::newRow("empty resource") << qint64(0) << 8 << false;
    QTest::newRow("absurd connection count is capped") << qint64(100000) << 100000 << true;
}

void TestEngine::whole_file() {
    QFETCH(qint64, size);
    QFETCH(int, connections);
    QFETCH(bool, segmented);
    // Each row gets a file name of its own, such as w5_8.bin, so rows cannot meet each other's
    // resources.
    const QString name = QStringLiteral("w%1_%2.bin").arg(size).arg(connections);
    QVERIFY(write_random_file(_docroot.filePath(name), size, static_cast<std::uint32_t>(size)));
    const int log_start = _nginx.access_log().size();
    Recorder rec;
    const auto result = start_download(str(_nginx.url(name)), str(_out.path()), connections, rec.progress(),
                                       OverwriteAction::ask, std::nullopt, rec.size());
    QCOMPARE(result.size, size);
    QCOMPARE(result.segmented, segmented);
    QCOMPARE(rec.bytes.load(), size);
    // No block handed to the callback may exceed 8192 bytes. Pausing and rate limiting act between
    // blocks, so this bounds how much can slip through at once.
    QVERIFY(rec.largest_block <= 8192);
    QCOMPARE(rec.empty_blocks.load(), 0);
    // The size may be reported more than once; the last report has to be the true one.
    QVERIFY(!rec.sizes.empty() && rec.sizes.back() == size);
    QCOMPARE(sha256_of_file(_out.filePath(name)), sha256_of_file(_docroot.filePath(name)));
    QCOMPARE(folder_entries(_out.path()), QStringList{name}); // no part file left

    // nginx logs a request once it has answered it, which may be after the
    // client is done (at once for an empty body): wait for the lines.
    const auto gets = [&] {
        // Reads the log anew on each call, because the wait below calls it until the expected
        // number of lines is there.
        const QStringList log = _nginx.access_log().mid(log_start);
        return qsizetype(
            std::count_if(log.begin(), log.end(), [](const QString &l) { return l.startsWith("GET"); }));
    };
    // The count is the smallest of the connections asked for, the cap and the size. With 8
    // connections, 5 bytes give 5 requests and 1 byte gives 1.
    QTRY_COMPARE_WITH_TIMEOUT(
        gets(), qsizetype(segmented ? std::min<qint64>(std::min(connections, MAX_CONNECTIONS), size) : 1),
        5000);
    const QStringList log = _nginx.access_log().mid(log_start);
    // The space after the number ends the match, so that a longer number beginning with the same
    // digits does not pass.
    if (connections == 1) QVERIFY(log.join('\n').contains(QStringLiteral("bytes=0-%1 ").arg(size - 1)));
}

void TestEngine::existing_file_replaced_or_renamed() {
    const std::string url = str(_nginx.url("report.pdf"));
    const QByteArray original = sha256_of_file(_docroot.filePath("report.pdf"));
    QFile old(_out.filePath("report.pdf"));
    QVERIFY(old.open(QIODevice::WriteOnly) && old.write("old") == 3);
    // Closed before the download, so that "old" is really on disk and no open handle stands in the
    // way of replacing the file, which Windows would refuse.
    old.close();

    // Anything but rename replaces the file.
    auto result = start_download(url, str(_out.path()), 4, {}, OverwriteAction::ask);
    QCOMPARE(result.file_name, std::string("report.pdf"));
    QCOMPARE(sha256_of_file(_out.filePath("report.pdf")), original);

    QVERIFY(QDir(_out.path()).mkdir("report (1).pdf")); // a folder takes a name too
    // "report.pdf" is taken by the file from above and "report (1).pdf" by the folder, so the next
    // free name is "report (2).pdf".
    result = start_download(url, str(_out.path()), 4, {}, OverwriteAction::rename);
    QCOMPARE(result.file_name, std::string("report (2).pdf"));
    QCOMPARE(sha256_of_file(_out.filePath("report (2).pdf")), original);
    // Removed by hand, since cleanup deletes only files and the list of entries below would
    // contain it.
    QVERIFY(QDir(_out.path()).rmdir("report (1).pdf"));

    // A name given by the caller takes the place of the one in the address, and the two existing
    // files are left alone.
    result =
        start_download(url, str(_out.path()), 4, {}, OverwriteAction::overwrite, std::string("given.name"));
    QCOMPARE(result.file_name, std::string("given.name"));
    QCOMPARE(folder_entries(_out.path()), (QStringList{"given.name", "report (2).pdf", "report.pdf"}));

    // These name a folder or lead out of the download folder, so they are refused with an
    // exception rather than altered to fit.
    for (const char *bad : {"..", "a/b", "."}) {
        QVERIFY_THROWS_EXCEPTION(DownloadError, start_download(url, str(_out.path()), 4, {},
                                                               OverwriteAction::overwrite, std::string(bad)));
    }
}

void TestEngine::final_path_of_a_running_download_is_taken() {
    const std::string url = str(_nginx.url("report.pdf"));
    const std::string final_path = str(_out.filePath("report.pdf"));
    std::atomic<bool> claimed{false}, done{false};
    // Stands in for another running download: it claims the path and keeps it until done is set.
    // The claim is released when the thread's function returns.
    std::thread other([&] {
        PathClaim claim(final_path);
        claimed = claim.held();
        while (!done)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
    });
    // The download must not start before the claim is held, or it could win the path itself and
    // succeed.
    QTRY_VERIFY_WITH_TIMEOUT(claimed.load(), 5000);
    try {
        // Permission to overwrite covers a finished file only, not one that another download is
        // still writing.
        start_download(url, str(_out.path()), 4, {}, OverwriteAction::overwrite);
        QFAIL("a path being written by another download was used");
    } catch (const DownloadError &e) {
        QVERIFY2(QString(e.what()).contains("Another download is already writing"), e.what());
    }
    QCOMPARE(folder_entries(_out.path()), QStringList{"report.pdf.orvane-lock"}); // the other's claim
    const auto result = start_download(url, str(_out.path()), 4, {}, OverwriteAction::rename);
    QCOMPARE(result.file_name, std::string("report (1).pdf")); // rename skips the claimed name
    // Set before the join, because the other thread leaves its loop only on this flag.
    done = true;
    other.join();
}

void TestEngine::blocking_callback_does_not_time_out() {
    // A paused download blocks in the callback for longer than the time-out; the
    // connection must survive that and finish once the callback returns.
    set_time_outs({1.5, 1.5});
    std::atomic<int> calls{0};
    const auto result = start_download(
        str(_nginx.url("slow.bin")), str(_out.path()), 2,
        [&](std::int64_t) {
            // The counter is shared by both connections and is atomic, so exactly one call, the
            // fourth, sees 3 and sleeps. Its 3.5 s are more than twice the time-outs of 1.5 s.
            if (calls++ == 3) std::this_thread::sleep_for(std::chrono::milliseconds(3500));
        },
        OverwriteAction::overwrite);
    QCOMPARE(result.size, 3 * 1024 * 1024);
    QCOMPARE(sha256_of_file(_out.filePath("slow.bin")), sha256_of_file(_docroot.filePath("slow.bin")));
}

void TestEngine::http_error_writes_nothing() {
    try {
        start_download(str(_nginx.url("missing.bin")), str(_out.path()), 8);
        QFAIL("a 404 succeeded");
    } catch (const DownloadError &e) {
        QVERIFY2(QString(e.what()).contains("404"), e.what());
    }
    // The refusal comes before any file is made, so neither a part nor a lock is left behind.
    QVERIFY(folder_entries(_out.path()).isEmpty());
}

void TestEngine::merge_data() {
    QTest::addColumn<QString>("part_folder"); // where the parts lie; empty: beside the final file
    QTest::addColumn<QStringList>("parts");   // "-" for a missing part
    QTest::addColumn<bool>("final_is_folder");
    QTest::addColumn<QString>("error");
    QTest::addColumn<QByteArray>("final_content");
    QTest::addColumn<QStringList>("left"); // part files left, by number
    QTest::newRow("in order, parts deleted")
        << "" << QStringList{"aa", "bbb", "c"} << false << "" << QByteArray("aabbbc") << QStringList{};
    QTest::newRow("empty parts") << "" << QStringList{"", "x", ""} << false << "" << QByteArray("x")
                                 << QStringList{};
    // With the parts on another file system than the final file, the merge cannot just move them
    // or count on the system's own copy, so their content passes through a buffer.
    QTest::newRow("across file systems (buffered copy)")
        << "/dev/shm" << QStringList{"aa", "bbb", "c"} << false << "" << QByteArray("aabbbc")
        << QStringList{};
    // Part 0 is already merged and deleted when the gap is met. The final file therefore holds
    // "aa", and only part 2 is left.
    QTest::newRow("missing part stops the merge")
        << "" << QStringList{"aa", "-", "c"} << false << "Error merging files: No such file or directory"
        << QByteArray("aa") << QStringList{"2"};
    // The final file cannot be opened, so the merge must not consume a part: both are still there
    // afterwards.
    QTest::newRow("final name is a folder")
        << "" << QStringList{"aa", "b"} << true << "Error merging files: Is a directory" << QByteArray()
        << QStringList{"0", "1"};
}

void TestEngine::merge() {
    QFETCH(QString, part_folder);
    QFETCH(QStringList, parts);
    QFETCH(bool, final_is_folder);
    QFETCH(QString, error);
    QFETCH(QByteArray, final_content);
    QFETCH(QStringList, left);
    if (!part_folder.isEmpty() && !QFileInfo(part_folder).isDir()) QSKIP("no /dev/shm here");
    // Windows refuses to open a folder as a file with "access denied".
    if (final_is_folder && QSysInfo::productType() == "windows")
        error = "Error merging files: Permission denied";
    // The X's are replaced by random characters. The folder removes itself at the end of the row,
    // which matters because cleanup would not remove it.
    QTemporaryDir parts_dir(part_folder.isEmpty() ? _out.filePath("parts-XXXXXX")
                                                  : part_folder + "/orvane-XXXXXX");
    const QString final_path = _out.filePath("final.bin");
    // merge_files appends the number to this, so part 0 is final.bin.part0.
    const QString pattern = parts_dir.filePath("final.bin.part");
    for (int i = 0; i < parts.size(); ++i) {
        if (parts[i] == "-") continue;
        QFile part(pattern + QString::number(i));
        QVERIFY(part.open(QIODevice::WriteOnly));
        // The contents are plain ASCII, so the number of characters equals the number of bytes
        // written.
        QCOMPARE(part.write(parts[i].toUtf8()), parts[i].size());
    }
    if (final_is_folder) QVERIFY(QDir().mkdir(final_path));
    // Stays empty when nothing is thrown, so the one comparison with the expected error covers
    // both success and failure.
    QString message;
    try {
        merge_files(static_cast<int>(parts.size()), str(pattern), str(final_path));
    } catch (const DownloadError &e) {
        message = e.what();
    }
    QCOMPARE(message, error);
    if (!final_is_folder) {
        QFile final_file(final_path);
        QVERIFY(final_file.open(QIODevice::ReadOnly));
        QCOMPARE(final_file.readAll(), final_content);
    }
    // Only the number behind the common name is kept: final.bin.part2 becomes "2".
    QStringList remaining;
    for (const QString &name : folder_entries(parts_dir.path()))
        remaining << name.mid(QString("final.bin.part").size());
    QCOMPARE(remaining, left);
    if (final_is_folder) QVERIFY(QDir().rmdir(final_path));
}

void TestEngine::disk_write_error_names_the_part() {
    // Four ranges of 100000 bytes and a last one of 100003: a file size limit of
    // 100001 lets only the last part hit the disk's limit.
    QVERIFY(write_random_file(_docroot.filePath("limit.bin"), 400003, 5));
    // Declared outside the block so that the message outlives the limit. The checks then run
    // without it.
    QString message;
    {
        // Set only after limit.bin has been written, since its 400003 bytes would break the limit
        // as well.
        const FileSizeLimit limit(100001);
        if (!limit.active()) QSKIP("no file size limit for a process on this system");
        try {
            start_download(str(_nginx.url("limit.bin")), str(_out.path()), 4);
        } catch (const DownloadError &e) {
            message = e.what();
        }
    }
    // Parts are numbered from 0, so the last of the four is part 3.
    QVERIFY2(message.startsWith("Disk write error on part 3: "), qPrintable(message));
    QVERIFY2(message.contains("File too large"), qPrintable(message));
    // The other parts were asked for too; nothing was merged, and no part file
    // outlives the download.
    QCOMPARE(_nginx.access_log().filter(QRegularExpression("^GET /limit.bin bytes=\\d+-\\d+ ")).size(), 4);
    QCOMPARE(folder_entries(_out.path()), QStringList{});
}

// Each row combines the certificate the server shows with the place the client looks for trusted
// CAs. An empty error means the download must succeed.
void TestEngine::tls_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<QString>("trust"); // "file": CURL_CA_BUNDLE names the test CA; "system": the
                                        // system's CAs only; "store": the test CA added to them
    QTest::addColumn<QString>("error");
    QTest::newRow("certificate from the trusted CA") << "good"
                                                     << "file"
                                                     << "";
    QTest::newRow("self-signed certificate") << "self"
                                             << "file"
                                             << "certificate";
    QTest::newRow("host name mismatch") << "wrong"
                                        << "file"
                                        << "certificate";
    // An unknown CA is never trusted: the system's own list does not hold the test's.
    QTest::newRow("no CA file: the test CA is unknown to the system") << "good"
                                                                      << "system"
                                                                      << "certificate";
    QTest::newRow("no CA file: self-signed") << "self"
                                             << "system"
                                             << "certificate";
    // Last: once in the store it stays there for this process.
    QTest::newRow("the test CA in the system's certificate store") << "good"
                                                                   << "store"
                                                                   << "";
}

void TestEngine::tls() {
    QFETCH(QString, which);
    QFETCH(QString, trust);
    QFETCH(QString, error);
    // Static, so the certificates are made once and reused by the later rows.
    static TestCertificates certificates;
    static bool made = certificates.create();
    if (!made) QFAIL(qPrintable(certificates.error()));
    // Asked only in the row that needs it, because the call changes what this process trusts from
    // then on.
    if (trust == "store" && !trust_in_system_store(certificates.ca_file()))
        QSKIP("the system's CAs are the distribution's file, not a store a test may add to");
    // Set for these rows only. The others must run without it, or they would not use the system's
    // list.
    if (trust == "file") qputenv("CURL_CA_BUNDLE", certificates.ca_file().toLocal8Bit());
    // A server for each row, as the certificate has to be chosen before the start.
    NginxServer server;
    if (which == "good") server.set_tls(certificates.server_certificate(), certificates.server_key());
    if (which == "self")
        server.set_tls(certificates.self_signed_certificate(), certificates.self_signed_key());
    if (which == "wrong")
        server.set_tls(certificates.wrong_host_certificate(), certificates.wrong_host_key());
    if (!server.start(_docroot.path())) QFAIL(qPrintable(server.error()));
    QString message;
    try {
        const auto result = start_download(str(server.url("report.pdf")), str(_out.path()), 4);
        QCOMPARE(result.size, 100 * 1024);
        QCOMPARE(sha256_of_file(_out.filePath("report.pdf")),
                 sha256_of_file(_docroot.filePath("report.pdf")));
    } catch (const DownloadError &e) {
        message = e.what();
    }
    // Removed before the results are judged, so that a failed check below does not carry the
    // setting into the next row.
    qunsetenv("CURL_CA_BUNDLE");
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
    } else {
        // The wording depends on the TLS library in use, so only one word is looked for, in upper
        // or lower case.
        QVERIFY2(message.contains(error, Qt::CaseInsensitive), qPrintable(message));
        // A certificate that is refused must stop the download before it makes any file.
        QVERIFY2(folder_entries(_out.path()).isEmpty(), qPrintable(folder_entries(_out.path()).join(',')));
    }
}

// The links are put at the names the engine itself will open: the parts, the final file and the
// lock. Writing through one would change a file outside the download folder.
void TestEngine::planted_links_are_replaced_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<int>("connections");
    QTest::addColumn<QString>("link_at"); // appended to the file name
    QTest::addColumn<bool>("dangling");
    QTest::addColumn<int>("action");
    QTest::newRow("link at a part file")
        << "report.pdf" << 4 << ".part2" << false << int(OverwriteAction::ask);
    QTest::newRow("link at part 0") << "report.pdf" << 4 << ".part0" << false << int(OverwriteAction::ask);
    QTest::newRow("dangling link at a part file")
        << "report.pdf" << 4 << ".part1" << true << int(OverwriteAction::ask);
    QTest::newRow("link at the final name, overwrite")
        << "report.pdf" << 4 << "" << false << int(OverwriteAction::overwrite);
    QTest::newRow("link at the final name, one connection")
        << "report.pdf" << 1 << "" << false << int(OverwriteAction::overwrite);
    // The empty file is the way to reach the single-stream path, since any other resource on this
    // server is fetched in ranges.
    QTest::newRow("link at the final name, one stream")
        << "empty.txt" << 4 << "" << false << int(OverwriteAction::overwrite);
    QTest::newRow("link at the name lock")
        << "report.pdf" << 4 << ".orvane-lock" << false << int(OverwriteAction::ask);
    QTest::newRow("link at part 0, one stream")
        << "empty.txt" << 4 << ".part0" << false << int(OverwriteAction::ask);
}

void TestEngine::planted_links_are_replaced() {
    QFETCH(QString, file);
    QFETCH(int, connections);
    QFETCH(QString, link_at);
    QFETCH(bool, dangling);
    QFETCH(int, action);
    if (!QFile::exists(_docroot.filePath("empty.txt")))
        QVERIFY(write_random_file(_docroot.filePath("empty.txt"), 0));
    // A folder outside the output folder, so that damage done through the link is visible apart
    // from the download.
    QTemporaryDir elsewhere;
    const QString victim = elsewhere.filePath("victim");
    // A dangling link has no target yet. The danger there is that opening it would create the
    // target, which is why its absence is checked at the end.
    if (!dangling) QVERIFY(write_random_file(victim, 4096, 99));
    const QByteArray victim_before = sha256_of_file(victim);
    // For "report.pdf" and ".part2" the link lies at report.pdf.part2, exactly where the third
    // part goes.
    if (!make_symlink(victim, _out.filePath(file + link_at))) QSKIP("no symbolic links to make here");

    const auto result = start_download(str(_nginx.url(file)), str(_out.path()), connections, {},
                                       static_cast<OverwriteAction>(action));
    QCOMPARE(result.file_name, str(file));
    const QFileInfo written(_out.filePath(file));
    // The content alone would not prove it, since reading through a link gives the right bytes
    // too: the entry itself must be a regular file.
    QVERIFY(!written.isSymLink());
    QCOMPARE(sha256_of_file(written.filePath()), sha256_of_file(_docroot.filePath(file)));
    // The link is gone along with the parts and the lock; only the downloaded file is left.
    QCOMPARE(folder_entries(_out.path()), QStringList{file});
    // Nothing outside the folder was written or made.
    if (dangling)
        QVERIFY(!QFileInfo::exists(victim));
    else
        QCOMPARE(sha256_of_file(victim), victim_before);
}

// A missing folder is created with its parents. The other rows are folders that cannot be made or
// cannot be written in, and each has its own message.
void TestEngine::download_folder_data() {
    QTest::addColumn<QString>("folder"); // below the output folder
    QTest::addColumn<QString>("setup");  // "file:NAME" a regular file; "ro:NAME" a read-only mount
    QTest::addColumn<QString>("error");  // empty: success
    QTest::newRow("missing, with its parents") << "new/deeper/folder"
                                               << ""
                                               << "";
    QTest::newRow("below a regular file") << "plain/sub"
                                          << "file:plain"
                                          << "Could not create the download folder ";
    QTest::newRow("a regular file") << "plain"
                                    << "file:plain"
                                    << "Could not create the download folder ";
    QTest::newRow("read-only") << "ro"
                               << "ro:ro"
                               << "Cannot write in the download folder ";
}

void TestEngine::download_folder() {
    QFETCH(QString, folder);
    QFETCH(QString, setup);
    QFETCH(QString, error);
    QTemporaryDir base;
    const QString target = base.filePath(folder);
    bool mounted = false;
    // The text behind "file:" is the name to create, so "file:plain" makes a regular file where a
    // folder would be needed.
    if (setup.startsWith("file:")) QVERIFY(write_random_file(base.filePath(setup.mid(5)), 10));
    if (setup.startsWith("ro:")) {
        QVERIFY(QDir(base.path()).mkdir(setup.mid(3)));
        // A read-only mount also stops root, for whom permission bits on a folder would mean
        // nothing.
        if (!mount_tmpfs(target, "1m", true)) QSKIP("mounting a tmpfs needs root");
        mounted = true;
    }
    QString message;
    try {
        start_download(str(_nginx.url("report.pdf")), str(target), 2);
        QCOMPARE(sha256_of_file(QDir(target).filePath("report.pdf")),
                 sha256_of_file(_docroot.filePath("report.pdf")));
    } catch (const DownloadError &e) {
        message = e.what();
    }
    // Comes before the checks, because a failed check returns from the test and would leave the
    // mount behind.
    if (mounted) unmount(target);
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
    } else {
        // The user's folder, not a part file of ours.
        QVERIFY2(message.startsWith(error + target + ": "), qPrintable(message));
        // The folder is tested before any part is opened, so the user is not told about a file
        // name they have never seen.
        QVERIFY2(!message.contains(".part"), qPrintable(message));
    }
}

void TestEngine::full_disk_refused_before_writing_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("connections");
    QTest::addColumn<QString>("error"); // empty: it fits
    // At its peak the merge needs all parts plus a second copy of one of them: 6 MiB + 6 MiB / 4 =
    // 7.5 MiB, or 7864320 bytes, on a disk of 5 MiB.
    QTest::newRow("6 MiB does not fit")
        << qint64(6 << 20) << 4 << "needs 7.50 MB (7864320 bytes) at its peak";
    // The file alone would fit, but half of it is copied during the merge: 4 MiB + 2 MiB = 6 MiB.
    // Without the early refusal this would fail only after everything had been fetched.
    QTest::newRow("4 MiB fits, but not with the merge's copy of part 1")
        << qint64(4 << 20) << 2 << "needs 6.00 MB (6291456 bytes) at its peak";
    QTest::newRow("4 MiB over one connection: nothing copied") << qint64(4 << 20) << 1 << "";
    // 3 MiB + 0.75 MiB = 3.75 MiB stays below 5 MiB, so the extra copy must not lead to a refusal
    // here.
    QTest::newRow("3 MiB over 4 connections") << qint64(3 << 20) << 4 << "";
}

void TestEngine::full_disk_refused_before_writing() {
    QFETCH(qint64, size);
    QFETCH(int, connections);
    QFETCH(QString, error);
    const QString name = QStringLiteral("disk%1_%2.bin").arg(size).arg(connections);
    QVERIFY(write_random_file(_docroot.filePath(name), size, 11));
    QTemporaryDir disk;
    // The small file system is mounted over the temporary folder, which makes the free space known
    // to the byte and independent of the machine.
    if (!mount_tmpfs(disk.path(), "5m")) QSKIP("mounting a tmpfs needs root");
    const int log_start = _nginx.access_log().size();
    QString message;
    QStringList left;
    try {
        start_download(str(_nginx.url(name)), str(disk.path()), connections);
    } catch (const DownloadError &e) {
        message = e.what();
    }
    // The entries and the checksum are taken now, because the content of the mount disappears with
    // it.
    left = folder_entries(disk.path());
    const QByteArray got = sha256_of_file(disk.filePath(name));
    // Unmounted before the first check, so that a failing one cannot leave the mount in place.
    unmount(disk.path());
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(got, sha256_of_file(_docroot.filePath(name)));
        return;
    }
    QVERIFY2(message.startsWith("Not enough free space in " + disk.path() + ": "), qPrintable(message));
    QVERIFY2(message.contains(error), qPrintable(message));
    // All 5 * 1024 * 1024 bytes are reported as free, so nothing had been written when the space
    // was measured.
    QVERIFY2(message.contains("5.00 MB (5242880 bytes) are free"), qPrintable(message));
    QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    // The HEAD probe is allowed, as it is what tells the size; a GET would mean that content was
    // asked for in vain.
    for (const QString &line : _nginx.access_log().mid(log_start))
        QVERIFY2(!line.startsWith("GET"), qPrintable(line)); // refused before asking for content
}

// No window is needed, but the waits and the child processes rely on the QCoreApplication made
// here.
QTEST_GUILESS_MAIN(TestEngine)
#include "test_engine.moc"
