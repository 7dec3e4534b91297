#include "orvane/presentation/table_delegates.h"

#include <QAbstractItemView>
#include <QApplication>
#include <QBrush>
#include <QElapsedTimer>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QProgressBar>
#include <QStyle>
#include <QStyleOptionProgressBar>
#include <QTableWidget>

#include "orvane/i18n/translations.h"
#include "orvane/presentation/contrast.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/state/status.h"

namespace orvane {

namespace {

// Divisions by two round down, also for cells smaller than what goes in them.
int half_down(int value) {
    return value >= 0 ? value / 2 : -((1 - value) / 2);
}

// A QProgressBar that lends its style option to the painter.
class PrototypeBar : public QProgressBar {
public:
    using QProgressBar::initStyleOption;
    using QProgressBar::QProgressBar;
};

// The item's background colour, invalid when it has none.
QColor background_color(const QModelIndex &index) {
    const QVariant value = index.data(Qt::BackgroundRole);
    switch (value.typeId()) {
    case QMetaType::QBrush: {
        const QBrush brush = value.value<QBrush>();
        return brush.style() == Qt::NoBrush ? QColor() : brush.color();
    }
    case QMetaType::QColor:
        return value.value<QColor>();
    default:
        return QColor();
    }
}

QStyle *view_style(const QStyleOptionViewItem &option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

// Whether enough of an icon's ink reaches the non-text contrast against the background.
bool legible_on(const QImage &image, const QColor &background) {
    double ink = 0, legible = 0;
    for (int y = 0; y < image.height(); ++y) {
        const QRgb *line = reinterpret_cast<const QRgb *>(image.constScanLine(y));
        for (int x = 0; x < image.width(); ++x) {
            const double alpha = qAlpha(line[x]) / 255.0;
            if (alpha < 0.5) continue;
            ink += alpha;
            if (contrast_ratio(QColor::fromRgb(line[x]), background) >= ActionDelegate::ICON_CONTRAST)
                legible += alpha;
        }
    }
    return ink <= 0 || legible >= ink * ActionDelegate::ICON_LEGIBLE_SHARE;
}

// The painter state a widget's own paint event starts from (QPainter::begin on it).
void take_widget_painter_state(QPainter *painter, const QWidget *widget) {
    QFont font = widget->font();
    font.setResolveMask(QFont::AllPropertiesResolved);
    painter->setFont(font);
    painter->setPen(QPen(widget->palette().brush(widget->foregroundRole()), 1));
    painter->setBrush(Qt::NoBrush);
    painter->setBackground(widget->palette().brush(widget->backgroundRole()));
    painter->setLayoutDirection(widget->layoutDirection());
}

} // namespace

// --- row colours ---------------------------------------------------------------

const QHash<QString, RowColors> &STATUS_COLORS() {
    static const QHash<QString, RowColors> colors = {
        {status_text(Status::Downloading), {QColor(255, 240, 200), QColor(140, 70, 0)}},
        {status_text(Status::Waiting), {QColor(255, 240, 200), QColor(140, 70, 0)}},
        {status_text(Status::Queued), {QColor(255, 240, 200), QColor(140, 70, 0)}},
        {status_text(Status::Completed), {QColor(210, 245, 220), QColor(20, 90, 40)}},
        {status_text(Status::Paused), {QColor(220, 220, 230), QColor(70, 70, 90)}},
        {status_text(Status::Error), {QColor(255, 220, 220), QColor(150, 20, 20)}},
    };
    return colors;
}

void set_row_color(QTableWidget *table, int row, const QString &status_key) {
    if (!table || row < 0 || row >= table->rowCount()) return;
    const auto colors = STATUS_COLORS().constFind(status_key);
    if (colors == STATUS_COLORS().constEnd()) return;
    // Both roles in one change per item: one repaint and one signal, not two,
    // and none for an item that already has these colours.
    const QMap<int, QVariant> roles = {{Qt::BackgroundRole, QBrush(colors->background)},
                                       {Qt::ForegroundRole, QBrush(colors->text)}};
    QAbstractItemModel *model = table->model();
    for (int column = 0; column < table->columnCount(); ++column) {
        if (table->item(row, column)) model->setItemData(model->index(row, column), roles);
    }
}

void style_progress_bar(RowProgressBar *bar, const QString &status_key) {
    if (bar) bar->setStatusStyle(status_key);
}

// --- ColorRowDelegate ----------------------------------------------------------

void ColorRowDelegate::initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const {
    QStyledItemDelegate::initStyleOption(option, index);
    if (_single_line_columns.contains(index.column())) option->features &= ~QStyleOptionViewItem::WrapText;
    const QVariant foreground = index.data(Qt::ForegroundRole);
    QBrush brush;
    if (foreground.typeId() == QMetaType::QBrush)
        brush = foreground.value<QBrush>();
    else if (foreground.typeId() == QMetaType::QColor)
        brush = QBrush(foreground.value<QColor>());
    else
        return;
    QPalette palette = option->palette;
    palette.setBrush(QPalette::Text, brush);
    palette.setBrush(QPalette::WindowText, brush);
    option->palette = palette;
}

QColor ColorRowDelegate::_cell_background(const QStyleOptionViewItem &option, const QModelIndex &index) {
    QColor color = background_color(index);
    const bool selected = option.state & QStyle::State_Selected;
    if (color.isValid()) return selected ? color.darker(115) : color;
    const QPalette::ColorGroup group =
        option.state & QStyle::State_Active ? QPalette::Active : QPalette::Inactive;
    return option.palette.color(group, selected ? QPalette::Highlight : QPalette::Base);
}

bool ColorRowDelegate::_fill_background(QPainter *painter, const QStyleOptionViewItem &option,
                                        const QModelIndex &index) {
    QColor color = background_color(index);
    if (!color.isValid()) return false;
    if (option.state & QStyle::State_Selected) color = color.darker(115);
    painter->fillRect(option.rect, color);
    return true;
}

void ColorRowDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                             const QModelIndex &index) const {
    if (!_fill_background(painter, option, index)) {
        QStyledItemDelegate::paint(painter, option, index);
        return;
    }
    QStyleOptionViewItem opt = option;
    initStyleOption(&opt, index);
    opt.state &= ~QStyle::State_Selected;
    // The style would paint the undarkened item background over the fill.
    opt.backgroundBrush = QBrush();
    view_style(option)->drawControl(QStyle::CE_ItemViewItem, &opt, painter, option.widget);
}

// --- StatusBadgeDelegate -------------------------------------------------------

const QHash<QString, std::pair<QColor, QColor>> &StatusBadgeDelegate::_BADGE() {
    static const QHash<QString, std::pair<QColor, QColor>> badge = {
        {status_text(Status::Completed), {QColor("#2ea843"), QColor("#fff")}},
        {status_text(Status::Downloading), {QColor("#0078d7"), QColor("#fff")}},
        {status_text(Status::Waiting), {QColor("#f59e0b"), QColor("#fff")}},
        {status_text(Status::Queued), {QColor("#f59e0b"), QColor("#fff")}},
        {status_text(Status::Paused), {QColor("#6b7280"), QColor("#fff")}},
        {status_text(Status::Error), {QColor("#d93025"), QColor("#fff")}},
    };
    return badge;
}

std::pair<QColor, QColor> StatusBadgeDelegate::_badge_colors(const QString &status_key) {
    static const std::pair<QColor, QColor> grey = {QColor("#9ca3af"), QColor("#fff")};
    return _BADGE().value(status_key, grey);
}

QRect StatusBadgeDelegate::_badge_rect(const QRect &cell, int label_advance) {
    // A cell narrower than 8 pixels gets no badge rather than a negative one.
    const int width = qMax(0, qMin(label_advance + 22, cell.width() - 8));
    const int height = 22;
    return QRect(cell.left() + half_down(cell.width() - width),
                 cell.top() + half_down(cell.height() - height), width, height);
}

QFont StatusBadgeDelegate::_badge_font(const QFont &painter_font) {
    QFont font = painter_font;
    font.setBold(true);
    font.setPointSize(8);
    return font;
}

void StatusBadgeDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                                const QModelIndex &index) const {
    _fill_background(painter, option, index);

    const QString status_key = index.data(Qt::DisplayRole).toString();
    const QString label = _status_label(status_key);
    const auto [fill, text] = _badge_colors(status_key);
    const QRect badge = _badge_rect(option.rect, painter->fontMetrics().horizontalAdvance(label));
    if (badge.width() <= 0) return;

    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    painter->drawRoundedRect(badge, 11, 11);
    painter->setFont(_badge_font(painter->font()));
    painter->setPen(text);
    painter->drawText(badge, Qt::AlignCenter, label);
    painter->restore();
}

// --- ActionDelegate ------------------------------------------------------------

std::array<QRect, 4> ActionDelegate::_action_areas(const QRect &cell) {
    const int top = cell.top() + half_down(cell.height() - 24);
    std::array<QRect, 4> areas;
    for (int i = 0; i < 4; ++i)
        areas[i] = QRect(cell.left() + 10 + 33 * i, top, 24, 24);
    return areas;
}

void ActionDelegate::paint(QPainter *painter, const QStyleOptionViewItem &option,
                           const QModelIndex &index) const {
    ColorRowDelegate::paint(painter, option, index);

    const bool paused =
        index.siblingAtColumn(3).data(Qt::DisplayRole).toString() == status_text(Status::Paused);
    static constexpr QStyle::StandardPixmap ICONS[3] = {QStyle::SP_DirIcon, QStyle::SP_BrowserReload,
                                                        QStyle::SP_TrashIcon};
    const std::array<QRect, 4> areas = _action_areas(option.rect);
    const int icon_top = option.rect.top() + half_down(option.rect.height() - 18);
    const QColor background = _cell_background(option, index);
    const qreal ratio = painter->device() ? painter->device()->devicePixelRatioF() : 1.0;
    const bool pause_acts = !_pause_acts || _pause_acts(index.row());
    for (int i = 0; i < 4; ++i) {
        const QStyle::StandardPixmap which =
            i == 0 ? (paused ? QStyle::SP_MediaPlay : QStyle::SP_MediaPause) : ICONS[i - 1];
        const QPixmap pixmap = _icon_pixmap(which, option.widget, ratio, background);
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
    pixmap.setDevicePixelRatio(look->pixmap.devicePixelRatio());
    return *look->on_background.insert(background.rgb(), pixmap);
}

const QIcon &ActionDelegate::_icon(QStyle::StandardPixmap which, const QWidget *widget) const {
    QStyle *style = QApplication::style();
    if (_icon_style != style) {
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
    if (event->type() != QEvent::MouseButtonPress || !index.isValid()) return false;
    const QPoint position = static_cast<QMouseEvent *>(event)->position().toPoint();
    const std::array<QRect, 4> areas = _action_areas(option.rect);
    const int row = index.row();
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

// --- ProgressBarDelegate -------------------------------------------------------

ProgressBarDelegate::ProgressBarDelegate(BarLookup lookup, QObject *parent)
    : ColorRowDelegate(parent)
    , _lookup(std::move(lookup)) {
    _set_busy_clock({});
}

ProgressBarDelegate::~ProgressBarDelegate() {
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
    _clock = [timer = std::make_shared<QElapsedTimer>()] {
        if (!timer->isValid()) timer->start();
        return timer->elapsed();
    };
}

int ProgressBarDelegate::_busy_offset(qint64 msecs, int width) {
    if (width <= 0) return 0;
    const qint64 phase = ((msecs % BUSY_PERIOD_MS) + BUSY_PERIOD_MS) % BUSY_PERIOD_MS;
    return int(phase * width / BUSY_PERIOD_MS);
}

QProgressBar *ProgressBarDelegate::_prototype(const QWidget *view, const QString &status_key) const {
    const auto *item_view = qobject_cast<const QAbstractItemView *>(view);
    QWidget *host = item_view ? item_view->viewport() : nullptr;
    const QString sheet = progress_bar_style_sheet(status_key);

    auto host_entry = _prototypes.find(host);
    if (host_entry == _prototypes.end()) {
        host_entry = _prototypes.insert(host, {});
        if (host) connect(host, &QObject::destroyed, this, [this, host] { _prototypes.remove(host); });
    }
    QPointer<QProgressBar> &prototype = (*host_entry)[sheet];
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
    if (bar->value() < bar->minimum() && !bar->isBusy())
        prototype->reset();
    else
        prototype->setValue(bar->value());

    painter->save();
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
        for (const int x : {start, start - width, start + width}) {
            chunk.rect = QRect(x, 0, chunk_width, contents.height());
            if (chunk.rect.right() >= 0 && chunk.rect.left() < width)
                style->drawControl(QStyle::CE_ProgressBarContents, &chunk, &chunk_painter, bar);
        }
    }
    painter->drawImage(contents.topLeft(), image);
}

} // namespace orvane
