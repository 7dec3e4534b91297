// Stands in for winget on both systems: records its arguments, one a line, in
// $LOCALAPPDATA/args, then follows $LOCALAPPDATA/plan, one step a line:
//   make PATH    creates the file PATH (and its folders)
//   out TEXT     writes TEXT and a line end to standard output
//   err TEXT     the same to standard error
//   sleep MS     waits
//   exit CODE    ends with CODE (0 when the plan has no such line)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

namespace fs = std::filesystem;

namespace {
fs::path from_utf8(const std::string &text) {
    return fs::path(std::u8string(text.begin(), text.end()));
}
} // namespace

int main(int argc, char **argv) {
    const char *local = std::getenv("LOCALAPPDATA");
    if (!local) return 90;
    const fs::path base = from_utf8(local);
    {
        std::ofstream args(base / "args", std::ios::binary);
        for (int i = 1; i < argc; ++i)
            args << argv[i] << '\n';
    }
    std::ifstream plan(base / "plan", std::ios::binary);
    std::string line;
    while (std::getline(plan, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        const auto space = line.find(' ');
        const std::string step = line.substr(0, space);
        const std::string rest = space == std::string::npos ? std::string() : line.substr(space + 1);
        if (step == "make") {
            const fs::path file = from_utf8(rest);
            fs::create_directories(file.parent_path());
            std::ofstream(file, std::ios::binary) << "stand-in";
        } else if (step == "out") {
            std::fprintf(stdout, "%s\n", rest.c_str());
            std::fflush(stdout);
        } else if (step == "err") {
            std::fprintf(stderr, "%s\n", rest.c_str());
            std::fflush(stderr);
        } else if (step == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::atoi(rest.c_str())));
        } else if (step == "exit") {
            return std::atoi(rest.c_str());
        }
    }
    return 0;
}
