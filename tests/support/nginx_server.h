#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>
#include <memory>

#include "tests/support/host_process.h"

namespace orvane::test {

// A real nginx of its own on a free port of 127.0.0.1: config, prefix, temporary
// paths, logs and pid file live in a temporary folder. A Windows test under
// Wine gets the host's nginx (see HostProcess), reached over the same loopback. The access log has one
// line per request: "METHOD URI RANGE IF_RANGE STATUS BYTES_SENT" ("-" for an absent header).
class NginxServer {
public:
    NginxServer();
    ~NginxServer(); // stops it
    NginxServer(const NginxServer &) = delete;
    NginxServer &operator=(const NginxServer &) = delete;

    // Serve TLS with this certificate chain and key (call before start).
    void set_tls(const QString &certificate_file, const QString &key_file);
    // Starts nginx serving `docroot`; `extra_location_directives` go into its
    // location "/", e.g. "limit_rate 64k;", `extra_server_directives` beside it (more
    // locations). False with error() set when it cannot start.
    bool start(const QString &docroot, const QString &extra_location_directives = {},
               const QString &extra_server_directives = {});
    void stop();
    int port() const { return _port; }
    QString url(const QString &path) const; // http(s)://127.0.0.1:PORT/path
    QString error() const { return _error; }
    QStringList access_log() const;

    static QString nginx_program(); // empty when nginx is not installed (a host path)

private:
    bool _start_once(const QString &docroot, const QString &extra, const QString &server_extra);

    std::unique_ptr<QTemporaryDir> _dir;
    HostProcess _process;
    QString _certificate, _key;
    int _port = 0;
    QString _error;
};

// A port on 127.0.0.1 that was free a moment ago.
int free_local_port();

} // namespace orvane::test
