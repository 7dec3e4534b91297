// A hand-off listener for the host tests, built for Linux and for Windows (run
// under Wine there): listens on 127.0.0.1:PORT and writes what each connection
// sent to OUT_DIR/conn-N.bin once the peer has closed (N from 1).
//   test_listener PORT OUT_DIR read       read every connection to its end,
//                                         then acknowledge it as Orvane does
//   test_listener PORT OUT_DIR read-only  the same without acknowledging
//   test_listener PORT OUT_DIR no-read    accept, never read, keep it open
//   test_listener PORT OUT_DIR no-accept  backlog filled by one connection of
//                                         its own, never accepted
// OUT_DIR/ready appears once it listens; it ends after 30 s or when
// OUT_DIR/stop appears.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "common/handoff.h"

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
using socket_t = SOCKET;
#define CLOSE_SOCKET closesocket
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
using socket_t = int;
#define CLOSE_SOCKET ::close
#define WSAPoll ::poll
#endif

#ifndef MSG_NOSIGNAL
#define MSG_NOSIGNAL 0 // Windows sends no signal
#endif

namespace fs = std::filesystem;

namespace {
void touch(const fs::path &p) {
    std::ofstream(p, std::ios::binary).flush();
}

sockaddr_in loopback(int port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<unsigned short>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
}

bool readable(socket_t s, int ms) {
    pollfd p{};
    p.fd = s;
    p.events = POLLIN;
    return WSAPoll(&p, 1, ms) > 0;
}
} // namespace

int main(int argc, char **argv) {
    if (argc != 4) return 2;
#ifdef _WIN32
    WSADATA wsa;
    WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    const int port = std::atoi(argv[1]);
    const fs::path out(argv[2]);
    const std::string mode(argv[3]);
    socket_t server = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr = loopback(port);
    if (::bind(server, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 3;
    if (::listen(server, mode == "no-accept" ? 0 : 8) != 0) return 3;
    std::vector<socket_t> held;
    if (mode == "no-accept") {
        // Fills the queue, so that the next connect waits for a free place.
        socket_t filler = ::socket(AF_INET, SOCK_STREAM, 0);
        if (::connect(filler, reinterpret_cast<sockaddr *>(&addr), sizeof addr) != 0) return 3;
        held.push_back(filler);
    }
    touch(out / "ready");
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    int count = 0;
    while (std::chrono::steady_clock::now() < deadline && !fs::exists(out / "stop")) {
        if (mode == "no-accept" || !readable(server, 50)) {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            continue;
        }
        socket_t c = ::accept(server, nullptr, nullptr);
        ++count;
        if (mode == "no-read") {
            held.push_back(c);
            touch(out / ("accepted-" + std::to_string(count)));
            continue;
        }
        std::string bytes;
        char buf[4096];
        while (std::chrono::steady_clock::now() < deadline) {
            if (!readable(c, 50)) continue;
            const int n = int(::recv(c, buf, sizeof buf, 0));
            if (n <= 0) break;
            bytes.append(buf, std::size_t(n));
        }
        if (mode != "read-only")
            ::send(c, orvane::HANDOFF_ACK.data(), int(orvane::HANDOFF_ACK.size()), MSG_NOSIGNAL);
        CLOSE_SOCKET(c);
        const fs::path name = out / ("conn-" + std::to_string(count) + ".bin");
        {
            std::ofstream f(name.string() + ".part", std::ios::binary);
            f << bytes;
        }
        fs::rename(name.string() + ".part", name);
    }
    for (socket_t s : held)
        CLOSE_SOCKET(s);
    CLOSE_SOCKET(server);
    return 0;
}
