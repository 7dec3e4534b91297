#include "orvane/intake/clipboard_monitor.h"

#include <QClipboard>
#include <QGuiApplication>
#include <QTimer>

#include "orvane/intake/links/link_predicates.h"

namespace orvane {

ClipboardMonitor::ClipboardMonitor(QObject *parent)
    : QObject(parent)
    , _timer(new QTimer(this)) {
    _timer->setInterval(POLL_MS);
    connect(_timer, &QTimer::timeout, this, &ClipboardMonitor::_check);
    // Reading is what costs: a large text crosses from its owner at every
    // read (a megabyte took a fifth of a core at one read per poll).
    connect(QGuiApplication::clipboard(), &QClipboard::dataChanged, this, [this] { _changed = true; });
}

QString ClipboardMonitor::read_clipboard() {
    _changed = false;
    _polls_since_read = 0;
    return QGuiApplication::clipboard()->text().trimmed();
}

void ClipboardMonitor::start() {
    _last_url = read_clipboard();
    _timer->start();
}

void ClipboardMonitor::stop() {
    _timer->stop();
}

void ClipboardMonitor::reset(const QString &url) {
    if (url.isEmpty()) {
        _last_url = read_clipboard();
        return;
    }
    _last_url = url;
    // The clipboard may hold something else: the next poll must look.
    _changed = true;
}

bool ClipboardMonitor::is_running() const {
    return _timer->isActive();
}

void ClipboardMonitor::_check() {
    if (!_changed && ++_polls_since_read < READ_AT_LEAST_EVERY) return;
    const QString text = read_clipboard();
    if (text.isEmpty() || text == _last_url || !is_clipboard_worthy(text.toStdString())) return;
    _last_url = text;
    Q_EMIT url_detected(text);
}

} // namespace orvane
