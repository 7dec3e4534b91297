// The background history writer: what it leaves on disk, in which order.
#include <QFile>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <sys/resource.h>
#include <sys/stat.h>

#include "orvane/state/history_writer.h"
#include "orvane/state/persistence.h"

using namespace orvane;

namespace {
QByteArray read_all(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return {};
    return f.readAll();
}

// Large enough that its write is still going on when the test goes on.
std::string big_text(char fill) {
    return "[\n    \"" + std::string(64 << 20, fill) + "\"\n]";
}

// Receives `saved` on this thread, queued, as the rows do.
struct SavedCounter : QObject {
    QList<bool> results;
    explicit SavedCounter(HistoryWriter &writer) {
        connect(
            &writer, &HistoryWriter::saved, this, [this](bool ok) { results << ok; }, Qt::QueuedConnection);
    }
};
} // namespace

class TestHistoryWriter : public QObject {
    Q_OBJECT
    QTemporaryDir dir;

private Q_SLOTS:
    void background_save_writes_the_text_and_reports();
    void background_save_of_record_texts_writes_the_whole_file();
    void failed_background_save_reports_false();
    void background_save_replaces_the_file_whole_data();
    void background_save_replaces_the_file_whole();
    void save_now_wins_over_the_save_in_flight();
    void save_now_drops_an_older_waiting_text();
    void destruction_finishes_the_save_in_flight();
};

void TestHistoryWriter::background_save_writes_the_text_and_reports() {
    const QString path = dir.filePath("a.json");
    HistoryWriter writer(path);
    SavedCounter counter(writer);
    writer.save_in_background("[\n    {}\n]");
    QTRY_COMPARE_WITH_TIMEOUT(counter.results, QList<bool>{true}, 10000);
    QCOMPARE(read_all(path), QByteArray("[\n    {}\n]"));
    writer.save_in_background("[]");
    QTRY_COMPARE_WITH_TIMEOUT(counter.results.size(), 2, 10000);
    QCOMPARE(read_all(path), QByteArray("[]"));
}

// The texts of each record, handed over shared, give the file of the whole
// list byte for byte, as one text does.
void TestHistoryWriter::background_save_of_record_texts_writes_the_whole_file() {
    Json list = Json::array();
    list.push_back({{"url", "http://h/\u00e9 \"x\""}, {"status", "Completed"}, {"size", 5}});
    list.push_back({{"url", "http://h/b"}, {"nested", {{"a", Json::array({1, 2})}}}});
    list.push_back(Json::object());
    std::vector<std::shared_ptr<const std::string>> texts;
    for (const Json &record : list)
        texts.push_back(std::make_shared<const std::string>(history_record_text(record)));
    const QString path = dir.filePath("parts.json");
    HistoryWriter writer(path);
    SavedCounter counter(writer);
    writer.save_in_background(texts);
    QTRY_COMPARE_WITH_TIMEOUT(counter.results, QList<bool>{true}, 10000);
    QCOMPARE(read_all(path), QByteArray::fromStdString(to_file_text(list)));
    writer.save_in_background(std::vector<std::shared_ptr<const std::string>>{});
    QTRY_COMPARE_WITH_TIMEOUT(counter.results.size(), 2, 10000);
    QCOMPARE(read_all(path), QByteArray::fromStdString(to_file_text(Json::array())));
    // The same bytes when written at once.
    QVERIFY(writer.save_now(texts));
    QCOMPARE(read_all(path), QByteArray::fromStdString(to_file_text(list)));
    QVERIFY(writer.save_now(std::vector<std::shared_ptr<const std::string>>{}));
    QCOMPARE(read_all(path), QByteArray::fromStdString(to_file_text(Json::array())));
}

void TestHistoryWriter::failed_background_save_reports_false() {
    HistoryWriter writer(dir.filePath("missing-folder/a.json"));
    SavedCounter counter(writer);
    writer.save_in_background("[]");
    QTRY_COMPARE_WITH_TIMEOUT(counter.results, QList<bool>{false}, 10000);
}

void TestHistoryWriter::background_save_replaces_the_file_whole_data() {
    QTest::addColumn<int>("mode"); // of the file before the save; -1: none yet
    QTest::addColumn<bool>("full_disk");
    QTest::newRow("a file of the usual mode keeps it") << 0644 << false;
    QTest::newRow("a private file stays private") << 0600 << false;
    QTest::newRow("a file shared with the group keeps its mode") << 0640 << false;
    QTest::newRow("a new file is private") << -1 << false;
    QTest::newRow("a full disk leaves the old file whole") << 0644 << true;
}

// Not synced, but whole: a new file beside the old one, renamed over it with
// the old one's mode; nothing else is left in the folder, whatever happens.
void TestHistoryWriter::background_save_replaces_the_file_whole() {
    QFETCH(int, mode);
    QFETCH(bool, full_disk);
    QTemporaryDir folder;
    const QString path = folder.filePath("downloads.json");
    const QByteArray before = "[\n    {}\n]";
    if (mode >= 0) {
        QFile f(path);
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(before);
        f.close();
        QCOMPARE(::chmod(path.toLocal8Bit().constData(), mode_t(mode)), 0);
    }
    std::vector<RecordText> texts;
    for (int i = 0; i < 2000; ++i)
        texts.push_back(make_record_text(history_record_text({{"url", "http://h/" + std::to_string(i)}})));
    rlimit old{};
    if (full_disk) {
        // A file size limit stands in for a full disk (root ignores permissions).
        std::signal(SIGXFSZ, SIG_IGN);
        getrlimit(RLIMIT_FSIZE, &old);
        rlimit tiny = old;
        tiny.rlim_cur = 4096;
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &tiny), 0);
    }
    {
        HistoryWriter writer(path);
        SavedCounter counter(writer);
        writer.save_in_background(texts);
        QTRY_COMPARE_WITH_TIMEOUT(counter.results.size(), 1, 10000);
        if (full_disk) setrlimit(RLIMIT_FSIZE, &old);
        QCOMPARE(counter.results.first(), !full_disk);
    }
    QCOMPARE(read_all(path), full_disk ? before : QByteArray::fromStdString(join_history_texts(texts)));
    struct stat st {};
    QCOMPARE(::stat(path.toLocal8Bit().constData(), &st), 0);
    QCOMPARE(int(st.st_mode & 0777), mode >= 0 ? mode : 0600);
    QCOMPARE(QDir(folder.path()).entryList(QDir::Files | QDir::Hidden), QStringList{"downloads.json"});
}

// A save at quit or after a delete must not be overwritten by an older
// background save that was still writing.
void TestHistoryWriter::save_now_wins_over_the_save_in_flight() {
    const QString path = dir.filePath("b.json");
    HistoryWriter writer(path);
    SavedCounter counter(writer);
    writer.save_in_background(big_text('x'));
    QVERIFY(writer.save_now("[]"));
    QCOMPARE(read_all(path), QByteArray("[]"));
    QTRY_COMPARE_WITH_TIMEOUT(counter.results, QList<bool>{true}, 10000);
    QCOMPARE(read_all(path), QByteArray("[]"));
    QVERIFY(!QFile::exists(path + ".tmp"));
}

void TestHistoryWriter::save_now_drops_an_older_waiting_text() {
    const QString path = dir.filePath("c.json");
    {
        HistoryWriter writer(path);
        SavedCounter counter(writer);
        // The first most likely keeps the thread busy, so the second is still
        // waiting when save_now comes: neither may land after it, and the
        // owner still hears of its hand-over.
        writer.save_in_background(big_text('x'));
        writer.save_in_background(big_text('y'));
        QVERIFY(writer.save_now("[]"));
        QTRY_VERIFY_WITH_TIMEOUT(!counter.results.isEmpty(), 10000);
    }
    QCOMPARE(read_all(path), QByteArray("[]"));
}

void TestHistoryWriter::destruction_finishes_the_save_in_flight() {
    const QString path = dir.filePath("d.json");
    const std::string text = big_text('z');
    {
        HistoryWriter writer(path);
        writer.save_in_background(text);
    }
    QCOMPARE(read_all(path).size(), qsizetype(text.size()));
}

QTEST_GUILESS_MAIN(TestHistoryWriter)
#include "test_history_writer.moc"
