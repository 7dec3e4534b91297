/*
 * Paints four icon buttons into a table cell and turns mouse presses on them into signals carrying
 * the row. Painting and hit testing take their geometry from the same four rectangles, so what is
 * drawn and what reacts stay aligned. Icons come from the application style and pass through two
 * caches, one for the style's icon and one for its pixmap as recoloured per background; both are
 * emptied when the style object changes. Recolouring happens only when too little of an icon
 * stands out from its cell.
 */
#include "orvane/presentation/table_delegates.h"

#include <QApplication>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>

#include "orvane/presentation/contrast.h"
#include "orvane/presentation/table_delegates_internal.h"
#include "orvane/state/status.h"

namespace orvane {
using namespace delegates_internal;

namespace {

// Whether enough of an icon's ink reaches the non-text contrast against the background.
bool legible_on(const QImage &image, const QColor &background) {
    double ink = 0, legible = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const double alpha = qAlpha(line[x]) / 255.0;
            // Pixels less than half opaque count neither way, so soft edges and shadows don't
            // decide the result.
            if (alpha < 0.5) continue;
            ink += alpha;
            if (contrast_ratio(QColor::fromRgb(line[x]), background) >= ActionDelegate::ICON_CONTRAST)
                legible += alpha;
        }
    }
    // An image without ink passes, as there is nothing to recolour.
    return ink <= 0 || legible >= ink * ActionDelegate::ICON_LEGIBLE_SHARE;
}

} // namespace

// --- ActionDelegate ------------------------------------------------------------

std::array<QRect, 4> ActionDelegate::_action_areas(const QRect &cell) {
    const int top = cell.top() + half_down(cell.height() - 24);
    std::array<QRect, 4> areas;
    // Left edges lie 10, 43, 76 and 109 pixels into the cell: each area is 24 wide, with a gap of
    // 9 to the next.
    for (int i = 0; i < 4; ++i)
        areas[i] = QRect(cell.left() + 10 + 33 * i, top, 24, 24);
    return areas;
}

void ActionDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                           const QModelIndex &index) const {
    ColorRowDelegate::paint(painter, option, index);

    // The row's state is taken from the text in column 3, so that column must show status_text's
    // wording unchanged.
    const bool paused =
        index.siblingAtColumn(3).data(Qt::DisplayRole).toString() == status_text(Status::Paused);
    static constexpr QStyle::StandardPixmap ICONS[3] = {QStyle::SP_DirIcon, QStyle::SP_BrowserReload,
                                                        QStyle::SP_TrashIcon};
    const std::array<QRect, 4> areas = _action_areas(option.rect);
    const int icon_top = option.rect.top() + half_down(option.rect.height() - 18);
    const QColor background = _cell_background(option, index);
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Without a callback the toggle counts as working on every row.
    const bool pause_acts = !_pause_acts || _pause_acts(index.row());
    for (int i = 0; i < 4; ++i) {
        const QStyle::StandardPixmap which =
            i == 0 ? (paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause) : ICONS[i - 1];
        const QPixmap pixmap = _icon_pixmap(which, option.widget, ratio, background);
        // The 18 pixel icon sits 3 pixels inside its 24 pixel area, so presses just beside it
        // still count.
        const QRect target(areas[i].left() + 3, icon_top, 18, 18);
        if (i == 0 && !pause_acts) {
            // Greyed: the toggle changes nothing on this row.
            painter->save();
            painter->setOpacity(0.4);
            painter->drawPixmap(target, pixmap);
            painter->restore();
        } else {
            painter->drawPixmap(target, pixmap);
        }
    }
}

QPixmap ActionDelegate::_icon_pixmap(QStyle::StandardPixmap which, const QWidget *widget, qreal ratio,
                                     const QColor &background) const {
    const QIcon &icon = _icon(which, widget); // forgets every look when the style changed
    // The ratio is part of the key, so screens of different scaling keep separate pixmaps.
    auto look = _icon_looks.find({int(which), ratio});
    if (look == _icon_looks.end()) {
        IconLook made;
        made.pixmap = icon.pixmap(QSize(18, 18), ratio);
        made.image = made.pixmap.toImage().convertToFormat(QImage::Format_ARGB32);
        look = _icon_looks.insert({int(which), ratio}, made);
    }
    auto shown = look->on_background.find(background.rgb());
    if (shown != look->on_background.end()) return *shown;

    // Legible when a good part of its ink (an outline will do) stands out from
    // the cell; otherwise its colours are moved towards black (on a light cell)
    // or white (on a dark one) until it does, keeping its shape and hue.
    const QColor mark = contrasting_mark(background);
    QImage image = look->image;
    for (int step = 1; step <= 10 && !legible_on(image, background); ++step) {
        // Each step starts again from the unaltered image, so shares don't add up: a red of 200
        // going to black is 140 at step 3, and step 10 gives the mark's own colour.
        image = look->image;
        const double share = step / 10.0;
        for (int y = 0; y < image.height(); ++y) {
            QRgb *line = reinterpret_cast<QRgb *>(image.scanLine(y));
            for (int x = 0; x < image.width(); ++x) {
                const QRgb p = line[x];
                const auto towards = [share](int from, int to) { return int(from + (to - from) * share); };
                line[x] = qRgba(towards(qRed(p), mark.red()), towards(qGreen(p), mark.green()),
                                towards(qBlue(p), mark.blue()), qAlpha(p));
            }
        }
    }
    QPixmap pixmap = QPixmap::fromImage(image);
    // Keeps the recoloured pixmap's logical size equal to that of the pixmap it came from.
    pixmap.setDevicePixelRatio(look->pixmap.devicePixelRatio());
    return *look->on_background.insert(background.rgb(), pixmap);
}

const QIcon &ActionDelegate::_icon(QStyle::StandardPixmap which, const QWidget *widget) const {
    QStyle *style = QApplication::style();
    if (_icon_style != style) {
        // Both caches go together, since the looks were rendered from the old style's icons.
        _icons.clear();
        _icon_looks.clear();
        _icon_style = style;
    }
    auto icon = _icons.find(which);
    if (icon == _icons.end()) icon = _icons.insert(which, style->standardIcon(which, nullptr, widget));
    return *icon;
}

bool ActionDelegate::editorEvent(QEvent *event, QAbstractItemModel *, const QStyleOptionViewItem &option,
                                 const QModelIndex &index) {
    // Acts on the press, not the release. Returning false leaves the event to the view.
    if (event->type() != QEvent::MouseButtonPress || !index.isValid()) return false;
    const QPoint position = static_cast<QMouseEvent *>(event)->position().toPoint();
    const std::array<QRect, 4> areas = _action_areas(option.rect);
    const int row = index.row();
    // The signal is sent even where paint() greys the toggle.
    if (areas[PAUSE_AREA].contains(position))
        Q_EMIT pauseClicked(row);
    else if (areas[FOLDER_AREA].contains(position))
        Q_EMIT folderClicked(row);
    else if (areas[RETRY_AREA].contains(position))
        Q_EMIT retryClicked(row);
    else if (areas[DELETE_AREA].contains(position))
        Q_EMIT deleteClicked(row);
    else
        return false;
    return true;
}

} // namespace orvane
