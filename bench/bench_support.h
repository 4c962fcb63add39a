#pragma once
// Small helpers the system-level benchmark programs share: order statistics of a sample, the
// process's own CPU time and resident memory, and the steady clock in handy units.

#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

namespace duetline::bench {

using Clock = std::chrono::steady_clock;

inline double millisecondsBetween(Clock::time_point from, Clock::time_point to) {
    return std::chrono::duration<double, std::milli>(to - from).count();
}

// The value below which `fraction` of the sample lies (nearest rank); 0 for an empty sample.
inline double percentile(std::vector<double> sample, double fraction) {
    if (sample.empty()) {
        return 0.0;
    }
    std::sort(sample.begin(), sample.end());
    const double rank = std::ceil(fraction * static_cast<double>(sample.size()));
    const size_t index = rank < 1.0 ? 0 : static_cast<size_t>(rank) - 1;
    return sample[std::min(index, sample.size() - 1)];
}

// The middle value, or the mean of the two middle values of an even-sized sample.
inline double median(std::vector<double> sample) {
    if (sample.empty()) {
        return 0.0;
    }
    std::sort(sample.begin(), sample.end());
    const size_t half = sample.size() / 2;
    return sample.size() % 2 == 1 ? sample[half] : (sample[half - 1] + sample[half]) / 2.0;
}

inline double maximum(const std::vector<double>& sample) {
    return sample.empty() ? 0.0 : *std::max_element(sample.begin(), sample.end());
}

// User plus system CPU time of this process so far, all threads included.
inline double processCpuSeconds() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    auto seconds = [](const timeval& t) {
        return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
    };
    return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// A "Name:   value" line of a /proc status file as a number (VmRSS is in kB); -1 if absent.
inline long statusValue(const std::string& statusFile, const std::string& name) {
    std::ifstream in(statusFile);
    std::string line;
    while (std::getline(in, line)) {
        if (line.rfind(name + ":", 0) == 0) {
            return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
        }
    }
    return -1;
}

inline double residentMegabytes() {
    return static_cast<double>(statusValue("/proc/self/status", "VmRSS")) / 1024.0;
}

}  // namespace duetline::bench
