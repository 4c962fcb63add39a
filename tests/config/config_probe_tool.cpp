// Prints the settings this program finds beside itself, one field per line, so tests can
// check what a real executable in a given folder reads.
#include <cstdio>

#include "config/config_loader.h"

int main() {
    const duetline::AppConfig config = duetline::loadConfig(duetline::configFilePath());
    std::printf("path=%s\n", duetline::configFilePath().c_str());
    std::printf("signaling_port=%d\n", config.signaling_port);
    std::printf("opus_bitrate=%d\n", config.opus_bitrate);
    for (const auto& url : config.stun) {
        std::printf("stun=%s\n", url.c_str());
    }
    std::printf("turn.enabled=%d\n", config.turn.enabled ? 1 : 0);
    std::printf("turn.urls=%s\n", config.turn.urls.c_str());
    return 0;
}
