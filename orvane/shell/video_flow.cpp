// The video road on the window: the format choice, FFmpeg first where the
// format needs it (with the winget installation), then the row and its worker.
#include <QCloseEvent>
#include <QDir>
#include <QKeyEvent>
#include <QMessageBox>
#include <QProgressDialog>
#include <QPushButton>
#include <QStandardPaths>
#include <QThreadPool>
#include <QTimer>

#include "orvane/platform/platform.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"
#include "orvane/state/status.h"
#include "orvane/video/dialog/video_format_dialog.h"
#include "orvane/video/ffmpeg_provisioning.h"
#include "orvane/video/video_staging.h"

namespace orvane {

namespace {

// Milliseconds handed to remove_stale_staging as its waiting time, five seconds in all. They are
// spent on a pool thread, so the window stays usable meanwhile.
constexpr int STALE_STAGING_WAIT_MS = 5000;

// Open for exactly as long as the installation runs: the user cannot close it.
class InstallProgressDialog : public QProgressDialog {
public:
    using QProgressDialog::QProgressDialog;
    // The flag has to be set before close(), because close() runs closeEvent at once and that
    // refuses the event while the flag is false. The dialog has no WA_DeleteOnClose, so
    // deleteLater() is what frees it.
    void finish() {
        _finishing = true;
        close();
        deleteLater();
    }

protected:
    void closeEvent(QCloseEvent *event) override {
        if (_finishing)
            QProgressDialog::closeEvent(event);
        else
            event->ignore();
    }
    // A QDialog takes Escape as a rejection, which would end the dialog while the installation is
    // still running, so that key is swallowed and all others pass through.
    void keyPressEvent(QKeyEvent *event) override {
        if (event->key() != Qt::Key_Escape) QProgressDialog::keyPressEvent(event);
    }

private:
    bool _finishing = false;
};

// Rich text for a QMessageBox. _prompt_ffmpeg_then_start looks for the exact style
// "background:#f0f0f0;" in it to add a text colour for the dark look, so a change of that style
// here must be made there too.
QString manual_install_text() {
    const QString head = QStringLiteral("<b>FFmpeg is required for this format.</b><br><br>");
    if (ffmpeg_from_winget())
        return head + QStringLiteral("Please install FFmpeg manually:<br>") +
               QStringLiteral("<code style=\"background:#f0f0f0;padding:4px;\">winget install %1</code>")
                   .arg(QString::fromLatin1(FFMPEG_PACKAGE_ID)) +
               QStringLiteral("<br><br>After installation, restart Orvane and try again.");
    return head +
           QStringLiteral("Please install your distribution's package "
                          "<code style=\"background:#f0f0f0;padding:4px;\">ffmpeg</code>, for example:<br>"
                          "<code style=\"background:#f0f0f0;padding:4px;\">sudo apt install ffmpeg</code>"
                          "<br><br>After installation, try again.");
}

} // namespace

void FerrowindApp::handle_new_video_url(const QString &url) {
    _request_video_choice(url, nullptr);
}

// Each request goes through the list, even when nothing is open, so links are asked about in the
// order they came. A null bubble means there is no dialog to accept afterwards.
void FerrowindApp::_request_video_choice(const QString &url, QDialog *bubble) {
    _waiting_video_choices.append({url, QPointer<QDialog>(bubble)});
    _open_next_video_choice();
}

// Shows at most one question at a time: it returns while a format dialog or an FFmpeg box is up,
// and the end of that dialog calls it again. A link is taken off the list before its dialog opens,
// so a cancelled one is not asked about twice.
void FerrowindApp::_open_next_video_choice() {
    if (_format_dialog || _ffmpeg_prompt || _waiting_video_choices.isEmpty()) return;
    const auto [url, bubble] = _waiting_video_choices.takeFirst();
    show();
    _bring_to_front();
    auto *dialog = new VideoFormatDialog(url, this);
    _format_dialog = dialog;
    dialog->apply_look(_dark_look());
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowModality(Qt::ApplicationModal);
    // _format_dialog is cleared first, or the next call of _open_next_video_choice would return at
    // its guard. The bubble is held by a QPointer and may have been destroyed while the user was
    // choosing, hence the test before accept().
    connect(dialog, &QDialog::finished, this, [this, dialog, url, bubble](int result) {
        _format_dialog = nullptr;
        if (bubble) bubble->accept();
        // The next waiting link once this dialog, and the FFmpeg question it
        // may raise, have gone.
        const auto next = [this] { QTimer::singleShot(0, this, &FerrowindApp::_open_next_video_choice); };
        if (result == QDialog::Accepted && dialog->chosen) {
            const FormatOption option = *dialog->chosen;
            // Only a format that needs FFmpeg is held up by its absence. Any other starts at once
            // with whatever get_ffmpeg_path() gives, which may be empty.
            if (option.needs_ffmpeg && !get_ffmpeg_path()) {
                _prompt_ffmpeg_then_start(url, option);
            } else {
                _start_video_download(url, option, get_ffmpeg_path());
            }
        }
        // This connection is made after the one that clears _ffmpeg_prompt, and Qt calls slots in
        // the order they were connected, so the pointer is null again when the next link is tried.
        // When the request only joined a running installation there is no box, and the next link
        // follows directly.
        if (_ffmpeg_prompt)
            connect(_ffmpeg_prompt, &QDialog::finished, this, next);
        else
            next();
    });
    // open() returns at once; the answer arrives in the handler connected above.
    dialog->open();
}

// An unset and an empty setting both fall back to Downloads in the user's home folder.
QString FerrowindApp::_video_download_folder() const {
    const auto setting = setting_string(settings, SETTING_DOWNLOAD_PATH);
    return setting && !setting->isEmpty() ? *setting
                                          : QDir(QDir::homePath()).filePath(QStringLiteral("Downloads"));
}

void FerrowindApp::_remove_stale_video_staging() {
    // What a crash left; folders still held by the processes of a run that has
    // just ended are waited for a little, off the GUI thread.
    const std::string folder = QDir(_video_download_folder()).absolutePath().toStdString();
    // The path is worked out beforehand and captured by value, so the task touches no member of
    // the window and can outlast it.
    QThreadPool::globalInstance()->start([folder] { remove_stale_staging(folder, STALE_STAGING_WAIT_MS); });
}

// Builds the record for a new row, with size 0 and an empty path since nothing has been fetched
// yet, and hands it to the rows together with its worker. The record is moved away in the last
// step and must not be read after it.
void FerrowindApp::_start_video_download(const QString &url, const FormatOption &option,
                                         const std::optional<QString> &ffmpeg_path) {
    Json record = Json::object();
    record["url"] = url.toStdString();
    record["filename"] = video_display_name(url, option).toStdString();
    record["status"] = status_file_text(Status::Downloading);
    record["size"] = 0;
    record["filepath"] = "";
    record["date_added"] = now_iso_local().toStdString();
    auto *worker = new VideoDownloadThread(url, 0, _video_download_folder(), option.expression_text(),
                                           option.is_audio_mp3, ffmpeg_path);
    _rows->start_at_top(std::move(record), worker);
}

// Ends in one of three ways: the request joins a running installation, the user is told how to
// install by hand, or the user is offered the winget installation. Only the last two set
// _ffmpeg_prompt, which the caller checks to decide when the next link may be asked about.
void FerrowindApp::_prompt_ffmpeg_then_start(const QString &url, const FormatOption &option) {
    if (_winget_thread) {
        // One installation at a time: this request waits for the running one.
        _waiting_for_ffmpeg.append({url, option});
        return;
    }
    const bool have_winget = !QStandardPaths::findExecutable(QStringLiteral("winget")).isEmpty();
    auto *box = new QMessageBox(this);
    _ffmpeg_prompt = box;
    // Cleared before anything else hears of the answer: the box itself goes later.
    connect(box, &QDialog::finished, this, [this] { _ffmpeg_prompt = nullptr; });
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->setWindowTitle(QStringLiteral("FFmpeg Required"));
    box->setIcon(QMessageBox::Information);
    box->setTextFormat(Qt::RichText);
    // Without winget the request ends with this box: nothing keeps the link, so the user chooses
    // it again once FFmpeg is there.
    if (!have_winget) {
        QString text = manual_install_text();
        // The light code ground keeps its dark text under the dark theme's light one.
        if (_dark_look()) text.replace("background:#f0f0f0;", "background:#f0f0f0;color:#202124;");
        box->setText(text);
        box->addButton(QStringLiteral("OK"), QMessageBox::AcceptRole);
        box->open();
        return;
    }
    box->setText(QStringLiteral("<b>FFmpeg is required for this format.</b><br><br>"
                                "FFmpeg will be installed automatically via winget.<br>"
                                "This may take 1-2 minutes and requires an internet connection."));
    QPushButton *install = box->addButton(QStringLiteral("Install FFmpeg"), QMessageBox::AcceptRole);
    box->addButton(QStringLiteral("Cancel"), QMessageBox::RejectRole);
    // The clicked button is compared, not the result code, which is an opaque value for buttons
    // added by hand. Cancel therefore drops the request.
    connect(box, &QMessageBox::finished, this, [this, box, install, url, option](int) {
        if (box->clickedButton() == install) _run_winget_install(url, option);
    });
    box->open();
}

// Checks again for a running installation, since the answer to the box comes later than the check
// made before it was shown. Otherwise it shows the progress dialog, starts the installer and
// returns; _on_winget_done takes over from there.
void FerrowindApp::_run_winget_install(const QString &url, const FormatOption &option) {
    if (_winget_thread) {
        _waiting_for_ffmpeg.append({url, option});
        return;
    }
    auto *progress =
        new InstallProgressDialog(QStringLiteral("Installing FFmpeg via winget..."), QString(), 0, 0, this);
    // The range 0 to 0 gives a busy bar with no percentage, and with no cancel button the dialog
    // stays until finish() is called.
    progress->setCancelButton(nullptr);
    progress->setWindowTitle(QStringLiteral("Installing FFmpeg"));
    progress->setWindowModality(Qt::WindowModal);
    progress->setMinimumDuration(0);
    progress->setAutoClose(false);
    progress->setAutoReset(false);
    progress->show();
    _winget_progress = progress;

    auto *installer = new WingetInstaller();
    _winget_thread = installer;
    // This is the installer's own signal with a result, not QThread::finished, which is connected
    // below for the deletion. With the window as context, the handler is not called once the
    // window is gone.
    connect(installer, &WingetInstaller::finished, this,
            [this, url, option](bool success, const QString &result) {
                _on_winget_done(success, result, url, option);
            });
    // Alive until its thread has ended, whatever happens to the window.
    connect(installer, &QThread::finished, installer, &QObject::deleteLater);
    installer->start();
}

// On success result is the path of FFmpeg, on failure the text of the error. The members are reset
// before any download starts, so a later request sees no installation running.
void FerrowindApp::_on_winget_done(bool success, const QString &result, const QString &url,
                                   const FormatOption &option) {
    if (auto *progress = static_cast<InstallProgressDialog *>(_winget_progress.data())) progress->finish();
    _winget_progress = nullptr;
    _winget_thread = nullptr;
    QList<QPair<QString, FormatOption>> waiting;
    // The list is emptied whichever way the installation ended, so that no request is left over
    // for a later one. With two requests waiting, success starts three downloads, the one that
    // asked for the installation first.
    waiting.swap(_waiting_for_ffmpeg);
    if (success) {
        _cached_ffmpeg_path = result;
        _start_video_download(url, option, result);
        for (const auto &[other_url, other_option] : std::as_const(waiting))
            _start_video_download(other_url, other_option, result);
        return;
    }
    auto *box =
        new QMessageBox(QMessageBox::Warning, QStringLiteral("FFmpeg Installation Failed"),
                        QStringLiteral("Could not install FFmpeg:\n\n%1\n\nPlease install it manually and "
                                       "restart Orvane.")
                            .arg(result),
                        QMessageBox::Ok, this);
    // The error text comes from outside and may hold characters such as "<"; as plain text they
    // are shown as they are.
    box->setTextFormat(Qt::PlainText);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowModality(Qt::ApplicationModal);
    box->open();
}

} // namespace orvane
