#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// What the fault server and the TLS server share: the listener and its
// connection threads, the request log, and HTTP/1.1 read and written the same way.
namespace orvane::test {

struct RequestHead {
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

// Fills the request line and headers from what was read, complete or not.
void parse_request_head(const std::string &input, RequestHead &request);

// A listening socket on a loopback address and one thread per connection.
// stop() (and the destructor) shuts every open connection, ends every
// wait_or_stop() and joins all threads.
class ConnectionThreads {
public:
    using Serve = std::function<void(int fd)>;
    ConnectionThreads() = default;
    ~ConnectionThreads();
    ConnectionThreads(const ConnectionThreads &) = delete;
    ConnectionThreads &operator=(const ConnectionThreads &) = delete;

    // `serve` runs on the connection's own thread and must end with finish(fd).
    bool start(const std::string &address, Serve serve);
    void stop();
    int port() const { return _port; }
    // Waits ms (-1: until stopped); false if stop() came first.
    bool wait_or_stop(int ms);
    void finish(int fd);

    // Sends the reply through `write`, with its faults; false once the
    // connection is to be dropped (a failed write, a stall ended by stop()).
    bool answer(const FaultReply &reply, const std::string &method,
                const std::function<bool(const char *, std::size_t)> &write);

private:
    void _accept_loop();

    Serve _serve;
    int _listen_fd = -1;
    int _port = 0;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    std::mutex _mutex;
    std::condition_variable _stop_cv;
    std::vector<std::thread> _workers;
    std::vector<int> _client_fds;
};

template <class Request> class RequestLog {
public:
    void add(const Request &request) {
        const std::lock_guard lock(_mutex);
        _requests.push_back(request);
    }
    std::vector<Request> all() const {
        const std::lock_guard lock(_mutex);
        return _requests;
    }

private:
    mutable std::mutex _mutex;
    std::vector<Request> _requests;
};

} // namespace orvane::test
