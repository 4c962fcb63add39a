#include "call/resume_token.h"

#include <cstddef>
#include <utility>

namespace duetline {

std::string ResumeToken::fromSdp(const std::string& sdp) {
    static constexpr char kKey[] = "a=ice-pwd:";
    const size_t at = sdp.find(kKey);
    if (at == std::string::npos) {
        return {};
    }
    const size_t begin = at + sizeof(kKey) - 1;
    const size_t end = sdp.find_first_of("\r\n \t", begin);
    return sdp.substr(begin, end == std::string::npos ? std::string::npos : end - begin);
}

void ResumeToken::set(std::string token) {
    token_.store(std::move(token));
}

std::string ResumeToken::value() const {
    return token_.load();
}

bool ResumeToken::matches(const std::string& offered) const {
    const std::string token = token_.load();
    if (token.empty()) {
        return false;
    }
    // Every byte of the stored token is compared whatever differs first, so the time taken
    // says nothing of how much of a guess was right.
    unsigned difference = offered.size() == token.size() ? 0U : 1U;
    for (size_t i = 0; i < token.size(); ++i) {
        const char guess = i < offered.size() ? offered[i] : '\0';
        difference |= static_cast<unsigned char>(guess ^ token[i]);
    }
    return difference == 0;
}

}  // namespace duetline
