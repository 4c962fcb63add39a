// config.json as any user (or anything that can write beside the executable) may leave it: the
// loader must never throw or crash, and whatever it returns must be usable as it stands.
//
// loadConfig only reads from a path, so each input is written to a file on tmpfs first.

#include <fcntl.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "config/config_loader.h"
#include "fuzz_support.h"

namespace {

using duetline::fuzz::require;

// In DUETLINE_FUZZ_TMP when set (scripts/fuzz.sh gives each run its own folder), otherwise in
// /dev/shm; removed again after every input.
const std::filesystem::path& inputPath() {
    static const std::filesystem::path path = [] {
        const char* folder = std::getenv("DUETLINE_FUZZ_TMP");
        return std::filesystem::path(folder != nullptr && *folder != '\0' ? folder : "/dev/shm") /
               ("duetline-config-fuzz-" + std::to_string(getpid()) + ".json");
    }();
    return path;
}

bool writeInput(const uint8_t* data, size_t size) {
    const int fd = open(inputPath().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) {
        return false;
    }
    size_t done = 0;
    while (done < size) {
        const ssize_t n = write(fd, data + done, size - done);
        if (n <= 0) {
            close(fd);
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return close(fd) == 0;
}

// The JSON parser skips an optional UTF-8 byte order mark and the four JSON whitespace
// characters; anything but '{' after them cannot be an object.
bool mayBeObject(const uint8_t* data, size_t size) {
    size_t i = 0;
    if (size >= 3 && data[0] == 0xEF && data[1] == 0xBB && data[2] == 0xBF) {
        i = 3;
    }
    while (i < size && (data[i] == ' ' || data[i] == '\t' || data[i] == '\n' || data[i] == '\r')) {
        ++i;
    }
    return i < size && data[i] == '{';
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!writeInput(data, size)) {
        std::fprintf(stderr, "cannot write %s\n", inputPath().c_str());
        std::abort();
    }
    const duetline::AppConfig config = duetline::loadConfig(inputPath());
    unlink(inputPath().c_str());

    require(config.signaling_port >= 1 && config.signaling_port <= 65535, "port in 1..65535");
    require(config.opus_bitrate >= 6000 && config.opus_bitrate <= 510000,
            "bitrate in 6000..510000");
    require(!config.stun.empty(), "the STUN list is never emptied");
    if (!mayBeObject(data, size)) {
        require(config == duetline::AppConfig{}, "a file that is not an object gives defaults");
    }
    return 0;
}
