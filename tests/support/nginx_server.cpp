/*
 * Runs a private nginx for a test. start() gives each of up to five attempts a fresh temporary
 * folder and port, writes a whole config there, launches the process and polls until the port
 * accepts. The paths from set_tls decide both the listen line of the config and the scheme in
 * url(), so they must be set before the start. stop() ends the process but keeps the folder, so
 * access_log() can still be read afterwards, until a later attempt replaces the folder.
 */
#include "tests/support/nginx_server.h"

#include "tests/support/test_files.h"

#include <QDeadlineTimer>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QThread>

#include "tests/support/sockets.h"

namespace orvane::test {

// Binds port 0 so that the system picks, reads the number back and lets go of it; 0 means no
// socket could be had. Nothing holds the port after the return.
int free_local_port() {
    const int fd = net::listen_on("127.0.0.1", 0, 1);
    const int port = fd == net::no_socket ? 0 : net::local_port(fd);
    net::close(fd);
    return port;
}

QString NginxServer::nginx_program() {
    return find_host_program(QStringLiteral("nginx"), {QStringLiteral("/usr/sbin"), QStringLiteral("/sbin")});
}

NginxServer::NginxServer() = default;

NginxServer::~NginxServer() {
    stop();
}

void NginxServer::set_tls(const QString &certificate_file, const QString &key_file) {
    _certificate = certificate_file;
    _key = key_file;
}

QString NginxServer::url(const QString &path) const {
    QString p = path;
    // The format below already has the slash: "/a.bin" and "a.bin" both end in "/a.bin".
    if (p.startsWith(QLatin1Char('/'))) p.remove(0, 1);
    return QStringLiteral("%1://127.0.0.1:%2/%3")
        .arg(_certificate.isEmpty() ? QStringLiteral("http") : QStringLiteral("https"))
        .arg(_port)
        .arg(p);
}

bool NginxServer::start(const QString &docroot, const QString &extra_location_directives,
                        const QString &extra_server_directives) {
    // An nginx still running must end before _start_once replaces _dir, which holds its config and
    // logs.
    stop();
    // Trying again cannot cure a missing program, so this is settled before the loop.
    if (nginx_program().isEmpty()) {
        _error = QStringLiteral("nginx is not installed (apt-get install nginx-light)");
        return false;
    }
    // The port may be taken between our probe and nginx's bind: try a few.
    for (int attempt = 0; attempt < 5; ++attempt)
        if (_start_once(docroot, extra_location_directives, extra_server_directives)) return true;
    return false;
}

bool NginxServer::_start_once(const QString &docroot, const QString &extra, const QString &server_extra) {
    // Replacing the pointer deletes the previous folder, and its access log with it.
    _dir = std::make_unique<QTemporaryDir>();
    if (!_dir->isValid()) {
        _error = QStringLiteral("cannot make a temporary folder for nginx");
        return false;
    }
    _port = free_local_port();
    // One folder, two spellings: local is for files this program opens itself, d for whatever
    // nginx is told.
    const QString local = _dir->path();
    // nginx opens its logs without making the folder they are in, so both folders must exist
    // before the launch.
    QDir().mkpath(local + QStringLiteral("/logs"));
    QDir().mkpath(local + QStringLiteral("/tmp"));
    // nginx runs on the host: every path in its config is one of the host's.
    const QString d = host_path(local);
    QString tls_listen, tls_lines;
    if (!_certificate.isEmpty()) {
        tls_listen = QStringLiteral(" ssl");
        tls_lines = QStringLiteral("    ssl_certificate %1;\n    ssl_certificate_key %2;\n")
                        .arg(host_path(_certificate), host_path(_key));
    }
    // "daemon off" keeps nginx the direct child, so running() and terminate() act on the master
    // itself. Under root the "user" line keeps the workers root too; nginx would otherwise move
    // them to an unprivileged account, which may be unable to read the test's folders. The arg()
    // calls fill the lowest numbers left, so their order must follow %1 to %8.
    const QString config =
        QStringLiteral("daemon off;\n"
                       "master_process on;\n"
                       "worker_processes 2;\n"
                       "%1"
                       "pid %2/nginx.pid;\n"
                       "error_log %2/logs/error.log;\n"
                       "events { worker_connections 512; }\n"
                       "http {\n"
                       "  log_format ranges '$request_method $uri $http_range "
                       "$http_if_range $status $body_bytes_sent';\n"
                       "  access_log %2/logs/access.log ranges;\n"
                       "  client_body_temp_path %2/tmp/body;\n"
                       "  proxy_temp_path %2/tmp/proxy;\n"
                       "  fastcgi_temp_path %2/tmp/fastcgi;\n"
                       "  uwsgi_temp_path %2/tmp/uwsgi;\n"
                       "  scgi_temp_path %2/tmp/scgi;\n"
                       "  default_type application/octet-stream;\n"
                       "  sendfile on;\n"
                       "  gzip off;\n"
                       "  server {\n"
                       "    listen 127.0.0.1:%3%4;\n"
                       "%5"
                       "    root %6;\n"
                       "    location / {\n      %7\n    }\n"
                       "    %8\n"
                       "  }\n"
                       "}\n")
            .arg(host_user_is_root() ? QStringLiteral("user root root;\n") : QString(), d)
            .arg(_port)
            .arg(tls_listen, tls_lines, host_path(QDir(docroot).absolutePath()), extra, server_extra);
    QFile file(local + QStringLiteral("/nginx.conf"));
    if (!file.open(QIODevice::WriteOnly) || file.write(config.toUtf8()) < 0) {
        _error = QStringLiteral("cannot write the nginx config");
        return false;
    }
    // Closing flushes the buffered text; nginx would otherwise read a short or empty config.
    file.close();
    // -e names the error log for the time before the config is read, so that a config error also
    // lands in the file read below.
    if (!_process.start(nginx_program(),
                        {QStringLiteral("-p"), d, QStringLiteral("-c"), d + QStringLiteral("/nginx.conf"),
                         QStringLiteral("-e"), d + QStringLiteral("/logs/error.log")})) {
        _error = QStringLiteral("nginx did not start: ") + _process.error_string();
        return false;
    }
    // The limit is per attempt. A process that has ended, for instance because its bind failed,
    // leaves the loop at once without using up the ten seconds.
    const QDeadlineTimer deadline(10000);
    while (!deadline.hasExpired()) {
        if (!_process.running()) break;
        if (port_accepts(_port)) return true;
        QThread::msleep(20);
    }
    // The message is put together before stop(), from both the process output and the log, since
    // an early failure may show in just one of them.
    QFile log(local + QStringLiteral("/logs/error.log"));
    log.open(QIODevice::ReadOnly);
    _error = QStringLiteral("nginx did not answer on port %1: %2 %3")
                 .arg(_port)
                 .arg(QString::fromLocal8Bit(_process.output()), QString::fromLocal8Bit(log.readAll()));
    stop();
    return false;
}

void NginxServer::stop() {
    if (_process.running()) {
        _process.terminate(); // SIGTERM: nginx's fast shutdown
        // A process that ignores SIGTERM costs at most about seven seconds: five here, two after
        // the kill.
        if (!_process.wait_for_finished(5000)) {
            _process.kill();
            _process.wait_for_finished(2000);
        }
    }
}

QStringList NginxServer::access_log() const {
    // Empty before the first start. nginx logs a request as it finishes it, so a line may come
    // slightly after the client has read the whole answer.
    if (!_dir) return {};
    QFile file(_dir->path() + QStringLiteral("/logs/access.log"));
    if (!file.open(QIODevice::ReadOnly)) return {};
    return QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

} // namespace orvane::test
