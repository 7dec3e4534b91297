// The engine against a server of ours that misbehaves on purpose: each fault has
// its outcome, and nothing wrong is ever merged into a final file.
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/path_claims.h"
#include "tests/support/fault_server.h"
#include "tests/support/nginx_server.h"
#include "tests/support/system_faults.h"
#include "tests/support/test_files.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QMap>
#include <QTemporaryDir>
#include <QTest>
#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

using namespace orvane;
using namespace orvane::test;

namespace {

const std::string CONTENT = random_bytes(1000, 42).toStdString();
constexpr int CONNECTIONS = 4; // ranges of 250 bytes

bool is_range(const FaultRequest &r, int part) {
    const int first = part * 250;
    return r.header("range") == "bytes=" + std::to_string(first) + "-" + std::to_string(first + 249);
}

// The scenarios, by name. `other` is a second server for redirects across ports.
std::map<QString, FaultServer::Handler> scenarios(FaultServer &other) {
    std::map<QString, FaultServer::Handler> s;
    s["good ranges"] = [](const FaultRequest &r) { return FaultServer::serve_ranges(r, CONTENT); };
    s["HEAD refused"] = [](const FaultRequest &r) {
        if (r.method == "HEAD") return FaultReply{405};
        return FaultServer::serve_ranges(r, CONTENT);
    };
    s["no Content-Length anywhere"] = [](const FaultRequest &) {
        FaultReply reply;
        reply.headers = {{"Accept-Ranges", "bytes"}};
        reply.auto_content_length = false;
        reply.body = CONTENT;
        return reply;
    };
    s["Content-Length only in the GET"] = [](const FaultRequest &r) {
        FaultReply reply;
        reply.headers = {{"Accept-Ranges", "bytes"}};
        reply.auto_content_length = r.method != "HEAD";
        reply.body = CONTENT;
        return reply;
    };
    for (const char *value : {"Bytes", "none", ""}) {
        s[QStringLiteral("Accept-Ranges \"%1\"").arg(value)] =
            [value = std::string(value)](const FaultRequest &r) {
                FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
                reply.headers.erase(reply.headers.begin()); // the good "bytes"
                if (!value.empty()) reply.headers.push_back({"Accept-Ranges", value});
                return reply;
            };
    }
    s["200 to a range"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 2)) {
            reply.status = 200;
            reply.headers.pop_back();
            reply.body = CONTENT;
        }
        return reply;
    };
    s["wrong Content-Range"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 1)) reply.headers.back().second = "bytes 0-249/1000";
        return reply;
    };
    s["no Content-Range"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 1)) reply.headers.pop_back();
        return reply;
    };
    s["more bytes than the range"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 1)) reply.body += "extra";
        return reply;
    };
    s["fewer bytes than the range, length agrees"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 1)) reply.body.resize(200);
        return reply;
    };
    s["body cut short"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 2)) reply.cut_after = 100;
        return reply;
    };
    s["connection dropped before the answer"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        reply.close_without_answer = is_range(r, 2);
        return reply;
    };
    s["server stalls mid-part"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 3)) reply.cut_after = 10, reply.stall_ms = -1;
        return reply;
    };
    s["server stalls at the probe"] = [](const FaultRequest &) {
        FaultReply reply;
        reply.stall_before_headers_ms = -1;
        return reply;
    };
    s["resource changed after the probe"] = [](const FaultRequest &r) {
        // The probe saw v1; range requests meet v2, whose server honours If-Range.
        if (r.method == "HEAD") return FaultServer::serve_ranges(r, CONTENT, "\"v1\"");
        return FaultServer::serve_ranges(r, random_bytes(1000, 43).toStdString(), "\"v2\"");
    };
    s["redirect to mirrors with different validators"] = [](const FaultRequest &r) {
        // Each request to the link lands on the next mirror, whose ETag differs.
        static std::atomic<int> turn{0};
        if (r.target.rfind("/mirror-", 0) == 0)
            return FaultServer::serve_ranges(r, CONTENT, "\"" + r.target.substr(8, 1) + "\"");
        FaultReply reply{302};
        reply.headers = {{"Location", std::string("/mirror-") + "ab"[turn++ % 2] + "/file.bin"}};
        return reply;
    };
    s["one stream: no length of its own, ends early"] = [](const FaultRequest &r) {
        FaultReply reply;
        reply.headers = {{"Content-Length", "1000"}};
        reply.auto_content_length = false;
        if (r.method == "GET") reply.headers.clear(), reply.body = CONTENT.substr(0, 600);
        return reply;
    };
    s["one stream cut short"] = [](const FaultRequest &) {
        FaultReply reply;
        reply.body = CONTENT;
        reply.cut_after = 300;
        return reply;
    };
    s["one stream stalls"] = [](const FaultRequest &) {
        FaultReply reply;
        reply.body = CONTENT;
        reply.cut_after = 300, reply.stall_ms = -1;
        return reply;
    };
    s["relative redirect"] = [](const FaultRequest &r) {
        if (r.target == "/file.bin") return FaultServer::serve_ranges(r, CONTENT);
        FaultReply reply{302};
        reply.headers = {{"Location", "/file.bin"}};
        return reply;
    };
    s["redirect to another port"] = [&other](const FaultRequest &) {
        FaultReply reply{301};
        reply.headers = {{"Location", other.url_std("/elsewhere/file.bin")}};
        return reply;
    };
    s["redirect to ftp"] = [](const FaultRequest &) {
        FaultReply reply{302};
        reply.headers = {{"Location", "ftp://127.0.0.1/file.bin"}};
        return reply;
    };
    s["redirect to file"] = [](const FaultRequest &) {
        FaultReply reply{302};
        reply.headers = {{"Location", "file:///etc/passwd"}};
        return reply;
    };
    s["redirect loop"] = [](const FaultRequest &) {
        FaultReply reply{302};
        reply.headers = {{"Location", "/again"}};
        return reply;
    };
    for (const char *value : {"12abc", "abc", "-5", "99999999999999999999999"}) {
        s[QStringLiteral("Content-Length \"%1\"").arg(value)] =
            [value = std::string(value)](const FaultRequest &r) {
                FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
                if (r.method == "HEAD") reply.headers.push_back({"Content-Length", value});
                reply.auto_content_length = r.method != "HEAD";
                return reply;
            };
    }
    s["error answer with a body, single stream"] = [](const FaultRequest &r) {
        FaultReply reply;
        if (r.method == "GET") reply.status = 500;
        reply.body = "<html>server error page</html>";
        return reply;
    };
    s["error answer with a body to a range"] = [](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 0)) {
            reply = FaultReply{500};
            reply.body = "<html>server error page</html>";
        }
        return reply;
    };
    return s;
}

} // namespace

class TestEngineFaults : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase();
    void fault_data();
    void fault();
    void range_validator_data();
    void range_validator();
    void a_failed_part_takes_every_part_file_with_it();
    void an_ended_download_leaves_no_part_files_data();
    void an_ended_download_leaves_no_part_files();
    void empty_answer_to_the_single_stream();
    void range_ignored_falls_back_to_one_stream_data();
    void range_ignored_falls_back_to_one_stream();
    void proxy_failures_name_the_proxy_data();
    void proxy_failures_name_the_proxy();
    void long_names_fit_with_their_lock_data();
    void long_names_fit_with_their_lock();

private:
    FaultServer _other;
};

void TestEngineFaults::initTestCase() {
    global_init();
    QVERIFY(_other.start([](const FaultRequest &r) { return FaultServer::serve_ranges(r, CONTENT); }));
}

void TestEngineFaults::fault_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("error");  // expected in the failure's text; empty: success
    QTest::addColumn<bool>("segmented"); // on success: which path
    QTest::addColumn<QString>("sizes");  // on success: the size callback's values

    QTest::newRow("good ranges") << "good ranges"
                                 << "" << true << "1000";
    QTest::newRow("HEAD refused, no GET tried") << "HEAD refused"
                                                << "405" << false << "";
    QTest::newRow("no Content-Length: one stream") << "no Content-Length anywhere"
                                                   << "" << false << "";
    QTest::newRow("length only in GET: told once") << "Content-Length only in the GET"
                                                   << "" << false << "1000";
    QTest::newRow("Accept-Ranges Bytes: one stream") << "Accept-Ranges \"Bytes\""
                                                     << "" << false << "1000";
    QTest::newRow("Accept-Ranges none: one stream") << "Accept-Ranges \"none\""
                                                    << "" << false << "1000";
    QTest::newRow("Accept-Ranges absent: one stream") << "Accept-Ranges \"\""
                                                      << "" << false << "1000";
    QTest::newRow("wrong Content-Range") << "wrong Content-Range"
                                         << "Network error on part 1: " << false << "";
    QTest::newRow("no Content-Range") << "no Content-Range"
                                      << "Network error on part 1: " << false << "";
    QTest::newRow("more bytes than the range") << "more bytes than the range"
                                               << "Network error on part 1: " << false << "";
    QTest::newRow("fewer bytes than the range") << "fewer bytes than the range, length agrees"
                                                << "Network error on part 1: " << false << "";
    QTest::newRow("body cut short") << "body cut short"
                                    << "Network error on part 2: " << false << "";
    QTest::newRow("connection dropped") << "connection dropped before the answer"
                                        << "Network error on part 2: " << false << "";
    QTest::newRow("slow server mid-part") << "server stalls mid-part"
                                          << "Network error on part 3: " << false << "";
    QTest::newRow("slow server at the probe") << "server stalls at the probe"
                                              << "timed out" << false << "";
    QTest::newRow("mirrors with different validators: ranges to the probe's mirror")
        << "redirect to mirrors with different validators"
        << "" << true << "1000";
    QTest::newRow("one stream without a length of its own, short")
        << "one stream: no length of its own, ends early"
        << "Network error: the server sent 600 of the 1000 bytes announced" << false << "";
    QTest::newRow("one stream cut: nothing half-made stays") << "one stream cut short"
                                                             << "transfer closed" << false << "";
    QTest::newRow("one stream stalls: nothing half-made stays") << "one stream stalls"
                                                                << "timed out" << false << "";
    QTest::newRow("relative redirect") << "relative redirect"
                                       << "" << true << "1000";
    QTest::newRow("redirect to another port") << "redirect to another port"
                                              << "" << true << "1000";
    QTest::newRow("redirect to ftp refused") << "redirect to ftp"
                                             << "ftp" << false << "";
    QTest::newRow("redirect to file refused") << "redirect to file"
                                              << "file" << false << "";
    QTest::newRow("redirect loop") << "redirect loop"
                                   << "redirect" << false << "";
    QTest::newRow("Content-Length 12abc") << "Content-Length \"12abc\""
                                          << "Content-Length" << false << "";
    QTest::newRow("Content-Length abc") << "Content-Length \"abc\""
                                        << "Content-Length" << false << "";
    QTest::newRow("Content-Length -5") << "Content-Length \"-5\""
                                       << "Content-Length" << false << "";
    QTest::newRow("Content-Length too large") << "Content-Length \"99999999999999999999999\""
                                              << "Content-Length" << false << "";
    QTest::newRow("error body never written (one stream)") << "error answer with a body, single stream"
                                                           << "500" << false << "";
    QTest::newRow("error body never written (range)") << "error answer with a body to a range"
                                                      << "Network error on part 0: " << false << "";
}

void TestEngineFaults::fault() {
    QFETCH(QString, scenario);
    QFETCH(QString, error);
    QFETCH(bool, segmented);
    QFETCH(QString, sizes);
    // Short time-outs only where the server stalls on purpose: a loaded machine
    // must not turn a healthy exchange into a time-out.
    if (scenario.contains("stalls")) set_time_outs({1, 1});
    auto all = scenarios(_other);
    QVERIFY2(all.count(scenario), qPrintable(scenario));
    FaultServer server;
    QVERIFY(server.start(all[scenario]));
    QTemporaryDir out;

    std::mutex mutex;
    QStringList told;
    std::atomic<std::int64_t> reported{0};
    QString message;
    DownloadResult result;
    try {
        result = start_download(
            server.url_std("/dir/file.bin"), out.path().toStdString(), CONNECTIONS,
            [&](std::int64_t n) { reported += n; }, OverwriteAction::ask, std::nullopt,
            [&](std::int64_t size) {
                const std::lock_guard lock(mutex);
                told << QString::number(size);
            });
    } catch (const DownloadError &e) {
        message = QString::fromUtf8(e.what());
    }
    server.stop();
    set_time_outs({});

    const QStringList left = folder_entries(out.path());
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(result.file_name, std::string("file.bin"));
        QCOMPARE(result.segmented, segmented);
        QCOMPARE(result.size, 1000);
        QCOMPARE(reported.load(), 1000);
        QCOMPARE(told.join(','), sizes);
        QCOMPARE(left, QStringList{"file.bin"});
        QFile file(out.filePath("file.bin"));
        QVERIFY(file.open(QIODevice::ReadOnly));
        QVERIFY(file.readAll().toStdString() == CONTENT);
        if (!segmented)
            for (const auto &r : server.requests())
                QVERIFY2(r.header("range").empty(), r.header("range").c_str());
    } else {
        QVERIFY2(message.contains(error, Qt::CaseInsensitive), qPrintable(scenario + ": " + message));
        // A part file lives only while its download runs; the lock goes too.
        QVERIFY2(left.isEmpty(), qPrintable(left.join(',')));
    }
}

void TestEngineFaults::range_validator_data() {
    QTest::addColumn<QString>("etag");
    QTest::addColumn<QString>("last_modified");
    QTest::addColumn<QString>("if_range"); // sent with every range request
    const QString date = "Wed, 21 Oct 2015 07:28:00 GMT";
    QTest::newRow("strong ETag") << "\"abc\"" << date << "\"abc\"";
    QTest::newRow("weak ETag: Last-Modified instead") << "W/\"abc\"" << date << date;
    QTest::newRow("only Last-Modified") << "" << date << date;
    QTest::newRow("no validator") << ""
                                  << ""
                                  << "";
}

void TestEngineFaults::range_validator() {
    QFETCH(QString, etag);
    QFETCH(QString, last_modified);
    QFETCH(QString, if_range);
    FaultServer server;
    QVERIFY(server.start([&](const FaultRequest &r) {
        FaultRequest plain = r; // the validator is checked below, not by serve_ranges
        plain.headers.erase("if-range");
        FaultReply reply = FaultServer::serve_ranges(plain, CONTENT);
        reply.headers.erase(reply.headers.begin() + 1); // serve_ranges' own ETag
        if (!etag.isEmpty()) reply.headers.push_back({"ETag", etag.toStdString()});
        if (!last_modified.isEmpty()) reply.headers.push_back({"Last-Modified", last_modified.toStdString()});
        return reply;
    }));
    QTemporaryDir out;
    try {
        start_download(server.url_std("/v.bin"), out.path().toStdString(), CONNECTIONS);
    } catch (const DownloadError &e) {
        QFAIL(e.what());
    }
    int ranges = 0;
    for (const auto &r : server.requests()) {
        if (r.method != "GET") continue;
        ++ranges;
        QCOMPARE(QString::fromStdString(r.header("if-range")), if_range);
    }
    QCOMPARE(ranges, CONNECTIONS);
}

// The other parts run to their end, and then all of them go: without a resume
// across runs a part file is of no use once its download has failed.
void TestEngineFaults::a_failed_part_takes_every_part_file_with_it() {
    FaultServer server;
    QVERIFY(server.start([](const FaultRequest &r) {
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (is_range(r, 2)) reply.cut_after = 50;
        return reply;
    }));
    QTemporaryDir out;
    QVERIFY_THROWS_EXCEPTION(
        DownloadError, start_download(server.url_std("/report.pdf"), out.path().toStdString(), CONNECTIONS));
    QCOMPARE(folder_entries(out.path()), QStringList{});
    int ranges = 0;
    for (const FaultRequest &r : server.requests())
        ranges += r.method == "GET";
    QCOMPARE(ranges, CONNECTIONS);

    // A later download of the same name replaces the leftovers and cleans up.
    server.stop();
    QVERIFY(server.start([](const FaultRequest &r) { return FaultServer::serve_ranges(r, CONTENT); }));
    const auto result = start_download(server.url_std("/report.pdf"), out.path().toStdString(), CONNECTIONS);
    QCOMPARE(result.size, 1000);
    QCOMPARE(folder_entries(out.path()), QStringList{"report.pdf"});
}

// However a download ends, its part files and its lock go; a run killed
// before (its leftovers planted here) never stands in the way of the next.
void TestEngineFaults::an_ended_download_leaves_no_part_files_data() {
    QTest::addColumn<QString>(
        "server"); // "nginx" (trickling), "stall" (no data after a first block), "one stream"
    QTest::addColumn<QString>("ending"); // "flag", "callback", "merge" (a file size limit) or "" (none)
    QTest::addColumn<bool>("leftovers"); // a killed run's part files and lock planted first
    QTest::addColumn<QString>("error");  // empty: success
    QTest::newRow("stopped by its flag while the ranges trickle") << "nginx"
                                                                  << "flag" << false << DOWNLOAD_STOPPED;
    QTest::newRow("stopped by its flag while no data comes") << "stall"
                                                             << "flag" << false << DOWNLOAD_STOPPED;
    QTest::newRow("stopped by its progress callback (a deleted row)") << "nginx"
                                                                      << "callback" << false << "row deleted";
    QTest::newRow("one stream stopped by its flag") << "one stream"
                                                    << "flag" << false << DOWNLOAD_STOPPED;
    QTest::newRow("a merge that fails leaves no half file")
        << "nginx"
        << "merge" << false << "Error merging files: File too large";
    QTest::newRow("a killed run's part files and lock: the next run completes and takes them")
        << "nginx"
        << "" << true << "";
    QTest::newRow("the same over one stream") << "one stream"
                                              << "" << true << "";
}

void TestEngineFaults::an_ended_download_leaves_no_part_files() {
    QFETCH(QString, server);
    QFETCH(QString, ending);
    QFETCH(bool, leftovers);
    QFETCH(QString, error);
    constexpr std::int64_t SIZE = 400'000;
    const std::string content = random_bytes(SIZE, 7).toStdString();
    QTemporaryDir www, out;
    {
        QFile served(www.filePath("report.pdf"));
        QVERIFY(served.open(QIODevice::WriteOnly) && served.write(content.data(), SIZE) == SIZE);
    }
    NginxServer nginx;
    FaultServer faults;
    std::string url;
    if (server == "nginx") {
        // Fast enough for the whole run to end soon, slow enough to stop it midway.
        QVERIFY2(nginx.start(www.path(), ending.isEmpty() || ending == "merge" ? "" : "limit_rate 64k;"),
                 qPrintable(nginx.error()));
        url = nginx.url("report.pdf").toStdString();
    } else {
        QVERIFY(faults.start([&](const FaultRequest &r) {
            FaultReply reply = server == "stall" ? FaultServer::serve_ranges(r, content) : FaultReply();
            if (server == "one stream") reply.body = content;
            if (r.method == "GET" && !ending.isEmpty()) reply.cut_after = 10'000, reply.stall_ms = -1;
            return reply;
        }));
        url = faults.url_std("/report.pdf");
    }
    const QString stale_lock = out.filePath(QString("report.pdf") + LOCK_SUFFIX);
    if (leftovers) {
        for (int i = 0; i < 8; ++i)
            QVERIFY(write_random_file(out.filePath(QString("report.pdf.part%1").arg(i)), 1000, 99));
        QVERIFY(write_random_file(stale_lock, 0));
    }

    std::atomic<bool> stop{false};
    std::atomic<std::int64_t> received{0};
    const ProgressCallback progress = [&](std::int64_t n) {
        received += n;
        if (ending == "callback" && received > 20'000) throw std::runtime_error("row deleted");
    };
    // Each part fits; the merged file does not.
    std::optional<FileSizeLimit> limit;
    if (ending == "merge") {
        limit.emplace(SIZE / 2);
        if (!limit->active()) QSKIP("no file size limit for a process on this system");
    }
    QString message;
    std::thread run([&] {
        try {
            start_download(url, out.path().toStdString(), CONNECTIONS, progress, OverwriteAction::ask,
                           std::nullopt, {}, {}, &stop);
        } catch (const std::exception &e) {
            message = QString::fromUtf8(e.what());
        }
    });
    if (ending == "flag") {
        // Stopped once its part files are there.
        QTRY_VERIFY_WITH_TIMEOUT(received > 0 && !folder_entries(out.path()).filter(".part").isEmpty(),
                                 10000);
        stop = true;
    }
    run.join(); // a stop ends it within about a second
    limit.reset();
    faults.stop();
    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(folder_entries(out.path()), QStringList{"report.pdf"});
        QCOMPARE(sha256_of_file(out.filePath("report.pdf")), sha256_of_file(www.filePath("report.pdf")));
    } else {
        QVERIFY2(message.contains(error), qPrintable(message));
        QCOMPARE(folder_entries(out.path()), QStringList{});
    }
}

void TestEngineFaults::empty_answer_to_the_single_stream() {
    FaultServer server;
    QVERIFY(server.start([](const FaultRequest &) { return FaultReply{}; }));
    QTemporaryDir out;
    const auto result = start_download(server.url_std("/empty.txt"), out.path().toStdString(), CONNECTIONS);
    QCOMPARE(result.size, 0);
    QVERIFY(!result.segmented);
    QCOMPARE(QFileInfo(out.filePath("empty.txt")).size(), 0);
}

void TestEngineFaults::range_ignored_falls_back_to_one_stream_data() {
    QTest::addColumn<QString>("scenario");
    QTest::addColumn<QString>("error");      // empty: success
    QTest::addColumn<QByteArray>("content"); // on success: the file
    QTest::addColumn<QString>("sizes");      // on success: the size callback's values
    const QByteArray v1 = QByteArray::fromStdString(CONTENT);
    const QByteArray v2 = random_bytes(1000, 43), v3 = random_bytes(1200, 44);
    QTest::newRow("200 to one range") << "200 to one range"
                                      << "" << v1 << "1000,1000";
    QTest::newRow("server announces ranges but ignores them") << "200 to every range"
                                                              << "" << v1 << "1000,1000";
    QTest::newRow("resource changed after the probe: the current one, whole") << "changed"
                                                                              << "" << v2 << "1000,1000";
    QTest::newRow("changed to another size") << "changed size"
                                             << "" << v3 << "1000,1000,1200";
    QTest::newRow("the one stream fails too") << "200 to every range, then 500"
                                              << "500" << QByteArray() << "";
}

void TestEngineFaults::range_ignored_falls_back_to_one_stream() {
    QFETCH(QString, scenario);
    QFETCH(QString, error);
    QFETCH(QByteArray, content);
    QFETCH(QString, sizes);
    const std::string v2 = random_bytes(1000, 43).toStdString(), v3 = random_bytes(1200, 44).toStdString();
    FaultServer server;
    QVERIFY(server.start([&](const FaultRequest &r) {
        if (scenario == "200 to one range") {
            FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
            if (is_range(r, 2))
                reply = FaultReply{}, reply.headers = {{"Accept-Ranges", "bytes"}}, reply.body = CONTENT;
            return reply;
        }
        if (r.method == "HEAD" || scenario == "200 to every range") {
            FaultReply reply;
            reply.headers = {{"Accept-Ranges", "bytes"}, {"ETag", "\"v1\""}};
            reply.body = CONTENT;
            return reply;
        }
        if (scenario == "200 to every range, then 500")
            return r.header("range").empty() ? FaultReply{500}
                                             : FaultServer::serve_ranges(FaultRequest{}, CONTENT);
        // The probe saw v1; what follows meets the new version, whose server honours If-Range.
        return FaultServer::serve_ranges(r, scenario == "changed" ? v2 : v3, "\"v2\"");
    }));
    QTemporaryDir out;
    std::atomic<std::int64_t> reported{0};
    QStringList told;
    QString message;
    DownloadResult result;
    try {
        result = start_download(
            server.url_std("/file.bin"), out.path().toStdString(), CONNECTIONS,
            [&](std::int64_t n) { reported += n; }, OverwriteAction::ask, std::nullopt,
            [&](std::int64_t size) { told << QString::number(size); });
    } catch (const DownloadError &e) {
        message = e.what();
    }
    const auto requests = server.requests();
    server.stop();
    if (!error.isEmpty()) {
        QVERIFY2(message.contains(error), qPrintable(message));
        QVERIFY(!folder_entries(out.path()).contains("file.bin"));
        return;
    }
    QVERIFY2(message.isEmpty(), qPrintable(message));
    QVERIFY(!result.segmented);
    QCOMPARE(told.join(','), sizes);
    // The bytes of the given-up attempt were taken back.
    QCOMPARE(reported.load(), content.size());
    QCOMPARE(result.size, content.size());
    QCOMPARE(folder_entries(out.path()), QStringList{"file.bin"});
    QFile file(out.filePath("file.bin"));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QVERIFY(file.readAll() == content);
    // Once more over one stream: exactly one GET without a range.
    QCOMPARE(
        std::count_if(requests.begin(), requests.end(),
                      [](const FaultRequest &r) { return r.method == "GET" && r.header("range").empty(); }),
        1);
}

void TestEngineFaults::proxy_failures_name_the_proxy_data() {
    QTest::addColumn<QString>("proxy"); // "PROXY" is our proxy server, "CLOSED" a port nobody listens on
    QTest::addColumn<QString>("no_proxy");
    QTest::addColumn<QString>("scheme"); // of the link
    QTest::addColumn<QString>("error");  // empty: success; "PROXY" stands for the proxy's address
    QTest::newRow("407 to a plain request")
        << "http://PROXY"
        << ""
        << "http"
        << "The proxy http://PROXY asks for a user name and password (407";
    QTest::newRow("407 to a tunnel") << "http://PROXY"
                                     << ""
                                     << "https"
                                     << "The proxy http://PROXY asks for a user name and password (407";
    QTest::newRow("tunnel refused")
        << "http://PROXY"
        << ""
        << "https-forbidden"
        << "The proxy http://PROXY refused the connection to the server (status 403)";
    QTest::newRow("proxy not reachable") << "http://CLOSED"
                                         << ""
                                         << "http"
                                         << "Could not reach the proxy http://CLOSED: ";
    QTest::newRow("password never shown") << "http://user:secret@PROXY"
                                          << ""
                                          << "http"
                                          << "The proxy http://PROXY asks";
    QTest::newRow("working proxy") << "http://PROXY"
                                   << ""
                                   << "http-through"
                                   << "";
    QTest::newRow("host in no_proxy: no proxy") << "http://CLOSED"
                                                << "localhost,127.0.0.1"
                                                << "http"
                                                << "";
}

void TestEngineFaults::proxy_failures_name_the_proxy() {
    QFETCH(QString, proxy);
    QFETCH(QString, no_proxy);
    QFETCH(QString, scheme);
    QFETCH(QString, error);
    FaultServer origin, proxy_server;
    QVERIFY(origin.start([](const FaultRequest &r) { return FaultServer::serve_ranges(r, CONTENT); }));
    QVERIFY(proxy_server.start([&](const FaultRequest &r) {
        if (scheme == "http-through") { // a forwarding proxy: the target is the whole link
            FaultRequest forwarded = r;
            forwarded.target = r.target.substr(r.target.find('/', 7));
            return FaultServer::serve_ranges(forwarded, CONTENT);
        }
        FaultReply reply{scheme == "https-forbidden" ? 403 : 407};
        reply.headers = {{"Proxy-Authenticate", "Basic realm=\"test\""}};
        return reply;
    }));
    const QString proxy_address = QStringLiteral("127.0.0.1:%1").arg(proxy_server.port());
    const QString closed_address = QStringLiteral("127.0.0.1:%1").arg(free_local_port());
    const auto fill = [&](QString text) {
        return text.replace("PROXY", proxy_address).replace("CLOSED", closed_address);
    };
    const QByteArray names[] = {"http_proxy", "https_proxy", "HTTPS_PROXY", "all_proxy",
                                "ALL_PROXY",  "no_proxy",    "NO_PROXY"};
    QMap<QByteArray, QByteArray> saved;
    for (const QByteArray &name : names)
        if (qEnvironmentVariableIsSet(name)) saved[name] = qgetenv(name);
    for (const QByteArray &name : names)
        qunsetenv(name);
    qputenv("http_proxy", fill(proxy).toUtf8());
    qputenv("https_proxy", fill(proxy).toUtf8());
    if (!no_proxy.isEmpty()) qputenv("no_proxy", no_proxy.toUtf8());

    QTemporaryDir out;
    const std::string link =
        (scheme.startsWith("https") ? "https://127.0.0.1:" + std::to_string(origin.port())
                                    : origin.url_std("")) +
        "/file.bin";
    QString message;
    try {
        start_download(scheme.startsWith("https") ? link : origin.url_std("/file.bin"),
                       out.path().toStdString(), CONNECTIONS);
    } catch (const DownloadError &e) {
        message = e.what();
    }
    for (const QByteArray &name : names)
        qunsetenv(name);
    for (auto it = saved.begin(); it != saved.end(); ++it)
        qputenv(it.key(), it.value());

    if (error.isEmpty()) {
        QVERIFY2(message.isEmpty(), qPrintable(message));
        QCOMPARE(folder_entries(out.path()), QStringList{"file.bin"});
    } else {
        QVERIFY2(message.startsWith(fill(error)), qPrintable(message));
        QVERIFY2(!message.contains("secret"), qPrintable(message));
    }
}

void TestEngineFaults::long_names_fit_with_their_lock_data() {
    QTest::addColumn<QByteArray>("name");     // the link's last segment
    QTest::addColumn<QByteArray>("expected"); // the name written
    QTest::addColumn<bool>("ranges");
    QTest::addColumn<bool>("rename"); // with the expected name already taken
    // The lock's suffix (12 bytes) is the longest a final name gets on a 255-byte file system.
    const QByteArray fits = QByteArray(239, 'a') + ".bin";
    QTest::newRow("243 bytes: unchanged") << fits << fits << true << false;
    QTest::newRow("244 bytes: the lock would not fit")
        << QByteArray(240, 'b') + ".bin" << QByteArray(239, 'b') + ".bin" << true << false;
    QTest::newRow("250 bytes: the parts would not fit")
        << QByteArray(246, 'c') + ".bin" << QByteArray(239, 'c') + ".bin" << true << false;
    QTest::newRow("over 255 bytes, one stream")
        << QByteArray(400, 'd') + ".bin" << QByteArray(239, 'd') + ".bin" << false << false;
    // 2-byte characters: 239 bytes of stem would end inside one.
    QTest::newRow("cut on a character boundary")
        << QByteArray("\xc3\xa9").repeated(150) + ".bin" << QByteArray("\xc3\xa9").repeated(119) + ".bin"
        << true << false;
    QTest::newRow("rename: the numbered name fits too")
        << QByteArray(300, 'e') + ".bin" << QByteArray(235, 'e') + " (1).bin" << true << true;
}

void TestEngineFaults::long_names_fit_with_their_lock() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, expected);
    QFETCH(bool, ranges);
    QFETCH(bool, rename);
    // Every GET waits until the test has seen the lock of the name being written.
    std::atomic<bool> release{false};
    FaultServer server;
    QVERIFY(server.start([&](const FaultRequest &r) {
        for (int i = 0; r.method == "GET" && !release && i < 1000; ++i)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        FaultReply reply = FaultServer::serve_ranges(r, CONTENT);
        if (!ranges) reply.headers.erase(reply.headers.begin());
        return reply;
    }));
    QTemporaryDir out;
    const QString written = QString::fromUtf8(expected);
    if (rename) {
        QFile taken(out.filePath(QString::fromUtf8(QByteArray(239, 'e') + ".bin")));
        QVERIFY(taken.open(QIODevice::WriteOnly));
    }
    DownloadResult result;
    std::string failure;
    std::thread download([&] {
        try {
            result = start_download(server.url_std("/" + name.toStdString()), out.path().toStdString(),
                                    CONNECTIONS, {}, rename ? OverwriteAction::rename : OverwriteAction::ask);
        } catch (const std::exception &e) {
            failure = e.what();
        }
    });
    // Joined on every way out, a failed check included.
    struct Joined {
        std::atomic<bool> &release;
        std::thread &thread;
        ~Joined() {
            release = true;
            if (thread.joinable()) thread.join();
        }
    } joined{release, download};
    QTRY_VERIFY_WITH_TIMEOUT(QFileInfo::exists(out.filePath(written + ".orvane-lock")), 10000);
    release = true;
    download.join();
    QVERIFY2(failure.empty(), failure.c_str());
    QCOMPARE(QByteArray::fromStdString(result.file_name), expected);
    QCOMPARE(result.segmented, ranges);
    QFile file(out.filePath(written));
    QVERIFY(file.open(QIODevice::ReadOnly));
    QCOMPARE(file.readAll(), QByteArray::fromStdString(CONTENT));
    QStringList left{written};
    if (rename) left.prepend(QString::fromUtf8(QByteArray(239, 'e') + ".bin"));
    left.sort();
    QCOMPARE(folder_entries(out.path()), left);
}

QTEST_GUILESS_MAIN(TestEngineFaults)
#include "test_engine_faults.moc"
