// Stands in for Orvane where navolet looks for it: takes the lock of the app
// data folder as Orvane does (trying for 10 s; "owner" says whether it got
// it), writes what it was given (arguments, standard handles) to the file
// named by NAVOLET_STAND_IN_RECORD as one JSON object, then stays alive until
// "<record>.release" exists (at most 20 s), so a test can see that navolet's
// output ended while it runs. It drops the lock before it writes
// "<record>.ended" and exits.
// With NAVOLET_STAND_IN_LISTEN=1 it first listens on the hand-off
// port as a first Orvane would and records, as "received", what the first
// connection sent (within 10 s), which it acknowledges.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "common/app_paths.h"
#include "common/handoff.h"
#include "common/instance_lock.h"
#include "common/local_socket.h"

#ifdef _WIN32
#include <windows.h>
// after windows.h, which it needs
#include <shellapi.h>
#else
#include <dirent.h>
#include <unistd.h>
#endif

namespace fs = std::filesystem;

namespace {
// What the first connection to 127.0.0.1:61111 sent, read to its end.
std::string first_handoff() {
    using namespace orvane::net;
    const Socket listener = open_stream();
    std::string got;
    std::vector<Wait> accept_wait{{listener, READABLE, 0}};
    if (listener != NO_SOCKET && listen_loopback(listener, 61111) && wait_for_any(accept_wait, 10000) > 0) {
        const Socket c = accept_connection(listener);
        char buf[8192];
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (c != NO_SOCKET && std::chrono::steady_clock::now() < deadline) {
            std::vector<Wait> read_wait{{c, READABLE, 0}};
            if (wait_for_any(read_wait, 5000) <= 0) break;
            const auto n = receive(c, buf, sizeof buf);
            if (n < 0 && error_would_block(last_error())) continue;
            if (n <= 0) break;
            got.append(buf, std::size_t(n));
        }
        if (c != NO_SOCKET) send_some(c, orvane::HANDOFF_ACK.data(), orvane::HANDOFF_ACK.size());
        close_socket(c);
    }
    close_socket(listener);
    return got;
}

#ifdef _WIN32
std::string narrow(const wchar_t *wide) {
    const int n = WideCharToMultiByte(CP_UTF8, 0, wide, -1, nullptr, 0, nullptr, nullptr);
    std::string out(n > 0 ? std::size_t(n - 1) : 0, '\0');
    if (n > 1) WideCharToMultiByte(CP_UTF8, 0, wide, -1, out.data(), n, nullptr, nullptr);
    return out;
}

std::string handle_kind(DWORD which) {
    const HANDLE h = GetStdHandle(which);
    if (h == nullptr || h == INVALID_HANDLE_VALUE) return "none";
    switch (GetFileType(h)) {
    case FILE_TYPE_CHAR:
        return "char";
    case FILE_TYPE_PIPE:
        return "pipe";
    case FILE_TYPE_DISK:
        return "disk";
    default:
        return "unknown";
    }
}
#else
// A closed descriptor has no link in /proc/self/fd, so the lookup fails and its error reads as
// "closed".
std::string fd_target(int fd) {
    std::error_code ec;
    const fs::path target = fs::read_symlink("/proc/self/fd/" + std::to_string(fd), ec);
    return ec ? std::string("closed") : target.string();
}
#endif
} // namespace

int main(int argc, char **argv) {
    const char *record = std::getenv("NAVOLET_STAND_IN_RECORD");
    if (!record || !*record) return 2;
    nlohmann::json out;
    out["args"] = nlohmann::json::array();
#ifdef _WIN32
    (void)argc;
    (void)argv;
    int count = 0;
    wchar_t **args = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 1; i < count; ++i)
        out["args"].push_back(narrow(args[i]));
    LocalFree(args);
    out["stdin"] = handle_kind(STD_INPUT_HANDLE);
    out["stdout"] = handle_kind(STD_OUTPUT_HANDLE);
    out["stderr"] = handle_kind(STD_ERROR_HANDLE);
    out["console"] = GetConsoleWindow() != nullptr;
#else
    for (int i = 1; i < argc; ++i)
        out["args"].push_back(argv[i]);
    out["stdin"] = fd_target(0);
    out["stdout"] = fd_target(1);
    out["stderr"] = fd_target(2);
    out["session_leader"] = getsid(0) == getpid();
    out["other_fds"] = nlohmann::json::array();
    if (DIR *fds = opendir("/proc/self/fd")) {
        while (const dirent *entry = readdir(fds)) {
            const std::string name = entry->d_name;
            if (name == "." || name == ".." || name == "0" || name == "1" || name == "2" ||
                name == std::to_string(dirfd(fds)))
                continue;
            out["other_fds"].push_back(name);
        }
        closedir(fds);
    }
#endif
    // After the count of inherited descriptors, which its own would spoil.
    orvane::InstanceLock lock;
    const std::string lock_file = orvane::lock_path(orvane::app_data_path(), orvane::INSTANCE_LOCK_NAME);
    orvane::ensure_folder(orvane::app_data_path());
    const auto lock_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (lock.take(lock_file) == orvane::LockResult::held &&
           std::chrono::steady_clock::now() < lock_deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    out["owner"] = lock.held();
    if (const char *listen = std::getenv("NAVOLET_STAND_IN_LISTEN"); listen && std::string(listen) == "1")
        out["received"] = first_handoff();
    const std::string path(record);
    {
        std::ofstream file(path + ".part", std::ios::binary);
        file << out.dump();
    }
    std::error_code ec;
    fs::rename(path + ".part", path, ec);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!fs::exists(path + ".release", ec) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    lock.release();
    std::ofstream(path + ".ended", std::ios::binary).flush();
    return 0;
}
