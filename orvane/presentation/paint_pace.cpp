#include "orvane/presentation/paint_pace.h"

#include <QCoreApplication>
#include <QEvent>
#include <QWidget>

namespace orvane {

PaintPace::PaintPace(QWidget *window, int interval_ms)
    : QObject(window)
    , _window(window)
    , _interval_ms(interval_ms) {
    _later.setSingleShot(true);
    _later.setTimerType(Qt::PreciseTimer);
    connect(&_later, &QTimer::timeout, this, [this] {
        // The held request was swallowed: without a new one the window would
        // wait for the next change to be painted.
        _releasing = true;
        QCoreApplication::postEvent(_window, new QEvent(QEvent::UpdateRequest), Qt::LowEventPriority);
    });
    window->installEventFilter(this);
}

bool PaintPace::eventFilter(QObject *watched, QEvent *event) {
    if (watched != _window || event->type() != QEvent::UpdateRequest) return false;
    if (_releasing || !_since_paint.isValid() || _since_paint.elapsed() >= _interval_ms) {
        _releasing = false;
        _later.stop();
        _since_paint.start();
        return false;
    }
    if (!_later.isActive()) _later.start(int(_interval_ms - _since_paint.elapsed()));
    return true;
}

} // namespace orvane
