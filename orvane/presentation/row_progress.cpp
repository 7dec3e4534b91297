/*
 * Keeps the range and value of a row's progress bar by QProgressBar's rules and supplies the
 * stylesheet for each status. The sheets are built once, on first use, into a table that bars and
 * stylesheet lookups share. A bar stores only its status key; progress_bar_style_sheet turns such
 * a key into the sheet.
 */
#include "orvane/presentation/row_progress.h"

#include "orvane/state/status.h"

#include <QHash>
#include <climits>
#include <utility>

namespace orvane {

namespace {

struct BarColors {
    const char *chunk;
    const char *background;
};

// The bar colours of each status key; the first pair also serves every unknown key.
const std::pair<Status, BarColors> PB_STYLES[] = {
    {Status::Downloading, {"#0078d7", "#e8e8e8"}}, {Status::Waiting, {"#0078d7", "#e8e8e8"}},
    {Status::Queued, {"#0078d7", "#e8e8e8"}},      {Status::Completed, {"#2ea843", "#d4f5da"}},
    {Status::Paused, {"#888888", "#e0e0e0"}},      {Status::Error, {"#d93025", "#ffd6d3"}},
};

// %1 is the background and %2 the chunk, the reverse of the order in BarColors. Completed
// therefore gets #d4f5da behind a #2ea843 chunk.
QString make_sheet(const BarColors &colors) {
    return QStringLiteral("QProgressBar {\n"
                          "    border: none;\n"
                          "    border-radius: 8px;\n"
                          "    text-align: center;\n"
                          "    font-size: 11px;\n"
                          "    font-weight: 600;\n"
                          "    margin: 8px 6px;\n"
                          "    background-color: %1;\n"
                          "}\n"
                          "QProgressBar::chunk {\n"
                          "    background-color: %2;\n"
                          "    border-radius: 8px;\n"
                          "}\n")
        .arg(QLatin1String(colors.background), QLatin1String(colors.chunk));
}

struct SheetTable {
    QHash<QString, QString> sheets;
    QHash<QString, QString> keys; // one shared copy of each known key
    QString fallback;
};

// Built at the first call and unchanged afterwards, so the returned reference stays good for later
// calls.
const SheetTable &sheet_table() {
    static const SheetTable table = [] {
        SheetTable t;
        for (const auto &[key, colors] : PB_STYLES) {
            const QString k = status_text(key);
            t.sheets.insert(k, make_sheet(colors));
            t.keys.insert(k, k);
        }
        // Kept apart from `sheets`, so an unknown key finds a ready sheet without being added to
        // the table.
        t.fallback = make_sheet(PB_STYLES[0].second);
        return t;
    }();
    return table;
}

} // namespace

// A maximum below the minimum is raised to it: (5, 2) becomes 5..5. The value minimum - 1 passes
// the check because it means "no value"; the 64-bit arithmetic keeps that subtraction from
// overflowing at INT_MIN. With value 60, a change from 0..100 to 0..50 resets the value to -1.
void RowProgressBar::setRange(int minimum, int maximum) {
    _minimum = minimum;
    _maximum = qMax(minimum, maximum);
    // As QProgressBar: a value that no longer fits becomes "no value".
    if (qint64(_value) < qint64(_minimum) - 1 || _value > _maximum) reset();
}

void RowProgressBar::setValue(int value) {
    // The second half lets any value through while the range is 0..0. Otherwise a value outside
    // the range leaves the old one in place: 101 in 0..100 changes nothing.
    if ((value > _maximum || value < _minimum) && (_maximum != 0 || _minimum != 0)) return;
    _value = value;
}

void RowProgressBar::reset() {
    // Nothing lies below INT_MIN, so with that minimum "no value" and the minimum itself are the
    // same number.
    _value = _minimum == INT_MIN ? INT_MIN : _minimum - 1;
}

// The table maps each known key to itself, and copies of a QString share one buffer. An unknown
// key is kept as given and gets the fallback sheet when looked up.
void RowProgressBar::setStatusStyle(const QString &status_key) {
    // Thousands of bars share the few known keys instead of holding copies.
    _status_style = sheet_table().keys.value(status_key, status_key);
}

QString progress_bar_style_sheet(const QString &status_key) {
    const SheetTable &table = sheet_table();
    return table.sheets.value(status_key, table.fallback);
}

} // namespace orvane
