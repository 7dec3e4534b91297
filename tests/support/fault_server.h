#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace orvane::test {

struct FaultRequest {
    std::string method;
    std::string target;                         // path and query as sent
    std::map<std::string, std::string> headers; // names in lower case
    std::string header(const std::string &lower_name) const;
};

// What the server does with one request. It answers once and closes the connection.
struct FaultReply {
    FaultReply(int status_code = 200)
        : status(status_code) {}
    int status;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    bool auto_content_length = true; // adds Content-Length: body size unless given in headers
    bool close_without_answer = false;
    std::int64_t cut_after = -1; // send only this many body bytes, then close
    int stall_ms = 0;            // after the headers and the bytes sent so far: wait (-1: until stopped)
    int stall_before_headers_ms = 0;
};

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
    int port() const { return _port; }
    QString url(const QString &path) const; // http://ADDRESS:PORT/path
    std::string url_std(const std::string &path) const;
    std::vector<FaultRequest> requests() const;

    // Serves a static resource honouring Range like a well-behaved server.
    static FaultReply serve_ranges(const FaultRequest &request, const std::string &content,
                                   const std::string &etag = "\"v1\"");

private:
    void _accept_loop();
    void _serve(int fd);
    bool _wait_or_stop(int ms);

    Handler _handler;
    int _listen_fd = -1;
    int _port = 0;
    std::string _address = "127.0.0.1";
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::condition_variable _stop_cv;
    std::vector<std::thread> _workers;
    std::vector<int> _client_fds;
    std::vector<FaultRequest> _requests;
};

} // namespace orvane::test
