// Stands in for a program that the window starts (the update installer, the
// file manager) on Windows: adds its arguments, one a line, to the file that
// $ORVANE_TEST_RECORD names; with a file named "slow" beside that file it
// takes 3 s first, as some file managers do.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

int main(int argc, char **argv) {
    const char *record = std::getenv("ORVANE_TEST_RECORD");
    if (!record) return 90;
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::path(record).parent_path() / "slow", ec))
        std::this_thread::sleep_for(std::chrono::seconds(3));
    std::ofstream out(record, std::ios::binary | std::ios::app);
    for (int i = 1; i < argc; ++i)
        out << argv[i] << '\n';
    return out ? 0 : 91;
}
