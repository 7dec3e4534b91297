#pragma once

#include <QLabel>

namespace orvane {

// The line under the table. Its text changes with every completion and every
// refresh; its size does not follow the text, so a change costs the window no
// measuring of the text for its layout, and a long line never holds the window
// wider than the user makes it.
class StatusLine final : public QLabel {
public:
    using QLabel::QLabel;
    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
};

} // namespace orvane
