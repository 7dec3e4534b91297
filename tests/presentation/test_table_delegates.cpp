// The download table's delegates on a real QTableWidget, offscreen: pixels read
// back from the viewport and presses sent to it.
#include <QHeaderView>
#include <QMouseEvent>
#include <QPainter>
#include <QSignalSpy>
#include <QStandardItemModel>
#include <QTableWidget>
#include <QtTest>
#include <memory>

#include "orvane/i18n/translations.h"
#include "orvane/presentation/contrast.h"
#include "orvane/presentation/table_delegates.h"

using namespace orvane;

namespace {

// A table shaped like the main window's: nine columns, 42 pixel rows, row
// selection, the three delegates on their columns, no item in column 4.
struct Table {
    // A view does not take ownership of a delegate set for a column, so the delegates are members
    // here and live as long as the table they paint for.
    QTableWidget table{0, 9};
    ColorRowDelegate color_delegate;
    StatusBadgeDelegate badge_delegate;
    ActionDelegate action_delegate;

    // Builds one row per status: the key goes into column 3, a fixed file name into column 1, and
    // the other items are empty. No tint is applied here; a test that wants one calls
    // set_row_color itself.
    explicit Table(const QStringList &statuses) {
        table.setSelectionBehavior(QAbstractItemView::SelectRows);
        table.setSelectionMode(QAbstractItemView::ExtendedSelection);
        table.setEditTriggers(QAbstractItemView::NoEditTriggers);
        // Without focus no cell is painted as the focused one, whose frame would otherwise turn up
        // among the pixels that the tests compare.
        table.setFocusPolicy(Qt::NoFocus);
        // The section size includes the grid line, so visualRect reports cells 41 pixels high, and
        // likewise one pixel narrower than their column.
        table.verticalHeader()->setDefaultSectionSize(42);
        const int widths[] = {150, 200, 80, 105, 120, 85, 85, 70, 115};
        for (int column = 0; column < 9; ++column) {
            table.setColumnWidth(column, widths[column]);
            table.setItemDelegateForColumn(column, &color_delegate);
        }
        // Replaces the delegate that the loop gave to these two columns; a column has one delegate
        // at a time, so this must come after the loop.
        table.setItemDelegateForColumn(0, &action_delegate);
        table.setItemDelegateForColumn(3, &badge_delegate);
        table.setRowCount(int(statuses.size()));
        for (int row = 0; row < statuses.size(); ++row) {
            for (int column = 0; column < 9; ++column) {
                // The index of this cell is still valid and gets painted, but table.item(row, 4)
                // is null. Code that walks a row has to cope with that.
                if (column == 4) continue;
                QString text;
                if (column == 1)
                    text = "report.pdf";
                else if (column == 3)
                    text = statuses[row];
                // The table takes ownership of the item.
                table.setItem(row, column, new QTableWidgetItem(text));
            }
        }
        // The columns add up to 1010 pixels, which leaves 90 for the row header and the frame.
        // Cells scrolled out of view would be missing from shot().
        table.resize(1100, 300);
    }

    // False when the window is not exposed in time, so callers wrap it in QVERIFY before they read
    // pixels.
    bool show() {
        table.show();
        return QTest::qWaitForWindowExposed(&table);
    }

    // Viewport coordinates, the same ones that shot() and the mouse events use. A cell can
    // therefore index straight into the image, as long as one logical pixel is one image pixel.
    QRect cell(int row, int column) const { return table.visualRect(table.model()->index(row, column)); }
    // RGB32 has no alpha channel, so comparisons further down concern colour alone.
    QImage shot() { return table.viewport()->grab().toImage().convertToFormat(QImage::Format_RGB32); }
};

// The point has to lie inside the image; QImage::pixel has no meaningful result outside it.
QColor pixel(const QImage &image, const QPoint &point) {
    return QColor(image.pixel(point));
}

// Sum of the channel differences, from 0 for equal colours to 765 between black and white. Tests
// use it with a tolerance where antialiasing blends text or edges with the ground.
int distance(const QColor &a, const QColor &b) {
    return qAbs(a.red() - b.red()) + qAbs(a.green() - b.green()) + qAbs(a.blue() - b.blue());
}

// The pixel of area closest to colour.
int closest(const QImage &image, const QRect &area, const QColor &colour) {
    // An empty area leaves this at INT_MAX. A "closer than" check then fails, but a "farther than"
    // check would pass without having looked at anything.
    int best = INT_MAX;
    for (int y = area.top(); y <= area.bottom(); ++y) {
        for (int x = area.left(); x <= area.right(); ++x)
            best = qMin(best, distance(pixel(image, {x, y}), colour));
    }
    return best;
}

} // namespace

// QtTest runs each private slot as a test and feeds it the rows of the slot with the same name
// plus _data. Each test builds its own table or model; the state that outlasts a test is the
// current language.
class TestTableDelegates : public QObject {
    Q_OBJECT
private Q_SLOTS:
    // Runs after each data row, failed ones included, so a test that switched the language cannot
    // change the labels that the next one measures.
    void cleanup() { set_current_language("en"); }

    void press_on_action_areas_data();
    void press_on_action_areas();
    void geometry_rounds_down_data();
    void geometry_rounds_down();
    void only_presses_count_data();
    void only_presses_count();
    void action_icons_data();
    void action_icons();

    void row_tint_data();
    void row_tint();
    void untinted_row_keeps_selection_highlight();
    void set_row_color_leaves_unknown_and_missing_alone();
    void foreground_wins_in_style_option();

    void badge_data();
    void badge();
    void badge_translates_but_cell_keeps_key();
};

// --- action areas ----------------------------------------------------------------

void TestTableDelegates::press_on_action_areas_data() {
    // dx from the cell's left edge, dy from the areas' top edge.
    QTest::addColumn<int>("dx");
    QTest::addColumn<int>("dy");
    QTest::addColumn<Qt::MouseButton>("button");
    // The number doubles as the index into the array of spies in the test, so the two orders must
    // agree.
    QTest::addColumn<int>("expected"); // 0 pause, 1 folder, 2 retry, 3 delete, -1 none

    const Qt::MouseButton left = Qt::LeftButton;
    // The areas are 24 pixels wide and start every 33 pixels from 10: pause covers 10 to 33,
    // folder 43 to 66, retry 76 to 99 and delete 109 to 132. The rows test the first and last
    // pixel on either side of these edges.
    QTest::newRow("left of pause") << 9 << 12 << left << -1;
    QTest::newRow("pause, top left pixel") << 10 << 0 << left << 0;
    QTest::newRow("pause, bottom right pixel") << 33 << 23 << left << 0;
    // The areas begin 8 pixels below the cell's top, so dy -1 and dy 24 are still inside the cell:
    // the press reaches the delegate and has to miss there.
    QTest::newRow("above pause") << 20 << -1 << left << -1;
    QTest::newRow("below pause") << 20 << 24 << left << -1;
    QTest::newRow("first gap, first pixel") << 34 << 12 << left << -1;
    QTest::newRow("first gap, last pixel") << 42 << 12 << left << -1;
    QTest::newRow("folder, left edge") << 43 << 12 << left << 1;
    QTest::newRow("folder, right edge") << 66 << 23 << left << 1;
    QTest::newRow("second gap") << 67 << 0 << left << -1;
    QTest::newRow("second gap, last pixel") << 75 << 12 << left << -1;
    QTest::newRow("retry, left edge") << 76 << 0 << left << 2;
    QTest::newRow("retry, right edge") << 99 << 12 << left << 2;
    QTest::newRow("third gap") << 100 << 12 << left << -1;
    QTest::newRow("third gap, last pixel") << 108 << 12 << left << -1;
    QTest::newRow("delete, left edge") << 109 << 12 << left << 3;
    QTest::newRow("delete, right edge") << 132 << 23 << left << 3;
    QTest::newRow("right of delete") << 133 << 12 << left << -1;
    QTest::newRow("far right in the cell") << 145 << 12 << left << -1;
    // The button makes no difference to a hit; the position alone decides.
    QTest::newRow("right button on delete") << 120 << 12 << Qt::RightButton << 3;
    QTest::newRow("middle button on pause") << 20 << 12 << Qt::MiddleButton << 0;
    QTest::newRow("right button in a gap") << 38 << 12 << Qt::RightButton << -1;
}

// Sends the events to the viewport rather than calling the delegate, so the view's own routing of
// a press to the cell's delegate is part of what is tested.
void TestTableDelegates::press_on_action_areas() {
    QFETCH(int, dx);
    QFETCH(int, dy);
    QFETCH(Qt::MouseButton, button);
    QFETCH(int, expected);

    Table t({"Completed", "Downloading", "Paused"});
    QVERIFY(t.show());
    QSignalSpy pause(&t.action_delegate, &ActionDelegate::pauseClicked);
    QSignalSpy folder(&t.action_delegate, &ActionDelegate::folderClicked);
    QSignalSpy retry(&t.action_delegate, &ActionDelegate::retryClicked);
    QSignalSpy remove(&t.action_delegate, &ActionDelegate::deleteClicked);
    QSignalSpy *spies[] = {&pause, &folder, &retry, &remove};

    // The middle one of three rows, so a signal that carried a fixed or neighbouring row number
    // would be noticed.
    const int row = 1;
    const QRect cell = t.cell(row, 0);
    QCOMPARE(cell.height(), 41); // 42 pixel rows less the grid line
    // (41 - 24) / 2 gives 8, the half pixel dropped.
    const int areas_top = cell.top() + (cell.height() - 24) / 2;
    const QPoint at(cell.left() + dx, areas_top + dy);
    // A point outside the cell would go to another cell or to none, and the rows that expect no
    // signal would then pass for the wrong reason.
    QVERIFY(cell.contains(at));
    QTest::mousePress(t.table.viewport(), button, {}, at);
    // The release follows at the same place; a count of exactly one below shows that it does not
    // trigger the action a second time.
    QTest::mouseRelease(t.table.viewport(), button, {}, at);

    // With expected at -1 no index matches, so all four spies must have stayed silent.
    for (int i = 0; i < 4; ++i) {
        QCOMPARE(spies[i]->count(), i == expected ? 1 : 0);
        if (i == expected) QCOMPARE(spies[i]->first().first().toInt(), row);
    }
    // A consumed press is no click on the row; any other one selects it as usual.
    QCOMPARE(t.table.selectionModel()->isRowSelected(row), expected < 0);
}

void TestTableDelegates::geometry_rounds_down_data() {
    // Rows shorter than an area put it partly above the cell: halves round down there too.
    QTest::addColumn<int>("height");
    // The tops are (height - 24) / 2 and (height - 22) / 2, rounded towards minus infinity. Height
    // 23 gives -0.5 and so -1 for the areas, where C++ integer division would give 0; height 21
    // gives -2 and -1.
    QTest::addColumn<int>("areas_top");
    QTest::addColumn<int>("badge_top");
    QTest::newRow("42 pixel row") << 41 << 8 << 9;
    QTest::newRow("even") << 40 << 8 << 9;
    QTest::newRow("as high as an area") << 24 << 0 << 1;
    QTest::newRow("one pixel short") << 23 << -1 << 0;
    QTest::newRow("three pixels short") << 21 << -2 << -1;
    QTest::newRow("empty") << 0 << -12 << -11;
}

void TestTableDelegates::geometry_rounds_down() {
    QFETCH(int, height);
    QFETCH(int, areas_top);
    QFETCH(int, badge_top);
    // An origin away from zero, so a result that forgot to add the cell's own position cannot
    // match.
    const QRect cell(40, 100, 150, height);
    const auto areas = ActionDelegate::_action_areas(cell);
    for (int i = 0; i < 4; ++i)
        QCOMPARE(areas[i], QRect(40 + 10 + 33 * i, 100 + areas_top, 24, 24));
    // The second argument is the label's width. 40 + 22 makes 62, which fits into 105 - 8, and the
    // left offset is (105 - 62) / 2 = 21.5, taken as 21.
    QCOMPARE(StatusBadgeDelegate::_badge_rect(QRect(40, 100, 105, height), 40),
             QRect(40 + 21, 100 + badge_top, 62, 22));
    // A label of 42 gives a badge of 64 and an offset of 20.5, taken as 20. With the case above,
    // halves round down after an odd and after an even number alike.
    QCOMPARE(StatusBadgeDelegate::_badge_rect(QRect(40, 100, 105, height), 42).left(), 40 + 20);
    // Cells too narrow for any badge get none rather than a negative one.
    QCOMPARE(StatusBadgeDelegate::_badge_rect(QRect(40, 100, 6, height), 40).width(), 0);
}

void TestTableDelegates::only_presses_count_data() {
    QTest::addColumn<int>("type");
    // What editorEvent returns: true keeps the view from handling the event itself.
    QTest::addColumn<bool>("consumed");
    QTest::newRow("press") << int(QEvent::MouseButtonPress) << true;
    QTest::newRow("release") << int(QEvent::MouseButtonRelease) << false;
    // Qt delivers the second press of a fast pair as a double click instead of a press, so a
    // hurried double click runs the action once.
    QTest::newRow("double click") << int(QEvent::MouseButtonDblClick) << false;
    QTest::newRow("move") << int(QEvent::MouseMove) << false;
}

// Calls editorEvent directly, without a view, to hand it event types that a view might not pass on
// in this form.
void TestTableDelegates::only_presses_count() {
    QFETCH(int, type);
    QFETCH(bool, consumed);
    QStandardItemModel model(3, 4);
    ActionDelegate delegate;
    QSignalSpy pause(&delegate, &ActionDelegate::pauseClicked);
    QStyleOptionViewItem option;
    // The cell stands for row 2 at 42 pixels a row: its top is 84 and its areas start at 92. The
    // point below, (315, 97), therefore lies in the pause area, which begins at x 310.
    option.rect = QRect(300, 84, 150, 41);
    const QPointF at(300 + 15, 84 + 8 + 5);
    // Position and button are the same for each type, so a hit that ignored the type would show up
    // as a signal where none is expected.
    QMouseEvent event(QEvent::Type(type), at, at, Qt::LeftButton,
                      type == QEvent::MouseMove ? Qt::NoButton : Qt::LeftButton, Qt::NoModifier);
    QCOMPARE(delegate.editorEvent(&event, &model, option, model.index(2, 0)), consumed);
    QCOMPARE(pause.count(), consumed ? 1 : 0);
    // The row comes from the index passed in, not from the position.
    if (consumed) QCOMPARE(pause.first().first().toInt(), 2);
    // Nothing else is a press either.
    QKeyEvent key(QEvent::KeyPress, Qt::Key_Space, Qt::NoModifier);
    // A key event has no position, so the delegate must look at the type before it treats an event
    // as a mouse event.
    QVERIFY(!delegate.editorEvent(&key, &model, option, model.index(2, 0)));
}

void TestTableDelegates::action_icons_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("area");
    QTest::addColumn<int>("icon");
    // Area 0 is the one that depends on the status: the exact key "Paused" gives play, anything
    // else pause, a completed row and a different case included.
    QTest::newRow("paused row: play") << "Paused" << 0 << int(QStyle::SP_MediaPlay);
    QTest::newRow("downloading row: pause") << "Downloading" << 0 << int(QStyle::SP_MediaPause);
    QTest::newRow("completed row: pause") << "Completed" << 0 << int(QStyle::SP_MediaPause);
    QTest::newRow("lower-case paused is not paused") << "paused" << 0 << int(QStyle::SP_MediaPause);
    QTest::newRow("folder") << "Paused" << 1 << int(QStyle::SP_DirIcon);
    QTest::newRow("retry") << "Error" << 2 << int(QStyle::SP_BrowserReload);
    QTest::newRow("delete") << "Queued" << 3 << int(QStyle::SP_TrashIcon);
}

// Paints the style's icon onto the cell's ground separately and compares that with what the
// delegate drew. Either the two are identical, or the delegate's version keeps the shape and has
// more legible pixels.
void TestTableDelegates::action_icons() {
    QFETCH(QString, status);
    QFETCH(int, area);
    QFETCH(int, icon);

    Table t({status});
    // The tint decides the ground under the icon, and with it whether the style's icon has enough
    // contrast.
    set_row_color(&t.table, 0, status);
    QVERIFY(t.show());
    const QImage image = t.shot();
    const QRect cell = t.cell(0, 0);
    // An 18 pixel icon centred in its 24 pixel area: 3 in from the left, and (41 - 18) / 2 = 11
    // down, which is the area's top at 8 plus 3.
    const QRect icon_rect(cell.left() + 10 + 33 * area + 3, cell.top() + (cell.height() - 18) / 2, 18, 18);

    // Two pixels in from the corner is left of the first area and above all four, so this is the
    // bare ground.
    const QColor ground = pixel(image, cell.topLeft() + QPoint(2, 2));
    QImage expected(icon_rect.size(), QImage::Format_RGB32);
    expected.fill(ground);
    {
        // The inner block ends the painter before the image is read below.
        QPainter painter(&expected);
        QApplication::style()->standardIcon(QStyle::StandardPixmap(icon)).paint(&painter, expected.rect());
    }
    const QImage drawn = image.copy(icon_rect);
    if (drawn == expected) return;
    // Where the style's icon lacks contrast on this cell: its very shape, in a deeper tone.
    int legible = 0, expected_legible = 0;
    for (int y = 0; y < drawn.height(); ++y) {
        for (int x = 0; x < drawn.width(); ++x) {
            const QColor want = expected.pixelColor(x, y), got = drawn.pixelColor(x, y);
            // Where the style's icon leaves the ground untouched, the delegate must too; a deeper
            // tone may not spread beyond the icon's shape.
            if (want == ground) QCOMPARE(got, ground);
            // Counts pixels with a contrast of at least 3 to 1 against the ground, in the drawn
            // icon here and in the style's own below.
            if (contrast_ratio(got, ground) >= 3.0) ++legible;
            if (contrast_ratio(want, ground) >= 3.0) ++expected_legible;
        }
    }
    // Strictly more, so a drawing that merely differs from the style's icon without being easier
    // to see still fails. The message gives both counts.
    QVERIFY2(legible > expected_legible, qPrintable(QString("%1 vs %2").arg(legible).arg(expected_legible)));
}

// --- row tint --------------------------------------------------------------------

void TestTableDelegates::row_tint_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<QColor>("background");
    QTest::addColumn<QColor>("text");
    QTest::addColumn<bool>("selected");
    // The colours are those of the unselected row. For a selected one the test derives the darker
    // fill itself, while the text colour stays the same.
    QTest::newRow("selected completed") << "Completed" << QColor(210, 245, 220) << QColor(20, 90, 40) << true;
    QTest::newRow("completed") << "Completed" << QColor(210, 245, 220) << QColor(20, 90, 40) << false;
    QTest::newRow("selected error") << "Error" << QColor(255, 220, 220) << QColor(150, 20, 20) << true;
    QTest::newRow("selected waiting") << "Waiting..." << QColor(255, 240, 200) << QColor(140, 70, 0) << true;
    QTest::newRow("paused") << "Paused" << QColor(220, 220, 230) << QColor(70, 70, 90) << false;
    QTest::newRow("selected queued") << "Queued" << QColor(255, 240, 200) << QColor(140, 70, 0) << true;
}

void TestTableDelegates::row_tint() {
    QFETCH(QString, status);
    QFETCH(QColor, background);
    QFETCH(QColor, text);
    QFETCH(bool, selected);

    // The row under test lies between two others, so its upper and lower edges border on other
    // rows.
    Table t({"Downloading", status, "Downloading"});
    for (int row = 0; row < 3; ++row)
        set_row_color(&t.table, row, t.table.item(row, 3)->text());
    if (selected) t.table.selectRow(1);
    QVERIFY(t.show());
    const QImage image = t.shot();
    // darker(115) divides the brightness by 1.15: (210, 245, 220) becomes about (183, 213, 191).
    // The selection thus shows as a deeper tint instead of the palette's highlight.
    const QColor fill = selected ? background.darker(115) : background;

    // Every cell that has an item is filled, corners included; the badge cell too.
    for (int column : {0, 1, 2, 3, 5, 6, 7, 8}) {
        const QRect cell = t.cell(1, column);
        // The cell rectangle leaves out the grid line, and icons, text and badge keep away from
        // the corners, so these four pixels show the plain fill.
        for (const QPoint &corner : {cell.topLeft(), cell.bottomRight(), cell.topRight(), cell.bottomLeft()})
            QCOMPARE(pixel(image, corner).rgb(), fill.rgb());
    }
    // The text keeps the row's colour and is not drawn in the selection's.
    const QRect name = t.cell(1, 1);
    // Antialiased strokes may not reach the exact colour, hence a tolerance. The check below
    // excludes the palette's selected text colour with a margin that a pale ground still clears:
    // (210, 245, 220) is 90 away from white.
    QVERIFY2(closest(image, name, text) < 40, "row text colour missing");
    const QColor highlighted_text = t.table.palette().color(QPalette::Active, QPalette::HighlightedText);
    QVERIFY(closest(image, name, highlighted_text) > 60);
    // The Progress cell has no item: the standard look, highlight included.
    const QColor progress = pixel(image, t.cell(1, 4).center());
    QCOMPARE(progress.rgb(), selected ? t.table.palette().color(QPalette::Active, QPalette::Highlight)
                                      : t.table.palette().color(QPalette::Active, QPalette::Base).rgb());
}

void TestTableDelegates::untinted_row_keeps_selection_highlight() {
    Table t({"Mystery", "Completed"});
    // A key without a colour leaves the row untinted, and then the standard highlight has to
    // appear in place of a darkened tint.
    set_row_color(&t.table, 0, "Mystery");
    set_row_color(&t.table, 1, "Completed");
    t.table.selectRow(0);
    QVERIFY(t.show());
    const QImage image = t.shot();
    const QColor highlight = t.table.palette().color(QPalette::Active, QPalette::Highlight);
    for (int column : {0, 1, 2, 4, 8})
        QCOMPARE(pixel(image, t.cell(0, column).topLeft() + QPoint(1, 1)), highlight);
    // Its badge is grey and shows the key as it is.
    const QRect badge = t.cell(0, 3);
    // Row 10 of the cell at its horizontal centre: the badge starts at (41 - 22) / 2 = 9, and one
    // pixel below that is fill, still above the letters.
    QCOMPARE(pixel(image, {badge.center().x(), badge.top() + (badge.height() - 22) / 2 + 1}).rgb(),
             QColor("#9ca3af").rgb());
}

void TestTableDelegates::set_row_color_leaves_unknown_and_missing_alone() {
    Table t({"Completed", "Error"});
    set_row_color(&t.table, 0, "Completed");
    // Keeps the brushes of one cell as they are after a known key, to compare with after the
    // unknown ones.
    const QBrush background = t.table.item(0, 1)->background();
    const QBrush foreground = t.table.item(0, 1)->foreground();
    QCOMPARE(background.color(), QColor(210, 245, 220));
    QCOMPARE(foreground.color(), QColor(20, 90, 40));

    // Keys match exactly: a different case, a trailing space and a null string are all unknown,
    // and an unknown key keeps the old tint instead of clearing it.
    for (const QString &key : {QString("Bogus"), QString(), QString("completed"), QString("Completed ")})
        set_row_color(&t.table, 0, key);
    QCOMPARE(t.table.item(0, 1)->background(), background);
    QCOMPARE(t.table.item(0, 1)->foreground(), foreground);

    // Never tinted: still no colours at all.
    set_row_color(&t.table, 1, "Bogus");
    // An invalid variant means that no brush was stored, which a check of the colour alone could
    // not tell from a default brush.
    QCOMPARE(t.table.item(1, 1)->data(Qt::BackgroundRole), QVariant());
    // The Progress cell is skipped, not given an item.
    set_row_color(&t.table, 1, "Error");
    QCOMPARE(t.table.item(1, 4), nullptr);
    // Column 8 lies beyond the missing item, so the walk over the row has to skip the gap and go
    // on rather than stop there.
    QCOMPARE(t.table.item(1, 8)->background().color(), QColor(255, 220, 220));
    // Rows that do not exist and no table at all change nothing.
    set_row_color(&t.table, 2, "Error");
    set_row_color(&t.table, -1, "Error");
    set_row_color(nullptr, 0, "Error");
    QCOMPARE(t.table.rowCount(), 2);
}

void TestTableDelegates::foreground_wins_in_style_option() {
    QStandardItemModel model(1, 3);
    // The foreground can be stored as a brush or as a plain colour, and the delegate has to accept
    // both. Column 2 stores none and must keep the palette's magenta.
    model.setData(model.index(0, 0), QBrush(QColor(1, 2, 3)), Qt::ForegroundRole);
    model.setData(model.index(0, 1), QColor(4, 5, 6), Qt::ForegroundRole);
    ColorRowDelegate delegate;
    QStyleOptionViewItem option;
    option.palette.setColor(QPalette::Text, Qt::magenta);
    option.palette.setColor(QPalette::WindowText, Qt::magenta);
    for (const auto &[column, colour] :
         {std::pair{0, QColor(1, 2, 3)}, {1, QColor(4, 5, 6)}, {2, QColor(Qt::magenta)}}) {
        // A fresh copy for each column, or the colour set for one would still be there for the
        // next.
        QStyleOptionViewItem copy = option;
        delegate.initStyleOption(&copy, model.index(0, column));
        // The colour has to be in all three groups, since the style picks the group from the state
        // of the widget and its window.
        for (QPalette::ColorGroup group : {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
            QCOMPARE(copy.palette.color(group, QPalette::Text), colour);
            QCOMPARE(copy.palette.color(group, QPalette::WindowText), colour);
        }
    }
}

// --- status badge ----------------------------------------------------------------

void TestTableDelegates::badge_data() {
    QTest::addColumn<QString>("status");
    QTest::addColumn<int>("column_width");
    QTest::addColumn<QColor>("fill");
    QTest::addColumn<bool>("has_text");
    QTest::newRow("completed") << "Completed" << 105 << QColor("#2ea843") << true;
    QTest::newRow("downloading") << "Downloading" << 105 << QColor("#0078d7") << true;
    QTest::newRow("waiting") << "Waiting..." << 105 << QColor("#f59e0b") << true;
    QTest::newRow("queued") << "Queued" << 105 << QColor("#f59e0b") << true;
    QTest::newRow("paused") << "Paused" << 105 << QColor("#6b7280") << true;
    QTest::newRow("error") << "Error" << 105 << QColor("#d93025") << true;
    QTest::newRow("unknown key shown as it is, grey") << "Mystery" << 105 << QColor("#9ca3af") << true;
    // No label leaves just the padding: 0 + 22.
    QTest::newRow("empty: grey, 22 wide, no text") << "" << 105 << QColor("#9ca3af") << false;
    // The grid line takes one pixel of the column: 50 gives a cell of 49 and a badge of 41, with 4
    // left on either side.
    QTest::newRow("narrow cell: width less 8, centred") << "Downloading" << 50 << QColor("#0078d7") << true;
    QTest::newRow("narrow cell, other width") << "Completed" << 41 << QColor("#2ea843") << true;
    // The cell is 29 wide, so even the bare padding of 22 is cut, to 21.
    QTest::newRow("empty in a cell narrower than 30") << "" << 30 << QColor("#9ca3af") << false;
    // One more pixel of column width turns an even remainder beside the badge into an odd one and
    // the reverse, so the rounding of its left edge is tested both ways.
    QTest::newRow("completed, other parity") << "Completed" << 106 << QColor("#2ea843") << true;
    QTest::newRow("error, other parity") << "Error" << 106 << QColor("#d93025") << true;
}

// Works out the badge's rectangle from the font and the cell, then finds the edges of what was
// really painted and compares the two.
void TestTableDelegates::badge() {
    QFETCH(QString, status);
    QFETCH(int, column_width);
    QFETCH(QColor, fill);
    QFETCH(bool, has_text);

    Table t({status});
    set_row_color(&t.table, 0, status);
    t.table.setColumnWidth(3, column_width);
    // The rest is computed from this width, so it has to have taken effect.
    QCOMPARE(t.table.columnWidth(3), column_width);
    QVERIFY(t.show());
    const QImage image = t.shot();
    // Setting the variable keeps the picture, written before the checks so that it exists when
    // they fail. Each case overwrites the one before.
    if (qEnvironmentVariableIsSet("ORVANE_KEEP_SHOTS")) image.save(QDir::temp().filePath("orvane_badge.png"));
    const QRect cell = t.cell(0, 3);
    const QColor base = pixel(image, cell.topLeft());

    // Measures the key itself in the badge's font, which is right as long as the label reads the
    // same as the key, as it does in English.
    const int advance =
        QFontMetrics(StatusBadgeDelegate::_badge_font(t.table.viewport()->font())).horizontalAdvance(status);
    const int width = qMin(advance + 22, cell.width() - 8);
    if (status.isEmpty() && column_width > 30) QCOMPARE(width, 22);
    // Confirms that the label is wide enough in this font for the narrow cases to reach the limit
    // they are meant to test.
    if (column_width < 90) QCOMPARE(width, cell.width() - 8);
    QVERIFY(width > 0);
    const QRect expected((cell.left() + (cell.width() - width) / 2), cell.top() + (cell.height() - 22) / 2,
                         width, 22);

    // Nothing is drawn outside the badge, and the label is clipped to it; on a
    // tinted row even its white text differs from the cell around it.
    auto in_badge = [&](int x, int y) { return pixel(image, {x, y}) != base; };
    int first = -1, last = -1;
    // Scans the full width of the cell for columns with a pixel unlike the ground. The first and
    // last of them are the badge's real edges, and a label that ran over would move them.
    for (int x = cell.left(); x <= cell.right(); ++x) {
        bool any = false;
        for (int y = expected.top(); y <= expected.bottom() && !any; ++y)
            any = in_badge(x, y);
        if (any) {
            if (first < 0) first = x;
            last = x;
        }
    }
    QCOMPARE(first, expected.left());
    QCOMPARE(last, expected.right());
    // Edge pixels are blends, so one counts as fill when it is nearer to the fill than to the
    // ground.
    auto is_fill = [&](int x, int y) {
        const QColor c = pixel(image, {x, y});
        return distance(c, fill) < distance(c, base);
    };
    // Half the badge's height in from the left, even a fully round end has reached the top and
    // bottom edges. The rows just inside and just outside can therefore be told apart here.
    const int cap = expected.left() + 11;
    QVERIFY(!is_fill(cap, expected.top() - 1));
    QVERIFY(is_fill(cap, expected.top()));
    QVERIFY(is_fill(cap, expected.bottom()));
    QVERIFY(!is_fill(cap, expected.bottom() + 1));
    // Exact fill colour inside, white text on it or none.
    QCOMPARE(closest(image, expected, fill), 0);
    // The inset leaves out the round ends, where a white ground showing past the curve would be
    // taken for white text.
    QCOMPARE(closest(image, expected.adjusted(8, 4, -8, -4), QColor("#fff")) < 60, has_text);
}

void TestTableDelegates::badge_translates_but_cell_keeps_key() {
    // The language is set before the table is painted; cleanup() puts English back.
    set_current_language("tr");
    QCOMPARE(_status_label("Waiting..."), QString("Bekliyor..."));
    Table t({"Waiting..."});
    // The label in the badge's own face, with its padding; a wider face than
    // this one's gets the room it needs, so that no cell clips it.
    const QFontMetrics badge_metrics(StatusBadgeDelegate::_badge_font(t.table.viewport()->font()));
    const int width = badge_metrics.horizontalAdvance("Bekliyor...") + 22;
    // If both labels were equally wide, the edge checks below could not tell a badge sized for the
    // key from one sized for the translation.
    QVERIFY(width != badge_metrics.horizontalAdvance("Waiting...") + 22);
    t.table.setColumnWidth(3, qMax(t.table.columnWidth(3), width + 8));
    QVERIFY(t.show());
    const QImage image = t.shot();
    // Translation happens while painting. The item keeps the key, which the colour and icon
    // lookups depend on.
    QCOMPARE(t.table.item(0, 3)->text(), QString("Waiting..."));

    const QRect cell = t.cell(0, 3);
    const QColor amber("#f59e0b");
    const int left = cell.left() + (cell.width() - width) / 2;
    const int middle = cell.top() + (cell.height() - 22) / 2 + 11;
    // The padding is 11 pixels on each side, so 3 pixels in from either edge is still plain fill
    // in front of or behind the label.
    QCOMPARE(pixel(image, {left + 3, middle}), amber);
    QCOMPARE(pixel(image, {left + width - 4, middle}), amber);
    // Two pixels beyond each edge must be ground again, which bounds the badge from both sides.
    QVERIFY(pixel(image, {left - 2, middle}) != amber);
    QVERIFY(pixel(image, {left + width + 1, middle}) != amber);
}

QTEST_MAIN(TestTableDelegates)
#include "test_table_delegates.moc"
