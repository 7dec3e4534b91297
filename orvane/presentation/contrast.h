#pragma once

#include <QColor>

namespace orvane {

// WCAG 2 relative luminance of a colour's red, green and blue (alpha ignored), 0..1.
double relative_luminance(const QColor &color);
// WCAG 2 contrast ratio of two colours, 1..21, the same either way round.
double contrast_ratio(const QColor &a, const QColor &b);
// Of black and white, the one that stands out more against the background.
QColor contrasting_mark(const QColor &background);

} // namespace orvane
