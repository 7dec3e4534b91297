#pragma once

#include <QList>
#include <QObject>
#include <QString>
#include <QSystemTrayIcon>
#include <functional>

class QTimer;

namespace orvane {

// Tray messages for downloads that end while the window is hidden or
// minimised. The first end is told at once; ends that follow within
// GROUP_MS are told together when that time is up, as the count of the whole
// run ("10 downloads completed"), and so on while they keep coming: at most
// one message per GROUP_MS. Nothing is told while the window is visible, and
// what waited is dropped when it becomes visible. GUI thread only.
class DownloadNotices : public QObject {
    Q_OBJECT
public:
    static constexpr int GROUP_MS = 2000;
    static constexpr int SHOWN_MS = 6000; // how long a message stays up
    static constexpr int NAMES_SHOWN = 3; // of a group's files, the rest as "…"

    struct Hooks {
        std::function<bool()> wanted; // the setting, and a hidden or minimised window
        std::function<void(const QString &title, const QString &text, QSystemTrayIcon::MessageIcon icon)>
            show;
    };
    DownloadNotices(Hooks hooks, QObject *parent = nullptr);

    // A row's download ended (DownloadRows::download_ended).
    void ended(quint64 row_id, const QString &file_name, bool completed);
    // The rows the last message told of, by identity.
    const QList<quint64> &last_told() const { return _last_told; }
    // Ends that come now are told together later.
    bool grouping() const;

Q_SIGNALS:
    // Each message, as it is handed to the tray.
    void told(const QString &title, const QString &text);

private:
    struct End {
        quint64 row_id;
        QString file_name;
        bool completed;
    };
    void _tell_waiting();
    void _tell(const QList<End> &ends);

    Hooks _hooks;
    QTimer *_group = nullptr;
    QList<End> _run;  // every end since the first one that was told alone
    int _waiting = 0; // how many ends at the tail of _run are not told yet
    QList<quint64> _last_told;
};

} // namespace orvane
