/*
 * Tints table rows by status and paints cells over that tint. set_row_color writes the colours
 * into the items' background and foreground roles, and the delegates read those roles back when
 * painting, so the model is the only link between the two. ColorRowDelegate fills the cell itself
 * and then has the style draw the content as if unselected. StatusBadgeDelegate reuses the fill
 * but draws a rounded badge in place of the cell's text.
 */
#include "orvane/presentation/table_delegates.h"

#include <QBrush>
#include <QPainter>
#include <QStyle>
#include <QTableWidget>

#include "orvane/i18n/translations.h"
#include "orvane/presentation/row_progress.h"
#include "orvane/presentation/table_delegates_internal.h"
#include "orvane/state/status.h"

namespace orvane {

using namespace delegates_internal;

namespace {

// The item's background colour, invalid when it has none.
QColor background_color(const QModelIndex &index) {
    // The role may hold a brush, which is what set_row_color stores, or a plain colour; other
    // types count as no background.
    const QVariant value = index.data(Qt::BackgroundRole);
    switch (value.typeId()) {
    case QMetaType::QBrush: {
        const QBrush brush = value.value<QBrush>();
        // A brush without a pattern still reports a colour, black by default, which would pass
        // isValid and paint the cell black.
        return brush.style() == Qt::NoBrush ? QColor() : brush.color();
    }
    case QMetaType::QColor:
        return value.value<QColor>();
    default:
        return QColor();
    }
}

} // namespace

// --- row colours ---------------------------------------------------------------

const QHash<QString, RowColors> &STATUS_COLORS() {
    // Built on the first call and shared afterwards. The keys are the strings status_text gives,
    // so look up by status key, not by the label shown.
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
    // Set without a colour group, so the item's colour holds in the active, inactive and disabled
    // palettes alike.
    palette.setBrush(QPalette::Text, brush);
    palette.setBrush(QPalette::WindowText, brush);
    option->palette = palette;
}

QColor ColorRowDelegate::_cell_background(const QStyleOptionViewItem &option, const QModelIndex &index) {
    QColor color = background_color(index);
    const bool selected = option.state & QStyle::State_Selected;
    // darker(115) divides the brightness by 1.15: the Paused background (220, 220, 230) has
    // brightness 230, which drops to 200 when selected. _fill_background uses the same factor; the
    // two must stay equal, or this reports a colour other than the one painted.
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
    // The style is called directly below, so the option has to be filled here;
    // QStyledItemDelegate::paint would do that itself.
    initStyleOption(&opt, index);
    // With this flag left on, the style would cover the fill with the highlight and draw the text
    // in the palette's highlighted-text colour.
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

// The label gets 11 pixels on each side, and the badge leaves at least 4 pixels of the cell free
// left and right. A 40 pixel label in a cell 100 wide gives a badge of 62, starting 19 in; in a
// cell 50 wide it is cut to 42, starting 4 in.
QRect StatusBadgeDelegate::_badge_rect(const QRect &cell, int label_advance) {
    // A cell narrower than 8 pixels gets no badge rather than a negative one.
    const int width = qMax(0, qMin(label_advance + 22, cell.width() - 8));
    const int height = 22;
    // In a cell 19 high the offset is half_down(-3) = -2, so the badge reaches 2 pixels above the
    // cell and 1 below.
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
    // The result is ignored because the badge is drawn either way. The base paint is not called,
    // so the raw status key is not drawn as text.
    _fill_background(painter, option, index);

    const QString status_key = index.data(Qt::DisplayRole).toString();
    const QString label = _status_label(status_key);
    const auto [fill, text] = _badge_colors(status_key);
    // Measured in the face it is drawn in: where the bold small face is the
    // wider one, the label would spill out of its badge.
    const QFont font = _badge_font(painter->font());
    const QRect badge = _badge_rect(option.rect, QFontMetrics(font).horizontalAdvance(label));
    if (badge.width() <= 0) return;

    // The badge font is derived from the painter's own font, so that font and the pen and brush
    // are put back for whatever is painted next.
    painter->save();
    painter->setRenderHint(QPainter::Antialiasing, true);
    painter->setPen(Qt::NoPen);
    painter->setBrush(fill);
    // The radius is half the height of 22, which makes both ends semicircles.
    painter->drawRoundedRect(badge, 11, 11);
    painter->setFont(font);
    painter->setPen(text);
    painter->drawText(badge, Qt::AlignCenter, label);
    painter->restore();
}

} // namespace orvane
