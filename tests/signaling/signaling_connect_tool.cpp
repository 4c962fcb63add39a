// Connects a SignalingClient to the address given and prints one line: "open", or "failed: "
// and the reason connect gave. The tests run it inside namespaces of their own, where a name
// lookup cannot leave the machine.

#include <cstdio>
#include <cstdlib>
#include <string>

#include "signaling/signaling_client.h"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s ADDRESS TIMEOUT_MS\n", argv[0]);
        return 2;
    }
    std::string failure;
    const auto client =
        duetline::SignalingClient::connect(argv[1], std::atoi(argv[2]), {}, &failure);
    std::printf("%s\n", client ? "open" : ("failed: " + failure).c_str());
    return 0;
}
