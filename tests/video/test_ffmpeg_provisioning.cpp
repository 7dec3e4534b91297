// Finding FFmpeg, and the winget installation run against stand-in winget
// scripts on PATH with a test LOCALAPPDATA.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QtTest>
#include <iostream>

#include "orvane/video/ffmpeg_provisioning.h"
#include "tests/video/video_media.h"

using namespace orvane;
using namespace orvane::test;

namespace {

// Switches the program from test run to probe: main() prints what get_ffmpeg_path() returns and
// ends before QtTest reads the arguments.
constexpr const char PRINT_FFMPEG_PATH[] = "--print-ffmpeg-path";

// Creates missing parent folders first, so callers can name a path in a folder that does not exist
// yet. False means the file could not be opened or its permissions could not be set.
bool write_executable(const QString &path, const QByteArray &body = "#!/bin/sh\nexit 0\n") {
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile f(path);
    if (!f.open(QIODevice::WriteOnly)) return false;
    f.write(body);
    f.close();
    return f.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// A QObject so that it can be the context of a connection. It keeps a list instead of a single
// value so that a second notification would show up in the count.
struct Outcome : QObject {
    QList<QPair<bool, QString>> results;
};

} // namespace

class TestFfmpegProvisioning : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // The cache is a global that outlives a test. QtTest calls this before each test function and
    // each data row, so a path found earlier cannot answer for the next one.
    void init() { _cached_ffmpeg_path.reset(); }
    void found_on_path_then_cached_while_it_exists();
    void beside_the_executable_when_not_on_path();
    void winget_data();
    void winget();
};

// The three lookups build on each other through the one cache: filled from PATH, then used without
// PATH, then dropped once its file is gone and filled again from another folder.
void TestFfmpegProvisioning::found_on_path_then_cached_while_it_exists() {
    BinFolder first, second, empty;
    QVERIFY(write_executable(first.dir.filePath("ffmpeg")));
    {
        PathOverride path(first.path());
        QCOMPARE(get_ffmpeg_path(), std::optional<QString>(first.dir.filePath("ffmpeg")));
        QCOMPARE(_cached_ffmpeg_path, std::optional<QString>(first.dir.filePath("ffmpeg")));
    }
    {
        // No longer on PATH, but still there: the cache answers.
        PathOverride path(empty.path());
        QCOMPARE(get_ffmpeg_path(), std::optional<QString>(first.dir.filePath("ffmpeg")));
        QFile::remove(first.dir.filePath("ffmpeg"));
        // A cached path whose file has vanished must not be returned. This also needs the test
        // program's own folder to hold no ffmpeg, since that folder is searched too.
        QCOMPARE(get_ffmpeg_path(), std::nullopt);
    }
    QVERIFY(write_executable(second.dir.filePath("ffmpeg")));
    PathOverride path(second.path());
    QCOMPARE(get_ffmpeg_path(), std::optional<QString>(second.dir.filePath("ffmpeg")));
}

// A copy of this program in a folder of its own, with an "ffmpeg" beside it.
void TestFfmpegProvisioning::beside_the_executable_when_not_on_path() {
    // The search looks beside the running program, so the test needs a program whose folder it can
    // fill freely. The copy serves as that program.
    QTemporaryDir install;
    const QString probe = install.filePath("orvane-probe");
    QVERIFY(QFile::copy(QCoreApplication::applicationFilePath(), probe));
    QVERIFY(QFile::setPermissions(probe, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));
    // Each call is a new process and so starts with an empty cache, which keeps the three lookups
    // independent. If the probe does not start or print in time, the text is empty and the
    // comparison fails.
    const auto run_probe = [&](const QString &path) {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("PATH", path);
        p.setProcessEnvironment(env);
        p.start(probe, {PRINT_FFMPEG_PATH});
        p.waitForFinished(20000);
        return QString::fromUtf8(p.readAllStandardOutput()).trimmed();
    };
    BinFolder empty, on_path;
    QCOMPARE(run_probe(empty.path()), QString("none"));
    QVERIFY(write_executable(install.filePath("ffmpeg")));
    QCOMPARE(run_probe(empty.path()), install.filePath("ffmpeg"));
    // PATH comes first.
    QVERIFY(write_executable(on_path.dir.filePath("ffmpeg")));
    QCOMPARE(run_probe(on_path.path()), on_path.dir.filePath("ffmpeg"));
}

void TestFfmpegProvisioning::winget_data() {
    QTest::addColumn<QByteArray>("script"); // "" for no winget at all
    QTest::addColumn<int>("limit_ms");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("result"); // PKG stands for the package folder
    // Uses the full path of mkdir because PATH holds nothing but the test's bin folder, while
    // printf is built into the shell. It ends in "; " so that a row can append its exit code.
    const QByteArray install = "/bin/mkdir -p \"$PKG/ffmpeg-7.1-full_build/bin\" && printf '#!/bin/sh\\n' > "
                               "\"$PKG/ffmpeg-7.1-full_build/bin/ffmpeg\"; ";
    const QString installed = "PKG/ffmpeg-7.1-full_build/bin/ffmpeg";
    const QString not_located =
        "FFmpeg was installed but could not be located.\nPlease restart Orvane and try again.";
    QTest::newRow("installed into the package folder") << install + "exit 0" << 5000 << true << installed;
    QTest::newRow("a failure code but FFmpeg is there: success")
        << install + "exit 3" << 5000 << true << installed;
    QTest::newRow("failure with error output: trimmed")
        << QByteArray("echo '  Installer hash does not match.  ' >&2; echo progress; exit 1") << 5000 << false
        << "Installer hash does not match.";
    // Error output of nothing but blanks counts as none, and normal output is not used in its
    // place.
    QTest::newRow("failure without error output")
        << QByteArray("echo 'only normal output'; printf '  \\n' >&2; exit 1") << 5000 << false
        << "winget failed";
    QTest::newRow("success but nothing to find") << QByteArray("exit 0") << 5000 << false << not_located;
    QTest::newRow("another package's folder is not searched")
        << QByteArray("/bin/mkdir -p \"$PKG/../Other.Tools_x/bin\" && printf x > "
                      "\"$PKG/../Other.Tools_x/bin/ffmpeg\"")
        << 5000 << false << not_located;
    // FFmpeg is put in place first, so a search after the kill would find it and wrongly report
    // success. With exec, sleep takes over the shell's process, so no child is left behind when
    // that process is killed.
    QTest::newRow("never ends: killed at the bound, no search")
        << install + "exec /bin/sleep 60" << 300 << false << "Installation timed out.";
    QTest::newRow("winget cannot be started") << QByteArray() << 5000 << false << "*";
}

void TestFfmpegProvisioning::winget() {
    QFETCH(QByteArray, script);
    QFETCH(int, limit_ms);
    QFETCH(bool, success);
    QFETCH(QString, result);
    QTemporaryDir local;
    const QString packages = local.filePath("Microsoft/WinGet/Packages");
    // The package folder's name starts with the package id and goes on with a suffix, so the
    // installer cannot find it by the bare id alone.
    const QString package = packages + "/" + FFMPEG_PACKAGE_ID + "_Microsoft.Winget.Source_8wekyb3d8bbwe";
    QVERIFY(QDir().mkpath(packages));
    BinFolder bin;
    if (!script.isEmpty())
        QVERIFY(bin.script("winget", "printf '%s\\n' \"$@\" > \"$LOCALAPPDATA/args\"\nPKG='" +
                                         package.toUtf8() + "'\n" + script));
    const QByteArray saved_local = qgetenv("LOCALAPPDATA");
    qputenv("LOCALAPPDATA", local.path().toUtf8());
    PathOverride path(bin.path()); // nothing else: no ffmpeg on PATH

    Outcome outcome;
    auto *installer = new WingetInstaller();
    installer->time_limit_ms = limit_ms;
    connect(installer, &WingetInstaller::finished, &outcome, [&outcome](bool ok, const QString &text) {
        outcome.results.append({ok, text});
    });
    QElapsedTimer clock;
    clock.start();
    installer->start();
    // Both conditions are needed: the notification may still wait in the event queue when the
    // installer has already finished.
    QTRY_VERIFY_WITH_TIMEOUT(installer->isFinished() && !outcome.results.isEmpty(), 20000);
    const qint64 took = clock.elapsed();
    delete installer;
    qputenv("LOCALAPPDATA", saved_local);

    QCOMPARE(outcome.results.size(), 1);
    QCOMPARE(outcome.results.first().first, success);
    const QString text = outcome.results.first().second;
    // The wording for a winget that does not start is left open, but it must differ from the text
    // for a failed run. No script ran, so there is no args file to read below.
    if (result == "*") {
        QVERIFY2(!text.isEmpty() && text != "winget failed", qPrintable(text));
        return;
    }
    QCOMPARE(text, QString(result).replace("PKG", package));
    QFile args(local.filePath("args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    // Skipping empty parts drops the piece after the last newline, which is no argument.
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
             WingetInstaller::install_arguments());
    // Applies to the 300 ms row alone: its script would sleep for 60 seconds, so ending within 5
    // seconds shows that the limit was enforced.
    if (limit_ms < 1000) QVERIFY2(took < 5000, qPrintable(QString::number(took)));
}

int main(int argc, char **argv) {
    if (argc == 2 && qstrcmp(argv[1], PRINT_FFMPEG_PATH) == 0) {
        QCoreApplication app(argc, argv);
        std::cout << get_ffmpeg_path().value_or("none").toStdString() << std::endl;
        return 0;
    }
    QCoreApplication app(argc, argv);
    TestFfmpegProvisioning test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ffmpeg_provisioning.moc"
