#pragma once

#include <QApplication>
#include <QList>
#include <QMessageBox>
#include <QWidget>

namespace orvane::test {

// The message boxes on screen now, of any window.
inline QList<QMessageBox *> visible_boxes() {
    QList<QMessageBox *> found;
    for (QWidget *w : QApplication::topLevelWidgets())
        if (auto *box = qobject_cast<QMessageBox *>(w); box && box->isVisible()) found << box;
    return found;
}

} // namespace orvane::test
