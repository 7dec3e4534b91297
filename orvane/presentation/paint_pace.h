#pragma once

#include <QElapsedTimer>
#include <QObject>
#include <QTimer>

class QWidget;

namespace orvane {

// Paints a window at most once per interval. In a burst of downloads its rows
// and status line change hundreds of times a second, and each change would
// cost a paint of the window; what changes in between is painted together
// when the interval is up.
class PaintPace final : public QObject {
public:
    PaintPace(QWidget *window, int interval_ms);

protected:
    bool eventFilter(QObject *watched, QEvent *event) override;

private:
    QWidget *_window;
    int _interval_ms;
    QElapsedTimer _since_paint;
    QTimer _later;
    bool _releasing = false;
};

} // namespace orvane
