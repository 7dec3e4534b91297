/*
 * Gives tests an X display of their own by running Xvfb, and trayer when a system tray is wanted.
 * start() learns the display number through a pipe and puts it in the environment, where Qt and
 * trayer find it, so it must run before the Qt application object is made. The destructor ends the
 * children, the tray ahead of the display it uses.
 */
#include "tests/support/x11_session.h"

#include <QDeadlineTimer>
#include <QProcess>
#include <QSystemTrayIcon>
#include <QTest>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <string>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace orvane::test {

namespace {
pid_t spawn(const std::vector<std::string> &argv, int keep_fd = -1) {
    const pid_t pid = ::fork();
    if (pid != 0) return pid;
    // Quiet children: their chatter is not the test's output.
    const int null = ::open("/dev/null", O_RDWR);
    ::dup2(null, 0);
    ::dup2(null, 1);
    ::dup2(null, 2);
    std::vector<char *> args;
    for (const std::string &a : argv)
        args.push_back(const_cast<char *>(a.c_str()));
    args.push_back(nullptr);
    (void)keep_fd;
    ::execvp(args[0], args.data());
    ::_exit(127);
}

void stop(pid_t &pid) {
    // A pid of -1 must not reach kill(), where it would mean every process we may signal.
    if (pid <= 0) return;
    ::kill(pid, SIGTERM);
    int status = 0;
    // Allows 200 checks 10 ms apart, about 2 s, before SIGKILL.
    for (int i = 0; i < 200; ++i) {
        if (::waitpid(pid, &status, WNOHANG) == pid) {
            pid = -1;
            return;
        }
        ::usleep(10000);
    }
    ::kill(pid, SIGKILL);
    ::waitpid(pid, &status, 0);
    pid = -1;
}
} // namespace

X11Session::~X11Session() {
    stop(_trayer);
    stop(_xvfb);
}

bool X11Session::start(bool with_tray, QString *error) {
    int fds[2];
    if (::pipe(fds) != 0) {
        *error = "pipe failed";
        return false;
    }
    _xvfb = spawn({"Xvfb", "-displayfd", std::to_string(fds[1]), "-screen", "0", "1280x800x24", "-nolisten", "tcp"},
                  fds[1]);
    ::close(fds[1]);
    // Xvfb writes its display number once it accepts clients.
    std::string number;
    pollfd p{fds[0], POLLIN, 0};
    QDeadlineTimer deadline(20000);
    while (!deadline.hasExpired() && number.find('\n') == std::string::npos) {
        if (::poll(&p, 1, int(deadline.remainingTime())) <= 0) break;
        char c[16];
        const ssize_t n = ::read(fds[0], c, sizeof c);
        // Our copy of the write end is closed, so an Xvfb that exits early gives end of file here
        // instead of a wait until the deadline.
        if (n <= 0) break;
        number.append(c, std::size_t(n));
    }
    ::close(fds[0]);
    while (!number.empty() && (number.back() == '\n' || number.back() == ' '))
        number.pop_back();
    // _xvfb stays set, so the destructor still ends the child.
    if (number.empty()) {
        *error = "Xvfb gave no display number";
        return false;
    }
    // "99\n" from the pipe has become "99" and gives ":99".
    _display = ":" + QString::fromStdString(number);
    qputenv("DISPLAY", _display.toLocal8Bit());
    qputenv("QT_QPA_PLATFORM", "xcb");
    if (with_tray)
        _trayer = spawn({"trayer", "--edge", "top", "--align", "right", "--widthtype", "request", "--height", "32"});
    return true;
}

bool X11Session::wait_for_tray(int timeout_ms) {
    QDeadlineTimer deadline(timeout_ms);
    while (!deadline.hasExpired()) {
        if (QSystemTrayIcon::isSystemTrayAvailable()) return true;
        // qWait runs the event loop, so Qt can notice the tray while we wait.
        QTest::qWait(50);
    }
    return false;
}

} // namespace orvane::test
