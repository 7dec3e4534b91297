#include <QFile>
#include <QMessageBox>
#include <QProcess>
#include <QProgressDialog>
#include <QPushButton>
#include <QSystemTrayIcon>
#include <QUuid>

#include "orvane/i18n/translations.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"
#include "orvane/update/installer_downloader.h"
#include "orvane/update/update_checker.h"
#include "orvane/update/update_service.h"
#include "orvane/update/usage_ping.h"

namespace orvane {

void FerrowindApp::_start_update_check() {
    if (_update_checker) return; // once per run
    const QString base = _service_url.isEmpty() ? service_base_url() : _service_url;
    // Created without a parent; _stop_update_tasks deletes it. The pointer stays set after the
    // check ends, which keeps a second call from starting another.
    _update_checker = new UpdateChecker(update_check_url(base));
    connect(_update_checker, &UpdateChecker::update_available, this, &FerrowindApp::_on_update_available);
    _update_checker->start();
}

void FerrowindApp::_on_update_available(const QString &version, const QString &download_url,
                                        const QString &notes, const QString &signature) {
    _pending_update = PendingUpdate{version, download_url, notes, signature};
    if (tray_icon) {
        _tray_message = TrayMessage::update;
        tray_icon->showMessage(_t("update_title"), _t("update_balloon", {{"version", version}}),
                               QSystemTrayIcon::Information, 8000);
        connect(tray_icon, &QSystemTrayIcon::messageClicked, this,
                &FerrowindApp::_show_update_dialog_from_tray, Qt::UniqueConnection);
    }
    _show_update_dialog(version, download_url, notes);
}

void FerrowindApp::_show_update_dialog_from_tray() {
    if (!_pending_update || _tray_message != TrayMessage::update) return;
    _show_update_dialog(_pending_update->version, _pending_update->download_url, _pending_update->notes);
}

void FerrowindApp::_show_update_dialog(const QString &version, const QString &download_url,
                                       const QString &notes) {
    auto *box = new QMessageBox(this);
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->setWindowTitle(_t("update_title"));
    box->setWindowIcon(windowIcon());
    box->setTextFormat(Qt::RichText);
    // The version passed the number check, so it holds no markup; the notes are
    // the service's own rich text.
    QString text = "<b>Orvane " + version + "</b> " + _t("update_title").toLower() + "!";
    if (!notes.isEmpty()) text += "<br><br><i>" + _t("update_notes_label") + "</i><br>" + notes;
    box->setText(text);
    QPushButton *now = box->addButton(_t("update_now"), QMessageBox::AcceptRole);
    box->addButton(_t("update_later"), QMessageBox::RejectRole);
    // open() returns at once, so the answer arrives here. Choosing "later" leaves _pending_update
    // in place, and the tray message can bring the dialog back.
    connect(box, &QMessageBox::finished, this, [this, box, now, download_url](int) {
        if (box->clickedButton() == now) _download_and_install(download_url);
    });
    box->open();
}

void FerrowindApp::_download_and_install(const QString &download_url) {
    if (_installer_downloader) return; // one download at a time; its dialog is already up
    auto *dialog = new QProgressDialog(_t("update_downloading"), _t("btn_cancel"), 0, 100, this);
    dialog->setAttribute(Qt::WA_DeleteOnClose);
    dialog->setWindowTitle(_t("update_title"));
    dialog->setWindowModality(Qt::WindowModal);
    // Zero shows the dialog without the delay of four seconds that Qt has by default.
    dialog->setMinimumDuration(0);
    dialog->setValue(0);
    dialog->show();
    _update_progress = dialog;

    // The signature travels with the URL it was announced for.
    QString signature;
    // If update B was announced while the dialog for A stood open, accepting A finds B's URL here
    // and the signature stays empty, so B's signature is not paired with A's file.
    if (_pending_update && _pending_update->download_url == download_url)
        signature = _pending_update->signature;
    auto *downloader =
        new InstallerDownloader(download_url, signature, _update_public_key.value_or(update_public_key()));
    _installer_downloader = downloader;
    connect(downloader, &InstallerDownloader::progress, dialog, &QProgressDialog::setValue);
    // This finished is the downloader's own and carries the file path; QThread::finished below
    // tells that the thread has ended and frees the object.
    connect(downloader, &InstallerDownloader::finished, this, &FerrowindApp::_on_installer_ready);
    connect(downloader, &InstallerDownloader::failed, this, &FerrowindApp::_on_installer_failed);
    connect(dialog, &QProgressDialog::canceled, downloader, &InstallerDownloader::cancel);
    connect(downloader, &QThread::finished, downloader, &QObject::deleteLater);
    downloader->start();
}

void FerrowindApp::_on_installer_ready(const QString &file_path) {
    if (!_update_progress || _update_progress->wasCanceled()) return;
    _update_progress->close();
    // Made with owner read and write only; it must run. (Windows keeps no such
    // bit: there this only leaves the file writable, as it is.)
    QFile::setPermissions(file_path, QFile::permissions(file_path) | QFileDevice::ExeOwner);
    QProcess installer;
    installer.setProgram(file_path);
    installer.setArguments({"/SILENT"});
    if (!installer.startDetached()) {
        _on_installer_failed(installer.errorString());
        return;
    }
    // The tray's own way out: a plain quit asks the window to close, which
    // only hides it while the tray is there.
    quit_application();
}

void FerrowindApp::_on_installer_failed(const QString &message) {
    if (_update_progress) _update_progress->close();
    auto *box = new QMessageBox(QMessageBox::Warning, _t("update_title"),
                                _t("update_error", {{"message", message}}), QMessageBox::Ok, this);
    box->setTextFormat(Qt::PlainText); // transport texts can carry addresses with markup in them
    box->setAttribute(Qt::WA_DeleteOnClose);
    box->open();
}

void FerrowindApp::_start_usage_ping() {
    if (_usage_ping) return; // once per run
    QString id = setting_string(settings, SETTING_INSTALL_ID).value_or(QString());
    if (id.isEmpty()) {
        // Id128 gives 32 hex digits without braces or dashes. The id is saved at once so that the
        // next run finds the same one.
        id = QUuid::createUuid().toString(QUuid::Id128);
        settings[SETTING_INSTALL_ID] = id.toStdString();
        save_settings();
    }
    const QString today = QDate::currentDate().toString("yyyy-MM-dd");
    // An absent setting compares unequal to any date, so the first run goes on to send.
    if (setting_string(settings, SETTING_LAST_PING) == today) return;
    // Saved before anything is sent: at most one attempt per day, even offline.
    settings[SETTING_LAST_PING] = today.toStdString();
    save_settings();
    const QString base = _service_url.isEmpty() ? service_base_url() : _service_url;
    _usage_ping = new UsagePing(id, usage_ping_url(base));
    _usage_ping->start();
}

// The window is going away: background requests end within 100 ms once told.
// A thread that is somehow still running is left alone, never destroyed live.
void FerrowindApp::_stop_update_tasks() {
    // All are told to stop before the first wait, so they wind down side by side. Each wait is
    // capped at 2000 ms, so three threads that do not end hold the caller for about 6 s.
    if (_update_checker) _update_checker->stop();
    if (_usage_ping) _usage_ping->stop();
    if (_installer_downloader) _installer_downloader->cancel();
    const auto end = [](QThread *thread) {
        if (thread && thread->wait(2000)) delete thread;
    };
    end(_update_checker);
    end(_usage_ping);
    if (_installer_downloader) {
        InstallerDownloader *downloader = _installer_downloader;
        // Cuts only the links to the window. The deleteLater on QThread::finished stays, so a
        // downloader that outlasts the wait can still be freed later.
        downloader->disconnect(this);
        if (downloader->wait(2000)) delete downloader;
    }
    // These two are raw pointers and would dangle; _installer_downloader is a QPointer and clears
    // itself when its object is deleted.
    _update_checker = nullptr;
    _usage_ping = nullptr;
}

} // namespace orvane
