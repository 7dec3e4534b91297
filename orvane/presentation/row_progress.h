#pragma once

#include <QString>

namespace orvane {

// The state of one row's progress bar, painted by ProgressBarDelegate. Not a
// widget: a table keeps one per row, thousands of them. GUI thread only.
//
// Range and value follow QProgressBar exactly: a new bar has the range 0..100
// and no value (value() is minimum() - 1, no text shown); setRange() keeps
// maximum >= minimum and drops a value outside the new range; setValue()
// ignores a value outside the range, except while the range is 0..0 (the
// busy indicator), which takes any value.
//
// Changing a bar repaints nothing by itself: its owner updates the cell.
class RowProgressBar {
public:
    void setRange(int minimum, int maximum);
    void setMinimum(int minimum) { setRange(minimum, qMax(minimum, _maximum)); }
    void setMaximum(int maximum) { setRange(qMin(_minimum, maximum), maximum); }
    void setValue(int value);
    void reset();

    int minimum() const { return _minimum; }
    int maximum() const { return _maximum; }
    int value() const { return _value; }
    bool isBusy() const { return _minimum == 0 && _maximum == 0; }

    // The status key whose look the bar takes (see progress_bar_style_sheet);
    // empty until styled, which looks like any unknown key.
    void setStatusStyle(const QString &status_key);
    const QString &statusStyle() const { return _status_style; }

private:
    int _minimum = 0;
    int _maximum = 100;
    int _value = -1;
    QString _status_style;
};

// The stylesheet a bar of this status wears: chunk and background colours of
// the status, the blue pair of "Downloading" for any other key.
QString progress_bar_style_sheet(const QString &status_key);

} // namespace orvane
