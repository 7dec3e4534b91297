#pragma once

// A paint device that keeps every text a widget draws, with the font, the pen
// and the place it is drawn at, and the bounds of the shapes filled before it.
// Rendering a widget into it shows what the user would read, measured with the
// font it is really drawn in.
#include <QFont>
#include <QFontMetricsF>
#include <QPaintDevice>
#include <QPaintEngine>
#include <QPainterPath>
#include <QTextItem>
#include <QTransform>
#include <QVector>
#include <memory>

namespace orvane::test {

struct DrawnText {
    QString text;
    QFont font;
    QColor pen;
    QRectF extent;     // from the start of the text to its advance, ascent to descent
    QRectF last_shape; // bounds of the last filled path before it (a badge), else empty
};

class TextRecorder : public QPaintDevice {
public:
    explicit TextRecorder(QSize size)
        : _size(size)
        , _engine(std::make_unique<Engine>(this)) {}

    QVector<DrawnText> texts;

    QPaintEngine *paintEngine() const override { return _engine.get(); }

protected:
    int metric(PaintDeviceMetric metric) const override {
        switch (metric) {
        case PdmWidth:
            return _size.width();
        case PdmHeight:
            return _size.height();
        case PdmWidthMM:
            return _size.width() * 254 / 960;
        case PdmHeightMM:
            return _size.height() * 254 / 960;
        case PdmNumColors:
            return 0x7fffffff;
        case PdmDepth:
            return 32;
        case PdmDpiX:
        case PdmDpiY:
        case PdmPhysicalDpiX:
        case PdmPhysicalDpiY:
            return 96;
        case PdmDevicePixelRatio:
            return 1;
        case PdmDevicePixelRatioScaled:
            return int(QPaintDevice::devicePixelRatioFScale());
        }
        return 0;
    }

private:
    class Engine : public QPaintEngine {
    public:
        explicit Engine(TextRecorder *device)
            : QPaintEngine(QPaintEngine::AllFeatures)
            , _device(device) {}
        bool begin(QPaintDevice *) override { return true; }
        bool end() override { return true; }
        Type type() const override { return QPaintEngine::User; }
        void updateState(const QPaintEngineState &state) override {
            if (state.state() & DirtyTransform) _transform = state.transform();
            if (state.state() & DirtyPen) _pen = state.pen().color();
            if (state.state() & DirtyBrush) _brush = state.brush();
        }
        void drawPixmap(const QRectF &, const QPixmap &, const QRectF &) override {}
        void drawPath(const QPainterPath &path) override {
            if (_brush.style() != Qt::NoBrush) _last_shape = _transform.mapRect(path.boundingRect());
        }
        void drawPolygon(const QPointF *, int, PolygonDrawMode) override {}
        void drawTextItem(const QPointF &p, const QTextItem &item) override {
            const QFontMetricsF metrics(item.font());
            const QRectF local(p.x(), p.y() - metrics.ascent(), metrics.horizontalAdvance(item.text()),
                               metrics.ascent() + metrics.descent());
            _device->texts.append({item.text(), item.font(), _pen, _transform.mapRect(local), _last_shape});
        }

    private:
        TextRecorder *_device;
        QTransform _transform;
        QColor _pen;
        QBrush _brush;
        QRectF _last_shape;
    };

    QSize _size;
    std::unique_ptr<Engine> _engine;
};

} // namespace orvane::test
