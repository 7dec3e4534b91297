#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <memory>

namespace orvane::test {

// A program of the machine the tests run on (nginx, openssl), its output
// merged. On Linux a child process (host_process_posix.cpp). In a Windows test
// under Wine the same Linux program, started for it by the host service that
// tests/windows/wine_test.sh runs beside the test (host_process_win.cpp): Wine
// starts a Linux program from a Windows one but gives no handle to wait for or
// stop. Paths in the arguments are the host's own (host_path()).
class HostProcess {
public:
    HostProcess();
    ~HostProcess(); // stops it if it still runs
    HostProcess(const HostProcess &) = delete;
    HostProcess &operator=(const HostProcess &) = delete;

    // False with error_string() set when it could not be started.
    bool start(const QString &program, const QStringList &arguments, const QString &host_working_dir = {});
    bool running();
    // True once it has ended, within timeout_ms.
    bool wait_for_finished(int timeout_ms);
    void terminate(); // SIGTERM
    void kill();      // SIGKILL
    // Once it has ended: its exit code, 128 + the signal that ended it, or -1.
    int exit_code() const;
    // What it wrote to stdout and stderr (under Wine: known once it has ended).
    QByteArray output();
    QString error_string() const;

    struct Impl;

private:
    std::unique_ptr<Impl> _impl;
};

// A path of this program as the host's programs name it: unchanged on Linux;
// under Wine the Unix path of a Windows one ("C:/users/x" is somewhere in
// $WINEPREFIX/drive_c).
QString host_path(const QString &path);
// The host program's full path, searched on the host's PATH and then in
// extra_dirs; empty when it is not there.
QString find_host_program(const QString &name, const QStringList &extra_dirs = {});
// Whether the host's programs run as root (nginx then needs "user root").
bool host_user_is_root();

} // namespace orvane::test
