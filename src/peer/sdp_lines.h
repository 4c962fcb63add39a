#pragma once
// Walking a description line by line without losing its line endings, for the edits made to
// it before it is sent and after it arrives.

#include <cstddef>
#include <string_view>

namespace duetline {

// Calls `visit(line, body)` for each line of `sdp` in order: `line` with its "\r\n" or "\n"
// (none on a last line without one), `body` the same without it. Both view `sdp`.
template <typename Visit>
void forEachSdpLine(std::string_view sdp, Visit&& visit) {
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        end = end == std::string_view::npos ? sdp.size() : end + 1;
        const std::string_view line = sdp.substr(start, end - start);
        start = end;
        std::string_view body = line;
        while (!body.empty() && (body.back() == '\n' || body.back() == '\r')) {
            body.remove_suffix(1);
        }
        visit(line, body);
    }
}

}  // namespace duetline
