/*
 * Runs a scripted HTTP server whose replies come from a handler that the test supplies. Each
 * accepted connection reaches _serve(), which reads one request head, logs it, asks the handler
 * for a reply and sends that through the connection threads. The handler is set before the threads
 * start and then only read.
 */
#include "tests/support/fault_server.h"

#include <cstdio>

#include "tests/support/sockets.h"

namespace orvane::test {

FaultServer::~FaultServer() {
    stop();
}

bool FaultServer::start(Handler handler, const std::string &address_text) {
    // Connections of an earlier run must end first, because their threads read the _handler and
    // _address replaced below.
    stop();
    _handler = std::move(handler);
    _address = address_text;
    return _connections.start(_address, [this](int fd) { _serve(fd); });
}

void FaultServer::stop() {
    _connections.stop();
}

QString FaultServer::url(const QString &path) const {
    return QString::fromStdString(url_std(path.toStdString()));
}

std::string FaultServer::url_std(const std::string &path) const {
    return "http://" + _address + ":" + std::to_string(port()) +
           (path.rfind('/', 0) == 0 ? path : "/" + path);
}

std::vector<FaultRequest> FaultServer::requests() const {
    return _requests.all();
}

void FaultServer::_serve(int fd) {
    std::string input;
    char buffer[4096];
    // The whole input is searched each time, since the blank line may be split between two reads.
    // A peer that closes early still gets its partial head parsed and logged.
    while (input.find("\r\n\r\n") == std::string::npos && input.size() < 65536) {
        const long n = net::recv_some(fd, buffer, sizeof buffer);
        if (n <= 0) break;
        input.append(buffer, static_cast<std::size_t>(n));
    }
    FaultRequest request;
    parse_request_head(input, request);
    // Logged before the handler runs, so a test can see the request even while its reply is held
    // up.
    _requests.add(request);
    FaultReply reply;
    if (_handler)
        reply = _handler(request);
    else
        reply.status = 404;
    _connections.answer(reply, request.method, [fd](const char *data, std::size_t length) {
        return net::send_all(fd, data, length);
    });
    _connections.finish(fd);
}

FaultReply FaultServer::serve_ranges(const FaultRequest &request, const std::string &content,
                                     const std::string &etag) {
    FaultReply reply;
    reply.headers = {{"Accept-Ranges", "bytes"}, {"ETag", etag}};
    const std::string range = request.header("range");
    const std::string if_range = request.header("if-range");
    long long first = 0, last = -1;
    // For ten bytes of content, "bytes=2-5" gives 206, "bytes 2-5/10" and four bytes. An open
    // range such as "bytes=2-" fills only one number, so it gets the full content, as does an
    // If-Range that differs from the ETag.
    if (range.rfind("bytes=", 0) == 0 && (if_range.empty() || if_range == etag) &&
        std::sscanf(range.c_str() + 6, "%lld-%lld", &first, &last) == 2 && first <= last &&
        last < static_cast<long long>(content.size())) {
        reply.status = 206;
        reply.headers.push_back({"Content-Range", "bytes " + std::to_string(first) + "-" +
                                                      std::to_string(last) + "/" +
                                                      std::to_string(content.size())});
        reply.body =
            content.substr(static_cast<std::size_t>(first), static_cast<std::size_t>(last - first + 1));
    } else {
        reply.body = content;
    }
    return reply;
}

} // namespace orvane::test
