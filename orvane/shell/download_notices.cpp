#include "orvane/shell/download_notices.h"

#include <QTimer>

#include "orvane/i18n/translations.h"

namespace orvane {

DownloadNotices::DownloadNotices(Hooks hooks, QObject *parent)
    : QObject(parent)
    , _hooks(std::move(hooks)) {
    _group = new QTimer(this);
    _group->setSingleShot(true);
    _group->setInterval(GROUP_MS);
    connect(_group, &QTimer::timeout, this, &DownloadNotices::_tell_waiting);
}

bool DownloadNotices::grouping() const {
    return _group->isActive();
}

void DownloadNotices::ended(quint64 row_id, const QString &file_name, bool completed) {
    if (!_hooks.wanted()) return;
    if (_group->isActive()) {
        _run.append({row_id, file_name, completed});
        ++_waiting;
        return;
    }
    _run = {{row_id, file_name, completed}};
    _waiting = 0;
    _tell(_run);
    _group->start();
}

void DownloadNotices::_tell_waiting() {
    if (_waiting == 0 || !_hooks.wanted()) {
        _run.clear();
        _waiting = 0;
        return;
    }
    _waiting = 0;
    _tell(_run);
    _group->start();
}

void DownloadNotices::_tell(const QList<End> &ends) {
    _last_told.clear();
    qsizetype completed = 0;
    for (const End &end : ends) {
        _last_told.append(end.row_id);
        if (end.completed) ++completed;
    }
    const qsizetype failed = ends.size() - completed;
    const auto count_text = [](qsizetype n, const char *one, const char *many) {
        return n == 1 ? _t(one) : _t(many, {{"n", int(n)}});
    };
    const QString completed_text = count_text(completed, "notice_completed", "notice_many_completed");
    const QString failed_text = count_text(failed, "notice_failed", "notice_many_failed");
    QStringList lines;
    if (completed > 0 && failed > 0) lines << failed_text;
    for (qsizetype i = 0; i < ends.size() && i < NAMES_SHOWN; ++i)
        lines << (ends[i].file_name.isEmpty() ? QStringLiteral("N/A") : ends[i].file_name);
    if (ends.size() > NAMES_SHOWN) lines << QString(QChar(0x2026));
    const QString title = completed > 0 ? completed_text : failed_text;
    const QString text = lines.join('\n');
    _hooks.show(title, text, failed > 0 ? QSystemTrayIcon::Warning : QSystemTrayIcon::Information);
    Q_EMIT told(title, text);
}

} // namespace orvane
