#pragma once

#include <QApplication>
#include <QString>
#include <QTest>
#include <cstdio>
#include <sys/types.h>

namespace orvane::test {

// A private X server (Xvfb on a display of its own choosing) and, when asked,
// a trayer panel that owns the system tray. Start it before QApplication and
// point DISPLAY at it. Stops both on destruction.
class X11Session {
public:
    X11Session() = default;
    ~X11Session();
    X11Session(const X11Session &) = delete;
    X11Session &operator=(const X11Session &) = delete;

    // Sets DISPLAY (and QT_QPA_PLATFORM=xcb) for this process and its
    // children. With a tray, call wait_for_tray() once QApplication exists.
    bool start(bool with_tray, QString *error);
    QString display() const { return _display; }

    // Until the tray's selection has an owner (QApplication must exist).
    static bool wait_for_tray(int timeout_ms);

private:
    pid_t _xvfb = -1;
    pid_t _trayer = -1;
    QString _display;
};

// main() of a test class that needs the X server and its tray: both started
// first, then the tests in an application that stays when its last window closes.
template <class Test> int run_with_x11_tray(int argc, char **argv) {
    X11Session x11;
    QString error;
    if (!x11.start(true, &error)) {
        std::fprintf(stderr, "%s\n", qPrintable(error));
        return 1;
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    Test test;
    return QTest::qExec(&test, argc, argv);
}

} // namespace orvane::test
