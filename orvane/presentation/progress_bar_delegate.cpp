/*
 * Paints a progress bar into a table cell without giving each row a widget. A lookup supplies the
 * row's state, which is copied into a hidden QProgressBar kept per viewport and stylesheet, and
 * that widget's style then draws it into the cell. The hidden bars are shared between rows, so
 * range and value have to be set anew before each drawing. A busy bar is drawn in parts instead,
 * with a moving chunk placed by a clock.
 */
#include "orvane/presentation/table_delegates.h"

#include <QAbstractItemView>
#include <QElapsedTimer>
#include <QImage>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionProgressBar>

#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates_internal.h"

namespace orvane {
using namespace delegates_internal;

namespace {

// A QProgressBar that lends its style option to the painter.
class PrototypeBar : public QProgressBar {
public:
    using QProgressBar::initStyleOption;
    using QProgressBar::QProgressBar;
};

// The painter state a widget's own paint event starts from (QPainter::begin on it).
void take_widget_painter_state(QPainter *painter, const QWidget *widget) {
    QFont font = widget->font();
    // Marks every font attribute as set, so the painter takes the widget's font whole instead of
    // filling gaps from its own.
    font.setResolveMask(QFont::AllPropertiesResolved);
    painter->setFont(font);
    painter->setPen(QPen(widget->palette().brush(widget->foregroundRole()), 1));
    painter->setBrush(Qt::NoBrush);
    painter->setBackground(widget->palette().brush(widget->backgroundRole()));
    painter->setLayoutDirection(widget->layoutDirection());
}

} // namespace

// --- ProgressBarDelegate -------------------------------------------------------

ProgressBarDelegate::ProgressBarDelegate(BarLookup lookup, QObject *parent)
    : ColorRowDelegate(parent)
    , _lookup(std::move(lookup)) {
    _set_busy_clock({});
}

ProgressBarDelegate::~ProgressBarDelegate() {
    // A bar already deleted with its viewport reads as null here, and deleting null does nothing.
    for (const auto &by_sheet : std::as_const(_prototypes)) {
        for (const QPointer<QProgressBar> &prototype : by_sheet)
            delete prototype.data();
    }
}

void ProgressBarDelegate::_set_busy_clock(Clock clock) {
    if (clock) {
        _clock = std::move(clock);
        return;
    }
    // Copies of this clock share one timer, which starts at the first reading, so the sweep begins
    // at offset 0 or close to it.
    _clock = [timer = std::make_shared<QElapsedTimer>()] {
        if (!timer->isValid()) timer->start();
        return timer->elapsed();
    };
}

int ProgressBarDelegate::_busy_offset(qint64 msecs, int width) {
    if (width <= 0) return 0;
    // The second modulo lifts a negative time into the period: were the period 1000, -1 would
    // become 999.
    const qint64 phase = ((msecs % BUSY_PERIOD_MS) + BUSY_PERIOD_MS) % BUSY_PERIOD_MS;
    // Multiplied before dividing, in 64 bits: half a period on a width of 200 gives 100.
    return int(phase * width / BUSY_PERIOD_MS);
}

QProgressBar *ProgressBarDelegate::_prototype(const QWidget *view, const QString &status_key) const {
    const auto *item_view = qobject_cast<const QAbstractItemView *>(view);
    QWidget *host = item_view ? item_view->viewport() : nullptr;
    const QString sheet = progress_bar_style_sheet(status_key);

    auto host_entry = _prototypes.find(host);
    if (host_entry == _prototypes.end()) {
        host_entry = _prototypes.insert(host, {});
        // Drops the entry with its viewport, so a later widget at the same address can't find
        // stale bars.
        if (host) connect(host, &QObject::destroyed, this, [this, host] { _prototypes.remove(host); });
    }
    QPointer<QProgressBar> &prototype = (*host_entry)[sheet];
    // Null for a new entry or a bar deleted elsewhere; both get a fresh one.
    if (!prototype) {
        auto *bar = new PrototypeBar(host);
        bar->setObjectName(QStringLiteral("_progress_prototype"));
        bar->hide();
        bar->setStyleSheet(sheet);
        prototype = bar;
    }
    // Also picks up a theme stylesheet changed since the last paint.
    prototype->ensurePolished();
    return prototype;
}

void ProgressBarDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const {
    ColorRowDelegate::paint(painter, option, index);
    const RowProgressBar *bar = _lookup ? _lookup(index.row()) : nullptr;
    if (!bar) return;

    // Where a cell widget would sit: QStyledItemDelegate::updateEditorGeometry.
    QStyleOptionViewItem item_option = option;
    initStyleOption(&item_option, index);
    item_option.showDecorationSelected = true;
    const QRect rect =
        view_style(option)->subElementRect(QStyle::SE_ItemViewItemText, &item_option, option.widget);
    if (rect.isEmpty()) return;

    auto *prototype = static_cast<PrototypeBar *>(_prototype(option.widget, bar->statusStyle()));
    prototype->setRange(bar->minimum(), bar->maximum());
    // A value below the minimum means none is set. setValue() would ignore it and leave the value
    // of the row painted before, so the bar is reset.
    if (bar->value() < bar->minimum() && !bar->isBusy())
        prototype->reset();
    else
        prototype->setValue(bar->value());

    painter->save();
    // Intersecting keeps the clip the view has already set.
    painter->setClipRect(rect, Qt::IntersectClip);
    take_widget_painter_state(painter, prototype);
    if (bar->isBusy()) {
        _paint_busy(painter, prototype, rect);
    } else {
        QStyleOptionProgressBar bar_option;
        prototype->initStyleOption(&bar_option);
        bar_option.rect = rect;
        prototype->style()->drawControl(QStyle::CE_ProgressBar, &bar_option, painter, prototype);
    }
    painter->restore();
}

void ProgressBarDelegate::_paint_busy(QPainter *painter, QProgressBar *prototype, const QRect &rect) const {
    // The style animates a busy bar through timers on the widget it is given;
    // the hidden prototype has none, so the chunk is placed here from the clock.
    auto *bar = static_cast<PrototypeBar *>(prototype);
    QStyle *style = bar->style();
    QStyleOptionProgressBar bar_option;
    bar->initStyleOption(&bar_option);
    bar_option.rect = rect;

    QStyleOptionProgressBar part = bar_option;
    part.rect = style->subElementRect(QStyle::SE_ProgressBarGroove, &bar_option, bar);
    style->drawControl(QStyle::CE_ProgressBarGroove, &part, painter, bar);

    const QRect contents = style->subElementRect(QStyle::SE_ProgressBarContents, &bar_option, bar);
    if (contents.isEmpty()) return;
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    // Drawn at device resolution, and into an image so that chunks running past the contents are
    // cut at its edges.
    QImage image(contents.size() * ratio, QImage::Format_ARGB32_Premultiplied);
    image.setDevicePixelRatio(ratio);
    image.fill(Qt::transparent);
    {
        QPainter chunk_painter(&image);
        chunk_painter.setRenderHints(painter->renderHints());
        const int width = contents.width();
        const int chunk_width = width / 2;
        const int offset = _busy_offset(_clock(), width);
        // A full bar drawn into the chunk's own rectangle is exactly one chunk.
        QStyleOptionProgressBar chunk = bar_option;
        chunk.minimum = 0;
        chunk.maximum = 1;
        chunk.progress = 1;
        // Right to left the sweep runs the other way, as the style's own does.
        const int start = bar_option.direction == Qt::RightToLeft ? width - offset - chunk_width : offset;
        // The copies one width to either side bring back what runs off an edge. With width 100 and
        // offset 70 the chunk covers 70 to 99, and the copy at -30 fills 0 to 19; the one at 170
        // is skipped. Right to left the start is -20, and the copy at 80 completes it.
        for (const int x : {start, start - width, start + width}) {
            chunk.rect = QRect(x, 0, chunk_width, contents.height());
            if (chunk.rect.right() >= 0 && chunk.rect.left() < width)
                style->drawControl(QStyle::CE_ProgressBarContents, &chunk, &chunk_painter, bar);
        }
    }
    painter->drawImage(contents.topLeft(), image);
}

} // namespace orvane
