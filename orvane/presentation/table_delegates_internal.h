#pragma once

// Painting helpers that more than one delegate uses.

#include <QApplication>
#include <QStyle>
#include <QStyleOptionViewItem>
#include <QWidget>

namespace orvane::delegates_internal {

// Divisions by two round down, also for cells smaller than what goes in them.
inline int half_down(int value) {
    return value >= 0 ? value / 2 : -((1 - value) / 2);
}

inline QStyle *view_style(const QStyleOptionViewItem &option) {
    return option.widget ? option.widget->style() : QApplication::style();
}

} // namespace orvane::delegates_internal
