/*
 * Builds a dialog with one radio button per entry of VideoDownloadThread::FORMAT_OPTIONS, sorted
 * into a video and an audio box. The index in that list serves as the button's id, and _accept
 * uses it to copy the selected option into chosen before the dialog closes. Colours can be changed
 * later through apply_look, which finds the two grey labels by object name.
 */
#include "orvane/video/dialog/video_format_dialog.h"

#include <QButtonGroup>
#include <QGroupBox>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <QVBoxLayout>

#include "orvane/platform/platform.h"

namespace orvane {

namespace {
constexpr const char NOTE_STYLE[] = "color: gray; font-size: 10px;";
// Grey that stays readable on the dark theme's ground.
constexpr const char NOTE_DARK_STYLE[] = "color: #9aa0a6; font-size: 10px;";

// Options are sorted by id alone, so a new audio format lands in the video box until its id is
// added here.
bool is_audio_option(const FormatOption &option) {
    return option.id == "m4a" || option.id == "mp3";
}

// Every option that needs FFmpeg carries the note's mark, also those whose
// label (which the row's name shows too) has none.
QString option_text(const FormatOption &option) {
    QString text = option.label_text();
    // The test for an existing mark keeps a label that already ends in " *" from getting a second
    // one.
    if (option.needs_ffmpeg && !text.endsWith(QStringLiteral(" *"))) text += QStringLiteral(" *");
    return text;
}
} // namespace

QString VideoFormatDialog::ffmpeg_note() {
    return ffmpeg_from_winget()
               ? QStringLiteral("* Requires FFmpeg (downloaded automatically on first use, ~80 MB)")
               : QStringLiteral("* Requires FFmpeg (install your distribution's package ffmpeg)");
}

VideoFormatDialog::VideoFormatDialog(const QString &url, QWidget *parent)
    : QDialog(parent) {
    setWindowTitle(QString::fromUtf8("Download Video — Orvane"));
    setMinimumWidth(340);
    auto *layout = new QVBoxLayout(this);

    auto *link = new QLabel(elide_text(url, 60), this);
    link->setObjectName(QStringLiteral("link"));
    link->setStyleSheet(NOTE_STYLE);
    link->setWordWrap(true);
    // The link is data, not markup.
    link->setTextFormat(Qt::PlainText);
    layout->addWidget(link);

    auto *video = new QGroupBox(QStringLiteral("Video"), this);
    auto *video_layout = new QVBoxLayout(video);
    auto *audio = new QGroupBox(QStringLiteral("Audio Only"), this);
    auto *audio_layout = new QVBoxLayout(audio);
    // Qt makes radio buttons exclude each other only within one parent. This shared group spans
    // both boxes; without it a video and an audio option could be checked together.
    _group = new QButtonGroup(this);
    _group->setExclusive(true);
    const auto &options = VideoDownloadThread::FORMAT_OPTIONS;
    for (int index = 0; index < int(options.size()); ++index) {
        const FormatOption &option = options[std::size_t(index)];
        QGroupBox *box = is_audio_option(option) ? audio : video;
        auto *button = new QRadioButton(option_text(option), box);
        (is_audio_option(option) ? audio_layout : video_layout)->addWidget(button);
        _group->addButton(button, index);
    }
    // Gives _accept a selection even if the user touches nothing. It relies on the list having at
    // least one entry, as button(0) would otherwise be null.
    _group->button(0)->setChecked(true);
    layout->addWidget(video);
    layout->addWidget(audio);

    auto *note = new QLabel(ffmpeg_note(), this);
    note->setObjectName(QStringLiteral("note"));
    note->setStyleSheet(NOTE_STYLE);
    note->setWordWrap(true);
    layout->addWidget(note);

    auto *buttons = new QHBoxLayout;
    buttons->addStretch();
    auto *download = new QPushButton(QStringLiteral("Download"), this);
    download->setDefault(true);
    download->setAutoDefault(true);
    auto *cancel = new QPushButton(QStringLiteral("Cancel"), this);
    // In a dialog an auto-default button becomes the default when it has the focus. Switching that
    // off keeps Download as the default button.
    cancel->setAutoDefault(false);
    buttons->addWidget(download);
    buttons->addWidget(cancel);
    layout->addLayout(buttons);

    // Download goes through _accept so that chosen is filled before the dialog closes; Cancel goes
    // straight to reject and leaves it absent.
    connect(download, &QPushButton::clicked, this, &VideoFormatDialog::_accept);
    connect(cancel, &QPushButton::clicked, this, &QDialog::reject);
}

void VideoFormatDialog::apply_look(bool dark) {
    // These names must match the object names set in the constructor. A label that is not found is
    // passed over, so a mismatch shows only as a colour that does not change.
    for (const char *name : {"link", "note"})
        if (auto *label = findChild<QLabel *>(QString::fromLatin1(name)))
            label->setStyleSheet(QString::fromLatin1(dark ? NOTE_DARK_STYLE : NOTE_STYLE));
}

void VideoFormatDialog::_accept() {
    // checkedId() is -1 when no button is checked. The dialog is then still accepted, but chosen
    // stays as it was.
    const int index = _group->checkedId();
    if (index >= 0 && index < int(VideoDownloadThread::FORMAT_OPTIONS.size()))
        chosen = VideoDownloadThread::FORMAT_OPTIONS[std::size_t(index)];
    accept();
}

} // namespace orvane
