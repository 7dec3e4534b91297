#pragma once

#include <QDialog>
#include <optional>

#include "orvane/video/video_download_thread.h"

class QButtonGroup;

namespace orvane {

// The choice of one of the six format options for a video link. Lives for
// one choice; `chosen` is absent until the user accepts.
class VideoFormatDialog : public QDialog {
    Q_OBJECT
public:
    explicit VideoFormatDialog(const QString &url, QWidget *parent = nullptr);

    // Where FFmpeg comes from on this platform: winget installs it on Windows;
    // elsewhere it is the distribution's package.
    static QString ffmpeg_note();

    std::optional<FormatOption> chosen;
    QButtonGroup *button_group() const {
        return _group;
    }

    void _accept();
    // The grey notes in the light theme's colour (as built) or the dark one's.
    void apply_look(bool dark);

private:
    QButtonGroup *_group = nullptr;
};

} // namespace orvane
