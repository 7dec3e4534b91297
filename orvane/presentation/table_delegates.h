#pragma once

#include <QColor>
#include <QHash>
#include <QIcon>
#include <QImage>
#include <QPixmap>
#include <QPointer>
#include <QSet>
#include <QString>
#include <QStyle>
#include <QStyledItemDelegate>
#include <array>
#include <functional>
#include <utility>

class QProgressBar;
class QTableWidget;

namespace orvane {

class RowProgressBar;

struct RowColors {
    QColor background, text;
};

// The row tint of each status key. Keys not in it leave a row as it is.
const QHash<QString, RowColors> &STATUS_COLORS();

// Gives every item of the row the background and text colour of
// the status; cells without an item are skipped, unknown keys change nothing.
void set_row_color(QTableWidget *table, int row, const QString &status_key);

// Gives the bar the look of the status (progress_bar_style_sheet).
void style_progress_bar(RowProgressBar *bar, const QString &status_key);

// Paints an item over its own background colour, darkened when selected, instead
// of under the selection highlight; its foreground colour wins over the theme.
// Items without a background are painted the standard way.
class ColorRowDelegate : public QStyledItemDelegate {
    Q_OBJECT
public:
    using QStyledItemDelegate::QStyledItemDelegate;

    void initStyleOption(QStyleOptionViewItem *option, const QModelIndex &index) const override;
    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // Columns whose texts never wrap onto a second line (the view wraps the others).
    void set_single_line_columns(const QSet<int> &columns) { _single_line_columns = columns; }

    // What the cell shows under its content: the item's background (darker when
    // selected), else the view's highlight or base colour.
    static QColor _cell_background(const QStyleOptionViewItem &option, const QModelIndex &index);

protected:
    // Fills the cell with the item's background colour (darker when selected);
    // false when the item has no background.
    static bool _fill_background(QPainter *painter, const QStyleOptionViewItem &option,
                                 const QModelIndex &index);

private:
    QSet<int> _single_line_columns;
};

// Column 3: the status key of the cell shown as a translated, coloured rounded badge.
class StatusBadgeDelegate : public ColorRowDelegate {
    Q_OBJECT
public:
    using ColorRowDelegate::ColorRowDelegate;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // Fill and text colour of each status key.
    static const QHash<QString, std::pair<QColor, QColor>> &_BADGE();
    // Those of the key, grey for any key not in _BADGE (the empty one included).
    static std::pair<QColor, QColor> _badge_colors(const QString &status_key);
    // The badge inside a cell for a label of the given advance width.
    static QRect _badge_rect(const QRect &cell, int label_advance);

    // The font a badge label is drawn in, from the painter's font; a cell fits
    // its badge when it is the label's advance in this font + 22 + 8 wide.
    static QFont _badge_font(const QFont &painter_font);
};

// Column 0: four clickable icons (pause or resume, open folder, retry, delete).
class ActionDelegate : public ColorRowDelegate {
    Q_OBJECT
public:
    using ColorRowDelegate::ColorRowDelegate;

    enum Area { PAUSE_AREA, FOLDER_AREA, RETRY_AREA, DELETE_AREA };

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;
    // Consumes a press of any mouse button on one of the four areas.
    bool editorEvent(QEvent *event, QAbstractItemModel *model, const QStyleOptionViewItem &option,
                     const QModelIndex &index) override;

    // The four 24 x 24 click areas of a cell, left to right, shared by paint and editorEvent.
    static std::array<QRect, 4> _action_areas(const QRect &cell);

    // Whether the pause toggle acts on a row; where it does not, the pause icon
    // is drawn disabled. Without it every pause icon is drawn enabled.
    using PauseLookup = std::function<bool(int row)>;
    void set_pause_lookup(PauseLookup lookup) { _pause_acts = std::move(lookup); }

    // Non-text marks need 3:1 against what they are drawn on.
    static constexpr double ICON_CONTRAST = 3.0;
    // The share of an icon's ink that must reach it.
    static constexpr double ICON_LEGIBLE_SHARE = 0.25;

Q_SIGNALS:
    void pauseClicked(int row);
    void folderClicked(int row);
    void retryClicked(int row);
    void deleteClicked(int row);

private:
    const QIcon &_icon(QStyle::StandardPixmap which, const QWidget *widget) const;
    // The icon at 18 x 18, recoloured where its own colour lacks contrast against the background.
    QPixmap _icon_pixmap(QStyle::StandardPixmap which, const QWidget *widget, qreal ratio,
                         const QColor &background) const;

    // A style makes a new icon, decoded afresh, on every request; kept per style.
    mutable QPointer<QStyle> _icon_style;
    mutable QHash<int, QIcon> _icons;
    // Per icon and scale: its pixmap, and what is drawn on each cell colour
    // met so far (the pixmap, or its recoloured shape). Reused by every row.
    struct IconLook {
        QPixmap pixmap;
        QImage image;
        QHash<QRgb, QPixmap> on_background;
    };
    mutable QHash<QPair<int, qreal>, IconLook> _icon_looks;
    PauseLookup _pause_acts;
};

// Column 4: the row's RowProgressBar, painted exactly as a QProgressBar cell widget
// wearing the bar's stylesheet would look there, theme stylesheet included.
//
// For each distinct stylesheet one hidden QProgressBar is kept as a child of the
// view's viewport, so that the window's stylesheet cascades to it as it would to a
// cell widget; painting loads the row's range and value into it and draws it through
// its style. Rows the lookup gives no bar for show only the cell background.
class ProgressBarDelegate : public ColorRowDelegate {
    Q_OBJECT
public:
    using BarLookup = std::function<const RowProgressBar *(int row)>;
    // Milliseconds of a steady clock; moves the busy indicator.
    using Clock = std::function<qint64()>;

    explicit ProgressBarDelegate(BarLookup lookup, QObject *parent = nullptr);
    ~ProgressBarDelegate() override;

    void paint(QPainter *painter, const QStyleOptionViewItem &option,
               const QModelIndex &index) const override;

    // The busy indicator (range 0..0) is a chunk of half the bar's width that sweeps
    // left to right once every BUSY_PERIOD_MS, wrapping round; the view must be
    // repainted for it to move.
    static constexpr int BUSY_PERIOD_MS = 1500;
    static int _busy_offset(qint64 msecs, int width);
    void _set_busy_clock(Clock clock);

private:
    QProgressBar *_prototype(const QWidget *view, const QString &status_key) const;
    void _paint_busy(QPainter *painter, QProgressBar *prototype, const QRect &rect) const;

    BarLookup _lookup;
    Clock _clock;
    // viewport -> stylesheet -> prototype; the key nullptr holds parentless ones.
    mutable QHash<const QWidget *, QHash<QString, QPointer<QProgressBar>>> _prototypes;
};

} // namespace orvane
