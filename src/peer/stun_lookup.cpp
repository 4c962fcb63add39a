/*
 * Resolves a list of host names on a detached thread and hands the first usable address to waiting
 * callers as a URI. The thread, wait() and cancel() meet in one shared State, where whichever
 * stores an answer first decides it for good. An empty string is an answer too, so a failed, late
 * or cancelled lookup ends the waiting just as a found address does.
 */
#include "peer/stun_lookup.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

namespace duetline {

// Held by shared_ptr from both the StunLookup and its thread, so the mutex stays valid for a
// thread that outlives the lookup.
struct StunLookup::State {
    std::mutex mutex;
    std::condition_variable cv;
    std::optional<std::string> uri;  // set once: the answer, empty for none
};

namespace {

struct Resolved {
    sockaddr_storage address{};
    socklen_t length = 0;
    std::string text;
};

std::string uriFor(const std::string& address, uint16_t port) {
    const bool v6 = address.find(':') != std::string::npos;
    return "stun://" + (v6 ? "[" + address + "]" : address) + ":" + std::to_string(port);
}

// The first IPv4 address of `host`, else its first IPv6 one.
std::optional<Resolved> resolve(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_DGRAM;
    addrinfo* list = nullptr;
    const std::string service = std::to_string(port);
    if (getaddrinfo(host.c_str(), service.c_str(), &hints, &list) != 0 || list == nullptr) {
        return std::nullopt;
    }
    const addrinfo* chosen = nullptr;
    for (const addrinfo* entry = list; entry != nullptr; entry = entry->ai_next) {
        // An IPv6 entry is taken only while nothing is chosen, and an IPv4 one replaces it and
        // ends the search: for v6 A, v6 B, v4 C the result is C, without C it is A.
        if (entry->ai_family == AF_INET || (entry->ai_family == AF_INET6 && chosen == nullptr)) {
            chosen = entry;
            if (entry->ai_family == AF_INET) {
                break;
            }
        }
    }
    std::optional<Resolved> result;
    char text[INET6_ADDRSTRLEN] = {};
    if (chosen != nullptr && chosen->ai_addrlen <= sizeof(sockaddr_storage)) {
        const void* raw =
            chosen->ai_family == AF_INET
                ? static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in*>(chosen->ai_addr)->sin_addr)
                : static_cast<const void*>(
                      &reinterpret_cast<const sockaddr_in6*>(chosen->ai_addr)->sin6_addr);
        if (inet_ntop(chosen->ai_family, raw, text, sizeof text) != nullptr) {
            result.emplace();
            std::memcpy(&result->address, chosen->ai_addr, chosen->ai_addrlen);
            result->length = static_cast<socklen_t>(chosen->ai_addrlen);
            result->text = text;
        }
    }
    // `chosen` points into this list, so its address is copied out before the list is freed.
    freeaddrinfo(list);
    return result;
}

// A result that arrives after a timeout or cancel() finds `uri` set and is dropped.
void settle(StunLookup::State& state, std::string uri) {
    std::lock_guard<std::mutex> lock(state.mutex);
    if (!state.uri) {
        state.uri = std::move(uri);
        state.cv.notify_all();
    }
}

}  // namespace

StunLookup::StunLookup(std::shared_ptr<State> lookupState) : state_(std::move(lookupState)) {}

std::shared_ptr<StunLookup> StunLookup::start(std::vector<StunHost> hosts) {
    auto lookupState = std::make_shared<State>();
    if (hosts.empty()) {
        lookupState->uri = std::string();
    } else {
        // getaddrinfo cannot be interrupted, so the thread is left to finish on its own; it
        // holds the lookup's state, never the link.
        try {
            std::thread([lookupState, hosts = std::move(hosts)] {
                for (const StunHost& entry : hosts) {
                    if (std::optional<Resolved> server = resolve(entry.host, entry.port)) {
                        settle(*lookupState, uriFor(server->text, entry.port));
                        return;
                    }
                }
                settle(*lookupState, std::string());
            }).detach();
        } catch (...) {
            // No thread came to run, so the state is still unshared and needs no lock.
            lookupState->uri = std::string();
        }
    }
    return std::shared_ptr<StunLookup>(new StunLookup(std::move(lookupState)));
}

std::string StunLookup::wait(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mutex);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->uri.has_value(); })) {
        // Written directly because the mutex is already held here and settle() would lock it
        // again. This ends the lookup for other waiters as well, even those with a longer limit.
        state_->uri = std::string();  // too slow: no STUN server for this link
        state_->cv.notify_all();
    }
    return *state_->uri;
}

void StunLookup::cancel() {
    settle(*state_, std::string());
}

}  // namespace duetline
