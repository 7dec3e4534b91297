#pragma once

#include <QString>
#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/fault_server.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace orvane::test {

struct TlsRequest {
    std::string method;
    std::string target;
    std::map<std::string, std::string> headers; // names in lower case
    std::string body;                           // exactly the bytes sent after the headers
    std::string header(const std::string &lower_name) const;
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
    int port() const { return _port; }
    QString url(const QString &path) const; // https://127.0.0.1:PORT/path
    std::vector<TlsRequest> requests() const;
    QString error() const { return _error; }

private:
    void _accept_loop();
    void _serve(int fd);
    bool _wait_or_stop(int ms);

    Handler _handler;
    SSL_CTX *_ctx = nullptr;
    int _listen_fd = -1;
    int _port = 0;
    QString _error;
    std::atomic<bool> _stopping{false};
    std::thread _acceptor;
    mutable std::mutex _mutex;
    std::condition_variable _stop_cv;
    std::vector<std::thread> _workers;
    std::vector<int> _client_fds;
    std::vector<TlsRequest> _requests;
};

} // namespace orvane::test
