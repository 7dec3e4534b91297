// The lock of the app data folder against real processes: holders that end
// however they end, and files that are not what a lock file should be.
#include <QTemporaryDir>
#include <QtTest>
#include <csignal>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "common/instance_lock.h"
#include "tests/support/loopback.h"

using namespace orvane;

namespace {
// A child that takes the lock, says so through a pipe, and then sleeps
// until it is ended.
pid_t holder(const std::string &path) {
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    const pid_t pid = ::fork();
    if (pid == 0) {
        std::signal(SIGTERM, SIG_DFL); // not the test's crash report
        ::close(ready[0]);
        InstanceLock lock;
        const char ok = lock.take(path) == LockResult::taken ? 1 : 0;
        [[maybe_unused]] const auto n = ::write(ready[1], &ok, 1);
        for (;;)
            ::pause();
    }
    ::close(ready[1]);
    char ok = 0;
    const bool taken = ::read(ready[0], &ok, 1) == 1 && ok == 1;
    ::close(ready[0]);
    if (!taken) {
        ::kill(pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return -1;
    }
    return pid;
}
} // namespace

class TestInstanceLock : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void holder_ends_data();
    void holder_ends();
    void second_lock_of_one_process_is_held_too();
    void not_a_lock_file_data();
    void not_a_lock_file();
};

void TestInstanceLock::holder_ends_data() {
    QTest::addColumn<int>("signal");
    QTest::newRow("ended (SIGTERM)") << int(SIGTERM);
    QTest::newRow("killed (SIGKILL)") << int(SIGKILL);
}

// While a process holds the lock, others find it held with its id; once it
// has ended, however, the next one takes it.
void TestInstanceLock::holder_ends() {
    QFETCH(int, signal);
    QTemporaryDir dir;
    const std::string path = lock_path(dir.path().toStdString(), INSTANCE_LOCK_NAME);
    QCOMPARE(lock_holder(path).held, false); // no file yet
    const pid_t pid = holder(path);
    QVERIFY(pid > 0);
    const LockHolder held = lock_holder(path);
    QCOMPARE(held.held, true);
    QCOMPARE(held.pid, static_cast<long long>(pid));
    InstanceLock mine;
    QCOMPARE(mine.take(path), LockResult::held);
    QVERIFY(!mine.held());

    ::kill(pid, signal);
    QCOMPARE(::waitpid(pid, nullptr, 0), pid);
    QCOMPARE(lock_holder(path).held, false);
    QCOMPARE(mine.take(path), LockResult::taken);
    QCOMPARE(lock_holder(path).pid, current_process_id());
    // A look while it is free leaves it free.
    mine.release();
    QCOMPARE(lock_holder(path).held, false);
    QCOMPARE(mine.take(path), LockResult::taken);
}

void TestInstanceLock::second_lock_of_one_process_is_held_too() {
    QTemporaryDir dir;
    const std::string path = lock_path(dir.path().toStdString(), INSTANCE_LOCK_NAME);
    InstanceLock first, second;
    QCOMPARE(first.take(path), LockResult::taken);
    QCOMPARE(second.take(path), LockResult::held);
    first.release();
    QCOMPARE(second.take(path), LockResult::taken);
}

void TestInstanceLock::not_a_lock_file_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("error"); // a part of the text
    QTest::newRow("a plain file of ours: the control") << "file"
                                                       << "";
    QTest::newRow("a link to another file") << "link"
                                            << "Too many levels of symbolic links";
    QTest::newRow("a link to nowhere") << "dangling link"
                                       << "Too many levels of symbolic links";
    QTest::newRow("a folder") << "folder"
                              << "Is a directory";
    QTest::newRow("a named pipe") << "fifo"
                                  << "not a regular file";
    QTest::newRow("another user's file") << "foreign"
                                         << "belongs to another user";
}

// Never through a link, never a wait on a pipe, never another user's file
// (who could hold it for ever): a clear failure, and the other file as it was.
void TestInstanceLock::not_a_lock_file() {
    QFETCH(QString, kind);
    QFETCH(QString, error);
    QTemporaryDir dir;
    const QString path = QString::fromStdString(lock_path(dir.path().toStdString(), INSTANCE_LOCK_NAME));
    const QString other = dir.filePath("other.txt");
    QFile o(other);
    QVERIFY(o.open(QIODevice::WriteOnly));
    o.write("keep me\n");
    o.close();
    if (kind == "file") QVERIFY(QFile::copy(other, path));
    if (kind == "link") QVERIFY(QFile::link(other, path));
    if (kind == "dangling link") QVERIFY(QFile::link(dir.filePath("nowhere"), path));
    if (kind == "folder") QVERIFY(QDir().mkdir(path));
    if (kind == "fifo") QCOMPARE(::mkfifo(QFile::encodeName(path).constData(), 0600), 0);
    if (kind == "foreign") {
        if (geteuid() != 0) QSKIP("another user's file needs root");
        QVERIFY(QFile::copy(other, path));
        QCOMPARE(::chown(QFile::encodeName(path).constData(), test::OTHER_UID, test::OTHER_UID), 0);
    }
    InstanceLock lock;
    std::string text;
    const LockResult r = lock.take(path.toStdString(), &text);
    if (error.isEmpty()) {
        QCOMPARE(r, LockResult::taken);
    } else {
        QCOMPARE(r, LockResult::failed);
        QVERIFY2(QString::fromStdString(text).contains(error), text.c_str());
        QCOMPARE(lock_holder(path.toStdString()).held, false);
    }
    QVERIFY(o.open(QIODevice::ReadOnly));
    QCOMPARE(o.readAll(), QByteArray("keep me\n"));
}

QTEST_GUILESS_MAIN(TestInstanceLock)
#include "test_instance_lock.moc"
