#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/fault_server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane::test {

struct TlsRequest : RequestHead {
    std::string body; // exactly the bytes sent after the headers
};

// The fault server's answers over TLS, with the request body kept byte for
// byte: for clients that must speak https only. One thread per connection;
// stop() (and the destructor) ends every stall and joins all threads.
class TlsServer {
public:
    using Handler = std::function<FaultReply(const TlsRequest &)>;
    TlsServer() = default;
    ~TlsServer();
    TlsServer(const TlsServer &) = delete;
    TlsServer &operator=(const TlsServer &) = delete;

    bool start(const QString &certificate_file, const QString &key_file, Handler handler);
    void stop();
    int port() const { return _connections.port(); }
    QString url(const QString &path) const; // https://127.0.0.1:PORT/path
    std::vector<TlsRequest> requests() const;
    QString error() const { return _error; }

private:
    void _serve(int fd);

    Handler _handler;
    SSL_CTX *_ctx = nullptr;
    QString _error;
    ConnectionThreads _connections;
    RequestLog<TlsRequest> _requests;
};

} // namespace orvane::test
