#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace navolet {

// Where Orvane is looked for. Linux: <folder of navolet>/../../bin/orvane
// (navolet lies in <prefix>/lib/orvane/). Windows: "Orvane.exe" in the parent
// of navolet's folder. Empty when navolet's own location cannot be told.
std::filesystem::path orvane_executable();

// The path as the log writes it: its bytes on Linux, the system's default
// code page on Windows; nullopt when the code page cannot hold it.
std::optional<std::string> path_for_log(const std::filesystem::path &path);

// An Orvane navolet started and still watches.
class StartedOrvane {
public:
    StartedOrvane() = default;
    ~StartedOrvane();
    StartedOrvane(const StartedOrvane &) = delete;
    StartedOrvane &operator=(const StartedOrvane &) = delete;

    // `process`: its handle on Windows (kept until destruction), else null.
    void adopt(long long pid, void *process);
    long long pid() const { return pid_; }
    // Its exit status once it has ended; nullopt while it runs, or when it
    // cannot be told.
    std::optional<int> exit_status();

private:
    long long pid_ = 0;
    void *process_ = nullptr;
    std::optional<int> status_;
};

// Starts Orvane with the link as its only argument (none without a link),
// detached from navolet (a session or process group of its own) with all
// three standard handles on the null device and no other handle inherited.
// Does not wait for it; `started`, when given, watches it. False with a short
// reason when it could not start.
bool start_orvane(const std::filesystem::path &executable, const std::optional<std::string> &link,
                  std::string *error = nullptr, StartedOrvane *started = nullptr);

} // namespace navolet
