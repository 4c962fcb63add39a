#pragma once
// A browser-to-browser audio call for the mouth-to-ear benchmark: one headless chromium page
// (loopback_call.html) with two RTCPeerConnections joined to each other, capturing the default
// microphone and playing the remote track to the default speaker. A small HTTP server on
// 127.0.0.1 serves the page and takes its reports (ready, receiver stats, errors). Chromium runs
// in a process group of its own with a fresh profile, HOME and XDG folders under `scratchDir`;
// PULSE_SERVER and the network namespace are inherited.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace duetline::bench {

class BrowserCall {
public:
    // DUETLINE_CHROMIUM when set, else `chromium` on PATH; empty when neither is there.
    static std::optional<std::string> findChromium();

    BrowserCall(std::string chromium, std::string pagePath, std::string scratchDir);
    BrowserCall(const BrowserCall&) = delete;
    BrowserCall& operator=(const BrowserCall&) = delete;
    ~BrowserCall();

    // Starts chromium and waits until the page reports the call connected and playing.
    bool start(std::chrono::milliseconds limit);
    void stop();

    // Chromium's processes now, each named by its role (browser, renderer, audio, ...).
    std::vector<std::pair<std::string, pid_t>> processes() const;
    // The page's latest receiver stats ("codec=...&jitter_ms=...") and what it sent to /ready.
    std::string lastStats() const;
    std::string readyReport() const;
    // The page's log lines and the end of chromium's own output, for when it fails.
    std::string diagnostics() const;

private:
    void serve();
    void answer(int connection);

    std::string chromium_;
    std::string pagePath_;
    std::string scratch_;
    std::string page_;
    int listener_ = -1;
    int port_ = 0;
    pid_t pid_ = -1;
    std::thread server_;
    std::atomic<bool> stopping_{false};
    std::atomic<bool> ready_{false};
    mutable std::mutex mutex_;
    std::string stats_;
    std::string readyQuery_;
    std::string pageLog_;
};

}  // namespace duetline::bench
