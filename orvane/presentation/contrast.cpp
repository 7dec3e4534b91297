/*
 * Computes WCAG luminance and contrast from sRGB colours, and uses them to choose black or white
 * for a background.
 */
#include "orvane/presentation/contrast.h"

#include <algorithm>
#include <cmath>

namespace orvane {

namespace {
double linear(double channel) {
    return channel <= 0.04045 ? channel / 12.92 : std::pow((channel + 0.055) / 1.055, 2.4);
}
} // namespace

double relative_luminance(const QColor &color) {
    const QColor rgb = color.toRgb();
    return 0.2126 * linear(rgb.redF()) + 0.7152 * linear(rgb.greenF()) + 0.0722 * linear(rgb.blueF());
}

double contrast_ratio(const QColor &a, const QColor &b) {
    const double la = relative_luminance(a);
    const double lb = relative_luminance(b);
    // The lighter colour goes on top, so the order of arguments doesn't matter: white on black
    // gives 1.05 / 0.05 = 21.
    return (std::max(la, lb) + 0.05) / (std::min(la, lb) + 0.05);
}

QColor contrasting_mark(const QColor &background) {
    // A tie goes to black.
    return contrast_ratio(background, Qt::black) >= contrast_ratio(background, Qt::white) ? QColor(Qt::black)
                                                                                          : QColor(Qt::white);
}

} // namespace orvane
