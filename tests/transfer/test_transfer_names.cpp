// The pure rules of the engine: file names, numbered names, byte ranges, path claims.
#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/path_claims.h"

#include <QTest>
#include <chrono>
#include <thread>

using namespace orvane;

// Checks functions that need no server by feeding them inputs with known results: names taken from
// a URL, numbers added to names, and a size split into ranges. The last test covers PathClaim,
// whose claims are visible across the threads of the process. The class holds no fields, so the
// tests do not depend on each other's order. This declaration lets a vector of ranges travel
// through the QVariant that QTest uses for its columns; without it ranges_data() could not have
// its expected column.
Q_DECLARE_METATYPE(std::vector<orvane::ByteRange>)

class TestTransferNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void name_from_url_data();
    void name_from_url();
    void fallback_name_data();
    void fallback_name();
    void extension_split_data();
    void extension_split();
    void ranges_data();
    void ranges();
    void ranges_cover_every_byte_once();
    void claims_are_per_thread();
};

// The rows fix an order of steps: take what follows the last slash, cut at the first question
// mark, then drop each character that is not a letter, a number, a dot, a hyphen or an underscore.
// Escapes are not decoded, so "My%20Report" loses only its percent sign and becomes "My20Report".
void TestTransferNames::name_from_url_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("escapes and brackets dropped") << "https://h/My%20Report (final).pdf?id=1"
                                                  << "My20Reportfinal.pdf";
    // The last slash is looked for before the query is cut. The other order would give "get".
    QTest::newRow("slash inside the query counts") << "https://h/get?path=a/b.zip"
                                                   << "b.zip";
    QTest::newRow("plain") << "http://example.com/files/setup-1.2_x64.exe"
                           << "setup-1.2_x64.exe";
    QTest::newRow("query cut") << "http://h/a.tar.gz?x=1?y=2"
                               << "a.tar.gz";
    QTest::newRow("fragment sign dropped, rest kept") << "http://h/a#b.txt"
                                                      << "ab.txt";
    QTest::newRow("symbols dropped") << "http://h/a+b=c&d~e!f$g'h@i.txt"
                                     << "abcdefghi.txt";
    // Only the separators go and the four dots stay, which leaves an ordinary file name with no
    // path in it.
    QTest::newRow("backslash dropped") << "http://h/..\\..\\evil.txt"
                                       << "....evil.txt";
    QTest::newRow("accented letters kept")
        << QString::fromUtf8("http://h/Résumé_ü.pdf") << QString::fromUtf8("Résumé_ü.pdf");
    QTest::newRow("CJK letters kept")
        << QString::fromUtf8("http://h/報告書.pdf") << QString::fromUtf8("報告書.pdf");
    QTest::newRow("numeric values kept (superscript, fraction, roman)")
        << QString::fromUtf8("http://h/x²½Ⅻ٣.txt") << QString::fromUtf8("x²½Ⅻ٣.txt");
    // The accent here is a separate combining mark and is dropped, leaving a bare e. The two are
    // not first merged into one accented letter, which would be kept.
    QTest::newRow("marks, symbols and spaces dropped")
        << QString::fromUtf8("http://h/e\u0301\u00a0€©✓\u200b.txt") << QString::fromUtf8("e.txt");
    QTest::newRow("titlecase and modifier letters kept")
        << QString::fromUtf8("http://h/ǅʰ.txt") << QString::fromUtf8("ǅʰ.txt");
    // The emoji lies outside the 16-bit range and takes four bytes in UTF-8, all of which have to
    // go together.
    QTest::newRow("emoji dropped") << QString::fromUtf8("http://h/a😀b.txt") << "ab.txt";
    QTest::newRow("leading dots kept") << "http://h/.htaccess"
                                       << ".htaccess";
}

void TestTransferNames::name_from_url() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(file_name_from_url(url.toStdString())), expected);
}

void TestTransferNames::fallback_name_data() {
    // Bytes rather than QString, because the row with invalid UTF-8 would not survive the
    // conversion.
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("ends in a slash") << QByteArray("http://h/dir/");
    QTest::newRow("only a query") << QByteArray("http://h/?a=b");
    // Each character after the slash is dropped, so nothing is left to name the file with.
    QTest::newRow("nothing kept") << QByteArray("http://h/%()+ ~");
    QTest::newRow("dot would name the folder") << QByteArray("http://h/.");
    QTest::newRow("dot dot would name the parent") << QByteArray("http://h/..");
    // Dropping the percent sign leaves "..", so the test for dot names has to follow the
    // filtering.
    QTest::newRow("dots left after dropping") << QByteArray("http://h/.%.");
    QTest::newRow("invalid UTF-8 only") << QByteArray("http://h/\xff\xfe\xc0\xaf");
    QTest::newRow("empty") << QByteArray("");
}

void TestTransferNames::fallback_name() {
    QFETCH(QByteArray, url);
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    // The clock is read on both sides of the call, so a second that ticks over in between does not
    // fail the test.
    const long long before = seconds();
    const std::string name = file_name_from_url(url.toStdString());
    const long long after = seconds();
    QVERIFY2(name.rfind("downloaded_file_", 0) == 0, name.c_str());
    // "downloaded_file_" has 16 characters; what follows is the time in seconds.
    const long long stamp = std::stoll(name.substr(16));
    QVERIFY(stamp >= before && stamp <= after);
}

void TestTransferNames::extension_split_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("simple") << "report.pdf" << 2 << "report (2).pdf";
    QTest::newRow("last dot only") << "archive.tar.gz" << 1 << "archive.tar (1).gz";
    QTest::newRow("no dot") << "README" << 1 << "README (1)";
    // Leading dots do not start an extension, so the number goes at the end and not in front of
    // ".htaccess".
    QTest::newRow("leading dot is no extension") << ".htaccess" << 1 << ".htaccess (1)";
    QTest::newRow("leading dots then extension") << "..config.ini" << 3 << "..config (3).ini";
    // The dot still splits the name although nothing follows it, and it is put back after the
    // number.
    QTest::newRow("trailing dot") << "name." << 1 << "name (1).";
}

void TestTransferNames::extension_split() {
    QFETCH(QString, name);
    QFETCH(int, number);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(numbered_name(name.toStdString(), number)), expected);
}

void TestTransferNames::ranges_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<std::vector<ByteRange>>("expected");
    // 203 / 8 is 25 with 3 left over. Seven ranges hold 25 bytes and the last takes the rest: 175
    // to 202 is 28 bytes, as both ends are inclusive.
    QTest::newRow("203 bytes over 8")
        << qint64(203) << 8 << std::vector<ByteRange>{{0, 24},    {25, 49},   {50, 74},   {75, 99},
                                                      {100, 124}, {125, 149}, {150, 174}, {175, 202}};
    QTest::newRow("one connection") << qint64(1000) << 1 << std::vector<ByteRange>{{0, 999}};
    // No range may be empty, so there are only as many as there are bytes.
    QTest::newRow("fewer bytes than connections")
        << qint64(3) << 8 << std::vector<ByteRange>{{0, 0}, {1, 1}, {2, 2}};
    QTest::newRow("one byte") << qint64(1) << 8 << std::vector<ByteRange>{{0, 0}};
    // An inclusive range cannot describe zero bytes, so the result is an empty list.
    QTest::newRow("empty resource") << qint64(0) << 8 << std::vector<ByteRange>{};
    // A count of 0 is treated as one connection.
    QTest::newRow("count below one") << qint64(10) << 0 << std::vector<ByteRange>{{0, 9}};
    // The size is above 2^32 and the halfway offset 2684354560 is above the largest signed 32-bit
    // value, so arithmetic in 32 bits would give wrong bounds.
    QTest::newRow("beyond 32 bits") << qint64(5368709120) << 2
                                    << std::vector<ByteRange>{{0, 2684354559}, {2684354560, 5368709119}};
}

void TestTransferNames::ranges() {
    QFETCH(qint64, size);
    QFETCH(int, count);
    QFETCH(std::vector<ByteRange>, expected);
    QVERIFY(split_ranges(size, count) == expected);
}

// Checks the properties instead of fixed results, for ten sizes and 40 counts. next is the first
// byte not yet covered: a range that starts elsewhere means a gap or an overlap.
void TestTransferNames::ranges_cover_every_byte_once() {
    for (std::int64_t size : {1, 2, 7, 8, 9, 63, 64, 65, 1000, 1048577})
        for (int count = 1; count <= 40; ++count) {
            const auto ranges = split_ranges(size, count);
            std::int64_t next = 0;
            for (const auto &range : ranges) {
                QCOMPARE(range.first, next);
                QVERIFY(range.last >= range.first);
                next = range.last + 1;
            }
            // The last range has to end at size - 1, so nothing is missing or requested beyond the
            // end.
            QCOMPARE(next, size);
            // For 7 bytes and 40 connections this expects 7 ranges, for 1000 bytes and 40 it
            // expects 40.
            QCOMPARE(static_cast<std::int64_t>(ranges.size()), std::min<std::int64_t>(count, size));
        }
}

void TestTransferNames::claims_are_per_thread() {
    const std::string path = "/tmp/orvane-claim-test/file.bin";
    PathClaim mine(path);
    QVERIFY(mine.held());
    PathClaim again(path); // the same thread may claim again
    QVERIFY(again.held());
    // The thread's own claims do not count as somebody else's.
    QVERIFY(!is_path_claimed_by_other(path));

    // Both start with the value that fails, so the checks pass only if the thread really set them.
    bool other_got_it = true, other_sees_claim = false;
    std::thread([&] {
        // The same file spelled with "./" has to meet the same claim, so claims cannot be compared
        // as plain text.
        other_got_it = PathClaim("/tmp/orvane-claim-test/./file.bin").held();
        other_sees_claim = is_path_claimed_by_other(path);
    }).join();
    // Checked after the join, when the other thread can no longer be writing these variables.
    QVERIFY(!other_got_it);
    QVERIFY(other_sees_claim);

    // The two claims are counted separately: giving up one leaves the path held through again, and
    // only the second release opens it to other threads.
    mine.release();
    std::thread([&] { other_got_it = PathClaim(path).held(); }).join();
    QVERIFY2(!other_got_it, "still held by the second claim");
    again.release();
    std::thread([&] { other_got_it = PathClaim(path).held(); }).join();
    QVERIFY(other_got_it);
}

// Supplies a main() with a core application and no GUI, so the test also runs without a display.
// The moc include below is needed because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestTransferNames)
#include "test_transfer_names.moc"
