#include "tests/support/host_process.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <windows.h>

#include "tests/support/sockets.h"

namespace orvane::test {
namespace {

// The host service's port, from the script that runs the test under Wine.
int service_port() {
    // Gives 0 when the variable is unset or not a number, which start() treats as no service.
    return qEnvironmentVariableIntValue("ORVANE_HOST_SERVICES");
}

// One JSON line read from s within the deadline; empty when none came, with
// *closed set when the service hung up instead.
QJsonObject read_line(int s, QByteArray &buffer, const QDeadlineTimer &deadline, bool *closed = nullptr) {
    for (;;) {
        // The buffer is looked at before the socket, because one read may bring several lines.
        // Bytes after the first newline stay there for the next call.
        if (const qsizetype end = buffer.indexOf('\n'); end >= 0) {
            const QByteArray line = buffer.left(end);
            buffer.remove(0, end + 1);
            return QJsonDocument::fromJson(line).object();
        }
        const qint64 left = deadline.remainingTime();
        // remainingTime() is negative for a deadline that never expires; such a wait is cut to one
        // hour.
        if (!net::wait_readable(s, left < 0 ? 3600 * 1000 : static_cast<int>(left))) return {};
        char chunk[65536];
        const long n = net::recv_some(s, chunk, sizeof chunk);
        if (n <= 0) {
            if (closed) *closed = true;
            return {};
        }
        buffer.append(chunk, n);
    }
}

bool send_line(int s, const QJsonObject &request) {
    const QByteArray line = QJsonDocument(request).toJson(QJsonDocument::Compact) + '\n';
    return net::send_all(s, line.constData(), static_cast<std::size_t>(line.size()));
}

QJsonObject ask(const QJsonObject &request) {
    const int s = net::connect_to("127.0.0.1", service_port());
    if (s == net::no_socket) return {};
    QByteArray buffer;
    const QJsonObject answer =
        send_line(s, request) ? read_line(s, buffer, QDeadlineTimer(30000)) : QJsonObject();
    net::close(s);
    return answer;
}

} // namespace

// ended is false only from a successful start() until the last report or a hangup. It begins as
// true, so an object that was never started is not running and gets no signals.
struct HostProcess::Impl {
    int s = net::no_socket;
    QByteArray buffer;
    bool ended = true;
    int code = -1;
    QByteArray output;
    QString error;

    // Takes the last report (exit code and output) once it has come.
    bool take_end(int timeout_ms) {
        if (ended) return true;
        bool closed = false;
        const QJsonObject end = read_line(s, buffer, QDeadlineTimer(timeout_ms), &closed);
        // An empty object alone means that no report came in time. With closed set the service is
        // gone, so the program counts as ended with code -1 and no output.
        if (end.isEmpty() && !closed) return false; // still running
        ended = true;
        code = end.value("exit").toInt(-1);
        output = QByteArray::fromBase64(end.value("output").toString().toLatin1());
        net::close(s);
        s = net::no_socket;
        return true;
    }
    // Only sends the request; the program's end still has to be collected with take_end().
    void signal(const char *which) {
        if (!ended) send_line(s, {{"signal", QString::fromLatin1(which)}});
    }
};

HostProcess::HostProcess()
    : _impl(std::make_unique<Impl>()) {}

HostProcess::~HostProcess() {
    if (!_impl->ended) {
        _impl->signal("kill");
        _impl->take_end(5000);
    }
    net::close(_impl->s);
}

bool HostProcess::start(const QString &program, const QStringList &arguments,
                        const QString &host_working_dir) {
    Impl &d = *_impl;
    d = Impl();
    if (service_port() <= 0) {
        d.error = QStringLiteral(
            "no host service (ORVANE_HOST_SERVICES): run the test through tests/windows/wine_test.sh");
        return false;
    }
    d.s = net::connect_to("127.0.0.1", service_port());
    if (d.s == net::no_socket) {
        d.error = QStringLiteral("cannot reach the host service");
        return false;
    }
    QJsonArray argv{program};
    for (const QString &argument : arguments)
        argv.append(argument);
    QJsonObject request{{"argv", argv}};
    if (!host_working_dir.isEmpty()) request.insert("cwd", host_working_dir);
    // Reads into the member buffer, not a local one: a program that ends at once may have its last
    // report arrive together with the pid line, and take_end() must find it there.
    const QJsonObject started =
        send_line(d.s, request) ? read_line(d.s, d.buffer, QDeadlineTimer(10000)) : QJsonObject();
    // No pid means a refusal, whose own error text is kept, or a timeout or hangup, which gets the
    // fallback text.
    if (!started.contains("pid")) {
        d.error = started.value("error").toString(QStringLiteral("the host service did not answer"));
        net::close(d.s);
        d.s = net::no_socket;
        return false;
    }
    d.ended = false;
    return true;
}

bool HostProcess::running() {
    return !_impl->take_end(0);
}

bool HostProcess::wait_for_finished(int timeout_ms) {
    return _impl->take_end(timeout_ms);
}

void HostProcess::terminate() {
    _impl->signal("term");
}

void HostProcess::kill() {
    _impl->signal("kill");
}

int HostProcess::exit_code() const {
    // Doesn't poll the socket, so it stays -1 until another call has taken the report.
    return _impl->ended ? _impl->code : -1;
}

QByteArray HostProcess::output() {
    return _impl->output;
}

QString HostProcess::error_string() const {
    return _impl->error;
}

QString host_path(const QString &path) {
    // Wine's own call; real Windows has no host to hand paths to.
    using Unix_name = char *(CDECL *)(const wchar_t *);
    // Looked up at run time because only Wine's kernel32 exports it; linking to it directly would
    // fail on Windows. Without it the path is returned unchanged.
    static const auto unix_name = reinterpret_cast<Unix_name>(reinterpret_cast<void *>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "wine_get_unix_file_name")));
    if (!unix_name) return path;
    const std::wstring wide = QDir::toNativeSeparators(QDir(path).absolutePath()).toStdWString();
    char *name = unix_name(wide.c_str());
    if (!name) return path;
    const QString result = QString::fromUtf8(name);
    // Wine allocates the name on the process heap and leaves freeing it to the caller.
    HeapFree(GetProcessHeap(), 0, name);
    return result;
}

QString find_host_program(const QString &name, const QStringList &extra_dirs) {
    return ask({{"which", name}, {"dirs", QJsonArray::fromStringList(extra_dirs)}}).value("path").toString();
}

bool host_user_is_root() {
    // The default of -1 keeps a missing answer from being read as uid 0, which is root.
    return ask({{"uid", true}}).value("uid").toInt(-1) == 0;
}

} // namespace orvane::test
