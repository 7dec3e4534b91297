// DownloadThread against real servers: notifications, the file-exists question,
// pause, cancel, shared final paths and 64-bit sizes.
#include "orvane/transfer/download_thread.h"
#include "orvane/transfer/engine/rate_limiter.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_files.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>
#include <memory>

using namespace orvane;
using namespace orvane::test;

namespace {

// Lives on the GUI thread; the worker's notifications reach it queued.
class Receiver : public QObject {
public:
    // One shape for the four notifications. A field the notification does not carry stays empty or
    // 0, so text is a file name for file_exists and finished, and a message for error.
    struct Event {
        QString kind;
        int row;
        QString text;
        qint64 size;
    };
    // Kept in order of arrival. The handlers that append run on the test's own thread, which also
    // reads the list, so no lock is needed.
    QList<Event> events;

    // Passing this as the context makes each handler run in the receiver's thread, and only while
    // that thread processes events. Attach before start, or the started notification can be
    // missed. Several workers may share one receiver; the row then tells them apart.
    void attach(DownloadThread *worker) {
        connect(worker, &DownloadThread::started, this, [this](int row) {
            events.push_back({"started", row, {}, 0});
        });
        connect(worker, &DownloadThread::file_exists, this, [this](int row, const QString &name) {
            events.push_back({"file_exists", row, name, 0});
        });
        connect(worker, &DownloadThread::finished, this, [this](int row, const QString &name, qint64 size) {
            events.push_back({"finished", row, name, size});
        });
        connect(worker, &DownloadThread::error, this, [this](int row, const QString &message) {
            events.push_back({"error", row, message, 0});
        });
    }
    bool has(const QString &kind) const {
        return std::any_of(events.begin(), events.end(), [&](const Event &e) { return e.kind == kind; });
    }
    // Searches from the newest event backwards. If the kind never came, the result has an empty
    // text, row 0 and size 0, so a comparison on it fails with a readable message instead of
    // crashing.
    Event last(const QString &kind) const {
        for (auto it = events.rbegin(); it != events.rend(); ++it)
            if (it->kind == kind) return *it;
        return {};
    }
    // Comparing the whole list proves the order of the notifications and also that no other one
    // arrived.
    QStringList kinds() const {
        QStringList list;
        for (const auto &e : events)
            list << e.kind;
        return list;
    }
};

// The checks return from this helper only: a failure is recorded, but the calling test goes on.
// The file is closed when the helper returns, so a worker started afterwards sees the full
// content.
void write_text(const QString &path, const QByteArray &text) {
    QFile file(path);
    QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
    QCOMPARE(file.write(text), text.size());
}

// Waits for a running worker to end, then stops and joins it either way.
bool wait_ended(DownloadThread &worker, int ms) {
    // The result is false when the deadline passes first. The wait blocks the event loop too, so
    // notifications sent meanwhile are delivered only once the test processes events again.
    return worker.wait(QDeadlineTimer(ms));
}

} // namespace

// Qt Test runs the slots in the order declared here. A slot ending in _data supplies the rows for
// the slot of the same name, and init and cleanup run around each row. The servers and their files
// are made once for all tests, while the output folder and the recorded events start afresh each
// time.
class TestDownloadThread : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void init();
    void cleanup();
    void completes_with_counters();
    void no_download_folder();
    void credentials_reach_every_request();
    void question_names_the_engine_name();
    void rename_after_question();
    void cancel_while_asking();
    void pause_then_resume_gives_the_same_file();
    void cancel_while_paused_ends_quickly();
    void long_pause_after_server_dropped_resumes_data();
    void long_pause_after_server_dropped_resumes();
    void same_final_path_asks_instead_of_sharing_data();
    void same_final_path_asks_instead_of_sharing();
    void sizes_beyond_32_bits();
    void speed_limit_holds_for_all_downloads_together();
    void deleted_row_stops_waiting_for_its_turn();

private:
    // Returns the worker attached but not started, so a test can still set credentials or a pause
    // that must hold from the first block. The row is 0, and the output folder is the one init
    // made.
    std::unique_ptr<DownloadThread> make(const QString &url, int connections = 4) {
        auto worker = std::make_unique<DownloadThread>(url, 0, _out->path(), connections);
        _receiver.attach(worker.get());
        return worker;
    }

    // Declared before the servers, so it is destroyed after them and the folder exists for as long
    // as they do.
    QTemporaryDir _docroot;
    // All five serve the same folder and differ only in their configuration, so a test picks a
    // server behaviour without needing files of its own.
    NginxServer _fast, _slow, _dropping, _dropping_single, _dropping_norange;
    // Held by pointer so that init can replace it; the old folder is deleted with all its content
    // at that moment.
    std::unique_ptr<QTemporaryDir> _out;
    Receiver _receiver;
};

void TestDownloadThread::initTestCase() {
    global_init();
    // The 17 extra bytes make 1048593, which leaves a remainder of 1 when split over four
    // connections, so an error in the length of the last part would show.
    QVERIFY(write_random_file(_docroot.filePath("file.bin"), 1024 * 1024 + 17, 1));
    QVERIFY(write_random_file(_docroot.filePath("My File.pdf"), 50000, 2));
    QVERIFY(write_random_file(_docroot.filePath("a.zip"), 30000, 3));
    QVERIFY(write_random_file(_docroot.filePath("slow.bin"), 1536 * 1024, 4));
    // Must be far larger than the socket buffers. Otherwise the server could hand over a whole
    // range while the client is paused, and its send time-out would never strike.
    QVERIFY(write_random_file(_docroot.filePath("big.bin"), 64 * 1024 * 1024, 5));
    if (!_fast.start(_docroot.path())) QFAIL(qPrintable(_fast.error()));
    // The rate counts per request. Four connections get about 1 MiB/s together, so slow.bin takes
    // around 1.5 s, long enough to pause it or to start a second download meanwhile.
    if (!_slow.start(_docroot.path(), "limit_rate 256k;")) QFAIL(qPrintable(_slow.error()));
    // Drops a connection that cannot take data for a second, as servers do with
    // clients that stopped reading.
    if (!_dropping.start(_docroot.path(), "send_timeout 1s;")) QFAIL(qPrintable(_dropping.error()));
    // The same, announcing ranges only to GET (so the probe picks one stream), or never.
    const QString no_ranges =
        QStringLiteral("location /norange/ { alias %1/; max_ranges 0; send_timeout 1s; }")
            .arg(host_path(_docroot.path())); // nginx's own name of the folder
    // The HEAD probe for /big.bin is rewritten to /norange/big.bin, where max_ranges 0 removes the
    // announcement of ranges. A GET is not rewritten, so a request for the rest of the file can
    // still be answered by range.
    if (!_dropping_single.start(
            _docroot.path(), "send_timeout 1s; if ($request_method = HEAD) { rewrite ^ /norange$uri last; }",
            no_ranges))
        QFAIL(qPrintable(_dropping_single.error()));
    // Here a range request gets the whole resource as well, so a broken transfer cannot be
    // continued.
    if (!_dropping_norange.start(_docroot.path(), "send_timeout 1s; max_ranges 0;"))
        QFAIL(qPrintable(_dropping_norange.error()));
}

// The receiver outlives each test, so its events must be cleared: a left-over finished would
// satisfy the next test's wait at once.
void TestDownloadThread::init() {
    _out = std::make_unique<QTemporaryDir>();
    _receiver.events.clear();
}

// Runs after a failed test too. The time-outs and the rate limit belong to the whole process, and
// a test that stops early would otherwise pass its settings on to the next one.
void TestDownloadThread::cleanup() {
    set_time_outs({});
    shared_rate_limiter().set_limit(0);
}

void TestDownloadThread::completes_with_counters() {
    auto worker = make(_fast.url("file.bin"));
    const double before = QDateTime::currentMSecsSinceEpoch() / 1000.0;
    worker->start();
    // Waiting for either outcome ends the test soon after a failure instead of after the full 20
    // s; the comparison of kinds then shows which one came.
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 20000);
    QCOMPARE(_receiver.kinds(), (QStringList{"started", "finished"}));
    const auto done = _receiver.last("finished");
    QCOMPARE(done.text, QString("file.bin"));
    QCOMPARE(done.size, 1024 * 1024 + 17);
    QCOMPARE(worker->file_size.load(), 1024 * 1024 + 17);
    QCOMPARE(worker->total_downloaded.load(), 1024 * 1024 + 17);
    // The lower bound leaves a second for rounding in the start time, and the upper bound matches
    // the 20 s the test was ready to wait.
    QVERIFY(worker->start_time >= before - 1 && worker->start_time <= before + 20);
    QCOMPARE(sha256_of_file(_out->filePath("file.bin")), sha256_of_file(_docroot.filePath("file.bin")));
    // The finished notification is sent while the thread is still running, so the thread's end
    // needs a wait of its own.
    QVERIFY(wait_ended(*worker, 5000));
}

// The address is valid, which leaves the missing folder as the only cause for the error. Row 2 is
// used because a row that was never set would read as 0.
void TestDownloadThread::no_download_folder() {
    DownloadThread worker(_fast.url("file.bin"), 2, std::nullopt);
    _receiver.attach(&worker);
    worker.start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("error"), 10000);
    QCOMPARE(_receiver.last("error").row, 2);
    QCOMPARE(_receiver.last("error").text, QString("No download folder is set."));
    QVERIFY(wait_ended(worker, 5000));
}

void TestDownloadThread::credentials_reach_every_request() {
    const QByteArray content = random_bytes(200'003, 8);
    FaultServer server;
    // The handler answers 403 unless both headers are present, so a single request without them,
    // be it the probe or one of the ranges, fails the download. It holds content by reference,
    // which works because content is declared before the server and outlives it.
    QVERIFY(server.start([&](const FaultRequest &r) {
        if (r.header("cookie") != "session=worker-secret" || r.header("referer") != "http://127.0.0.1/page")
            return FaultReply(403);
        return FaultServer::serve_ranges(r, content.toStdString());
    }));
    RequestCredentials credentials;
    BrowserCookie cookie;
    cookie.name = "session", cookie.value = "worker-secret", cookie.domain = "127.0.0.1";
    credentials.cookies = {cookie};
    credentials.referrer = "http://127.0.0.1/page";
    auto worker = make(server.url("guarded.bin"));
    // Set before start, so that the very first request already carries them.
    worker->set_credentials(credentials);
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 20000);
    QCOMPARE(_receiver.kinds(), (QStringList{"started", "finished"}));
    QFile file(_out->filePath("guarded.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), content);
    QCOMPARE(static_cast<int>(server.requests().size()), 5); // the probe and four ranges
    QVERIFY(wait_ended(*worker, 5000));
}

// The address contains "My File.pdf", but the engine writes "MyFile.pdf". A check for the
// unchanged name would find nothing and replace the old file without asking. The test answers the
// question twice, first with cancel and then with overwrite.
void TestDownloadThread::question_names_the_engine_name() {
    write_text(_out->filePath("MyFile.pdf"), "old");
    // Taken before the worker starts, so that the later comparison also covers the probe: asking
    // must not cost a single request.
    const int requests_before = _fast.access_log().size();
    {
        auto worker = make(_fast.url("My File.pdf"));
        worker->start();
        QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("file_exists"), 10000);
        QCOMPARE(_receiver.last("file_exists").text, QString("MyFile.pdf"));
        // The error below must carry row 3, which shows that the worker reads its row when it
        // notifies rather than keeping the one it was created with.
        worker->row = 3; // rows shifted while the question was open
        worker->overwrite_action = OverwriteAction::cancel;
        QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("error"), 5000);
        QCOMPARE(_receiver.last("error").text, QString("Download cancelled by user."));
        QCOMPARE(_receiver.last("error").row, 3);
        QVERIFY(wait_ended(*worker, 5000));
    }
    QCOMPARE(_fast.access_log().size(), requests_before); // the engine was never called
    QCOMPARE(folder_entries(_out->path()), QStringList{"MyFile.pdf"});

    // Without this the file_exists of the first round would end the next wait at once, and the
    // answer would be given before the second worker has asked.
    _receiver.events.clear();
    auto worker = make(_fast.url("My File.pdf"));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("file_exists"), 10000);
    worker->overwrite_action = OverwriteAction::overwrite;
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 10000);
    QCOMPARE(_receiver.last("finished").text, QString("MyFile.pdf"));
    QCOMPARE(sha256_of_file(_out->filePath("MyFile.pdf")), sha256_of_file(_docroot.filePath("My File.pdf")));
    QVERIFY(wait_ended(*worker, 5000));
}

void TestDownloadThread::rename_after_question() {
    write_text(_out->filePath("a.zip"), "first");
    // With "a.zip" and "a (1).zip" both taken, the first free name is "a (2).zip". This shows that
    // the search goes on past the first candidate.
    write_text(_out->filePath("a (1).zip"), "second");
    auto worker = make(_fast.url("a.zip"));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("file_exists"), 10000);
    QCOMPARE(_receiver.last("file_exists").text, QString("a.zip"));
    worker->overwrite_action = OverwriteAction::rename;
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 10000);
    QCOMPARE(_receiver.last("finished").text, QString("a (2).zip"));
    QCOMPARE(sha256_of_file(_out->filePath("a (2).zip")), sha256_of_file(_docroot.filePath("a.zip")));
    // The expected names are in sorted order, in which a space comes before a dot.
    QCOMPARE(folder_entries(_out->path()), (QStringList{"a (1).zip", "a (2).zip", "a.zip"}));
    QVERIFY(wait_ended(*worker, 5000));
}

void TestDownloadThread::cancel_while_asking() {
    write_text(_out->filePath("a.zip"), "keep");
    auto worker = make(_fast.url("a.zip"));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("file_exists"), 10000);
    QElapsedTimer timer;
    timer.start();
    // No answer is ever given, so the worker can end only if the cancel also breaks its wait for
    // one.
    worker->cancel();
    QVERIFY(wait_ended(*worker, 2000));
    QVERIFY2(timer.elapsed() < 1000, qPrintable(QString::number(timer.elapsed())));
    // The wait blocked the event loop. An unwanted error or finished could still be queued, and
    // the comparison below would miss it unless it is delivered first.
    QCoreApplication::processEvents();
    QCOMPARE(_receiver.kinds(), (QStringList{"started", "file_exists"}));
    QCOMPARE(folder_entries(_out->path()), QStringList{"a.zip"});
}

void TestDownloadThread::pause_then_resume_gives_the_same_file() {
    // The pause outlasts the client's time-out: only a server that really drops
    // the connection may fail it. (nginx's limit_rate sends about once a second,
    // so the time-out must stay above that.)
    set_time_outs({2, 2});
    auto worker = make(_slow.url("slow.bin"));
    worker->start();
    // Pausing only after 100000 of the 1572864 bytes makes sure that connections are open and in
    // the middle of their ranges.
    QTRY_VERIFY_WITH_TIMEOUT(worker->total_downloaded > 100000, 10000);
    worker->toggle_pause();
    QVERIFY(worker->is_paused());
    // Blocks already past the pause check may still land; after that, nothing.
    QTest::qWait(300);
    const std::int64_t held = worker->total_downloaded;
    QElapsedTimer timer;
    timer.start();
    // At 2.5 s the pause is longer than the 2 s time-outs set above. Reading the counter every 50
    // ms catches a block that lands at any point of the pause.
    while (timer.elapsed() < 2500) {
        QCOMPARE(worker->total_downloaded.load(), held);
        QTest::qWait(50);
    }
    // Guards the loop above: a download that was already complete would keep its counter still
    // without being paused at all.
    QVERIFY(held < 1536 * 1024);
    worker->toggle_pause();
    QVERIFY(!worker->is_paused());
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 30000);
    QVERIFY2(_receiver.has("finished"), qPrintable(_receiver.last("error").text));
    // Equal to the size and not just at least that much, so no byte was counted twice after the
    // resume.
    QCOMPARE(worker->total_downloaded.load(), 1536 * 1024);
    QCOMPARE(sha256_of_file(_out->filePath("slow.bin")), sha256_of_file(_docroot.filePath("slow.bin")));
    QVERIFY(wait_ended(*worker, 5000));
}

void TestDownloadThread::cancel_while_paused_ends_quickly() {
    auto worker = make(_fast.url("big.bin"));
    // Pausing before the start leaves the counter at 0 for the whole test, while four connections
    // are open and blocked. The cancel has to wake all of them.
    worker->toggle_pause(); // each connection holds at its first block
    worker->start();
    // A part file appears just before its first block is reported.
    QTRY_VERIFY_WITH_TIMEOUT(folder_entries(_out->path()).filter(".part").size() == 4, 10000);
    // Gives the blocks time to reach the pause check, so that the cancel meets waiting connections
    // and not ones still on their way there.
    QTest::qWait(50);
    QCOMPARE(worker->total_downloaded.load(), 0);
    QElapsedTimer timer;
    timer.start();
    worker->cancel();
    QVERIFY(wait_ended(*worker, 3000));
    const qint64 took = timer.elapsed();
    qInfo("paused worker ended %lld ms after cancel", took);
    QVERIFY2(took < 500, qPrintable(QString::number(took)));
    QCoreApplication::processEvents();
    QCOMPARE(_receiver.kinds(), QStringList{"started"});
    QVERIFY(!folder_entries(_out->path()).contains("big.bin")); // the parts stay, no final file
}

void TestDownloadThread::long_pause_after_server_dropped_resumes_data() {
    QTest::addColumn<QString>("server"); // "segmented", "one stream", "one stream, no ranges"
    QTest::addColumn<bool>("changed");   // the resource changes during the pause
    QTest::addColumn<QString>("error");  // empty: the download completes
    QTest::newRow("segmented: each part asks for its rest") << "segmented" << false << "";
    QTest::newRow("one stream: the rest by range") << "one stream" << false << "";
    // Only the fixed beginning of the message is compared, since what follows depends on how much
    // had arrived when the connection broke.
    QTest::newRow("one stream without ranges fails")
        << "one stream, no ranges" << false << "transfer closed with";
    // The request for the rest names the ETag seen by the probe. It no longer matches, so nginx
    // answers with the whole new resource, and mixing that into the old parts would give a corrupt
    // file.
    QTest::newRow("changed during the pause: refused")
        << "segmented" << true << "the server sent the whole resource instead of the requested range";
    QTest::newRow("changed during the pause, one stream: refused")
        << "one stream" << true << "the server sent the whole resource instead of the requested range";
}

void TestDownloadThread::long_pause_after_server_dropped_resumes() {
    QFETCH(QString, server);
    QFETCH(bool, changed);
    QFETCH(QString, error);
    NginxServer &nginx = server == "segmented"    ? _dropping
                         : server == "one stream" ? _dropping_single
                                                  : _dropping_norange;
    // The rows that change the resource use a file of their own, because other tests rely on
    // big.bin keeping its content.
    const QString name = changed ? QStringLiteral("changing.bin") : QStringLiteral("big.bin");
    // Written again for each such row, as the row before left the changed version behind.
    if (changed) QVERIFY(write_random_file(_docroot.filePath(name), 64 * 1024 * 1024, 6));
    const QByteArray expected = sha256_of_file(_docroot.filePath(name));
    // The log grows over all rows, so only the lines from here on belong to this download.
    const int log_start = nginx.access_log().size();
    auto worker = make(nginx.url(name));
    worker->toggle_pause(); // set before the transfer: held at the first block
    worker->start();
    // A known size means that the probe has been answered. From then on the transfer connections
    // open and fill up while the worker holds them.
    QTRY_VERIFY_WITH_TIMEOUT(worker->file_size > 0, 10000);
    // nginx gives up on each connection once its socket has been full for 1 s.
    QTest::qWait(3000);
    // nginx builds the ETag from modification time and size. One byte more changes it even if both
    // versions were written within the same second.
    if (changed) QVERIFY(write_random_file(_docroot.filePath(name), 64 * 1024 * 1024 + 1, 7)); // new ETag
    worker->toggle_pause();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 60000);
    QVERIFY(wait_ended(*worker, 5000));
    // In these rows the download must fail with the given reason and leave nothing under the final
    // name. The checks further down are for completed downloads only.
    if (!error.isEmpty()) {
        QVERIFY2(_receiver.has("error"), "the download survived");
        QVERIFY2(_receiver.last("error").text.contains(error), qPrintable(_receiver.last("error").text));
        QVERIFY(!folder_entries(_out->path()).contains(name));
        return;
    }
    QVERIFY2(_receiver.has("finished"), qPrintable(_receiver.last("error").text));
    QCOMPARE(sha256_of_file(_out->filePath(name)), expected);
    QCOMPARE(folder_entries(_out->path()), QStringList{name});
    // The server really dropped: some connection asked again for the rest.
    const QStringList gets = nginx.access_log().mid(log_start).filter(QRegularExpression("^GET "));
    // An undisturbed download makes four GET requests when segmented and one as a single stream.
    // More than that proves a reconnect, without which the row would pass while testing nothing.
    QVERIFY2(gets.size() > (server == "segmented" ? 4 : 1), qPrintable(gets.join('\n')));
}

void TestDownloadThread::same_final_path_asks_instead_of_sharing_data() {
    QTest::addColumn<bool>("other_process"); // the first download is an orvane-get run
    QTest::newRow("another worker") << false;
    QTest::newRow("another process") << true;
}

// The first download is slow and holds the path while the second, from the fast server, wants the
// same name. The claim has to work between two workers of one process and also between processes.
void TestDownloadThread::same_final_path_asks_instead_of_sharing() {
    QFETCH(bool, other_process);
    std::unique_ptr<DownloadThread> first;
    QProcess process;
    if (other_process) {
        process.start(ORVANE_BIN_DIR "/orvane-get" ORVANE_EXE_SUFFIX,
                      {_slow.url("slow.bin"), "-n", "4", "-o", _out->path()});
        QVERIFY(process.waitForStarted(5000));
        // The other process has no counter to read here, so its first part file serves as the sign
        // that it has begun and holds the path.
        QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(_out->filePath("slow.bin.part0")), 10000);
    } else {
        first = make(_slow.url("slow.bin"));
        first->start();
        QTRY_VERIFY_WITH_TIMEOUT(first->total_downloaded > 0, 10000);
    }
    // Nothing named slow.bin is on disk yet (only its parts), but the path is taken.
    Receiver second_receiver;
    // Has a receiver of its own, since both downloads report the same kinds of event and the waits
    // must not take one for the other.
    auto second = std::make_unique<DownloadThread>(_fast.url("slow.bin"), 1, _out->path(), 4);
    second_receiver.attach(second.get());
    second->start();
    QTRY_VERIFY_WITH_TIMEOUT(second_receiver.has("file_exists"), 10000);
    QCOMPARE(second_receiver.last("file_exists").text, QString("slow.bin"));
    second->overwrite_action = OverwriteAction::rename;
    QTRY_VERIFY_WITH_TIMEOUT(second_receiver.has("finished") || second_receiver.has("error"), 20000);
    QCOMPARE(second_receiver.last("finished").text, QString("slow (1).bin"));
    if (other_process) {
        QVERIFY(process.waitForFinished(30000));
        QCOMPARE(process.exitCode(), 0);
    } else {
        QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished") || _receiver.has("error"), 30000);
        QCOMPARE(_receiver.last("finished").text, QString("slow.bin"));
        QVERIFY(wait_ended(*first, 5000));
    }
    const QByteArray expected = sha256_of_file(_docroot.filePath("slow.bin"));
    QCOMPARE(sha256_of_file(_out->filePath("slow.bin")), expected);
    QCOMPARE(sha256_of_file(_out->filePath("slow (1).bin")), expected);
    // Besides the two complete files nothing may remain, neither parts nor lock files of either
    // download.
    QCOMPARE(folder_entries(_out->path()), (QStringList{"slow (1).bin", "slow.bin"}));
    QVERIFY(wait_ended(*second, 5000));
}

void TestDownloadThread::sizes_beyond_32_bits() {
    // That is 5368709120, above the 4294967296 values of 32 bits. Cut to 32 bits it would read
    // 1073741824, a believable size, so the comparison must be exact.
    constexpr qint64 FIVE_GIB = 5LL * 1024 * 1024 * 1024;
    FaultServer server;
    QVERIFY(server.start([](const FaultRequest &r) {
        // Only the probe succeeds. The worker learns the size, and the 503 then ends the download
        // before any content has to be sent.
        FaultReply reply(r.method == "HEAD" ? 200 : 503);
        reply.headers = {{"Accept-Ranges", "bytes"}, {"Content-Length", std::to_string(FIVE_GIB)}};
        reply.auto_content_length = false;
        return reply;
    }));
    auto worker = make(server.url("huge.iso"));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("error"), 20000);
    QCOMPARE(worker->file_size.load(), FIVE_GIB);
    QVERIFY(wait_ended(*worker, 5000));

    // The finished notification keeps all 64 bits across the queued connection.
    _receiver.events.clear();
    // Emitted from another thread so that the call is queued for the receiver as a worker's would
    // be. The join comes before delivery, which shows that the size travels as a copy in the
    // event.
    std::thread([&] { Q_EMIT worker->finished(0, "huge.iso", FIVE_GIB); }).join();
    QTRY_VERIFY_WITH_TIMEOUT(_receiver.has("finished"), 5000);
    QCOMPARE(_receiver.last("finished").size, FIVE_GIB);
}

// Three downloads of four connections each, from a server that loopback lets
// go at hundreds of MB/s: together they keep near the limit, and lifting it
// lets them finish at once.
void TestDownloadThread::speed_limit_holds_for_all_downloads_together() {
    constexpr std::int64_t LIMIT = 512 * 1024;
    shared_rate_limiter().set_limit(LIMIT);
    // Declared before the workers and so destroyed after them. One folder for each download keeps
    // them from asking about each other's big.bin.
    std::vector<std::unique_ptr<QTemporaryDir>> folders;
    std::vector<std::unique_ptr<DownloadThread>> workers;
    for (int i = 0; i < 3; ++i) {
        folders.push_back(std::make_unique<QTemporaryDir>());
        workers.push_back(
            std::make_unique<DownloadThread>(_fast.url("big.bin"), i, folders.back()->path(), 4));
        _receiver.attach(workers.back().get());
        workers.back()->start();
    }
    // The three counters are read one after another and not as one snapshot. That is close enough
    // here, because the bounds below are wide.
    const auto moved = [&] {
        std::int64_t sum = 0;
        for (const auto &w : workers)
            sum += w->total_downloaded;
        return sum;
    };
    // The window opens only once data flows, so that connecting and probing do not make the rate
    // look lower than it is.
    QTRY_VERIFY_WITH_TIMEOUT(moved() > 0, 10000);
    const std::int64_t at_start = moved();
    QElapsedTimer window;
    window.start();
    // Waiting through the event loop lets finished and error notifications in, which the check
    // after the window depends on.
    while (window.elapsed() < 2000)
        QTest::qWait(50);
    const double seconds = window.elapsed() / 1000.0;
    // For a window of 2.0 s about 1 MiB is expected and the bound below is 2 * 512 KiB * 2 + 1 MiB
    // = 3 MiB.
    const std::int64_t in_window = moved() - at_start;
    qInfo("%.0f KB/s over %.1f s at a limit of %lld KB/s", in_window / 1024.0 / seconds, seconds,
          static_cast<long long>(LIMIT / 1024));
    // Loose on purpose: far below what the server sends unlimited (the whole
    // 192 MiB in a second or so), and never nothing.
    QVERIFY2(in_window <= 2 * LIMIT * seconds + 1024 * 1024, qPrintable(QString::number(in_window)));
    QVERIFY(in_window > 0);
    for (const auto &w : workers)
        QVERIFY2(w->total_downloaded > 0, "one download took every turn");
    // At 512 KiB/s the 192 MiB would take 384 s, so a download that has already ended either
    // ignored the limit or failed.
    QVERIFY(!_receiver.has("finished") && !_receiver.has("error"));

    // A limit of 0 means unlimited. It must also take effect for connections that are already
    // waiting for their turn.
    shared_rate_limiter().set_limit(0);
    QTRY_COMPARE_WITH_TIMEOUT(_receiver.kinds().count("finished") + _receiver.kinds().count("error"), 3,
                              60000);
    QCOMPARE(_receiver.kinds().count("finished"), 3);
    QCOMPARE(sha256_of_file(folders[1]->filePath("big.bin")), sha256_of_file(_docroot.filePath("big.bin")));
    for (const auto &w : workers)
        QVERIFY(wait_ended(*w, 5000));
}

void TestDownloadThread::deleted_row_stops_waiting_for_its_turn() {
    shared_rate_limiter().set_limit(1024); // a block's turn comes every 8 s
    auto worker = make(_fast.url("big.bin"));
    worker->start();
    QTRY_VERIFY_WITH_TIMEOUT(folder_entries(_out->path()).filter(".part").size() == 4, 10000);
    worker->cancel();
    // The 5 s allowed are shorter than the 8 s between two turns, so a worker that first sat out
    // its wait would fail here.
    QVERIFY(wait_ended(*worker, 5000));
    QCoreApplication::processEvents();
    QCOMPARE(_receiver.kinds(), QStringList{"started"});
}

// Runs the tests under a QCoreApplication, which supplies the event loop for queued notifications
// without needing a display.
QTEST_GUILESS_MAIN(TestDownloadThread)
#include "test_download_thread.moc"
