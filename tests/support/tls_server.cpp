/*
 * Serves scripted replies over TLS on 127.0.0.1. start() loads the certificate and key into one
 * shared context and hands accepted sockets to ConnectionThreads, which calls _serve for each.
 * _serve does the handshake, reads one request, logs it, asks the handler for a reply and writes
 * it. Connection threads use the context and the handler, so stop() comes before either is
 * replaced or freed.
 */
#include "tests/support/tls_server.h"

#include <algorithm>
#include <csignal>
#include <cstdlib>
#include <openssl/err.h>
#include <openssl/ssl.h>

namespace orvane::test {
namespace {

// SSL_write takes an int length and may accept less than offered, so the data goes out in pieces
// of at most 16384 bytes until none is left.
bool write_all(SSL *ssl, const char *data, std::size_t length) {
    while (length > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(length, 16384)));
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

} // namespace

TlsServer::~TlsServer() {
    // The threads must be gone before the context they create sessions from is released.
    stop();
    if (_ctx) SSL_CTX_free(_ctx);
}

bool TlsServer::start(const QString &certificate_file, const QString &key_file, Handler handler) {
    stop();
#ifdef SIGPIPE
    std::signal(SIGPIPE, SIG_IGN); // a client that hangs up must not end the test
#endif
    if (_ctx) SSL_CTX_free(_ctx);
    _ctx = SSL_CTX_new(TLS_server_method());
    if (!_ctx || SSL_CTX_use_certificate_chain_file(_ctx, certificate_file.toLocal8Bit().constData()) != 1 ||
        SSL_CTX_use_PrivateKey_file(_ctx, key_file.toLocal8Bit().constData(), SSL_FILETYPE_PEM) != 1) {
        _error = "cannot load the certificate or key";
        return false;
    }
    // Set before listening starts, because a connection may call it at once.
    _handler = std::move(handler);
    if (!_connections.start("127.0.0.1", [this](int fd) { _serve(fd); })) {
        _error = "cannot listen";
        return false;
    }
    return true;
}

void TlsServer::stop() {
    _connections.stop();
}

QString TlsServer::url(const QString &path) const {
    // Adds a missing leading slash: "a" and "/a" give the same address.
    return QString("https://127.0.0.1:%1%2").arg(port()).arg(path.startsWith('/') ? path : "/" + path);
}

std::vector<TlsRequest> TlsServer::requests() const {
    return _requests.all();
}

void TlsServer::_serve(int fd) {
    SSL *ssl = SSL_new(_ctx);
    SSL_set_fd(ssl, fd);
    bool alive = SSL_accept(ssl) == 1;
    std::string input;
    char buffer[4096];
    // Reads until the blank line that ends the headers, and gives up once 65536 bytes hold none.
    while (alive && input.find("\r\n\r\n") == std::string::npos && input.size() < 65536) {
        const int n = SSL_read(ssl, buffer, sizeof buffer);
        if (n <= 0)
            alive = false;
        else
            input.append(buffer, static_cast<std::size_t>(n));
    }
    TlsRequest request;
    const auto head_end = input.find("\r\n\r\n");
    if (alive && head_end != std::string::npos) {
        parse_request_head(input, request);
        // The last read may have brought part of the body along; those bytes count towards the
        // length wanted below.
        request.body = input.substr(head_end + 4);
        // Text without digits gives 0, so no further body is awaited.
        const std::size_t wanted = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
        while (alive && request.body.size() < wanted) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                alive = false;
            else
                request.body.append(buffer, static_cast<std::size_t>(n));
        }
        // Logged before the handler runs, and also when the client hung up in the middle of the
        // body; such a request gets no reply.
        _requests.add(request);
    } else {
        alive = false;
    }
    FaultReply reply(404);
    if (alive && _handler) reply = _handler(request);
    if (alive)
        alive = _connections.answer(reply, request.method, [ssl](const char *data, std::size_t length) {
            return write_all(ssl, data, length);
        });
    if (alive) SSL_shutdown(ssl); // a clean end: a body without a length ends here
    // SSL_set_fd leaves ownership of the socket with the caller, so this frees only the session
    // and finish() still gets an open fd.
    SSL_free(ssl);
    _connections.finish(fd);
}

} // namespace orvane::test
