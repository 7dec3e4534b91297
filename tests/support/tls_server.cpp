#include "tests/support/tls_server.h"

#include <algorithm>
#include <cctype>
#include <csignal>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include "tests/support/sockets.h"

namespace orvane::test {
namespace {

std::string lower(std::string text) {
    std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) { return std::tolower(c); });
    return text;
}

std::string trim(const std::string &text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string::npos) return {};
    return text.substr(first, text.find_last_not_of(" \t\r") - first + 1);
}

bool write_all(SSL *ssl, const char *data, std::size_t length) {
    while (length > 0) {
        const int n = SSL_write(ssl, data, static_cast<int>(std::min<std::size_t>(length, 16384)));
        if (n <= 0) return false;
        data += n;
        length -= static_cast<std::size_t>(n);
    }
    return true;
}

std::string reason_for(int status) {
    switch (status) {
    case 200:
        return "OK";
    case 301:
        return "Moved Permanently";
    case 302:
        return "Found";
    case 404:
        return "Not Found";
    default:
        return "Status";
    }
}

} // namespace

std::string TlsRequest::header(const std::string &lower_name) const {
    const auto it = headers.find(lower_name);
    return it == headers.end() ? std::string() : it->second;
}

TlsServer::~TlsServer() {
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
    _handler = std::move(handler);
    _stopping = false;
    _listen_fd = net::listen_on("127.0.0.1", 0, 64);
    if (_listen_fd == net::no_socket) {
        _error = "cannot listen";
        return false;
    }
    _port = net::local_port(_listen_fd);
    _acceptor = std::thread([this] { _accept_loop(); });
    return true;
}

void TlsServer::stop() {
    if (!_acceptor.joinable()) return;
    {
        const std::lock_guard lock(_mutex);
        _stopping = true;
        for (const int fd : _client_fds)
            net::shutdown_both(fd);
    }
    _stop_cv.notify_all();
    _acceptor.join();
    std::vector<std::thread> workers;
    {
        const std::lock_guard lock(_mutex);
        workers.swap(_workers);
    }
    for (auto &worker : workers)
        worker.join();
    net::close(_listen_fd);
    _listen_fd = net::no_socket;
}

QString TlsServer::url(const QString &path) const {
    return QString("https://127.0.0.1:%1%2").arg(_port).arg(path.startsWith('/') ? path : "/" + path);
}

std::vector<TlsRequest> TlsServer::requests() const {
    const std::lock_guard lock(_mutex);
    return _requests;
}

void TlsServer::_accept_loop() {
    while (!_stopping) {
        const int fd = net::accept_within(_listen_fd, 50);
        if (fd == net::no_socket) continue;
        const std::lock_guard lock(_mutex);
        if (_stopping) {
            net::close(fd);
            break;
        }
        _client_fds.push_back(fd);
        _workers.emplace_back([this, fd] { _serve(fd); });
    }
}

bool TlsServer::_wait_or_stop(int ms) {
    std::unique_lock lock(_mutex);
    if (ms < 0) {
        _stop_cv.wait(lock, [this] { return _stopping.load(); });
        return false;
    }
    return !_stop_cv.wait_for(lock, std::chrono::milliseconds(ms), [this] { return _stopping.load(); });
}

void TlsServer::_serve(int fd) {
    SSL *ssl = SSL_new(_ctx);
    SSL_set_fd(ssl, fd);
    bool alive = SSL_accept(ssl) == 1;
    std::string input;
    char buffer[4096];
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
        const auto end_of_line = input.find("\r\n");
        const std::string line = input.substr(0, end_of_line);
        const auto space = line.find(' ');
        request.method = line.substr(0, space);
        const auto second = line.find(' ', space + 1);
        request.target = line.substr(space + 1, second - space - 1);
        std::size_t pos = end_of_line + 2;
        while (pos < head_end) {
            const auto next = input.find("\r\n", pos);
            const std::string header = input.substr(pos, next - pos);
            const auto colon = header.find(':');
            if (colon != std::string::npos)
                request.headers[lower(header.substr(0, colon))] = trim(header.substr(colon + 1));
            pos = next + 2;
        }
        request.body = input.substr(head_end + 4);
        const std::size_t wanted = std::strtoull(request.header("content-length").c_str(), nullptr, 10);
        while (alive && request.body.size() < wanted) {
            const int n = SSL_read(ssl, buffer, sizeof buffer);
            if (n <= 0)
                alive = false;
            else
                request.body.append(buffer, static_cast<std::size_t>(n));
        }
        const std::lock_guard lock(_mutex);
        _requests.push_back(request);
    } else {
        alive = false;
    }
    FaultReply reply(404);
    if (alive && _handler) reply = _handler(request);
    if (alive && reply.close_without_answer) alive = false;
    if (alive && reply.stall_before_headers_ms != 0) alive = _wait_or_stop(reply.stall_before_headers_ms);
    if (alive) {
        std::string head =
            "HTTP/1.1 " + std::to_string(reply.status) + " " + reason_for(reply.status) + "\r\n";
        bool has_length = false;
        for (const auto &[name, value] : reply.headers) {
            head += name + ": " + value + "\r\n";
            has_length = has_length || lower(name) == "content-length";
        }
        if (reply.auto_content_length && !has_length)
            head += "Content-Length: " + std::to_string(reply.body.size()) + "\r\n";
        head += "Connection: close\r\n\r\n";
        alive = write_all(ssl, head.data(), head.size());
    }
    if (alive && request.method != "HEAD") {
        std::size_t count = reply.body.size();
        if (reply.cut_after >= 0)
            count = std::min<std::size_t>(count, static_cast<std::size_t>(reply.cut_after));
        alive = write_all(ssl, reply.body.data(), count);
    }
    if (alive && reply.stall_ms != 0) alive = _wait_or_stop(reply.stall_ms);
    if (alive) SSL_shutdown(ssl); // a clean end: a body without a length ends here
    SSL_free(ssl);
    {
        const std::lock_guard lock(_mutex);
        _client_fds.erase(std::remove(_client_fds.begin(), _client_fds.end(), fd), _client_fds.end());
    }
    net::shutdown_both(fd);
    net::close(fd);
}

} // namespace orvane::test
