/*
 * Runs a host program as a direct child through QProcess, with stdout and stderr in one stream.
 * The calls block for a bounded time instead of relying on an event loop, so they also work in
 * tests that run none. Paths and program lookups need no translation here.
 */
#include "tests/support/host_process.h"

#include <QFileInfo>
#include <QProcess>
#include <QStandardPaths>
#include <csignal>
#include <unistd.h>

namespace orvane::test {

struct HostProcess::Impl {
    QProcess process;
    QByteArray output;
};

HostProcess::HostProcess()
    : _impl(std::make_unique<Impl>()) {}

HostProcess::~HostProcess() {
    if (_impl->process.state() != QProcess::NotRunning) {
        _impl->process.kill();
        // Waits for the killed child to be reaped, so that QProcess is not destroyed with it still
        // running.
        _impl->process.waitForFinished(5000);
    }
}

bool HostProcess::start(const QString &program, const QStringList &arguments,
                        const QString &host_working_dir) {
    _impl->output.clear();
    _impl->process.setProcessChannelMode(QProcess::MergedChannels);
    if (!host_working_dir.isEmpty()) _impl->process.setWorkingDirectory(host_working_dir);
    _impl->process.start(program, arguments);
    return _impl->process.waitForStarted(10000);
}

bool HostProcess::running() {
    if (_impl->process.state() == QProcess::NotRunning) return false;
    // A zero wait lets QProcess notice an exit; without an event loop state() alone would go on
    // saying Running.
    return !_impl->process.waitForFinished(0);
}

bool HostProcess::wait_for_finished(int timeout_ms) {
    // waitForFinished() returns false for a process that has already ended, hence the state check
    // first.
    return _impl->process.state() == QProcess::NotRunning || _impl->process.waitForFinished(timeout_ms);
}

void HostProcess::terminate() {
    _impl->process.terminate();
}

void HostProcess::kill() {
    _impl->process.kill();
}

int HostProcess::exit_code() const {
    if (_impl->process.state() != QProcess::NotRunning) return -1;
    return _impl->process.exitStatus() == QProcess::NormalExit ? _impl->process.exitCode() : -1;
}

QByteArray HostProcess::output() {
    // readAll() drains the pipe, so the pieces are collected and each call returns everything
    // since start().
    _impl->output += _impl->process.readAll();
    return _impl->output;
}

QString HostProcess::error_string() const {
    return _impl->process.errorString();
}

QString host_path(const QString &path) {
    return path;
}

QString find_host_program(const QString &name, const QStringList &extra_dirs) {
    QString program = QStandardPaths::findExecutable(name);
    if (program.isEmpty() && !extra_dirs.isEmpty())
        program = QStandardPaths::findExecutable(name, extra_dirs);
    return program;
}

bool host_user_is_root() {
    return ::geteuid() == 0;
}

} // namespace orvane::test
