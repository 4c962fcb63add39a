#pragma once
// What the window tests need from the desktop around the program: starting it as a real
// process, running the X tools (xdotool, xwininfo, import), asking its window to close the
// way a window manager does, and reading screenshots.

#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <X11/Xlib.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace duetline::test {

// A child process with its own working folder and environment changes; killed if the test
// leaves it running.
class ChildProcess {
public:
    // `environment`: name to value, or to nullopt to remove the variable.
    ChildProcess(const std::filesystem::path& program, const std::filesystem::path& workDir,
                 const std::map<std::string, std::optional<std::string>>& environment) {
        pid_ = fork();
        if (pid_ == 0) {
            if (chdir(workDir.c_str()) != 0) {
                _exit(127);
            }
            for (const auto& [name, value] : environment) {
                if (value) {
                    setenv(name.c_str(), value->c_str(), 1);
                } else {
                    unsetenv(name.c_str());
                }
            }
            const int devNull = open("/dev/null", O_WRONLY);
            dup2(devNull, STDOUT_FILENO);
            dup2(devNull, STDERR_FILENO);
            execl(program.c_str(), program.c_str(), static_cast<char*>(nullptr));
            _exit(127);
        }
    }
    ~ChildProcess() {
        if (pid_ > 0 && !exitCode_) {
            kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
        }
    }
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // The exit code (128 + signal for a killed process), or nullopt while still running
    // after `limit`.
    std::optional<int> waitForExit(std::chrono::milliseconds limit) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (!exitCode_) {
            int status = 0;
            const pid_t done = waitpid(pid_, &status, WNOHANG);
            if (done == pid_) {
                exitCode_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
                break;
            }
            if (std::chrono::steady_clock::now() >= end) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return exitCode_;
    }

    // User plus system CPU time of the whole process so far, in seconds.
    double cpuSeconds() const {
        std::ifstream stat("/proc/" + std::to_string(pid_) + "/stat");
        const std::string line((std::istreambuf_iterator<char>(stat)), {});
        const auto afterName = line.rfind(')');
        if (afterName == std::string::npos) {
            return 0.0;
        }
        // Fields after the name start with the state (field 3); utime and stime are 14 and 15.
        std::vector<std::string> fields;
        std::string field;
        for (char c : line.substr(afterName + 2)) {
            if (c == ' ') {
                fields.push_back(field);
                field.clear();
            } else {
                field += c;
            }
        }
        if (fields.size() < 13) {
            return 0.0;
        }
        const double ticks = std::stod(fields[11]) + std::stod(fields[12]);
        return ticks / static_cast<double>(sysconf(_SC_CLK_TCK));
    }

private:
    pid_t pid_ = -1;
    std::optional<int> exitCode_;
};

// Runs a shell command; its standard output, or nullopt when it failed.
inline std::optional<std::string> runCommand(const std::string& command) {
    FILE* pipe = popen((command + " 2>/dev/null").c_str(), "r");
    if (pipe == nullptr) {
        return std::nullopt;
    }
    std::string output;
    char buffer[4096];
    size_t n = 0;
    while ((n = fread(buffer, 1, sizeof buffer, pipe)) > 0) {
        output.append(buffer, n);
    }
    if (pclose(pipe) != 0) {
        return std::nullopt;
    }
    return output;
}

// The first window of process `pid` with exactly this title, waiting up to `limit`.
inline std::optional<std::string> findWindow(pid_t pid, const std::string& title,
                                             std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    const std::string command = "xdotool search --all --onlyvisible --pid " + std::to_string(pid) +
                                " --name '^" + title + "$'";
    while (std::chrono::steady_clock::now() < end) {
        if (auto out = runCommand(command); out && !out->empty()) {
            return out->substr(0, out->find('\n'));
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return std::nullopt;
}

// A value such as "Width" from xwininfo's report on the window.
inline std::optional<int> windowInfoValue(const std::string& window, const std::string& key) {
    const auto out = runCommand("xwininfo -id " + window);
    if (!out) {
        return std::nullopt;
    }
    const auto at = out->find("  " + key + ": ");
    if (at == std::string::npos) {
        return std::nullopt;
    }
    return std::atoi(out->c_str() + at + key.size() + 4);
}

// What a window manager sends when the user closes a window: WM_DELETE_WINDOW as a
// WM_PROTOCOLS client message. Xlib is loaded at run time, as SDL loads it.
inline bool askWindowToClose(const std::string& window) {
    void* xlib = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    if (xlib == nullptr) {
        return false;
    }
    auto openDisplay = reinterpret_cast<Display* (*)(const char*)>(dlsym(xlib, "XOpenDisplay"));
    auto internAtom =
        reinterpret_cast<Atom (*)(Display*, const char*, Bool)>(dlsym(xlib, "XInternAtom"));
    auto sendEvent = reinterpret_cast<Status (*)(Display*, Window, Bool, long, XEvent*)>(
        dlsym(xlib, "XSendEvent"));
    auto flush = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XFlush"));
    auto closeDisplay = reinterpret_cast<int (*)(Display*)>(dlsym(xlib, "XCloseDisplay"));
    bool sent = false;
    if (openDisplay && internAtom && sendEvent && flush && closeDisplay) {
        if (Display* display = openDisplay(nullptr)) {
            XEvent event{};
            event.xclient.type = ClientMessage;
            event.xclient.window = std::stoul(window);
            event.xclient.message_type = internAtom(display, "WM_PROTOCOLS", False);
            event.xclient.format = 32;
            event.xclient.data.l[0] =
                static_cast<long>(internAtom(display, "WM_DELETE_WINDOW", False));
            event.xclient.data.l[1] = CurrentTime;
            sent = sendEvent(display, event.xclient.window, False, NoEventMask, &event) != 0;
            flush(display);
            closeDisplay(display);
        }
    }
    dlclose(xlib);
    return sent;
}

// An RGB screenshot of one window.
struct Screenshot {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> rgb;

    const uint8_t* at(int x, int y) const { return &rgb[(static_cast<size_t>(y) * width + x) * 3]; }
    bool operator==(const Screenshot&) const = default;
};

// Saves the window as PNG at `png` and reads it back through a binary PPM copy.
inline std::optional<Screenshot> takeScreenshot(const std::string& window,
                                                const std::filesystem::path& png) {
    const std::filesystem::path ppm = png.string() + ".ppm";
    // import grabs the server while it waits for the window; under load it can wait on a GL
    // client that is itself waiting on the grabbed server, so each try is cut short.
    bool taken = false;
    for (int attempt = 0; attempt < 3 && !taken; ++attempt) {
        taken = runCommand("timeout -k 1 5 import -window " + window + " '" + png.string() + "'")
                    .has_value();
    }
    if (!taken ||
        !runCommand("convert '" + png.string() + "' -depth 8 'ppm:" + ppm.string() + "'")) {
        return std::nullopt;
    }
    std::ifstream in(ppm, std::ios::binary);
    std::string magic;
    int maxValue = 0;
    Screenshot shot;
    in >> magic >> shot.width >> shot.height >> maxValue;
    in.get();
    if (magic != "P6" || maxValue != 255 || shot.width <= 0 || shot.height <= 0) {
        return std::nullopt;
    }
    shot.rgb.resize(static_cast<size_t>(shot.width) * shot.height * 3);
    in.read(reinterpret_cast<char*>(shot.rgb.data()),
            static_cast<std::streamsize>(shot.rgb.size()));
    std::filesystem::remove(ppm);
    if (!in) {
        return std::nullopt;
    }
    return shot;
}

}  // namespace duetline::test
