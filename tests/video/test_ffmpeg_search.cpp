// Finding FFmpeg and installing it with winget, on the system the test runs
// on (Linux, or Windows under Wine): the search path, the folder of the
// program, the stored search paths of the registry (Windows), winget's
// package folder, and a stand-in winget for the install's outcomes.
#include <QCoreApplication>
#include <QElapsedTimer>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>
#include <iostream>

#include "orvane/platform/program_search.h"
#include "orvane/video/ffmpeg_provisioning.h"

using namespace orvane;

namespace {
// Turns this executable into a probe: main() then writes the answer of get_ffmpeg_path() to the
// file named by the next argument and runs no test.
constexpr const char PRINT_FFMPEG_PATH[] = "--print-ffmpeg-path";

bool windows() {
    return QSysInfo::productType() == QLatin1String("windows");
}

QString ffmpeg_name() {
    return executable_file_name("ffmpeg");
}

// Without copy_of the program is a small shell script; with it, a copy of a real executable. A
// parent folder that could not be created shows up as a failed copy or open, so the caller gets
// false.
bool make_program(const QString &path, const QString &copy_of = {}) {
    QDir().mkpath(QFileInfo(path).absolutePath());
    if (!copy_of.isEmpty()) {
        // QFile::copy() does not overwrite, so a file already at the path has to go first.
        QFile::remove(path);
        if (!QFile::copy(copy_of, path)) return false;
    } else {
        QFile f(path);
        if (!f.open(QIODevice::WriteOnly)) return false;
        f.write("#!/bin/sh\nexit 0\n");
    }
    // A newly written file has no execute permission, and a search for executables on Unix passes
    // over such files. The script is already flushed and closed here, as f went out of scope with
    // its block.
    return QFile::setPermissions(path, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

// Sets a variable of this process for one scope; child processes started meanwhile inherit it. The
// name is kept as a pointer, so it must outlive the object, as the string literals used here do.
struct EnvOverride {
    const char *name;
    QByteArray saved;
    EnvOverride(const char *n, const QString &value)
        : name(n)
        , saved(qgetenv(n)) {
        qputenv(n, QDir::toNativeSeparators(value).toLocal8Bit());
    }
    ~EnvOverride() { qputenv(name, saved); }
};

// reg.exe (Windows): true when it ran and succeeded.
bool reg(const QStringList &args, QString *out = nullptr) {
    QProcess p;
    p.start("reg", args);
    // waitForFinished() also returns false when reg could not be started. On each failure *out
    // stays as it was.
    if (!p.waitForFinished(30000) || p.exitCode() != 0) return false;
    if (out) *out = QString::fromLocal8Bit(p.readAllStandardOutput());
    return true;
}

// A "Path" value of the registry set for the life of the object and put
// back as it was afterwards.
struct StoredPath {
    QString key;
    QString type; // of the saved value
    QString saved;
    // Decides how the destructor restores: a value that was there is written back with its old
    // type, one that was not is deleted.
    bool existed = false;
    StoredPath(const QString &key_, const QString &value)
        : key(key_) {
        QString out;
        if (reg({"query", key, "/v", "Path"}, &out)) {
            // For a row such as "    Path    REG_SZ    C:\a;C:\b" the captures are "REG_SZ" and
            // "C:\a;C:\b". The multiline option lets ^ match at that row although reg prints the
            // key above it.
            const QRegularExpression row("^\\s*Path\\s+(REG_\\w+)\\s+(.*)$",
                                         QRegularExpression::MultilineOption |
                                             QRegularExpression::CaseInsensitiveOption);
            const auto m = row.match(out);
            existed = m.hasMatch();
            type = m.captured(1);
            saved = m.captured(2).trimmed();
        }
        // REG_EXPAND_SZ is the type whose text may hold %NAME% references, which the row with a
        // variable needs. /f overwrites without a prompt that would wait for an answer.
        reg({"add", key, "/v", "Path", "/t", "REG_EXPAND_SZ", "/d", value, "/f"});
    }
    // Runs also when a check fails, because QVERIFY and QCOMPARE leave the test function by a
    // plain return.
    ~StoredPath() {
        if (existed)
            reg({"add", key, "/v", "Path", "/t", type, "/d", saved, "/f"});
        else
            reg({"delete", key, "/v", "Path", "/f"});
    }
};

const QString USER_KEY = "HKCU\\Environment";
// Unlike the user's key, this one takes administrator rights to write on Windows.
const QString MACHINE_KEY = "HKLM\\SYSTEM\\CurrentControlSet\\Control\\Session Manager\\Environment";
} // namespace

class TestFfmpegSearch : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Qt Test calls this before each test function and each data row, so no test starts with a
    // path remembered from an earlier one.
    void init() { _cached_ffmpeg_path.reset(); }
    void on_the_search_path_then_cached();
    void beside_the_executable();
    void stored_search_paths_data();
    void stored_search_paths();
    void winget_data();
    void winget();
};

void TestFfmpegSearch::on_the_search_path_then_cached() {
    QTemporaryDir first, empty;
    const QString program = QDir::toNativeSeparators(first.filePath(ffmpeg_name()));
    QVERIFY(make_program(program));
    {
        EnvOverride path("PATH", first.path());
        QCOMPARE(get_ffmpeg_path().value_or("none"), QDir::fromNativeSeparators(program));
    }
    EnvOverride path("PATH", empty.path());
    QCOMPARE(get_ffmpeg_path().value_or("none"), QDir::fromNativeSeparators(program)); // the cache
    QFile::remove(program);
    // A remembered path whose file is gone must not be returned. This holds only where the other
    // searched places, such as the folder of this executable, have no FFmpeg.
    QCOMPARE(get_ffmpeg_path(), std::nullopt);
}

// A copy of this program in a folder of its own, with FFmpeg beside it.
void TestFfmpegSearch::beside_the_executable() {
    QTemporaryDir install, empty;
    const QString probe = install.filePath(QFileInfo(QCoreApplication::applicationFilePath()).fileName());
    QVERIFY(make_program(probe, QCoreApplication::applicationFilePath()));
    const auto run_probe = [&] {
        QProcess p;
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // On Windows the old PATH stays behind the empty folder, because DLLs are looked up there
        // too and the copy no longer sits in its original folder. Elsewhere the empty folder is
        // the whole search path.
        env.insert("PATH",
                   QDir::toNativeSeparators(empty.path()) + (windows() ? ";" + env.value("PATH") : ""));
        p.setProcessEnvironment(env);
        p.start(probe, {PRINT_FFMPEG_PATH, install.filePath("answer")});
        p.waitForFinished(60000);
        QFile f(install.filePath("answer"));
        return f.open(QIODevice::ReadOnly) ? QString::fromUtf8(f.readAll()).trimmed() : QString("<none>");
    };
    // The control: with the same search path and no FFmpeg beside the copy nothing is found, so
    // the next answer comes from the file added in between.
    QCOMPARE(run_probe(), QString("none"));
    QVERIFY(make_program(install.filePath(ffmpeg_name())));
    QCOMPARE(run_probe(), install.filePath(ffmpeg_name()));
}

void TestFfmpegSearch::stored_search_paths_data() {
    QTest::addColumn<QString>("user_path");    // FOLDER: the folder with FFmpeg
    QTest::addColumn<QString>("machine_path"); // appended to the machine's own value; "" for none
    QTest::addColumn<bool>("found");
    // The blanks around the entries and the empty entry after the last semicolon must not hinder
    // the search.
    QTest::newRow("in the user's value") << " C:\\nothing ; FOLDER ;"
                                         << "" << true;
    QTest::newRow("in the machine's value") << "C:\\nothing"
                                            << "FOLDER" << true;
    // The test sets this variable to the folder that does hold FFmpeg, so expanding it would give
    // a hit and fail the row.
    QTest::newRow("a variable is not expanded") << "%SEAM_FFMPEG_DIR%"
                                                << "" << false;
    QTest::newRow("in neither") << "C:\\nothing"
                                << "" << false;
}

// What an installation has just written into the registry, before any
// process of ours could see the new search path.
void TestFfmpegSearch::stored_search_paths() {
    if (!windows()) QSKIP("the stored search paths are Windows's registry values");
    QFETCH(QString, user_path);
    QFETCH(QString, machine_path);
    QFETCH(bool, found);
    QTemporaryDir folder, empty, local;
    const QString native = QDir::toNativeSeparators(folder.path());
    QVERIFY(make_program(folder.filePath(ffmpeg_name())));
    // An empty search path and an empty local data folder keep a hit there from passing for one in
    // the registry. reg still starts, as Windows looks in its system folder before PATH.
    EnvOverride path("PATH", empty.path());
    EnvOverride packages("LOCALAPPDATA", local.path());
    EnvOverride variable("SEAM_FFMPEG_DIR", folder.path());
    QString machine_now;
    QVERIFY(reg({"query", MACHINE_KEY, "/v", "Path"}, &machine_now));
    const QRegularExpression row("^\\s*Path\\s+REG_\\w+\\s+(.*)$",
                                 QRegularExpression::MultilineOption |
                                     QRegularExpression::CaseInsensitiveOption);
    const QString machine_value = row.match(machine_now).captured(1).trimmed();
    StoredPath user(USER_KEY, QString(user_path).replace("FOLDER", native));
    // Optional at function scope, so that the changed value lasts through the search; an object
    // local to the if block would put the old one back too early.
    std::optional<StoredPath> machine;
    if (!machine_path.isEmpty())
        machine.emplace(MACHINE_KEY, machine_value + ";" + QString(machine_path).replace("FOLDER", native));
    const std::optional<QString> got = WingetInstaller::_find_ffmpeg();
    if (found)
        QCOMPARE(got.value_or("none"), QDir(native).filePath(ffmpeg_name()));
    else
        QCOMPARE(got, std::nullopt);
}

void TestFfmpegSearch::winget_data() {
    QTest::addColumn<QString>("plan"); // PKG: the package folder; "" for no winget at all
    QTest::addColumn<int>("limit_ms");
    QTest::addColumn<bool>("success");
    QTest::addColumn<QString>("result"); // PKG as above, BIN the executable's name; "*" any text
    const QString install = "make PKG/ffmpeg-7.1-full_build/bin/BIN\n";
    const QString installed = "PKG/ffmpeg-7.1-full_build/bin/BIN";
    const QString not_located =
        "FFmpeg was installed but could not be located.\nPlease restart Orvane and try again.";
    QTest::newRow("installed into the package folder") << install + "exit 0" << 10000 << true << installed;
    // FFmpeg being in place outranks winget's exit code.
    QTest::newRow("a failure code but FFmpeg is there: success")
        << install + "exit 3" << 10000 << true << installed;
    QTest::newRow("failure with error output: trimmed")
        << "err   Installer hash does not match.  \nout progress\nexit 1" << 10000 << false
        << "Installer hash does not match.";
    // Error output of blanks alone counts as none, which gives the fallback text.
    QTest::newRow("failure without error output")
        << "out only normal output\nerr   \nexit 1" << 10000 << false << "winget failed";
    QTest::newRow("success but nothing to find") << "exit 0" << 10000 << false << not_located;
    QTest::newRow("another package's folder is not searched")
        << "make PKG/../Other.Tools_x/bin/BIN\nexit 0" << 10000 << false << not_located;
    // FFmpeg is put in place before the sleep, so a search after the kill would find it and report
    // success.
    QTest::newRow("never ends: killed at the bound, no search")
        << install + "sleep 60000" << 500 << false << "Installation timed out.";
    // A null plan, tested with isNull(), means no winget is set up. The error text then varies
    // with the system, hence "*".
    QTest::newRow("winget cannot be started") << QString() << 10000 << false << "*";
}

void TestFfmpegSearch::winget() {
    QFETCH(QString, plan);
    QFETCH(int, limit_ms);
    QFETCH(bool, success);
    QFETCH(QString, result);
    QTemporaryDir local, bin;
    const QString package =
        QDir(local.filePath("Microsoft/WinGet/Packages"))
            .filePath(QString(FFMPEG_PACKAGE_ID) + "_Microsoft.Winget.Source_8wekyb3d8bbwe");
    // Only the parent is created; the package folder itself is left to a plan's "make" step.
    QVERIFY(QDir().mkpath(QFileInfo(package).path()));
    const QString stand_in =
        QDir(QCoreApplication::applicationDirPath()).filePath(executable_file_name("stand_in_winget"));
    if (!plan.isNull()) {
        QVERIFY(make_program(bin.filePath(executable_file_name("winget")), stand_in));
        QFile f(local.filePath("plan"));
        QVERIFY(f.open(QIODevice::WriteOnly));
        f.write(QString(plan).replace("PKG", package).replace("BIN", ffmpeg_name()).toUtf8());
    }
    EnvOverride packages("LOCALAPPDATA", local.path());
    EnvOverride path("PATH", bin.path()); // nothing else: no FFmpeg on it
    std::optional<StoredPath> no_user_path;
    if (windows()) no_user_path.emplace(USER_KEY, "C:\\nothing");

    QList<QPair<bool, QString>> results;
    auto *installer = new WingetInstaller();
    installer->time_limit_ms = limit_ms;
    // With this as context the lambda runs on the test's thread, so results needs no lock.
    connect(installer, &WingetInstaller::finished, this, [&results](bool ok, const QString &text) {
        results.append({ok, text});
    });
    QElapsedTimer clock;
    clock.start();
    installer->start();
    // Waits for both, since the end of the run and the delivery of its signal are separate events;
    // the wait itself runs the event loop that delivers it.
    QTRY_VERIFY_WITH_TIMEOUT(installer->isFinished() && !results.isEmpty(), 30000);
    const qint64 took = clock.elapsed();
    delete installer;

    QCOMPARE(results.size(), 1);
    QCOMPARE(results.first().first, success);
    const QString text = results.first().second;
    // "winget failed" is the text for a winget that ran and printed no error, so it would be wrong
    // here. The argument check below is left out, as nothing ran to record any.
    if (result == "*") {
        QVERIFY2(!text.isEmpty() && text != "winget failed", qPrintable(text));
        return;
    }
    QString expected = QString(result).replace("PKG", package).replace("BIN", ffmpeg_name());
    QCOMPARE(QDir::fromNativeSeparators(QDir::cleanPath(text)),
             success ? QDir::cleanPath(expected) : expected);
    QFile args(local.filePath("args"));
    QVERIFY(args.open(QIODevice::ReadOnly));
    QCOMPARE(QString::fromUtf8(args.readAll()).split('\n', Qt::SkipEmptyParts),
             WingetInstaller::install_arguments());
    // Applies to the row with the 500 ms bound: its plan sleeps for 60 s, so ending within 10 s
    // shows that the wait was cut short.
    if (limit_ms < 1000) QVERIFY2(took < 10000, qPrintable(QString::number(took)));
}

int main(int argc, char **argv) {
    QCoreApplication app(argc, argv);
    // value(1) is an empty string when there is no argument, so a plain start goes on to the
    // tests. The check comes before qExec(), which would reject the unknown option.
    if (app.arguments().value(1) == PRINT_FFMPEG_PATH) {
        QFile out(app.arguments().value(2));
        if (!out.open(QIODevice::WriteOnly)) return 1;
        out.write(get_ffmpeg_path().value_or("none").toUtf8());
        return 0;
    }
    TestFfmpegSearch test;
    return QTest::qExec(&test, argc, argv);
}

#include "test_ffmpeg_search.moc"
