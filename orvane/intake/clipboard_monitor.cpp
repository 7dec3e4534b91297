#include "orvane/intake/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "orvane/intake/links/link_predicates.h"

namespace orvane {

namespace {
QString clipboard_text() {
    return QGuiApplication::clipboard()->text().trimmed();
}
} // namespace

ClipboardMonitor::ClipboardMonitor(QObject *parent)
    : QObject(parent)
    , _timer(new QTimer(this)) {
    _timer->setInterval(POLL_MS);
    connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check);
}

void ClipboardMonitor::start() {
    _last_url = clipboard_text();
    _timer->start();
}

void ClipboardMonitor::stop() {
    _timer->stop();
}

void ClipboardMonitor::reset(const QString &url) {
    _last_url = url.isEmpty() ? clipboard_text() : url;
}

bool ClipboardMonitor::is_running() const {
    return _timer->isActive();
}

void ClipboardMonitor::_check() {
    const QString text = clipboard_text();
    if (text.isEmpty() || text == _last_url || !is_clipboard_worthy(text.toStdString())) return;
    _last_url = text;
    Q_EMIT url_detected(text);
}

} // namespace orvane
