/*
 * Both size hints are one font line high and only as wide as the margins, whatever the text.
 */
#include "orvane/presentation/status_line.h"

namespace orvane {

QSize StatusLine::sizeHint() const {
    return minimumSizeHint();
}

QSize StatusLine::minimumSizeHint() const {
    const QMargins margins = contentsMargins();
    return {margins.left() + margins.right(), fontMetrics().height() + margins.top() + margins.bottom()};
}

} // namespace orvane
