#include <QGuiApplication>
#include <QHeaderView>
#include <QScreen>
#include <QScrollBar>
#include <algorithm>

#include "orvane/shell/ferrowind_app.h"
#include "orvane/state/settings_schema.h"

namespace orvane {

namespace {

constexpr QRect FIRST_PLACE(100, 100, 1000, 600);
// Smaller than this, a place from the file was not one the window had.
constexpr QSize LEAST_SIZE(320, 200);
// How much of the window must lie on a screen for the user to reach it.
constexpr QSize REACHABLE(120, 40);

std::optional<int> whole_number(const Json &object, const char *key) {
    const auto it = object.find(key);
    if (it == object.end() || !it->is_number_integer()) return std::nullopt;
    const auto value = it->get<std::int64_t>();
    if (value < -100000 || value > 100000) return std::nullopt;
    return int(value);
}

QRect available_area_at(const QPoint &point) {
    const QScreen *screen = QGuiApplication::screenAt(point);
    if (!screen) screen = QGuiApplication::primaryScreen();
    return screen ? screen->availableGeometry() : QRect();
}

bool reachable(const QRect &place) {
    for (const QScreen *screen : QGuiApplication::screens()) {
        const QRect common = screen->availableGeometry().intersected(place);
        if (common.width() >= REACHABLE.width() && common.height() >= REACHABLE.height()) return true;
    }
    return false;
}

} // namespace

int FerrowindApp::_first_window_width() const {
    // Every column at the width it was fitted to, File Name at its least, and
    // the row numbers and a vertical scroll bar beside them. The row numbers
    // get room for four digits, so that the list can grow to 9,999 rows
    // before File Name gives up any of its width.
    const QHeaderView *numbers = table->verticalHeader();
    const QFontMetrics digits(numbers->font());
    const int more_digits = std::max(0, digits.horizontalAdvance(QStringLiteral("9999")) -
                                            digits.horizontalAdvance(QString::number(table->rowCount())));
    int needed = 2 * table->frameWidth() + numbers->sizeHint().width() + more_digits +
                 table->verticalScrollBar()->sizeHint().width();
    for (int c = 0; c < DownloadRows::COLUMN_COUNT; ++c)
        needed += c == DownloadRows::COL_FILENAME ? _least_file_name_width() : table->columnWidth(c);
    const QRect area = available_area_at(FIRST_PLACE.center());
    const int room = area.isValid() ? area.width() : FIRST_PLACE.width();
    return std::max(FIRST_PLACE.width(), std::min(needed, room));
}

void FerrowindApp::_place_window() {
    const Json *saved = nullptr;
    if (settings.is_object())
        if (const auto it = settings.find(SETTING_WINDOW); it != settings.end() && it->is_object())
            saved = &*it;
    const auto x = saved ? whole_number(*saved, "x") : std::nullopt;
    const auto y = saved ? whole_number(*saved, "y") : std::nullopt;
    const auto w = saved ? whole_number(*saved, "width") : std::nullopt;
    const auto h = saved ? whole_number(*saved, "height") : std::nullopt;
    if (x && y && w && h && *w >= LEAST_SIZE.width() && *h >= LEAST_SIZE.height()) {
        QRect place(*x, *y, *w, *h);
        if (!reachable(place)) {
            // Its screen is gone: the same size where a first start puts it.
            const QRect area = available_area_at(FIRST_PLACE.center());
            place = QRect(FIRST_PLACE.topLeft(), place.size().boundedTo(area.size()));
        }
        setGeometry(place);
        const auto maximized = saved->find("maximized");
        if (maximized != saved->end() && maximized->is_boolean() && maximized->get<bool>())
            setWindowState(windowState() | Qt::WindowMaximized);
        return;
    }
    QRect place = FIRST_PLACE;
    place.setWidth(_first_window_width());
    // Too wide to start at the usual place: as far left as it must go.
    const QRect area = available_area_at(FIRST_PLACE.center());
    if (area.isValid() && place.width() > FIRST_PLACE.width() && place.right() > area.right())
        place.moveLeft(std::max(area.left(), area.right() + 1 - place.width()));
    setGeometry(place);
}

void FerrowindApp::_remember_window_place() {
    if (!_shown_once || !settings.is_object()) return;
    // The size it comes back to from maximised; a minimised window comes back
    // as it was before.
    const bool maximized = windowState().testFlag(Qt::WindowMaximized);
    const QRect place = maximized || isMinimized() ? normalGeometry() : geometry();
    if (!place.isValid()) return;
    Json saved = Json::object();
    saved["x"] = place.x();
    saved["y"] = place.y();
    saved["width"] = place.width();
    saved["height"] = place.height();
    saved["maximized"] = maximized;
    settings[SETTING_WINDOW] = std::move(saved);
}

} // namespace orvane
