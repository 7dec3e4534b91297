// The pure rules of the engine: file names, numbered names, byte ranges, path claims.
#include "orvane/transfer/engine/byte_ranges.h"
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/path_claims.h"

#include <QTest>
#include <chrono>
#include <thread>

using namespace orvane;

// Checks engine rules that need no network: naming a download from its URL, numbering and
// shortening names, adapting them to Windows, splitting a size into byte ranges and claiming paths
// per thread. The table-driven tests come in pairs: a _data slot lists inputs with expected
// results, and its partner fetches one row, calls the engine and compares. The range sweep and the
// claim test have no table; the latter sets short-lived threads against claims held by the test's
// own thread. The macro lets a table column hold a vector of ranges and has to stand outside any
// namespace.
Q_DECLARE_METATYPE(std::vector<orvane::ByteRange>)

class TestTransferNames : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test pairs slots by name and runs the partner once per row of its _data slot, so the two
    // must be renamed together.
    void name_from_url_data();
    void name_from_url();
    void fallback_name_data();
    void fallback_name();
    void extension_split_data();
    void extension_split();
    void fit_name_data();
    void fit_name();
    void windows_name_rules_data();
    void windows_name_rules();
    void ranges_data();
    void ranges();
    void ranges_cover_every_byte_once();
    void claims_are_per_thread();
};

// The rows fix the order of steps: keep what follows the last slash, cut at the first question
// mark, then drop unwanted characters. Percent escapes are not decoded, so "My%20Report" loses
// just the percent sign and becomes "My20Report".
void TestTransferNames::name_from_url_data() {
    QTest::addColumn<QString>("url");
    QTest::addColumn<QString>("expected");
    QTest::newRow("escapes and brackets dropped") << "https://h/My%20Report (final).pdf?id=1"
                                                  << "My20Reportfinal.pdf";
    // Cutting the query first would give "get"; looking for the last slash first gives "b.zip".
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
    QTest::newRow("backslash dropped") << "http://h/..\\..\\evil.txt"
                                       << "....evil.txt";
    QTest::newRow("accented letters kept")
        << QString::fromUtf8("http://h/Résumé_ü.pdf") << QString::fromUtf8("Résumé_ü.pdf");
    QTest::newRow("CJK letters kept")
        << QString::fromUtf8("http://h/報告書.pdf") << QString::fromUtf8("報告書.pdf");
    QTest::newRow("numeric values kept (superscript, fraction, roman)")
        << QString::fromUtf8("http://h/x²½Ⅻ٣.txt") << QString::fromUtf8("x²½Ⅻ٣.txt");
    // The combining accent is dropped on its own, not merged into the letter before it, so "e"
    // plus U+0301 ends as a plain "e".
    QTest::newRow("marks, symbols and spaces dropped")
        << QString::fromUtf8("http://h/e\u0301\u00a0€©✓\u200b.txt") << QString::fromUtf8("e.txt");
    QTest::newRow("titlecase and modifier letters kept")
        << QString::fromUtf8("http://h/ǅʰ.txt") << QString::fromUtf8("ǅʰ.txt");
    QTest::newRow("emoji dropped") << QString::fromUtf8("http://h/a😀b.txt") << "ab.txt";
    QTest::newRow("leading dots kept") << "http://h/.htaccess"
                                       << ".htaccess";
}

void TestTransferNames::name_from_url() {
    QFETCH(QString, url);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(file_name_from_url(url.toStdString())), expected);
}

// URLs that leave no usable name. The column holds bytes, not a QString, so that the invalid UTF-8
// row reaches the engine unchanged.
void TestTransferNames::fallback_name_data() {
    QTest::addColumn<QByteArray>("url");
    QTest::newRow("ends in a slash") << QByteArray("http://h/dir/");
    QTest::newRow("only a query") << QByteArray("http://h/?a=b");
    QTest::newRow("nothing kept") << QByteArray("http://h/%()+ ~");
    QTest::newRow("dot would name the folder") << QByteArray("http://h/.");
    QTest::newRow("dot dot would name the parent") << QByteArray("http://h/..");
    // The test for a bare ".." has to follow the dropping of characters: ".%." turns into ".."
    // once the percent sign is gone.
    QTest::newRow("dots left after dropping") << QByteArray("http://h/.%.");
    QTest::newRow("invalid UTF-8 only") << QByteArray("http://h/\xff\xfe\xc0\xaf");
    QTest::newRow("empty") << QByteArray("");
}

// The fallback name ends in the time in seconds, which may tick over during the call, so the clock
// is read before and after and a stamp between the two, ends included, is accepted.
void TestTransferNames::fallback_name() {
    QFETCH(QByteArray, url);
    const auto seconds = [] {
        return std::chrono::duration_cast<std::chrono::seconds>(
                   std::chrono::system_clock::now().time_since_epoch())
            .count();
    };
    const long long before = seconds();
    const std::string name = file_name_from_url(url.toStdString());
    const long long after = seconds();
    QVERIFY2(name.rfind("downloaded_file_", 0) == 0, name.c_str());
    // The prefix is 16 characters long, so the number starts at index 16.
    const long long stamp = std::stoll(name.substr(16));
    QVERIFY(stamp >= before && stamp <= after);
}

// The number goes before the last dot, provided something other than dots precedes it:
// "..config.ini" splits into "..config" and ".ini", while ".htaccess" has no extension and is
// numbered at its end.
void TestTransferNames::extension_split_data() {
    QTest::addColumn<QString>("name");
    QTest::addColumn<int>("number");
    QTest::addColumn<QString>("expected");
    QTest::newRow("simple") << "report.pdf" << 2 << "report (2).pdf";
    QTest::newRow("last dot only") << "archive.tar.gz" << 1 << "archive.tar (1).gz";
    QTest::newRow("no dot") << "README" << 1 << "README (1)";
    QTest::newRow("leading dot is no extension") << ".htaccess" << 1 << ".htaccess (1)";
    QTest::newRow("leading dots then extension") << "..config.ini" << 3 << "..config (3).ini";
    QTest::newRow("trailing dot") << "name." << 1 << "name (1).";
}

void TestTransferNames::extension_split() {
    QFETCH(QString, name);
    QFETCH(int, number);
    QFETCH(QString, expected);
    QCOMPARE(QString::fromStdString(numbered_name(name.toStdString(), number)), expected);
}

// The limit counts bytes, inserted text included, and the stem gives way before the extension: of
// 243 bytes ".zip" takes 4, which leaves 239 for the stem.
void TestTransferNames::fit_name_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<int>("max_bytes");
    QTest::addColumn<QByteArray>("insert");
    QTest::addColumn<QByteArray>("expected");
    const QByteArray e_acute = "\xc3\xa9", emoji = "\xf0\x9f\x98\x80";
    QTest::newRow("fits") << QByteArray("report.pdf") << 243 << QByteArray() << QByteArray("report.pdf");
    QTest::newRow("stem cut, extension kept")
        << QByteArray(250, 'a') + ".zip" << 243 << QByteArray() << QByteArray(239, 'a') + ".zip";
    // 239 bytes are left for the stem, but 119 two-byte characters fill 238 and one more would be
    // split, so the result stays one byte below the limit.
    QTest::newRow("never inside a 2-byte character")
        << e_acute.repeated(130) + ".pdf" << 243 << QByteArray() << e_acute.repeated(119) + ".pdf";
    QTest::newRow("never inside a 4-byte character")
        << emoji.repeated(70) + ".bin" << 243 << QByteArray() << emoji.repeated(59) + ".bin";
    // The name alone is exactly 243 bytes; the 4 bytes of " (1)" push the stem from 239 down to
    // 235, and the number survives.
    QTest::newRow("numbered name cut before its number")
        << QByteArray(239, 'b') + ".zip" << 243 << QByteArray(" (1)") << QByteArray(235, 'b') + " (1).zip";
    QTest::newRow("numbered name that fits")
        << QByteArray("a.tar.gz") << 243 << QByteArray(" (2)") << QByteArray("a.tar (2).gz");
    QTest::newRow("no extension") << QByteArray(300, 'n') << 243 << QByteArray() << QByteArray(243, 'n');
    QTest::newRow("extension longer than the room")
        << "x." + QByteArray(300, 'e') << 243 << QByteArray() << "x." + QByteArray(241, 'e');
    QTest::newRow("leading dot is no extension")
        << "." + QByteArray(300, 'h') << 243 << QByteArray() << "." + QByteArray(242, 'h');
}

void TestTransferNames::fit_name() {
    QFETCH(QByteArray, name);
    QFETCH(int, max_bytes);
    QFETCH(QByteArray, insert);
    QFETCH(QByteArray, expected);
    // The namespace is spelled out because inside this class the plain name fit_name means the
    // test slot.
    const std::string fitted =
        orvane::fit_name(name.toStdString(), static_cast<std::size_t>(max_bytes), insert.toStdString());
    QCOMPARE(QByteArray::fromStdString(fitted), expected);
    QVERIFY(fitted.size() <= static_cast<std::size_t>(max_bytes));
    // Decoding replaces broken sequences with U+FFFD, so text cut inside a character would not
    // come back as the same bytes.
    QVERIFY(QString::fromUtf8(expected).toUtf8() == expected); // still valid UTF-8
}

// Windows reserves a device name even when an extension follows, so the underscore goes before the
// first dot, not the last. Trailing dots and blanks are stripped, and a name with nothing left
// becomes "_".
void TestTransferNames::windows_name_rules_data() {
    QTest::addColumn<QByteArray>("name");
    QTest::addColumn<QByteArray>("windows"); // the name under the Windows rules
    QTest::newRow("CON") << QByteArray("CON") << QByteArray("CON_");
    QTest::newRow("any case") << QByteArray("con") << QByteArray("con_");
    QTest::newRow("with an extension") << QByteArray("NUL.txt") << QByteArray("NUL_.txt");
    QTest::newRow("with two extensions") << QByteArray("aux.tar.gz") << QByteArray("aux_.tar.gz");
    QTest::newRow("COM1") << QByteArray("COM1") << QByteArray("COM1_");
    QTest::newRow("LPT9.log") << QByteArray("LPT9.log") << QByteArray("LPT9_.log");
    QTest::newRow("superscript digit") << QByteArray("COM\xc2\xb9.txt") << QByteArray("COM\xc2\xb9_.txt");
    QTest::newRow("PRN with a trailing dot") << QByteArray("PRN.") << QByteArray("PRN_");
    QTest::newRow("CONOUT$") << QByteArray("CONOUT$") << QByteArray("CONOUT$_");
    QTest::newRow("trailing dot") << QByteArray("file.bin.") << QByteArray("file.bin");
    QTest::newRow("trailing dots and blanks") << QByteArray("report.pdf. . ") << QByteArray("report.pdf");
    QTest::newRow("nothing left") << QByteArray("...") << QByteArray("_");
    QTest::newRow("a longer name") << QByteArray("console.txt") << QByteArray("console.txt");
    QTest::newRow("two digits") << QByteArray("COM10") << QByteArray("COM10");
    QTest::newRow("no digit") << QByteArray("LPT.txt") << QByteArray("LPT.txt");
    QTest::newRow("inside a name") << QByteArray("my-CON.txt") << QByteArray("my-CON.txt");
    QTest::newRow("device name after the first dot") << QByteArray("a.CON") << QByteArray("a.CON");
}

void TestTransferNames::windows_name_rules() {
    QFETCH(QByteArray, name);
    QFETCH(QByteArray, windows);
    QCOMPARE(QByteArray::fromStdString(name_for_rules(name.toStdString(), NameRules::windows)), windows);
    // Applied twice it changes nothing more; elsewhere it changes nothing.
    QCOMPARE(QByteArray::fromStdString(name_for_rules(windows.toStdString(), NameRules::windows)), windows);
    QCOMPARE(QByteArray::fromStdString(name_for_rules(name.toStdString(), NameRules::posix)), name);
}

// Both ends of a range are inclusive and the last range takes the remainder: 203 / 8 is 25 with 3
// left over, so seven ranges hold 25 bytes and the last, 175 to 202, holds 28.
void TestTransferNames::ranges_data() {
    QTest::addColumn<qint64>("size");
    QTest::addColumn<int>("count");
    QTest::addColumn<std::vector<ByteRange>>("expected");
    QTest::newRow("203 bytes over 8")
        << qint64(203) << 8 << std::vector<ByteRange>{{0, 24},    {25, 49},   {50, 74},   {75, 99},
                                                      {100, 124}, {125, 149}, {150, 174}, {175, 202}};
    QTest::newRow("one connection") << qint64(1000) << 1 << std::vector<ByteRange>{{0, 999}};
    QTest::newRow("fewer bytes than connections")
        << qint64(3) << 8 << std::vector<ByteRange>{{0, 0}, {1, 1}, {2, 2}};
    QTest::newRow("one byte") << qint64(1) << 8 << std::vector<ByteRange>{{0, 0}};
    QTest::newRow("empty resource") << qint64(0) << 8 << std::vector<ByteRange>{};
    QTest::newRow("count below one") << qint64(10) << 0 << std::vector<ByteRange>{{0, 9}};
    // The first range already ends above 2147483647, the largest signed 32-bit value, so sizes and
    // offsets need 64 bits.
    QTest::newRow("beyond 32 bits") << qint64(5368709120) << 2
                                    << std::vector<ByteRange>{{0, 2684354559}, {2684354560, 5368709119}};
}

void TestTransferNames::ranges() {
    QFETCH(qint64, size);
    QFETCH(int, count);
    QFETCH(std::vector<ByteRange>, expected);
    QVERIFY(split_ranges(size, count) == expected);
}

void TestTransferNames::ranges_cover_every_byte_once() {
    for (std::int64_t size : {1, 2, 7, 8, 9, 63, 64, 65, 1000, 1048577})
        for (int count = 1; count <= 40; ++count) {
            const auto ranges = split_ranges(size, count);
            // The first byte not yet covered. For 3 bytes over 8 connections it goes 0, 1, 2, 3
            // and ends equal to the size; a gap or an overlap would make some range start
            // elsewhere.
            std::int64_t next = 0;
            for (const auto &range : ranges) {
                QCOMPARE(range.first, next);
                QVERIFY(range.last >= range.first);
                next = range.last + 1;
            }
            QCOMPARE(next, size);
            QCOMPARE(static_cast<std::int64_t>(ranges.size()), std::min<std::int64_t>(count, size));
        }
}

// Claims of one thread on the same path add up, so the path becomes free for other threads after
// the last of them is released, whichever was made first.
void TestTransferNames::claims_are_per_thread() {
    const std::string path = "/tmp/orvane-claim-test/file.bin";
    PathClaim mine(path);
    QVERIFY(mine.held());
    PathClaim again(path); // the same thread may claim again
    QVERIFY(again.held());
    QVERIFY(!is_path_claimed_by_other(path));

    bool other_got_it = true, other_sees_claim = false;
    // The "./" spelling names the same file, so the claim must be compared by normalised path. The
    // join has to come before the checks: until then the flags may be unwritten or still in use by
    // the thread.
    std::thread([&] {
        other_got_it = PathClaim("/tmp/orvane-claim-test/./file.bin").held();
        other_sees_claim = is_path_claimed_by_other(path);
    }).join();
    QVERIFY(!other_got_it);
    QVERIFY(other_sees_claim);

    mine.release();
    std::thread([&] { other_got_it = PathClaim(path).held(); }).join();
    QVERIFY2(!other_got_it, "still held by the second claim");
    again.release();
    std::thread([&] { other_got_it = PathClaim(path).held(); }).join();
    QVERIFY(other_got_it);
}

// Runs the tests under a QCoreApplication, without a display. The .moc include below is needed
// because the Q_OBJECT class is defined in a source file.
QTEST_GUILESS_MAIN(TestTransferNames)
#include "test_transfer_names.moc"
