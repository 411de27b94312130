// Runs a fuzz target over saved inputs without libFuzzer: every file named on
// the command line, and every file in each directory named. The normal build
// checks the seed corpus with it; it also replays a crash file that a fuzzing
// run saved.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <system_error>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t *data, std::size_t size);

namespace fs = std::filesystem;

int main(int argc, char **argv)
{
    std::vector<fs::path> inputs;
    for (int i = 1; i < argc; ++i) {
        const fs::path arg(argv[i]);
        if (fs::is_directory(arg)) {
            for (const auto &entry : fs::directory_iterator(arg))
                if (entry.is_regular_file())
                    inputs.push_back(entry.path());
        } else {
            inputs.push_back(arg);
        }
    }
    // A replay that runs nothing must not pass.
    if (inputs.empty()) {
        std::fprintf(stderr, "usage: %s FILE-OR-DIRECTORY...: no inputs found\n", argv[0]);
        return 1;
    }
    std::sort(inputs.begin(), inputs.end());

    for (const fs::path &path : inputs) {
        std::printf("Running: %s\n", path.c_str());
        std::fflush(stdout);
        std::error_code error;
        const auto size = fs::file_size(path, error);
        std::ifstream file(path, std::ios::binary);
        // Exactly the file's size, so a read past the input's end leaves the
        // allocation (AddressSanitizer sees it in the sanitizer build).
        std::vector<std::uint8_t> bytes(error ? 0 : static_cast<std::size_t>(size));
        if (error || !file.read(reinterpret_cast<char *>(bytes.data()),
                                static_cast<std::streamsize>(bytes.size()))) {
            std::fprintf(stderr, "cannot read %s\n", path.c_str());
            return 1;
        }
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::printf("%zu inputs, all properties held\n", inputs.size());
    return 0;
}
