// Moving a finished file into the download folder: never over an existing
// entry, never onto a name another download of this or another process writes.
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>
#include <thread>

#include "orvane/transfer/engine/claimed_move.h"
#include "orvane/transfer/engine/download_engine.h"
#include "orvane/transfer/engine/file_system.h"
#include "orvane/transfer/engine/path_claims.h"
#include "tests/support/system_faults.h"

using namespace orvane;

namespace {
// True only when the whole content was accepted by write().
bool write_file(const QString &path, const QByteArray &content) {
    QFile f(path);
    return f.open(QIODevice::WriteOnly) && f.write(content) == content.size();
}
QByteArray read_file(const QString &path) {
    QFile f(path);
    // The marker text keeps a missing file apart from an empty one in a comparison.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("<missing>");
}
} // namespace

// Each data row occupies the wanted name in a different way and gives the name the move should
// choose instead. The second test covers names and folders that must be refused with the source
// left in place.
class TestClaimedMove : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void moves_to_a_free_name_data();
    void moves_to_a_free_name();
    void refuses_bad_names();
};

void TestClaimedMove::moves_to_a_free_name_data() {
    QTest::addColumn<QString>("taken"); // how "a.mp4" (and maybe "a (1).mp4") is taken
    QTest::addColumn<QString>("expected");
    QTest::newRow("free") << ""
                          << "a.mp4";
    QTest::newRow("a file of that name") << "file"
                                         << "a (1).mp4";
    // With both "a.mp4" and "a (1).mp4" present, the counter has to go on to 2.
    QTest::newRow("a file and its first alternative") << "two files"
                                                      << "a (2).mp4";
    QTest::newRow("a dangling link is an entry too, never replaced") << "dangling link"
                                                                     << "a (1).mp4";
    QTest::newRow("a folder of that name") << "folder"
                                           << "a (1).mp4";
    QTest::newRow("another download of this process writes it") << "claimed by a thread"
                                                                << "a (1).mp4";
    QTest::newRow("another process writes it (its lock file is held)") << "locked"
                                                                       << "a (1).mp4";
}

// Sets up the obstacle named by the row, moves the file once, then checks the new name, the
// content and that the obstacle is untouched.
void TestClaimedMove::moves_to_a_free_name() {
    QFETCH(QString, taken);
    QFETCH(QString, expected);
    QTemporaryDir dir;
    const QString folder = dir.filePath("dl"), staging = dir.filePath("dl/.own");
    // mkpath also creates the parent "dl", so the download folder exists from here on.
    QVERIFY(QDir().mkpath(staging));
    const QString source = staging + "/a.mp4";
    QVERIFY(write_file(source, "new"));
    const QString target = folder + "/a.mp4";
    if (taken == "file" || taken == "two files") QVERIFY(write_file(target, "old"));
    if (taken == "two files") QVERIFY(write_file(folder + "/a (1).mp4", "older"));
    // The link points to a name that does not exist. A check that follows links would call the
    // target free, so this row shows that the entry itself counts.
    if (taken == "dangling link" && !orvane::test::make_symlink(dir.filePath("nowhere"), target))
        QSKIP("no symbolic links to make here");
    if (taken == "folder") QVERIFY(QDir().mkpath(target));

    std::thread holder;
    std::atomic<bool> claimed{false}, release{false};
    if (taken == "claimed by a thread") {
        // The claim lives on another thread's stack and lasts until release is set, so it is held
        // during the whole move.
        holder = std::thread([&] {
            PathClaim claim(target.toStdString());
            claimed = claim.held();
            while (!release)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
        });
        // Waits for the claim; without this the move could run first and find the name free.
        QTRY_VERIFY(claimed);
    }
    int lock = -1;
    // Holds the lock file beside the target, the sign by which another process would show that it
    // is writing there. No "a.mp4" exists in this row, so only the lock can turn the move away.
    if (taken == "locked") QVERIFY((lock = fs::try_lock_file((target + LOCK_SUFFIX).toStdString())) >= 0);

    const std::string name = move_into_folder(source.toStdString(), folder.toStdString(), "a.mp4");
    QCOMPARE(QString::fromStdString(name), expected);
    QCOMPARE(read_file(folder + "/" + expected), QByteArray("new"));
    // The file was moved, not copied: nothing stays in the staging folder.
    QVERIFY(!QFileInfo::exists(source));
    if (taken == "file" || taken == "two files") QCOMPARE(read_file(target), QByteArray("old"));
    if (taken == "two files") QCOMPARE(read_file(folder + "/a (1).mp4"), QByteArray("older"));
    if (taken == "dangling link") QVERIFY(QFileInfo(target).isSymLink());
    // No lock file of ours is left behind.
    QVERIFY(!QFileInfo::exists(folder + "/" + expected + LOCK_SUFFIX));

    // Must come before the join, since the holder thread loops until it sees the flag.
    release = true;
    if (holder.joinable()) holder.join();
    if (lock >= 0) fs::unlock_file(lock, (target + LOCK_SUFFIX).toStdString());
}

void TestClaimedMove::refuses_bad_names() {
    QTemporaryDir dir;
    const QString source = dir.filePath("a.mp4");
    QVERIFY(write_file(source, "x"));
    // Empty and dot names are no file names, and the last two would lead out of the folder or into
    // a subfolder.
    for (const char *bad : {"", ".", "..", "../a.mp4", "sub/a.mp4"}) {
        QVERIFY_THROWS_EXCEPTION(DownloadError,
                                 move_into_folder(source.toStdString(), dir.path().toStdString(), bad));
        // Checked after each name, so a refusal that lost the file is caught at the name that
        // caused it.
        QVERIFY(QFileInfo::exists(source));
    }
    // A folder that is not there: the system's reason, the file kept.
    try {
        // The target folder is never created here, so the move has to fail.
        move_into_folder(source.toStdString(), dir.filePath("missing").toStdString(), "a.mp4");
        QFAIL("no failure");
    } catch (const DownloadError &e) {
        // The message must carry the system's own text, not just the exception type.
        QVERIFY2(QString(e.what()).contains("No such file or directory"), e.what());
    }
    QVERIFY(QFileInfo::exists(source));
}

QTEST_GUILESS_MAIN(TestClaimedMove)
#include "test_claimed_move.moc"
