#pragma once

#include <QString>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/server_core.h"

namespace orvane::test {

struct FaultRequest : RequestHead {};

// A small scriptable HTTP/1.1 server on 127.0.0.1 for answers that real servers
// give only when something is wrong. One thread per connection; stop() (and the
// destructor) ends every stall and joins all threads.
class FaultServer {
public:
    using Handler = std::function<FaultReply(const FaultRequest &)>;
    FaultServer() = default;
    ~FaultServer();
    FaultServer(const FaultServer &) = delete;
    FaultServer &operator=(const FaultServer &) = delete;

    // `address`: any IPv4 address of the loopback net, so that one test can have
    // two hosts (127.0.0.1 and 127.0.0.2).
    bool start(Handler handler, const std::string &address = "127.0.0.1");
    void stop();
    int port() const { return _connections.port(); }
    QString url(const QString &path) const; // http://ADDRESS:PORT/path
    std::string url_std(const std::string &path) const;
    std::vector<FaultRequest> requests() const;

    // Serves a static resource honouring Range like a well-behaved server.
    static FaultReply serve_ranges(const FaultRequest &request, const std::string &content,
                                   const std::string &etag = "\"v1\"");

private:
    void _serve(int fd);

    Handler _handler;
    std::string _address = "127.0.0.1";
    ConnectionThreads _connections;
    RequestLog<FaultRequest> _requests;
};

} // namespace orvane::test
