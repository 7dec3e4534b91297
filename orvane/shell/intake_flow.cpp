#include <QPointer>

#include "common/handoff.h"
#include "orvane/intake/clipboard_monitor.h"
#include "orvane/intake/download_prompt_bubble.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/intake/socket_listener.h"
#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"

namespace orvane {

void FerrowindApp::start_socket_listener() {
    socket_listener = new SocketListener(APP_PORT, this);
    connect(socket_listener, &SocketListener::new_url_received, this, &FerrowindApp::_take_arriving_url,
            Qt::DirectConnection);
    connect(socket_listener, &SocketListener::new_video_url_received, this,
            &FerrowindApp::handle_new_video_url);
    socket_listener->start();
}

// A burst of hand-offs reaches the GUI thread as one queued call per link,
// all handled in one go: each link on its own would shift every row once and
// hold the window for the whole burst. They are collected and go in together
// at the next turn of the event loop, in the order they came.
void FerrowindApp::_take_arriving_url(const QString &url, const HandoffCredentials &credentials) {
    bool first = false;
    {
        QMutexLocker lock(&_arriving_lock);
        _arriving_urls.append(url);
        _arriving_credentials.push_back(carried_credentials(credentials));
        first = _arriving_urls.size() == 1;
    }
    if (first) QMetaObject::invokeMethod(this, &FerrowindApp::_add_arrived_urls, Qt::QueuedConnection);
}

void FerrowindApp::_add_arrived_urls() {
    QStringList urls;
    std::vector<RequestCredentials> credentials;
    {
        QMutexLocker lock(&_arriving_lock);
        urls = std::exchange(_arriving_urls, {});
        credentials = std::exchange(_arriving_credentials, {});
    }
    if (urls.isEmpty()) return;
    _rows->add_downloads_to_queue(urls, credentials);
    if (_quitting) return;
    show();
    _bring_to_front();
}

void FerrowindApp::start_clipboard_monitor() {
    _clipboard_monitor = new ClipboardMonitor(this);
    connect(_clipboard_monitor, &ClipboardMonitor::url_detected, this, &FerrowindApp::show_clipboard_prompt);
    // Before the first show the monitor is only created here and _start_background_tasks starts it
    // later, so both call orders end with it running if the setting is on.
    if (_background_started && setting_bool(settings, SETTING_CLIPBOARD_MONITOR)) _clipboard_monitor->start();
    _prompt_bubbles.clear();
}

void FerrowindApp::apply_clipboard_monitor_setting() {
    // Null until start_clipboard_monitor has run, which reads the setting itself.
    if (!_clipboard_monitor) return;
    if (setting_bool(settings, SETTING_CLIPBOARD_MONITOR))
        _clipboard_monitor->start();
    else
        _clipboard_monitor->stop();
}

void FerrowindApp::show_clipboard_prompt(const QString &url) {
    auto *bubble = new DownloadPromptBubble(url);
    bubble->apply_look(_dark_look());
    connect(bubble, &DownloadPromptBubble::download_requested, this, &FerrowindApp::_on_clipboard_download);
    _prompt_bubbles.append(bubble);
    connect(bubble, &QDialog::finished, this, [this, bubble = QPointer<DownloadPromptBubble>(bubble)] {
        if (!bubble) return;
        _prompt_bubbles.removeOne(bubble.data());
        bubble->deleteLater();
    });
    bubble->show();
}

void FerrowindApp::_on_clipboard_download(const QString &url) {
    if (_clipboard_monitor) _clipboard_monitor->reset(url);
    if (is_video_url(url.toStdString())) {
        // The bubble stays until the format is chosen or the choice cancelled.
        auto *bubble = qobject_cast<DownloadPromptBubble *>(sender());
        if (bubble) bubble->keep_open();
        _request_video_choice(url, bubble);
        return;
    }
    show();
    _bring_to_front();
    add_download_to_queue(url);
}

} // namespace orvane
