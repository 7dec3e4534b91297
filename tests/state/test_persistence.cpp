/*
 * Checks how the history and the settings are loaded and saved, mostly by writing bytes to a
 * temporary folder, loading them, saving the result and comparing files byte for byte. Damaged,
 * oversized and odd files must give an empty history or default settings, and a failed save must
 * leave the old file whole. What the code prints is caught by swapping the buffer of std::cout.
 * Disk limits, links, pipes and foreign owners come from the system fault helpers, and a test
 * skips where the system cannot provide them. The program also serves as its own child process:
 * main then saves without end until it is killed.
 */
#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <iostream>
#include <sstream>

#include "orvane/state/cell_texts.h"
#include "orvane/state/persistence.h"
#include "tests/state/file_bytes.h"
#include "tests/support/system_faults.h"

using namespace orvane;

using orvane::test::read_all;
using orvane::test::write_all;

namespace {
// nested(2, "{\"a\": ", "}", "1") gives {"a": {"a": 1}}: the opening text is repeated, then the
// inner text, then the closing one.
QByteArray nested(int levels, const QByteArray &open, const QByteArray &close, const QByteArray &inner) {
    return open.repeated(levels) + inner + close.repeated(levels);
}

// TEST_DATA_DIR must be a string literal, because it is joined to the next literal at compile
// time. The fixtures are inputs and expected bytes; results are written to temporary folders.
QString fixture(const char *name) {
    return QString(TEST_DATA_DIR "/state/") + name;
}

// With 20000 records the text is more than 800,000 bytes even without blanks, which the tests
// count on to pass a 4096-byte limit and to overfill 64 KiB of free room.
Json history_of(int records) {
    Json list = Json::array();
    for (int i = 0; i < records; ++i)
        list.push_back(Json{{"url", "http://h/" + std::to_string(i)}, {"status", "Completed"}});
    return list;
}

// The temporaries a save may leave beside `file`, and anything else named after it.
QStringList beside(const QString &file) {
    // The pattern asks for at least one character after the name, so the file itself is not
    // listed. Folders, hidden and system entries are included so that an odd leftover shows up
    // too.
    const QFileInfo info(file);
    return info.absoluteDir().entryList({info.fileName() + "?*"}, QDir::Files | QDir::Dirs | QDir::Hidden |
                                                                      QDir::System | QDir::NoDotAndDotDot);
}

// A small file system of its own, full up to `free_bytes`; unmounted when it goes.
struct FullDisk {
    // The destructor's body runs before this member is destroyed, so the file system is unmounted
    // first and the folder is removed afterwards.
    QTemporaryDir dir;
    // Stays false when the mount was refused, usually for want of root; the caller must look at it
    // before using the folder.
    bool mounted = false;
    explicit FullDisk(qint64 free_bytes) {
        mounted = test::mount_tmpfs(dir.path(), "5m");
        if (!mounted) return;
        QFile filler(dir.filePath("filler"));
        if (!filler.open(QIODevice::WriteOnly)) return;
        const QByteArray block(4096, 'f');
        // The write itself is the condition: blocks are added until one is not taken whole, which
        // happens when the small file system is full.
        while (filler.write(block) == block.size()) {
        }
        filler.close();
        // Cutting the filler back by free_bytes opens exactly that much room, give or take whole
        // blocks: for 65536 the filler loses 64 KiB. The maximum keeps a small filler from getting
        // a negative size.
        filler.resize(qMax<qint64>(0, filler.size() - free_bytes));
    }
    ~FullDisk() {
        if (mounted) test::unmount(dir.path());
    }
};

// The test that starts the child and main, which recognises it, share this one spelling.
constexpr const char SAVE_FOREVER[] = "--save-forever";

// The child of a_killed_save_leaves_nothing_after_the_next_start: saves the
// history of its argument again and again until it is killed.
int save_forever(const char *file) {
    // The list is built once, outside the loop, so the child spends its time in saves and a kill
    // is likely to land in one.
    const Json list = history_of(20000);
    for (;;)
        save_history(list, QString::fromLocal8Bit(file));
}

// Captures what the code writes to std::cout while alive.
struct StdoutCapture {
    // Must be declared before old, whose initializer already hands this buffer to std::cout;
    // members are initialized in the order of their declaration.
    std::ostringstream buffer;
    // rdbuf puts the new buffer in and returns the previous one, which the destructor puts back
    // before this buffer is gone. Two captures may therefore nest, as long as the inner one ends
    // first.
    std::streambuf *old = std::cout.rdbuf(buffer.rdbuf());
    ~StdoutCapture() { std::cout.rdbuf(old); }
    QString text() const { return QString::fromStdString(buffer.str()); }
};
} // namespace

// Files in dir live on from row to row and from test to test, so a test writes what it relies on
// before it looks. No test may create none.json there, because empty_list_is_brackets needs it to
// be missing. Tests that count what lies in a folder, or that remove files, mostly make a folder
// of their own.
class TestPersistence : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    void history_written_byte_for_byte();
    void history_reads_back_unchanged();
    void settings_keys_added_in_order();
    void default_settings_object();
    void unreadable_settings_give_defaults_data();
    void unreadable_settings_give_defaults();
    void unreadable_history_reports_and_gives_empty_list_data();
    void unreadable_history_reports_and_gives_empty_list();
    void empty_list_is_brackets();
    void wrong_types_fall_back_data();
    void wrong_types_fall_back();
    void failed_write_leaves_old_file_whole();
    void failed_write_reports_one_line();
    void failed_write_names_the_reason_data();
    void failed_write_names_the_reason();
    void interrupted_saves_are_removed_data();
    void interrupted_saves_are_removed();
    void a_killed_save_leaves_nothing_after_the_next_start();
    void date_added_format();
    void hostile_files_are_unreadable_data();
    void hostile_files_are_unreadable();
    void a_saved_link_is_replaced_not_its_target_data();
    void a_saved_link_is_replaced_not_its_target();
    void files_past_the_size_limit_data();
    void files_past_the_size_limit();
    void sizes_from_a_hand_edited_history_data();
    void sizes_from_a_hand_edited_history();
    void texts_like_a_kept_big_number_stay_texts_data();
    void texts_like_a_kept_big_number_stay_texts();
    void record_texts_join_to_the_file_text_data();
    void record_texts_join_to_the_file_text();
};

// Loading and saving together must turn the hand-written input into the golden bytes, so the
// golden file has to change whenever the saved form or the changes made on loading do.
void TestPersistence::history_written_byte_for_byte() {
    const Json list = load_history(fixture("history_in.json"));
    const QString out = dir.filePath("downloads.json");
    QVERIFY(save_history(list, out));
    QCOMPARE(read_all(out), read_all(fixture("history_golden.json")));
}

// The golden file must come through a load and a save unchanged, so repeated starts do not keep
// altering a history.
void TestPersistence::history_reads_back_unchanged() {
    const Json list = load_history(fixture("history_golden.json"));
    // The name mixes characters of two and four bytes in UTF-8. It is checked after the load as
    // well, since an error in reading that the writer undid would not show in the bytes.
    QCOMPARE(QString::fromStdString(list[0]["filename"].get<std::string>()),
             QString::fromUtf8("über 😀 файл.zip"));
    const QString out = dir.filePath("again.json");
    QVERIFY(save_history(list, out));
    QCOMPARE(read_all(out), read_all(fixture("history_golden.json")));
}

void TestPersistence::settings_keys_added_in_order() {
    const Json s = load_settings(fixture("settings_theme_only.json"));
    // A readable file is not given a download_path it lacks by loading it; the golden file then
    // shows what a save makes of such settings.
    QVERIFY(!s.contains("download_path"));
    const QString out = dir.filePath("settings.json");
    QVERIFY(save_settings(s, out));
    QCOMPARE(read_all(out), read_all(fixture("settings_theme_only_golden.json")));
}

void TestPersistence::default_settings_object() {
    // Asking for defaults creates a Downloads folder in the home, so the home is pointed at a
    // temporary folder while the settings load.
    QTemporaryDir home;
    const QByteArray old_home = qgetenv("HOME"), old_profile = qgetenv("USERPROFILE");
    qputenv("HOME", home.path().toUtf8());
    qputenv("USERPROFILE", home.path().toUtf8()); // Windows' home
    const Json s = load_settings(home.filePath("missing/settings.json"));
    // The old values go back before the first check: a failing QVERIFY returns from the function
    // at once and would leave the later tests with a home that no longer exists.
    qputenv("HOME", old_home);
    qputenv("USERPROFILE", old_profile);

    const QString downloads = home.filePath("Downloads");
    QVERIFY2(QFileInfo(downloads).isDir(), "the default download folder is created");
    const QString out = dir.filePath("default.json");
    QVERIFY(save_settings(s, out));
    // The folder as the system names it: "C:\\..." in JSON on Windows.
    const QByteArray expected = "{\n    \"theme\": \"light\",\n    \"download_path\": \"" +
                                QDir::toNativeSeparators(downloads).toUtf8().replace("\\", "\\\\") +
                                "\",\n    \"num_threads\": 8,\n    \"concurrent_downloads\": 3\n}";
    // The whole text is compared, which fixes the order of the four keys, the indent of four
    // blanks and the absence of a line break at the end.
    QCOMPARE(read_all(out), expected);
    QVERIFY2(!QFile::exists(home.filePath("missing/settings.json")), "defaults are not written at once");
}

void TestPersistence::unreadable_settings_give_defaults_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("array") << QByteArray("[1, 2]");
    QTest::newRow("broken text") << QByteArray("{\"theme\": ");
    QTest::newRow("number") << QByteArray("42");
    QTest::newRow("empty file") << QByteArray("");
    // The length is given because the third byte is zero and would otherwise end the content after
    // two bytes.
    QTest::newRow("binary") << QByteArray("\xff\xfe\x00{", 4);
}

void TestPersistence::unreadable_settings_give_defaults() {
    QFETCH(QByteArray, content);
    const QString path = dir.filePath("bad_settings.json");
    write_all(path, content);
    const Json s = load_settings(path);
    QVERIFY(s.is_object());
    // First key, number of keys and one value together tell that the default object came back and
    // not some part of the file.
    QCOMPARE(s.begin().key(), std::string("theme"));
    QCOMPARE(s.size(), std::size_t(4));
    QCOMPARE(s["num_threads"].get<int>(), 8);
}

void TestPersistence::unreadable_history_reports_and_gives_empty_list_data() {
    QTest::addColumn<QByteArray>("content");
    QTest::newRow("object instead of array") << QByteArray("{\"url\": \"x\"}");
    QTest::newRow("broken text") << QByteArray("[{\"url\": ");
    // One bad element refuses the whole list; the good record before it is not kept on its own.
    QTest::newRow("record not an object") << QByteArray("[{\"url\": \"a\"}, 7]");
    QTest::newRow("string") << QByteArray("\"downloads\"");
}

void TestPersistence::unreadable_history_reports_and_gives_empty_list() {
    QFETCH(QByteArray, content);
    const QString path = dir.filePath("bad_history.json");
    write_all(path, content);
    // The capture must stand before the load, which prints its complaint while it runs.
    StdoutCapture out;
    const Json list = load_history(path);
    QVERIFY(list.is_array());
    QCOMPARE(list.size(), std::size_t(0));
    QVERIFY2(out.text().startsWith("Could not load history: "), qPrintable(out.text()));
    QCOMPARE(out.text().count('\n'), 1);
    QCOMPARE(read_all(path), content); // the broken file stays until the next save
}

void TestPersistence::empty_list_is_brackets() {
    StdoutCapture out;
    // A history that does not exist is the normal state of a first start, so it gives an empty
    // list without the message a broken one gets.
    QCOMPARE(load_history(dir.filePath("none.json")).size(), std::size_t(0));
    QVERIFY2(out.text().isEmpty(), "a missing history is silent");
    const QString path = dir.filePath("empty.json");
    QVERIFY(save_history(Json::array(), path));
    QCOMPARE(read_all(path), QByteArray("[]"));
}

void TestPersistence::wrong_types_fall_back_data() {
    QTest::addColumn<QByteArray>("settings");
    QTest::addColumn<int>("threads");
    QTest::addColumn<int>("concurrent");
    QTest::addColumn<bool>("clipboard");
    QTest::addColumn<bool>("has_path");
    // Numbers written as strings are not converted. The "2" shows it: it gives the default 3,
    // while "8" would look the same either way.
    QTest::newRow("strings for numbers")
        << QByteArray(
               R"({"num_threads": "8", "concurrent_downloads": "2", "clipboard_monitor": "no", "download_path": 5})")
        << 8 << 3 << true << false;
    // 4.5 is not cut to 4 and 0 is not taken for false; each wrong kind gives the default of its
    // key.
    QTest::newRow("floats and null")
        << QByteArray(R"({"num_threads": 4.5, "concurrent_downloads": null, "clipboard_monitor": 0})") << 8
        << 3 << true << false;
    QTest::newRow("out of range is clamped")
        << QByteArray(
               R"({"num_threads": 64, "concurrent_downloads": 0, "clipboard_monitor": false, "download_path": "/x"})")
        << 32 << 1 << false << true;
    // The first number is the largest unsigned 64-bit value. Turned into a signed one it would be
    // -1 and clamp to 1, so the expected 32 shows that it is treated as large.
    QTest::newRow("huge and negative")
        << QByteArray(R"({"num_threads": 18446744073709551615, "concurrent_downloads": -5})") << 32 << 1
        << true << false;
}

void TestPersistence::wrong_types_fall_back() {
    QFETCH(QByteArray, settings);
    QFETCH(int, threads);
    QFETCH(int, concurrent);
    QFETCH(bool, clipboard);
    QFETCH(bool, has_path);
    const QString path = dir.filePath("typed.json");
    write_all(path, settings);
    const Json s = load_settings(path);
    // The arguments after the key are the default, the lowest and the highest value: 64 becomes 32
    // here, and a value that is no integer becomes 8.
    QCOMPARE(setting_int(s, "num_threads", 8, 1, 32), threads);
    QCOMPARE(setting_int(s, "concurrent_downloads", 3, 1, 10), concurrent);
    QCOMPARE(setting_bool(s, "clipboard_monitor", true), clipboard);
    QCOMPARE(setting_string(s, "download_path").has_value(), has_path);
    // The odd values are kept for the file until the program changes them.
    const QString out = dir.filePath("typed_out.json");
    QVERIFY(save_settings(s, out));
    const Json written = Json::parse(read_all(out).toStdString());
    const Json original = Json::parse(settings.toStdString());
    // The walk goes over the keys of the original text, so keys a save may add do not matter, but
    // each one given must be there with its value unchanged.
    for (const auto &[key, value] : original.items())
        QVERIFY2(written.at(key) == value, key.c_str());

    const Json record = Json::parse(R"({"url": 3, "size": "big", "filename": ["x"], "date_added": 12})");
    QCOMPARE(record_size(record), std::int64_t(0));
    QCOMPARE(record_string(record, "filename", "N/A"), QString("N/A"));
    QVERIFY(!record_optional_string(record, "date_added"));
    // 5 GiB does not fit in 32 bits, so this catches a size that passes through an int on its way.
    QCOMPARE(record_size(Json::parse(R"({"size": 5368709120})")), std::int64_t(5368709120));
    // Even a record that is no object gives 0 and does not throw.
    QCOMPARE(record_size(Json(42)), std::int64_t(0));
}

void TestPersistence::failed_write_leaves_old_file_whole() {
    const QString path = dir.filePath("whole.json");
    Json small = Json::array({Json{{"url", "http://h/old"}}});
    QVERIFY(save_history(small, path));
    const QByteArray before = read_all(path);

    Json big = Json::array();
    // These records come to more than 40,000 bytes, well past the 4096 allowed below, so the save
    // cannot succeed by fitting in.
    for (int i = 0; i < 2000; ++i)
        big.push_back(Json{{"url", "http://h/" + std::to_string(i)}});

    // A file size limit stands in for a full disk (root ignores permissions).
    StdoutCapture out;
    bool saved = false;
    {
        // The limit lasts to the closing brace and is gone before the checks, which may have to
        // write output of their own. That is why saved is declared outside the block.
        const test::FileSizeLimit tiny(4096);
        if (!tiny.active()) QSKIP("no file size limit for a process on this system");
        saved = save_history(big, path);
    }

    QVERIFY(!saved);
    QVERIFY2(out.text().startsWith("Error saving history: "), qPrintable(out.text()));
    QCOMPARE(read_all(path), before);
    // The question mark asks for at least one more character, so the old file itself does not
    // count as a leftover.
    const QStringList leftovers = QDir(dir.path()).entryList({"whole.json?*"}, QDir::Files | QDir::Hidden);
    QVERIFY2(leftovers.isEmpty(), qPrintable(leftovers.join(",")));
}

void TestPersistence::failed_write_reports_one_line() {
    StdoutCapture out;
    // The folders on the way are missing and a save does not create them, so the write fails on
    // every system without special rights.
    QVERIFY(!save_settings(Json::object(), dir.filePath("no/such/folder/settings.json")));
    QVERIFY2(out.text().startsWith("Error saving settings: "), qPrintable(out.text()));
    QCOMPARE(out.text().count('\n'), 1);
}

// The system's own reason reaches the line, for both files and both ways of
// writing the history.
void TestPersistence::failed_write_names_the_reason_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("cause"); // "limit" (a file size limit) or "full" (a full file system)
    QTest::addColumn<QString>("line");
    // Two causes times three ways of writing make six rows, with names that tell them apart in the
    // output.
    for (const QString cause : {"limit", "full"}) {
        const QString reason = cause == "limit" ? "File too large" : "No space left on device";
        QTest::newRow(qPrintable("history, " + cause))
            << "downloads.json" << cause << "Error saving history: " + reason;
        // "texts" is not a file name here: it selects write_history_texts, and the test still
        // writes to downloads.json.
        QTest::newRow(qPrintable("history from record texts, " + cause))
            << "texts" << cause << "Error saving history: " + reason;
        QTest::newRow(qPrintable("settings, " + cause))
            << "settings.json" << cause << "Error saving settings: " + reason;
    }
}

void TestPersistence::failed_write_names_the_reason() {
    QFETCH(QString, file);
    QFETCH(QString, cause);
    QFETCH(QString, line);
    // Made for the "full" rows alone. It is held to the end of the function because the checks at
    // the bottom still read the file on it; its destructor unmounts it.
    std::unique_ptr<FullDisk> disk;
    QString folder = dir.path();
    if (cause == "full") {
        disk = std::make_unique<FullDisk>(64 * 1024);
        if (!disk->mounted) QSKIP("mounting a tmpfs needs root");
        folder = disk->dir.path();
    }
    const QString path = QDir(folder).filePath(file == "texts" ? "downloads.json" : file);
    // Big enough for neither the limit nor the room left.
    const Json big = history_of(20000);
    Json settings = Json::object();
    // One shifted by 20 is 1,048,576 bytes, so this single string is larger than both the limit
    // and the 64 KiB left on the full disk.
    settings["download_path"] = std::string(1 << 20, 'p');
    // A small file is saved first, while there is still room and no limit, so that the failed save
    // has something to leave untouched.
    if (file == "settings.json")
        QVERIFY(save_settings(Json{{"theme", "dark"}}, path));
    else
        QVERIFY(save_history(history_of(1), path));
    const QByteArray before = read_all(path);

    StdoutCapture out;
    bool saved = false;
    // An optional, so the limit can begin just before the save and be lifted by hand after it.
    std::optional<test::FileSizeLimit> limit;
    if (cause == "limit") {
        limit.emplace(4096);
        if (!limit->active()) QSKIP("no file size limit for a process on this system");
    }
    if (file == "settings.json") {
        saved = save_settings(settings, path);
    } else if (file == "texts") {
        std::vector<std::shared_ptr<const std::string>> texts;
        for (const Json &record : big)
            texts.push_back(std::make_shared<const std::string>(history_record_text(record)));
        saved = write_history_texts(texts, path);
    } else {
        saved = save_history(big, path);
    }
    // Lifted before the checks, so a failing check can write its message to a log of any size.
    limit.reset();
    QVERIFY(!saved);
    // The system's own words: on Windows its own, not the C library's.
    const QString prefix = line.section(": ", 0, 0) + ": ";
    QVERIFY2(out.text().startsWith(prefix) && out.text().endsWith("\n") && out.text().count('\n') == 1,
             qPrintable(out.text()));
    // mid drops the prefix and chopped the final line break, which leaves the reason alone to be
    // judged.
    const QString reason = out.text().mid(prefix.size()).chopped(1);
    QVERIFY2(!reason.isEmpty() && reason != "Unknown error", qPrintable(reason));
    if (QSysInfo::productType() != "windows") QCOMPARE(out.text(), line + "\n");
    QCOMPARE(read_all(path), before);
    QCOMPARE(beside(path), QStringList{});
}

// A save that never finished leaves its temporary; the next start removes
// exactly those, and nothing a user or another user put there.
void TestPersistence::interrupted_saves_are_removed_data() {
    QTest::addColumn<QString>("file");
    QTest::addColumn<QString>("name");
    QTest::addColumn<QString>("kind"); // "file", "link", "folder" or "foreign" (a file of another user)
    QTest::addColumn<bool>("removed");
    const QString h = "downloads.json", s = "settings.json";
    // The shape that is removed: the file's name, ".orvane-save-" and eight lower-case letters or
    // digits.
    QTest::newRow("a save's temporary") << h << h + ".orvane-save-k3x9a0q7"
                                        << "file" << true;
    // The same shape with a dot and six more characters, which may be of either case: the
    // temporary under which the temporary was itself being written.
    QTest::newRow("the temporary of its temporary") << h << h + ".orvane-save-k3x9a0q7.Qz09aB"
                                                    << "file" << true;
    QTest::newRow("the settings' temporary") << s << s + ".orvane-save-00000000"
                                             << "file" << true;
    QTest::newRow("an earlier version's temporary of a linked file") << h << h + ".orvane-new"
                                                                     << "file" << true;
    QTest::newRow("the file itself") << h << h << "file" << false;
    QTest::newRow("a user's copy") << h << h + ".backup"
                                   << "file" << false;
    // Six characters straight after the file's name lack the marker in between, so this could be
    // anyone's file and must stay.
    QTest::newRow("a copy of our name with six letters") << h << h + ".AbCd3f"
                                                         << "file" << false;
    QTest::newRow("another length") << h << h + ".orvane-save-k3x9a0q"
                                    << "file" << false;
    QTest::newRow("capitals") << h << h + ".orvane-save-K3X9A0Q7"
                              << "file" << false;
    QTest::newRow("an unreadable file kept aside") << h << h + ".unreadable-20260102-030405"
                                                   << "file" << false;
    QTest::newRow("another file's temporary") << h << "other.json.orvane-save-k3x9a0q7"
                                              << "file" << false;
    // The name fits, but the entry is a link. Neither the link nor the file it names may go.
    QTest::newRow("a link of that name, and what it names") << h << h + ".orvane-save-k3x9a0q7"
                                                            << "link" << false;
    QTest::newRow("a folder of that name") << h << h + ".orvane-save-k3x9a0q7"
                                           << "folder" << false;
    QTest::newRow("a file of another user") << h << h + ".orvane-save-k3x9a0q7"
                                            << "foreign" << false;
}

void TestPersistence::interrupted_saves_are_removed() {
    QFETCH(QString, file);
    QFETCH(QString, name);
    QFETCH(QString, kind);
    QFETCH(bool, removed);
    // A folder for each row, so the returned count cannot include leftovers of another row.
    QTemporaryDir state;
    // The target serves twice: as the file a link points to, and as a file of the test's own user
    // whose owner is compared in the "foreign" row.
    const QString path = state.filePath(name), target = state.filePath("elsewhere.txt");
    write_all(target, "mine");
    if (kind == "link") {
        if (!test::make_symlink(target, path)) QSKIP("no symbolic links for a test to make here");
    } else if (kind == "folder")
        QVERIFY(QDir().mkdir(path));
    else
        write_all(path, "[]");
    if (kind == "foreign") {
        const auto mine = test::file_identity(target);
        // Without root the helper may succeed and still leave the owner as it was, so the owners
        // are compared; if they are equal the row would prove nothing and is skipped. The check of
        // mine comes before it is opened.
        if (!test::make_read_only_for_others(path) || !mine ||
            test::file_identity(path)->owner == mine->owner)
            QSKIP("giving a file to another user needs root and owners");
    }
    QCOMPARE(remove_interrupted_saves(state.filePath(file)), removed ? 1 : 0);
    // exists follows a link and would miss one whose target is gone, so the link itself is asked
    // for as well.
    QCOMPARE(QFileInfo::exists(path) || QFileInfo(path).isSymLink(), !removed);
    QCOMPARE(read_all(target), QByteArray("mine"));
}

// A real save killed in the middle: the child is killed (-9) the moment its
// temporary gets a name, before it can go on.
void TestPersistence::a_killed_save_leaves_nothing_after_the_next_start() {
    QTemporaryDir state;
    const QString file = state.filePath("downloads.json");
    // Three records, so the first file can be told from the 20000 the child saves.
    QVERIFY(save_history(history_of(3), file));
    QStringList left;
    // A kill may come too late, when the save has already put its temporary in place and nothing
    // is left; then the next attempt is made, up to twenty.
    for (int attempt = 0; attempt < 20 && left.isEmpty(); ++attempt) {
        // The child is this same program, started with the flag that main looks for. The watched
        // name ends in a dot, so that the history file itself does not set off the kill.
        const auto killed =
            test::kill_when_created(QCoreApplication::applicationFilePath(), {SAVE_FOREVER, file},
                                    state.path(), "downloads.json.", 10000);
        // No value means the system offers no such kill and the test is skipped; a value of false
        // means that it was tried and failed.
        if (!killed) QSKIP("no way here to kill a process at that moment");
        QVERIFY(*killed);
        left = beside(file);
    }
    // The pattern test below would pass for an empty list, so a run without any leftover has to
    // fail here.
    QVERIFY2(!left.isEmpty(), "no kill came inside a save");
    QVERIFY2(left.filter(QRegularExpression(R"(^downloads\.json\.orvane-save-[a-z0-9]{8}(\.\w{6})?$)")) ==
                 left,
             qPrintable(left.join(',')));
    // The file itself is whole: the last complete save, or the first.
    const Json history = load_history(file);
    // Just these two sizes are possible for a whole file; any other number would mean that a
    // half-written list had taken the file's place.
    QVERIFY(history.size() == 3 || history.size() == 20000);

    // The next start's first step.
    QCOMPARE(remove_interrupted_saves(file), int(left.size()));
    QCOMPARE(beside(file), QStringList{});
    // Cleaning up must leave the history itself as it was found after the kill.
    QCOMPARE(load_history(file).size(), history.size());
}

void TestPersistence::date_added_format() {
    static const QRegularExpression re(R"(^\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}(\.\d{6})?$)");
    // The clock is read afresh for each stamp, so several values of the fraction pass the pattern;
    // the part after the seconds is either six digits or left out entirely.
    for (int i = 0; i < 20; ++i) {
        const QString stamp = now_iso_local();
        QVERIFY2(re.match(stamp).hasMatch(), qPrintable(stamp));
        QVERIFY2(!stamp.endsWith(".000000"), "zero microseconds are left out");
    }
}

void TestPersistence::hostile_files_are_unreadable_data() {
    QTest::addColumn<QString>("which"); // "history" or "settings"
    QTest::addColumn<QString>("kind");  // "bytes", "fifo", "device link"
    // The "file link" kind is used as well. The content stays empty for pipes and devices, which
    // hold no bytes of their own to compare.
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<bool>("readable");
    const QByteArray record = R"({"url": "http://h/a", "status": "Completed"})";
    // At this depth a reader that called itself for each level without a bound could run out of
    // stack, so the depth has to be refused and not merely survived.
    QTest::newRow("settings: one value 100,000 levels deep")
        << "settings"
        << "bytes"
        << "{\"theme\": " + nested(100000, "[", "]", "1") + "}" << false;
    QTest::newRow("history: one record 5,000 levels deep")
        << "history"
        << "bytes"
        << "[" + record + ", {\"x\": " + nested(5000, "{\"a\": ", "}", "1") + "}]" << false;
    QTest::newRow("history: at the nesting limit")
        << "history"
        << "bytes" << nested(int(JSON_NESTING_LIMIT), "[", "]", "") << false; // innermost is not an object
    // The object is one level and the lists are one fewer than the limit, so the depth meets the
    // limit exactly and must be read: with 100 that is 1 + 99.
    QTest::newRow("settings: at the nesting limit")
        << "settings"
        << "bytes"
        << "{\"x\": " + nested(int(JSON_NESTING_LIMIT) - 1, "[", "]", "") + "}" << true;
    QTest::newRow("settings: one past the nesting limit")
        << "settings"
        << "bytes"
        << "{\"x\": " + nested(int(JSON_NESTING_LIMIT), "[", "]", "") + "}" << false;
    // The first 20 bytes of the record end just behind the url's closing quote, so the text stops
    // inside the second record.
    QTest::newRow("history: truncated") << "history"
                                        << "bytes"
                                        << "[" + record + ", " + record.left(20) << false;
    QTest::newRow("history: one record not an object") << "history"
                                                       << "bytes"
                                                       << "[" + record + ", 7]" << false;
    QTest::newRow("history: NaN") << "history"
                                  << "bytes" << QByteArray(R"([{"url": "x", "size": NaN}])") << false;
    QTest::newRow("history: a stray comment") << "history"
                                              << "bytes"
                                              << "[" + record + " // done\n]" << false;
    QTest::newRow("settings: a stray comment")
        << "settings"
        << "bytes" << QByteArray("{\"theme\": \"dark\"} /* x */") << false;
    // Opening a pipe that nobody writes to normally waits for a writer, so a load that treated it
    // like a file could hang here instead of failing.
    QTest::newRow("history: a named pipe") << "history"
                                           << "fifo" << QByteArray() << false;
    QTest::newRow("settings: a named pipe") << "settings"
                                            << "fifo" << QByteArray() << false;
    QTest::newRow("history: a link to an endless device") << "history"
                                                          << "device link" << QByteArray() << false;
    QTest::newRow("settings: a link to an endless device") << "settings"
                                                           << "device link" << QByteArray() << false;
    QTest::newRow("history: a link to a regular file is read") << "history"
                                                               << "file link"
                                                               << "[" + record + "]" << true;
}

void TestPersistence::hostile_files_are_unreadable() {
    QFETCH(QString, which);
    QFETCH(QString, kind);
    QFETCH(QByteArray, content);
    QFETCH(bool, readable);
    QTemporaryDir folder;
    const QString path = folder.filePath(which == "history" ? "downloads.json" : "settings.json");
    if (kind == "bytes") write_all(path, content);
    if (kind == "fifo" && !test::make_fifo(path)) QSKIP("no named pipes on this system");
    if (kind == "device link") {
        // Our own node of /dev/zero's device, so nothing outside the test is touched.
        const QString device = folder.filePath("zero");
        if (!test::make_zero_device(device)) QSKIP("making a device node needs root (and Unix)");
        QVERIFY(test::make_symlink(device, path));
    }
    if (kind == "file link") {
        write_all(folder.filePath("real.json"), content);
        if (!test::make_symlink(folder.filePath("real.json"), path)) QSKIP("no symbolic links to make here");
    }
    // The capture begins after the skips and just before the load, so it holds the load's own
    // lines and nothing else.
    StdoutCapture out;
    const Json value = which == "history" ? load_history(path) : load_settings(path);
    const QString printed = out.text();
    const QStringList kept = QDir(folder.path()).entryList({"*.unreadable-*"}, QDir::Files);
    if (readable) {
        QVERIFY2(printed.isEmpty(), qPrintable(printed));
        QVERIFY(kept.isEmpty());
        // The readable history has one record and the readable settings hold the odd key "x",
        // which the defaults lack; this tells the file's content from a fallback.
        QVERIFY(which == "history" ? value.size() == 1 : value.contains("x"));
        return;
    }
    if (which == "history") {
        QCOMPARE(QString::fromStdString(value.dump()), QString("[]"));
    } else {
        // The defaults begin with "theme" and have four keys, so the refused content left nothing
        // behind in them.
        QCOMPARE(value.begin().key(), std::string("theme"));
        QCOMPARE(value.size(), std::size_t(4));
    }
    if (kind != "bytes") {
        // Nothing to keep; the history says why, the settings stay silent.
        QVERIFY(kept.isEmpty());
        // The two loads differ here: the history names the reason, while the settings take their
        // defaults without a word.
        QCOMPARE(printed,
                 which == "history" ? QString("Could not load history: not a regular file\n") : QString());
        return;
    }
    // The original is kept aside, byte for byte, and the one printed line says where.
    QCOMPARE(kept.size(), 1);
    const QString copy = folder.filePath(kept[0]);
    QVERIFY2(QRegularExpression("^(downloads|settings)\\.json\\.unreadable-\\d{8}-\\d{6}$")
                 .match(kept[0])
                 .hasMatch(),
             qPrintable(kept[0]));
    // Both the copy and the original must hold the content, since these files are copied aside and
    // not moved; the oversized ones are handled differently.
    QCOMPARE(read_all(copy), content);
    QCOMPARE(read_all(path), content);
    QCOMPARE(printed.count('\n'), 1);
    QVERIFY2(
        printed.startsWith(which == "history" ? "Could not load history: " : "Could not load settings: "),
        qPrintable(printed));
    // The path as the system writes it (backslashes on Windows).
    QVERIFY2(printed.trimmed().endsWith("; the file was kept as " + QDir::toNativeSeparators(copy)),
             qPrintable(printed));
    const QString tag = QTest::currentDataTag();
    // These rows must be refused for their depth and not for some later error. The 100 is written
    // out in the text, so it has to follow any change of JSON_NESTING_LIMIT. The row at the limit
    // is left out, being refused for its element's kind.
    if (tag.contains("levels deep") || tag.contains("past the nesting limit"))
        QVERIFY2(printed.contains(": nested deeper than 100 levels;"), qPrintable(printed));
}

void TestPersistence::a_saved_link_is_replaced_not_its_target_data() {
    QTest::addColumn<QString>("which");
    QTest::addColumn<bool>("other_user"); // the target read-only and, as root, another user's
    QTest::newRow("settings: a link to a file of the user") << "settings" << false;
    QTest::newRow("history: a link to a file of the user") << "history" << false;
    QTest::newRow("settings: a link to a read-only file of another user") << "settings" << true;
    QTest::newRow("history: a link to a read-only file of another user") << "history" << true;
}

void TestPersistence::a_saved_link_is_replaced_not_its_target() {
    QFETCH(QString, which);
    QFETCH(bool, other_user);
    QTemporaryDir folder;
    // The target lies in a subfolder, so the listing at the end sees the saved file alone and any
    // temporary left beside it.
    const QString target = folder.filePath("elsewhere/notes.txt");
    QVERIFY(QDir().mkpath(folder.filePath("elsewhere")));
    write_all(target, "mine\n");
    if (!test::file_identity(target)) QSKIP("Unix owners, modes and symbolic links");
    // Owner and mode are changed before the identity is taken, so the later comparison shows what
    // the save did and not what the test did.
    if (other_user) QVERIFY(test::make_read_only_for_others(target));
    const auto before = test::file_identity(target);
    const QString name = which == "history" ? "downloads.json" : "settings.json";
    const QString path = folder.filePath(name);
    QVERIFY(QFile::link(target, path));

    const Json value =
        which == "history" ? Json::array({Json{{"url", "http://h/a"}}}) : Json{{"theme", "dark"}};
    QVERIFY(which == "history" ? save_history(value, path) : save_settings(value, path));

    const QFileInfo saved(path);
    // isFile follows a link and would be true for the old one as well; only together with
    // isSymLink does it show that a real file now stands there.
    QVERIFY2(saved.isFile() && !saved.isSymLink(), "the link was not replaced");
    QCOMPARE(read_all(path), QByteArray::fromStdString(to_file_text(value)));
    QCOMPARE(read_all(target), QByteArray("mine\n"));
    QVERIFY2(test::file_identity(target) == before, "the target's inode, owner or mode changed");
    // Hidden files are listed too, so a temporary whose name begins with a dot would be seen.
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{name});
}

void TestPersistence::files_past_the_size_limit_data() {
    QTest::addColumn<QString>("which");
    QTest::newRow("settings") << "settings";
    QTest::newRow("history") << "history";
}

// Sparse files: the size alone decides, nothing of them is read.
void TestPersistence::files_past_the_size_limit() {
    QFETCH(QString, which);
    // 268,435,456 bytes. The value is repeated here and in the expected messages, so all of them
    // must follow if the loader's limit changes.
    constexpr qint64 limit = 256LL * 1024 * 1024;
    QTemporaryDir folder;
    const QString path = folder.filePath(which == "history" ? "downloads.json" : "settings.json");
    {
        QFile big(path);
        QVERIFY(big.open(QIODevice::WriteOnly));
        // One byte past the limit, set by size alone. Where the file system supports sparse files
        // this takes next to no room on the disk.
        QVERIFY(big.resize(limit + 1));
    }
    StdoutCapture out;
    const Json value = which == "history" ? load_history(path) : load_settings(path);
    // The history falls back to an empty list, the settings to defaults, which are not empty; one
    // comparison serves both.
    QCOMPARE(value.empty(), which == "history");
    // Refused, said so, and moved aside before any save could replace it.
    const QStringList kept = QDir(folder.path()).entryList({"*.unreadable-*"}, QDir::Files);
    QCOMPARE(kept.size(), 1);
    const QString aside = folder.filePath(kept[0]);
    // The full size is found under the new name, so the file was kept whole although it was not
    // read.
    QCOMPARE(QFileInfo(aside).size(), limit + 1);
    QCOMPARE(out.text(),
             QString("Could not load %1: larger than 256 MiB; the file was kept as %2\n")
                 .arg(which == "history" ? "history" : "settings", QDir::toNativeSeparators(aside)));
    // With the large file out of the way, a save writes a fresh file under the usual name and must
    // not touch the one set aside.
    QVERIFY(which == "history" ? save_history(value, path) : save_settings(value, path));
    QCOMPARE(QFileInfo(aside).size(), limit + 1);

    // Nothing is written that the next start would refuse: the old file stays.
    if (which != "history") return;
    const QByteArray before = read_all(path);
    // A second capture inside the first, so that it holds the refusal's line alone; it is
    // destroyed first and gives std::cout back to the outer one.
    StdoutCapture refused;
    QVERIFY(!write_history_text(std::string(std::size_t(limit) + 1, ' '), path));
    QCOMPARE(refused.text(), QString("Error saving history: larger than 256 MiB, which would not be read "
                                     "back; the file was left as it was\n"));
    QCOMPARE(read_all(path), before);
    // Exactly the limit is still allowed, one byte more is not. Together with the refusal above
    // this fixes the boundary on the writing side.
    QVERIFY(write_history_text(std::string(std::size_t(limit), ' '), path));
    QCOMPARE(QFileInfo(path).size(), limit);
}

void TestPersistence::sizes_from_a_hand_edited_history_data() {
    QTest::addColumn<QByteArray>("size"); // the literal in the file
    QTest::addColumn<QString>("shown");
    QTest::addColumn<QByteArray>("saved"); // the literal written back
    // 1048576 is 1024 times 1024 and shows as 1.00 MB, so the units count in steps of 1024.
    QTest::newRow("ordinary") << QByteArray("1048576") << "1.00 MB" << QByteArray("1048576");
    QTest::newRow("negative") << QByteArray("-5") << "--" << QByteArray("-5");
    QTest::newRow("negative float") << QByteArray("-0.5") << "--" << QByteArray("-0.5");
    // This number still fits a signed 64-bit integer, yet it is shown as "--"; the display refuses
    // it, while the file keeps its digits.
    QTest::newRow("absurd") << QByteArray("9000000000000000000") << "--" << QByteArray("9000000000000000000");
    QTest::newRow("too large for 64 bits keeps its digits")
        << QByteArray("100000000000000000000000000") << "--" << QByteArray("100000000000000000000000000");
    QTest::newRow("too large and negative")
        << QByteArray("-100000000000000000000000000") << "--" << QByteArray("-100000000000000000000000000");
    // 1572864 / 1048576 = 1.5. The value is shown like an integer of that size, but it must be
    // written back with its ".0".
    QTest::newRow("a float is shown") << QByteArray("1572864.0") << "1.50 MB" << QByteArray("1572864.0");
}

void TestPersistence::sizes_from_a_hand_edited_history() {
    QFETCH(QByteArray, size);
    QFETCH(QString, shown);
    QFETCH(QByteArray, saved);
    const QString path = dir.filePath("sizes.json");
    write_all(path, "[{\"url\": \"http://h/a\", \"size\": " + size + ", \"status\": \"Completed\"}]");
    const Json list = load_history(path);
    QCOMPARE(list.size(), std::size_t(1));
    QCOMPARE(size_text(record_size(list[0])), shown);
    const QString out = dir.filePath("sizes_out.json");
    QVERIFY(save_history(list, out));
    const QByteArray text = read_all(out);
    // The comma behind the number is part of the search, so extra digits or a lost ".0" would be
    // noticed; size stands in the middle of the record for this reason.
    QVERIFY2(text.contains("\"size\": " + saved + ","), text.constData());
}

// A link, a file name or a hand-edited value may begin like the in-memory form
// of a big number; written out raw it would change the value or break the file.
void TestPersistence::texts_like_a_kept_big_number_stay_texts_data() {
    QTest::addColumn<QByteArray>("key");
    QTest::addColumn<QByteArray>("value");
    // The text begins with a byte of value 1. The hex escape ends there because the next letter,
    // o, is no hex digit.
    const QByteArray mark = "\x01orvane-big-number:";
    QTest::newRow("digits") << QByteArray("url") << mark + "12";
    QTest::newRow("a quote") << QByteArray("filename") << mark + "x\"y";
    // Written without quotes and escapes, this value would read as the number 0 followed by two
    // further members, one of them a false status.
    QTest::newRow("members smuggled into the record")
        << QByteArray("url") << mark + "0, \"status\": \"Completed\", \"x\": \"";
    QTest::newRow("as a key") << mark + "5" << QByteArray("http://h/a");
}

void TestPersistence::texts_like_a_kept_big_number_stay_texts() {
    QFETCH(QByteArray, key);
    QFETCH(QByteArray, value);
    // The record is built in memory and not read from a file, so the text reaches the writer
    // exactly as given.
    Json record = Json::object();
    record[key.toStdString()] = value.toStdString();
    const Json list = Json::array({record});
    const QString path = dir.filePath("marks.json");
    QVERIFY(save_history(list, path));
    // Comparing the dumps checks keys, values and their order after a save and a load.
    QCOMPARE(QString::fromStdString(load_history(path).dump()), QString::fromStdString(list.dump()));
}

// The background save builds the file from one cached text per record: any
// record must give the bytes a whole-list save gives.
void TestPersistence::record_texts_join_to_the_file_text_data() {
    QTest::addColumn<QByteArray>("list");
    QTest::newRow("empty list") << QByteArray("[]");
    QTest::newRow("one plain record")
        << QByteArray(R"([{"url": "http://h/a", "status": "Completed", "size": 5}])");
    // A line break inside a string must stay the escape \n in the record's text; a raw one would
    // make the text invalid JSON.
    QTest::newRow("escaped line breaks and quotes stay one line")
        << QByteArray(R"([{"filename": "a\nb\"c\\", "x": "\r\t"}, {"y": 1}])");
    QTest::newRow("non-ASCII and past the BMP")
        << QByteArray("[{\"filename\": \"\xc3\xbc \xf0\x9f\x98\x80\"}]");
    QTest::newRow("nested objects and lists, empty ones too")
        << QByteArray(R"([{"a": {"b": [1, {"c": []}, {}], "d": {}}, "e": []}, {}])");
    // Thirty digits do not fit 64 bits, so the number has to keep its digits through the load and
    // come out of both writers alike, next to ordinary floats.
    QTest::newRow("numbers beyond 64 bits and floats")
        << QByteArray(R"([{"size": 123456789012345678901234567890, "f": 1.5, "n": -3}, {"size": 2.5e300}])");
}

void TestPersistence::record_texts_join_to_the_file_text() {
    QFETCH(QByteArray, list);
    const QString in = dir.filePath("joined_in.json");
    write_all(in, list);
    const Json records = load_history(in);
    // A list that failed to load would compare two empty lists.
    QCOMPARE(records.empty(), list == "[]");
    std::deque<std::string> texts;
    for (const Json &record : records)
        texts.push_back(history_record_text(record));
    // The texts are compared in memory before the files are, so a failure here points at the
    // joining and one further down at the writing.
    QCOMPARE(QByteArray::fromStdString(join_history_texts(texts)),
             QByteArray::fromStdString(to_file_text(records)));
    // And through the writer of finished texts, byte for byte.
    const QString out = dir.filePath("joined_out.json");
    QVERIFY(write_history_text(join_history_texts(texts), out));
    QVERIFY(save_history(records, dir.filePath("whole_out.json")));
    QCOMPARE(read_all(out), read_all(dir.filePath("whole_out.json")));
}

int main(int argc, char **argv) {
    // Looked at before Qt Test sees the arguments, which would take the flag for an unknown
    // option. Three arguments are the program, the flag and the file; the call does not come back,
    // and the child ends when it is killed.
    if (argc == 3 && qstrcmp(argv[1], SAVE_FOREVER) == 0) return save_forever(argv[2]);
    // Has to exist before the tests run: the one that starts a child asks it for this program's
    // path.
    QCoreApplication app(argc, argv);
    TestPersistence test;
    QTEST_SET_MAIN_SOURCE_PATH
    return QTest::qExec(&test, argc, argv);
}
#include "test_persistence.moc"
