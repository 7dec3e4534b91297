#include "orvane/intake/download_prompt_bubble.h"

#include <QFrame>
#include <QGraphicsDropShadowEffect>
#include <QGuiApplication>
#include <QHBoxLayout>
#include <QHash>
#include <QLabel>
#include <QPainterPath>
#include <QProgressBar>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <algorithm>
#include <array>

#include "orvane/i18n/translations.h"
#include "orvane/intake/links/link_predicates.h"
#include "orvane/platform/platform.h"

namespace orvane {

namespace {
constexpr int NAME_CHARACTERS = 42;

// A list shorter than six leaves null pointers at its end, which the search in prompt_look has to
// step over.
struct Kind {
    std::array<const char *, 6> extensions;
    const char *glyph;
    const char *accent;
};
// After the video row, which also takes video-service links.
constexpr std::array<Kind, 4> KINDS = {{
    {{".mp4", ".mkv", ".avi", ".mov", ".webm"}, "\u25B6", "#e53935"},
    {{".mp3", ".flac", ".wav", ".aac", ".ogg", ".m4a"}, "\u266A", "#8e24aa"},
    {{".zip", ".rar", ".7z", ".tar", ".gz"}, "\u229E", "#f57c00"},
    {{".pdf", ".doc", ".docx", ".xls", ".xlsx"}, "\U0001F4C4", "#1565c0"},
}};
constexpr const char *OTHER_GLYPH = "\u2B07";
constexpr const char *OTHER_ACCENT = "#1976d2";

// An accent drawn as text on the dark card: the same hue, light enough to read there.
QString dark_text_tint(const QString &accent) {
    static const QHash<QString, QString> tints = {
        {"#e53935", "#ff8a80"}, {"#8e24aa", "#ce93d8"}, {"#f57c00", "#ffb74d"},
        {"#1565c0", "#90caf9"}, {"#1976d2", "#90caf9"},
    };
    return tints.value(accent, "#e8eaed");
}

// From the last "." that has something other than dots before it.
QString extension_of(const QString &name) {
    // ".profile" has no extension, as its dot is at 0, and neither has "..x". "Film.MP4" gives
    // ".mp4" and "a.tar.gz" gives ".gz", in the lower case that KINDS uses.
    const qsizetype dot = name.lastIndexOf('.');
    if (dot <= 0) return {};
    bool only_dots = true;
    for (qsizetype i = 0; i < dot && only_dots; ++i)
        only_dots = name[i] == '.';
    return only_dots ? QString() : name.mid(dot).toLower();
}

// Whole characters, not UTF-16 halves.
QString shorten(const QString &name) {
    // An emoji is one entry here though it can take two QChars. A name of 42 entries passes
    // unchanged; one of 43 becomes 42 and the ellipsis.
    const QList<uint> points = name.toUcs4();
    if (points.size() <= NAME_CHARACTERS) return name;
    return QString::fromUcs4(reinterpret_cast<const char32_t *>(points.constData()), NAME_CHARACTERS) +
           QChar(0x2026);
}
} // namespace

PromptLook prompt_look(const QString &url) {
    PromptLook look;
    const std::string text = url.toStdString();
    if (const std::optional<LinkParts> parts = split_link(text)) {
        const std::string_view path = parts->path;
        // Either slash ends a folder. A path that ends in one has an empty last part, and the host
        // then serves as the name.
        const std::size_t sep = path.find_last_of("/\\");
        const std::string_view segment = sep == std::string_view::npos ? path : path.substr(sep + 1);
        look.host = QString::fromUtf8(parts->authority.data(), qsizetype(parts->authority.size()));
        look.file_name =
            segment.empty() ? look.host : QString::fromUtf8(segment.data(), qsizetype(segment.size()));
    } else {
        look.file_name = url;
    }
    look.shown_name = shorten(look.file_name);
    const QString extension = extension_of(look.file_name);
    look.glyph = OTHER_GLYPH;
    look.accent = OTHER_ACCENT;
    const bool video = is_video_url(text);
    // The first match wins and video is tried first, so a link that is_video_url accepts gets the
    // video look even if its name ends in ".pdf". When nothing matches, the defaults set above
    // remain.
    for (std::size_t k = 0; k < KINDS.size(); ++k) {
        const auto &ext = KINDS[k].extensions;
        const bool match =
            std::any_of(ext.begin(), ext.end(), [&](const char *e) { return e && extension == e; });
        if (match || (k == 0 && video)) {
            look.glyph = QString::fromUtf8(KINDS[k].glyph);
            look.accent = KINDS[k].accent;
            break;
        }
    }
    return look;
}

DownloadPromptBubble::DownloadPromptBubble(const QString &url_, QWidget *parent)
    : QDialog(parent)
    , url(url_) {
    setWindowFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::Tool);
    setAttribute(Qt::WA_ShowWithoutActivating);
    // Without a compositor a transparent margin paints black: the card's
    // rounded outline becomes the window's mask instead (below).
    const bool translucent = window_system_shows_transparency();
    setAttribute(Qt::WA_TranslucentBackground, translucent);

    const PromptLook look = prompt_look(url);
    const QString accent = look.accent;
    _countdown = _AUTO_DISMISS;

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(8, 8, 8, 12);

    auto *card = new QFrame(this);
    card->setObjectName("card");
    _styled(card, "QFrame#card { background: #ffffff; border-radius: 12px; border: 1px solid #e0e0e0; }",
            "QFrame#card { background: #292a2d; border-radius: 12px; border: 1px solid #3c4043; }");
    if (translucent) {
        // A shadow needs a margin that shows what lies behind it; without that
        // it would be a flat band of the window's own ground.
        auto *shadow = new QGraphicsDropShadowEffect(card);
        shadow->setBlurRadius(24);
        shadow->setOffset(0, 4);
        shadow->setColor(QColor(0, 0, 0, 60));
        card->setGraphicsEffect(shadow);
    }
    outer->addWidget(card);
    _card = card;

    auto *card_layout = new QVBoxLayout(card);
    card_layout->setContentsMargins(0, 0, 0, 0);
    card_layout->setSpacing(0);

    auto *strip = new QFrame(card);
    strip->setFixedHeight(4);
    strip->setStyleSheet(
        QString("background: %1; border-top-left-radius: 12px; border-top-right-radius: 12px; "
                "border-bottom-left-radius: 0px; border-bottom-right-radius: 0px;")
            .arg(accent));
    card_layout->addWidget(strip);

    auto *body = new QVBoxLayout;
    body->setContentsMargins(16, 12, 16, 14);
    body->setSpacing(8);
    card_layout->addLayout(body);

    auto *title_row = new QHBoxLayout;
    title_row->setSpacing(8);
    auto *icon = new QLabel(look.glyph, card);
    icon->setObjectName("icon");
    icon->setFixedSize(32, 32);
    icon->setAlignment(Qt::AlignCenter);
    // Concatenated: "%118" would read as a placeholder numbered 11.
    _styled(icon, "background: " + accent + "18; color: " + accent + "; border-radius: 8px; font-size: 16px;",
            "background: " + accent + "30; color: " + dark_text_tint(accent) +
                "; border-radius: 8px; font-size: 16px;");
    title_row->addWidget(icon);

    auto *text_column = new QVBoxLayout;
    text_column->setSpacing(1);
    auto *product = new QLabel("Halcyra Orvane", card);
    product->setObjectName("product");
    _styled(product, QString("font-size: 10px; font-weight: 600; color: %1;").arg(accent),
            QString("font-size: 10px; font-weight: 600; color: %1;").arg(dark_text_tint(accent)));
    auto *title = new QLabel(_t("clipboard_detected"), card);
    title->setObjectName("title");
    _styled(title, "font-weight: 700; font-size: 12px; color: #212121;",
            "font-weight: 700; font-size: 12px; color: #e8eaed;");
    name_label = new QLabel(look.shown_name, card);
    name_label->setObjectName("file_name");
    _styled(name_label, "font-size: 11px; color: #555;", "font-size: 11px; color: #bdc1c6;");
    text_column->addWidget(product);
    text_column->addWidget(title);
    text_column->addWidget(name_label);
    title_row->addLayout(text_column);
    title_row->addStretch();
    body->addLayout(title_row);

    if (!look.host.isEmpty()) {
        host_label = new QLabel(look.host, card);
        host_label->setObjectName("host");
        _styled(host_label, "font-size: 10px; color: #9e9e9e;", "font-size: 10px; color: #9aa0a6;");
        body->addWidget(host_label);
    }

    auto *buttons = new QHBoxLayout;
    buttons->setSpacing(8);
    download_button = new QPushButton(_t("clipboard_download"), card);
    download_button->setObjectName("download");
    download_button->setFixedHeight(32);
    download_button->setStyleSheet(QString("QPushButton { background: %1; color: #fff; border: none; "
                                           "border-radius: 6px; font-size: 12px; font-weight: 600; "
                                           "padding: 0 16px; } QPushButton:hover { background: %1dd; }")
                                       .arg(accent));
    ignore_button = new QPushButton(_t("clipboard_ignore"), card);
    ignore_button->setObjectName("ignore");
    ignore_button->setFixedHeight(32);
    _styled(ignore_button,
            "QPushButton { background: #f5f5f5; color: #555; border: 1px solid #e0e0e0; "
            "border-radius: 6px; font-size: 12px; padding: 0 16px; } "
            "QPushButton:hover { background: #eeeeee; }",
            "QPushButton { background: #35363a; color: #e8eaed; border: 1px solid #5f6368; "
            "border-radius: 6px; font-size: 12px; padding: 0 16px; } "
            "QPushButton:hover { background: #3c4043; }");
    buttons->addWidget(download_button);
    buttons->addWidget(ignore_button);
    body->addLayout(buttons);
    connect(download_button, &QPushButton::clicked, this, &DownloadPromptBubble::_on_download);
    connect(ignore_button, &QPushButton::clicked, this, &QDialog::reject);

    countdown_bar = new QProgressBar(card);
    countdown_bar->setObjectName("countdown");
    countdown_bar->setRange(0, _AUTO_DISMISS);
    countdown_bar->setValue(_AUTO_DISMISS);
    countdown_bar->setFixedHeight(3);
    countdown_bar->setTextVisible(false);
    _styled(countdown_bar,
            QString("QProgressBar { background: #f0f0f0; border: none; border-radius: 2px; } "
                    "QProgressBar::chunk { background: %1; border-radius: 2px; }")
                .arg(accent),
            QString("QProgressBar { background: #3c4043; border: none; border-radius: 2px; } "
                    "QProgressBar::chunk { background: %1; border-radius: 2px; }")
                .arg(accent));
    body->addWidget(countdown_bar);

    setFixedWidth(WIDTH);
    adjustSize();
    if (!translucent) {
        // The card's rounded outline is the window: it follows the card
        // wherever the layout puts it, also after the first polish.
        card->installEventFilter(this);
        layout()->activate();
        _mask_to_card();
    }
    if (const QScreen *screen = QGuiApplication::primaryScreen()) {
        const QRect area = screen->availableGeometry();
        move(area.right() - WIDTH - 20, area.bottom() - height() - 52);
    }

    timer = new QTimer(this);
    timer->setInterval(1000);
    connect(timer, &QTimer::timeout, this, &DownloadPromptBubble::_tick);
    timer->start();
}

void DownloadPromptBubble::_mask_to_card() {
    QPainterPath outline;
    outline.addRoundedRect(QRectF(_card->geometry()), 12, 12);
    setMask(QRegion(outline.toFillPolygon().toPolygon()));
}

bool DownloadPromptBubble::eventFilter(QObject *watched, QEvent *event) {
    if (watched == _card && (event->type() == QEvent::Resize || event->type() == QEvent::Move))
        _mask_to_card();
    return QDialog::eventFilter(watched, event);
}

void DownloadPromptBubble::_styled(QWidget *widget, const QString &light, const QString &dark) {
    _looks.push_back({widget, light, dark});
    widget->setStyleSheet(light);
}

void DownloadPromptBubble::apply_look(bool dark) {
    if (dark == _dark) return;
    _dark = dark;
    for (const Look &look : _looks)
        if (look.widget) look.widget->setStyleSheet(dark ? look.dark : look.light);
}

// With a start of 3 the bar shows 2, 1, 0 and the card closes on the third tick. The timer stops
// first, as rejecting hides the dialog without ending its timers.
void DownloadPromptBubble::_tick() {
    --_countdown;
    countdown_bar->setValue(_countdown);
    if (_countdown > 0) return;
    timer->stop();
    reject();
}

void DownloadPromptBubble::_on_download() {
    timer->stop();
    _kept_open = false;
    Q_EMIT download_requested(url);
    if (!_kept_open) accept();
}

void DownloadPromptBubble::keep_open() {
    _kept_open = true;
    timer->stop();
    download_button->setEnabled(false);
    ignore_button->setEnabled(false);
}

} // namespace orvane
