// The update and the daily ping as the window runs them, against a local
// HTTPS server with a CA made at test time: the announcement, the dialog, the
// installer started with "/SILENT", every failure box, and one ping a day.
#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/persistence.h"
#include "orvane/update/installer_downloader.h"
#include "orvane/update/update_checker.h"
#include "orvane/update/usage_ping.h"
#include "tests/shell/message_boxes.h"
#include "tests/support/nginx_server.h"
#include "tests/support/test_certificates.h"
#include "tests/support/test_files.h"
#include "tests/support/tls_server.h"
#include "tests/update/update_test_keys.h"

#include <QAbstractButton>
#include <QApplication>
#include <QDate>
#include <QFile>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QRegularExpression>
#include <QSystemTrayIcon>
#include <QTemporaryDir>
#include <QTest>

using namespace orvane;
using namespace orvane::test;

namespace {

// Returns the first visible box, or null after 10 s. With several boxes open this may not be the
// one a test wants, so the failure test searches by icon instead.
QMessageBox *wait_for_box() {
    QMessageBox *box = nullptr;
    if (!QTest::qWaitFor([&] { return (box = visible_boxes().value(0)) != nullptr; }, 10000)) return nullptr;
    return box;
}
// Finds a button by its exact text and gives null if there is none, so a changed or translated
// caption makes the lookup fail.
QAbstractButton *button(QMessageBox *box, const QString &text) {
    for (QAbstractButton *b : box->buttons())
        if (b->text() == text) return b;
    return nullptr;
}
// The dialog may be gone or still exist hidden after use, so tests that want it closed accept both
// null and invisible.
QProgressDialog *progress_dialog(FerrowindApp &w) {
    return w.findChild<QProgressDialog *>();
}
Json read_file(const QString &path) {
    QFile f(path);
    if (!f.open(QIODevice::ReadOnly)) return Json();
    return Json::parse(f.readAll().toStdString(), nullptr, false);
}
// A file that cannot be opened reads like an empty one, so polling on the contents works before
// the file is there.
std::string file_text(const QString &path) {
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
}
// A complete, faultless reply. Tests that need a fault set cut_after or one of the stall fields on
// the result.
FaultReply answer(const std::string &body, int status = 200) {
    FaultReply reply(status);
    reply.body = body;
    return reply;
}

} // namespace

class TestUpdateFlow : public QObject {
    Q_OBJECT
    TestCertificates certs;
    QTemporaryDir dir;
    QString temp;   // where installers land (TMPDIR)
    QString record; // what the test installer writes its arguments into
    // Numbers the folders run1, run2 and so on, so that each open_window() starts without the
    // install id or ping day of an earlier window.
    int run = 0;

    std::unique_ptr<FerrowindApp> open_window(const Json &stored = Json::object()) {
        const QString base = dir.filePath(QString("run%1").arg(++run));
        return open_window_in(base, stored);
    }
    // Takes the folder from the caller so that two windows in turn can use the same files, as two
    // starts of the program would. The variables must be set before the window is constructed at
    // the end.
    std::unique_ptr<FerrowindApp> open_window_in(const QString &base, const Json &stored) {
        qputenv("APPDATA", (base + "/appdata").toUtf8());
        qputenv("HOME", (base + "/home").toUtf8());
        qputenv("USERPROFILE", (base + "/home").toUtf8()); // Windows' home
        QDir().mkpath(base + "/appdata/Ferrowind");
        // A null value leaves the stored settings untouched, which a second start needs. An empty
        // object is not null and does write a file.
        if (!stored.is_null()) save_settings(stored, base + "/appdata/Ferrowind/settings.json");
        return std::make_unique<FerrowindApp>(std::nullopt, true);
    }
    std::string installer_script() const {
        if (QSysInfo::productType() == QLatin1String("windows")) {
            // A program of the system's own kind; it records into `record`.
            QFile stand_in(QDir(QCoreApplication::applicationDirPath()).filePath("stand_in_recorder.exe"));
            return stand_in.open(QIODevice::ReadOnly) ? stand_in.readAll().toStdString() : std::string();
        }
        // "$*" joins all the arguments with spaces, so an extra one would show up in the
        // comparison with "/SILENT". The path is put in single quotes and must not contain one
        // itself. It has to be set by initTestCase() before this is called.
        return "#!/bin/sh\nprintf '%s' \"$*\" > '" + record.toStdString() + "'\n";
    }
    // An update to 3.0 whose download_url is the server's /setup.exe, which
    // `installer` answers; `edit_manifest` changes the manifest before it is sent.
    bool serve_update(TlsServer &server, std::function<FaultReply()> installer,
                      std::function<void(Json &)> edit_manifest = {}) {
        // The handler keeps a reference to the server and copies of the two functions. Those
        // functions may refer to the caller's locals, so the tests declare the script and the key
        // before the server, which is then destroyed first.
        return server.start(
            certs.server_certificate(), certs.server_key(),
            [&server, installer, edit_manifest](const TlsRequest &r) {
                // Any other path gets the manifest, so the test does not depend on the path the
                // update check asks for. The manifest is built per request, when the server's own
                // address is known.
                if (r.target == "/setup.exe") return installer();
                Json manifest{{"version", "3.0"}, {"download_url", server.url("/setup.exe").toStdString()}};
                if (edit_manifest) edit_manifest(manifest);
                return answer(manifest.dump());
            });
    }
    // Starts the check against `server` and waits for its dialog.
    QMessageBox *announce(FerrowindApp &w, TlsServer &server) {
        // The address must be set before the check starts, because the check runs once per window
        // and cannot be repeated with another address.
        w._service_url = server.url("/");
        w._start_update_check();
        return wait_for_box();
    }

private Q_SLOTS:
    void initTestCase() {
        QVERIFY2(certs.create(), qPrintable(certs.error()));
        // Makes requests accept the certificates of the test CA. It is set here, before the first
        // window exists, and stays for the whole run.
        qputenv("CURL_CA_BUNDLE", certs.ca_file().toLocal8Bit());
        temp = dir.filePath("tmp");
        QDir().mkpath(temp);
        // Installers land in a folder of the test's own, so the tests can count the files in it
        // without meeting those of other programs.
        qputenv("TMPDIR", temp.toLocal8Bit());
        qputenv("TMP", temp.toLocal8Bit()); // Windows' temporary folder
        record = dir.filePath("installer-arguments.txt");
        qputenv("ORVANE_TEST_RECORD", QDir::toNativeSeparators(record).toUtf8());
    }
    // Runs before each data row too. A record left from the row before would look like an
    // installer that has started, and a left-over download would spoil the checks for exactly one
    // file.
    void init() {
        QFile::remove(record);
        for (const QString &name : folder_entries(temp))
            QFile::remove(QDir(temp).filePath(name));
    }
    void cleanup() {
        // Also runs after a failed test, which may have left its boxes open; the next
        // wait_for_box() would pick up one of those.
        for (QMessageBox *box : visible_boxes())
            box->done(0);
        // The language holds for the whole process, so a German row would otherwise change the
        // button texts the next test looks for.
        set_current_language("en");
    }

    void announcement_and_dialog_data();
    void announcement_and_dialog();
    void nothing_newer_shows_nothing_data();
    void nothing_newer_shows_nothing();
    void update_now_starts_the_installer_silently_data();
    void update_now_starts_the_installer_silently();
    void failed_installs_show_the_error_box_data();
    void failed_installs_show_the_error_box();
    void cancel_reports_nothing_and_goes_on();
    void ping_once_per_day_across_runs();
    void ping_day_saved_before_sending_even_offline();
    void new_id_with_todays_ping_sends_nothing();
};

void TestUpdateFlow::announcement_and_dialog_data() {
    QTest::addColumn<QString>("notes");
    QTest::addColumn<QString>("text");
    QTest::newRow("without notes") << ""
                                   << "<b>Orvane 2.6.0</b> update available!";
    // The notes are put into the text as HTML without escaping: the list tags stay tags and
    // "&amp;" is not turned into "&amp;amp;".
    QTest::newRow("notes as they came") << "<ul><li>Faster &amp; smaller</li></ul>"
                                        << "<b>Orvane 2.6.0</b> update available!<br><br><i>What's "
                                           "new:</i><br><ul><li>Faster &amp; smaller</li></ul>";
}

// Shown at once although the window is hidden; Later does nothing more; every
// click on the tray notification opens it again; the check runs once per run.
void TestUpdateFlow::announcement_and_dialog() {
    QFETCH(QString, notes);
    QFETCH(QString, text);
    // Nothing is fetched from this address, because the test never presses "Update Now".
    Json manifest{{"version", "2.6.0"}, {"download_url", "https://127.0.0.1:1/setup.exe"}};
    if (!notes.isEmpty()) manifest["notes"] = notes.toStdString();
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(),
                         [&](const TlsRequest &) { return answer(manifest.dump()); }));
    auto w = open_window();
    QVERIFY(!w->isVisible());
    QMessageBox *box = announce(*w, server);
    QVERIFY(box);
    QCOMPARE(box->parentWidget(), w.get());
    QCOMPARE(box->windowTitle(), QString("Update Available"));
    QCOMPARE(box->textFormat(), Qt::RichText);
    QCOMPARE(box->text(), text);
    // Equal cache keys mean that both icons share the same data, which is a stricter check than
    // two icons that look alike.
    QCOMPARE(box->windowIcon().cacheKey(), w->windowIcon().cacheKey());
    QAbstractButton *now = button(box, "Update Now");
    QAbstractButton *later = button(box, "Later");
    QVERIFY(now && later);
    // The roles matter beyond the looks: a single button with the reject role is the one
    // QMessageBox presses on Escape, which the loop below relies on.
    QCOMPARE(box->buttonRole(now), QMessageBox::AcceptRole);
    QCOMPARE(box->buttonRole(later), QMessageBox::RejectRole);
    // The update is kept after the box has closed; a later click on the notification builds the
    // dialog from it again.
    QVERIFY(w->_pending_update);
    QCOMPARE(w->_pending_update->version, QString("2.6.0"));

    later->click();
    QTRY_VERIFY(visible_boxes().isEmpty());
    QVERIFY(!progress_dialog(*w));

    // Two rounds, because one would not show whether the first reopening used up the pending
    // update. The signal is emitted by hand, so no panel is needed.
    for (int click = 0; click < 2; ++click) {
        Q_EMIT w->tray_icon->messageClicked();
        QMessageBox *again = wait_for_box();
        QVERIFY(again);
        QCOMPARE(again->text(), text);
        QTest::keyClick(again, Qt::Key_Escape); // Escape is Later too
        QTRY_VERIFY(visible_boxes().isEmpty());
        QVERIFY(!progress_dialog(*w));
    }
    w->_start_update_check();
    QTRY_VERIFY(w->_update_checker->isFinished());
    // Counts all requests to the server, so a second check would show here as 2.
    QCOMPARE(server.requests().size(), std::size_t(1)); // once per run, never the installer
}

void TestUpdateFlow::nothing_newer_shows_nothing_data() {
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("body");
    // Each row fails for a reason of its own: the version equals the running one, the JSON is
    // valid but not an object, or the status is an error although the body names a newer version.
    QTest::newRow("the running version") << 200 << QByteArray("{\"version\":\"2.5.1\"}");
    QTest::newRow("array") << 200 << QByteArray("[{\"version\":\"3\"}]");
    QTest::newRow("404") << 404 << QByteArray("{\"version\":\"3\"}");
}

void TestUpdateFlow::nothing_newer_shows_nothing() {
    QFETCH(int, status);
    QFETCH(QByteArray, body);
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(),
                         [&](const TlsRequest &) { return answer(body.toStdString(), status); }));
    auto w = open_window();
    w->_service_url = server.url("/");
    w->_start_update_check();
    QTRY_VERIFY(w->_update_checker->isFinished());
    QCoreApplication::processEvents(); // a queued announcement would be handled here
    QVERIFY(visible_boxes().isEmpty());
    QVERIFY(!w->_pending_update);
    Q_EMIT w->tray_icon->messageClicked(); // nothing pending: nothing opens
    QCoreApplication::processEvents();
    QVERIFY(visible_boxes().isEmpty());
}

void TestUpdateFlow::update_now_starts_the_installer_silently_data() {
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("cancel_text");
    QTest::addColumn<bool>("signed_build");
    QTest::newRow("English") << "en"
                             << "Cancel" << false;
    QTest::newRow("German: update texts stay English, Cancel does not") << "de"
                                                                        << "Abbrechen" << false;
    QTest::newRow("a build with a key, a good signature") << "en"
                                                          << "Cancel" << true;
}

void TestUpdateFlow::update_now_starts_the_installer_silently() {
    QFETCH(QString, language);
    QFETCH(QString, cancel_text);
    QFETCH(bool, signed_build);
    // Set before the window is created, so that all its texts are made in this language.
    set_current_language(language);
    const std::string script = installer_script();
    SigningKey key;
    TlsServer server;
    QVERIFY(serve_update(
        server,
        [&] {
            FaultReply reply = answer(script);
            reply.stall_before_headers_ms = 300; // time to look at the progress dialog
            return reply;
        },
        [&](Json &manifest) {
            // Signs exactly the bytes the server sends as the installer. In the rows without a key
            // the manifest has no signature field at all.
            if (signed_build)
                manifest["signature"] = key.sign_base64(QByteArray::fromStdString(script)).toStdString();
        }));
    auto w = open_window();
    // Stands for a key built into the program. It has to be in place before the update is
    // announced and downloaded.
    if (signed_build) w->_update_public_key = QString::fromLatin1(key.public_key_base64());
    QMessageBox *box = announce(*w, server);
    QVERIFY(box);
    QCOMPARE(box->windowTitle(), QString("Update Available"));
    QAbstractButton *now = button(box, "Update Now");
    QVERIFY(now && button(box, "Later"));
    now->click();
    // Looked up right after the click without waiting: the dialog has to be there at once. The
    // reply is held back for 300 ms, so the value is still 0 when it is compared.
    QProgressDialog *progress = progress_dialog(*w);
    QVERIFY(progress && progress->isVisible());
    QCOMPARE(progress->windowTitle(), QString("Update Available"));
    QCOMPARE(progress->labelText(), QString("Downloading update..."));
    QCOMPARE(progress->windowModality(), Qt::WindowModal);
    QCOMPARE(progress->value(), 0);
    QCOMPARE(progress->maximum(), 100);
    QVERIFY(progress->findChild<QPushButton *>());
    // Cancel is the one text here that follows the language, "Abbrechen" in the German row, while
    // the title and the label stay English.
    QCOMPARE(progress->findChild<QPushButton *>()->text(), cancel_text);

    // The record appears at the end of the whole chain of download, check and start, so waiting
    // for it covers all of them.
    QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(record), 10000);
    // The shell creates the file when it opens the redirection, before printf writes into it. The
    // contents are therefore polled for, and not read as soon as the file exists.
    QTRY_COMPARE(QString::fromStdString(file_text(record)).trimmed(), QString("/SILENT"));
    const QStringList files = folder_entries(temp);
    // The installer must still be there after the start, and no second file, such as a partial
    // copy, may lie next to it.
    QVERIFY2(files.size() == 1, qPrintable(files.join(", ")));
    QVERIFY(files[0].endsWith("_Orvane_Update.exe"));
    QVERIFY(QFileInfo(QDir(temp).filePath(files[0])).isExecutable());
    QTRY_VERIFY(!progress_dialog(*w) || !progress_dialog(*w)->isVisible());
    QVERIFY(visible_boxes().isEmpty());
}

void TestUpdateFlow::failed_installs_show_the_error_box_data() {
    QTest::addColumn<QString>("kind");
    QTest::addColumn<QString>("language");
    QTest::addColumn<QString>("message_part");
    QTest::newRow("empty download_url") << "empty url"
                                        << "en"
                                        << "https";
    // The server announces 1000 bytes and closes after 600, so the error text names the missing
    // 1000 - 600 = 400.
    QTest::newRow("1000 announced, 600 sent") << "short"
                                              << "en"
                                              << "400 bytes remaining";
    QTest::newRow("German: the English failure text") << "short"
                                                      << "de"
                                                      << "400 bytes remaining";
    // This download succeeds; the failure comes when the system refuses to run the file. The
    // expected text is therefore the system's and differs by platform.
    QTest::newRow("installer that cannot start: the system's text")
        << "not a program"
        << "en"
        // Qt gives no reason on Windows.
        << (QSysInfo::productType() == QLatin1String("windows") ? "Process failed to start"
                                                                : "Exec format error");
    QTest::newRow("signature of other bytes") << "bad signature"
                                              << "en"
                                              << "signature";
    QTest::newRow("no signature where the build has a key") << "no signature"
                                                            << "en"
                                                            << "signature";
}

// "Download failed:" and the reason on the next line, the program goes on,
// and nothing is started.
void TestUpdateFlow::failed_installs_show_the_error_box() {
    QFETCH(QString, kind);
    QFETCH(QString, language);
    QFETCH(QString, message_part);
    set_current_language(language);
    const std::string script = installer_script();
    SigningKey key;
    TlsServer server;
    QVERIFY(serve_update(
        server,
        [&] {
            if (kind == "short") {
                FaultReply reply = answer(std::string(1000, 'x'));
                reply.cut_after = 600;
                return reply;
            }
            if (kind == "not a program") return answer(random_bytes(4000, 9).toStdString());
            return answer(script);
        },
        [&](Json &manifest) {
            if (kind == "empty url") manifest["download_url"] = "";
            // A valid signature by the right key, but made over the script plus one space. It
            // shows that the signature is checked against the bytes received. For "no signature"
            // the field is simply left out.
            if (kind == "bad signature")
                manifest["signature"] =
                    key.sign_base64(QByteArray::fromStdString(script + " ")).toStdString();
        }));
    auto w = open_window();
    // Covers both "bad signature" and "no signature". The other kinds run without this key, so
    // they cannot fail on a signature before they reach their own fault.
    if (kind.contains("signature")) w->_update_public_key = QString::fromLatin1(key.public_key_base64());
    QMessageBox *box = announce(*w, server);
    QVERIFY(box);
    button(box, "Update Now")->click();
    QMessageBox *failure = nullptr;
    // Looks for the warning icon because the announcement may still be among the visible boxes,
    // and wait_for_box() could return that one.
    QVERIFY(QTest::qWaitFor(
        [&] {
            for (QMessageBox *b : visible_boxes())
                if (b->icon() == QMessageBox::Warning) failure = b;
            return failure != nullptr;
        },
        10000));
    QCOMPARE(failure->parentWidget(), w.get());
    QCOMPARE(failure->windowTitle(), QString("Update Available"));
    QVERIFY2(failure->text().startsWith("Download failed:\n"), qPrintable(failure->text()));
    QVERIFY2(failure->text().contains(message_part), qPrintable(failure->text()));
    QVERIFY(!progress_dialog(*w) || !progress_dialog(*w)->isVisible());
    // The record is written by the installer itself, so its absence shows that nothing was run,
    // also where the download was complete and only the signature was wrong.
    QVERIFY(!QFile::exists(record));
}

// Cancel while the server keeps the connection open: no box, the program goes
// on, the partial file stays in the temporary folder.
void TestUpdateFlow::cancel_reports_nothing_and_goes_on() {
    TlsServer server;
    QVERIFY(serve_update(
        server,
        [] {
            FaultReply reply = answer(std::string(200000, 'p'));
            // 20,000 of 200,000 bytes arrive, then the connection stays open without an end. The
            // progress can thus rise to about 10 percent but no further, and the download ends
            // only if Cancel stops it.
            reply.cut_after = 20000;
            reply.stall_ms = -1;
            return reply;
        },
        [](Json &manifest) { manifest["version"] = "3"; }));
    auto w = open_window();
    QMessageBox *box = announce(*w, server);
    QVERIFY(box);
    button(box, "Update Now")->click();
    QProgressDialog *progress = progress_dialog(*w);
    QVERIFY(progress);
    QTRY_VERIFY_WITH_TIMEOUT(progress->value() > 0, 10000);
    // A QPointer turns null when its object is deleted, so the test can wait for the deletion
    // without touching freed memory.
    QPointer<InstallerDownloader> downloader = w->_installer_downloader;
    QVERIFY(downloader);
    progress->findChild<QPushButton *>()->click();
    // The dialog must close with the click itself, before the download has ended; the end of the
    // download is waited for separately.
    QVERIFY(!progress->isVisible());
    QTRY_VERIFY_WITH_TIMEOUT(downloader.isNull(), 3000); // ended and deleted, without a report
    QCoreApplication::processEvents();
    QVERIFY(visible_boxes().isEmpty());
    QVERIFY(!QFile::exists(record));
    const QStringList files = folder_entries(temp);
    QVERIFY2(files.size() == 1, qPrintable(files.join(", ")));
    QVERIFY(QFileInfo(QDir(temp).filePath(files[0])).size() > 0);
    // The held connection has no time limit of its own, so the server is stopped explicitly.
    server.stop();
}

void TestUpdateFlow::ping_once_per_day_across_runs() {
    TlsServer server;
    QVERIFY(server.start(certs.server_certificate(), certs.server_key(),
                         [](const TlsRequest &) { return answer("{}"); }));
    const QString base = dir.filePath("ping-days");
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    std::string id;
    {
        // The stored day lies in the past, so a ping is due, and there is no install id yet, so
        // one has to be made. The block destroys this window before the next opens, as the end of
        // a run would.
        auto w = open_window_in(base, Json{{"theme", "light"}, {"last_ping", "2020-01-01"}});
        w->_service_url = server.url("/");
        w->_start_usage_ping();
        const Json saved = read_file(w->settings_file);
        id = saved.value("install_id", "");
        QCOMPARE(QString::fromStdString(saved.value("last_ping", "")), today);
        QVERIFY(QRegularExpression("^[0-9a-f]{32}$").match(QString::fromStdString(id)).hasMatch());
        // The id is a UUID without dashes. Its version digit is the 13th, at index 12, and the
        // variant digit at index 16 can be 8, 9, a or b.
        QCOMPARE(id[12], '4'); // version 4, random
        QVERIFY(std::string("89ab").find(id[16]) != std::string::npos);
        QTRY_VERIFY(w->_usage_ping && w->_usage_ping->isFinished());
        QCOMPARE(server.requests().size(), std::size_t(1));
        // Compares the raw text of the body, so the space after the colon is part of what is
        // expected.
        QVERIFY(server.requests()[0].body.find("\"install_id\": \"" + id + "\"") != std::string::npos);
        w->_start_usage_ping(); // once per run
        QCOMPARE(server.requests().size(), std::size_t(1));
    }
    {
        auto w = open_window_in(base, Json()); // the same files, a second start that day
        w->_service_url = server.url("/");
        w->_start_usage_ping();
        // Still null means that no request was even set up, which says more than the server's
        // count: a request on its way would not be counted yet.
        QVERIFY(!w->_usage_ping);
        QCOMPARE(read_file(w->settings_file).value("install_id", ""), id); // kept
    }
    QCOMPARE(server.requests().size(), std::size_t(1));
}

void TestUpdateFlow::ping_day_saved_before_sending_even_offline() {
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    // A server that never answers: the day is in the file while the request is out.
    TlsServer silent;
    QVERIFY(silent.start(certs.server_certificate(), certs.server_key(), [](const TlsRequest &) {
        FaultReply reply;
        reply.stall_before_headers_ms = -1;
        return reply;
    }));
    auto w = open_window();
    w->_service_url = silent.url("/");
    w->_start_usage_ping();
    // Once the server has counted the request and is holding back its answer, the ping is
    // certainly under way. The day found in the file was thus saved without waiting for a reply.
    QTRY_COMPARE(silent.requests().size(), std::size_t(1));
    QCOMPARE(QString::fromStdString(read_file(w->settings_file).value("last_ping", "")), today);
    // Destroys the window while its request is still open. The server never answers, so a
    // destructor that waited for the reply would hang the test here.
    w.reset(); // exit does not wait on the silent server
    silent.stop();

    // No network at all: the same, and nothing shown.
    auto offline = open_window();
    // Nobody listens on a port that was just found free, so the connection fails and the ping
    // finishes without an answer.
    offline->_service_url = QString("https://127.0.0.1:%1").arg(free_local_port());
    offline->_start_usage_ping();
    QTRY_VERIFY(offline->_usage_ping && offline->_usage_ping->isFinished());
    QCOMPARE(QString::fromStdString(read_file(offline->settings_file).value("last_ping", "")), today);
    QVERIFY(visible_boxes().isEmpty());
}

void TestUpdateFlow::new_id_with_todays_ping_sends_nothing() {
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    // The day says that today's ping is done, while the empty id still has to be replaced. The new
    // id must be saved, but it must not cause another ping on the same day.
    auto w = open_window(Json{{"last_ping", today.toStdString()}, {"install_id", ""}});
    w->_service_url = "https://127.0.0.1:1";
    w->_start_usage_ping();
    QVERIFY(!w->_usage_ping);
    const std::string id = read_file(w->settings_file).value("install_id", "");
    QCOMPARE(id.size(), std::size_t(32));
}

QTEST_MAIN(TestUpdateFlow)
#include "test_update_flow.moc"
