// Stands in for a program that the window starts (the update installer, the
// file manager) on Windows: adds its arguments, one a line, to the file that
// $ORVANE_TEST_RECORD names.
#include <cstdlib>
#include <fstream>

int main(int argc, char **argv) {
    const char *record = std::getenv("ORVANE_TEST_RECORD");
    if (!record) return 90;
    std::ofstream out(record, std::ios::binary | std::ios::app);
    for (int i = 1; i < argc; ++i)
        out << argv[i] << '\n';
    return out ? 0 : 91;
}
