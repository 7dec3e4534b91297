#pragma once

#include <QDialog>
#include <QPointer>
#include <QString>
#include <vector>

class QFrame;
class QLabel;
class QProgressBar;
class QPushButton;
class QTimer;

namespace orvane {

// What the bubble shows for a link: the file name (last path segment, else
// the authority), the host (the authority as written) and the kind's look.
struct PromptLook {
    QString file_name;
    QString shown_name; // at most 42 characters, then "…"
    QString host;
    QString glyph;
    QString accent; // "#rrggbb"
};
PromptLook prompt_look(const QString &url);

// The prompt raised for a link copied to the clipboard: a frameless card over
// the lower right corner of the primary screen that closes itself after
// _AUTO_DISMISS seconds. The caller shows it. GUI thread only.
class DownloadPromptBubble : public QDialog {
    Q_OBJECT
public:
    static constexpr int _AUTO_DISMISS = 15;
    static constexpr int WIDTH = 320;

    explicit DownloadPromptBubble(const QString &url, QWidget *parent = nullptr);

    const QString url;
    int _countdown = _AUTO_DISMISS;
    void _tick();
    void _on_download();
    // From a download_requested handler: the bubble stays on screen with its
    // countdown stopped and its buttons off, until the caller closes it.
    void keep_open();

    QLabel *name_label = nullptr;
    QLabel *host_label = nullptr; // null when the link has no host
    QPushButton *download_button = nullptr;
    QPushButton *ignore_button = nullptr;
    QProgressBar *countdown_bar = nullptr;
    QTimer *timer = nullptr;

    // The card in the light theme's colours (as built) or the dark one's.
    void apply_look(bool dark);

    QFrame *card() const { return _card; }

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    void _mask_to_card();
    QFrame *_card = nullptr;
    bool _kept_open = false;

Q_SIGNALS:
    void download_requested(const QString &url);

private:
    void _styled(QWidget *widget, const QString &light, const QString &dark);
    struct Look {
        QPointer<QWidget> widget;
        QString light, dark;
    };
    std::vector<Look> _looks;
    bool _dark = false;
};

} // namespace orvane
