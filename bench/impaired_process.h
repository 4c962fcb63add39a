#pragma once
// Processes and threads in the impaired-link benchmark's network namespaces, and the guard
// that undoes what the benchmark set up however it ends. Every descriptor made here is
// close-on-exec, so the call's processes hold none of them.

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace duetline::bench {

// Puts the calling thread into a network namespace until destroyed. Processes forked and
// sockets created meanwhile belong to that namespace.
class NamespaceScope {
public:
    explicit NamespaceScope(int namespaceFd)
        : home_(::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC)) {
        entered_ = home_ >= 0 && setns(namespaceFd, CLONE_NEWNET) == 0;
    }
    NamespaceScope(const NamespaceScope&) = delete;
    NamespaceScope& operator=(const NamespaceScope&) = delete;
    ~NamespaceScope() {
        if (entered_ && setns(home_, CLONE_NEWNET) != 0) {
            // A thread left in the wrong namespace would send the rest of the run there.
            std::fputs("cannot return to the original network namespace\n", stderr);
            std::_Exit(3);
        }
        if (home_ >= 0) {
            ::close(home_);
        }
    }
    bool ok() const { return entered_; }

private:
    int home_;
    bool entered_ = false;
};

inline bool writeAll(int fd, const std::string& text) {
    size_t done = 0;
    while (fd >= 0 && done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n <= 0) {
            return false;
        }
        done += static_cast<size_t>(n);
    }
    return fd >= 0;
}

inline void closeAll(std::initializer_list<int> fds) {
    for (int fd : fds) {
        if (fd >= 0) {
            ::close(fd);
        }
    }
}

// Forks `argv` inside the namespace (in this one for -1) with stdin from `input` (/dev/null
// for -1) and stdout and stderr appended to `log` (inherited when empty). The child does only
// what is safe after a fork in a process with threads.
inline pid_t spawnIn(int namespaceFd, const std::vector<std::string>& argv, int input,
                     const std::string& log) {
    std::vector<char*> args;
    for (const std::string& arg : argv) {
        args.push_back(const_cast<char*>(arg.c_str()));
    }
    args.push_back(nullptr);
    const pid_t pid = fork();
    if (pid != 0) {
        return pid;
    }
    if (namespaceFd >= 0 && setns(namespaceFd, CLONE_NEWNET) != 0) {
        _exit(126);
    }
    const int in = input >= 0 ? input : ::open("/dev/null", O_RDONLY);
    dup2(in, STDIN_FILENO);
    if (!log.empty()) {
        const int out = ::open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
        dup2(out, STDOUT_FILENO);
        dup2(out, STDERR_FILENO);
    }
    execv(args[0], args.data());
    _exit(127);
}

// Runs a command to its end inside a namespace (-1: this one), feeding it `input`; true on
// exit code 0.
inline bool runIn(int namespaceFd, const std::vector<std::string>& argv,
                  const std::string& input = {}) {
    int pipeFds[2];
    if (pipe2(pipeFds, O_CLOEXEC) != 0) {
        return false;
    }
    const pid_t pid = spawnIn(namespaceFd, argv, pipeFds[0], {});
    ::close(pipeFds[0]);
    writeAll(pipeFds[1], input);
    ::close(pipeFds[1]);
    int status = 0;
    return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// A process of its own that waits until this one closes its end of a pipe (by finishing(),
// by exiting, or by being killed), then undoes every entry it was told: a process is killed
// if it is still that program, a named network namespace deleted, a folder removed.
// start() forks: call it before the process has any thread.
class CleanupGuard {
public:
    CleanupGuard() = default;
    CleanupGuard(const CleanupGuard&) = delete;
    CleanupGuard& operator=(const CleanupGuard&) = delete;
    ~CleanupGuard() { finish(); }

    bool start() {
        int pipeFds[2];
        if (pipe2(pipeFds, O_CLOEXEC) != 0) {
            return false;
        }
        pid_ = fork();
        if (pid_ < 0) {
            closeAll({pipeFds[0], pipeFds[1]});
            return false;
        }
        if (pid_ == 0) {
            ::close(pipeFds[1]);
            setsid();  // a Ctrl-C to the benchmark must not stop its cleaner too
            signal(SIGINT, SIG_IGN);
            signal(SIGTERM, SIG_IGN);
            signal(SIGHUP, SIG_IGN);
            std::string entries;
            char chunk[256];
            ssize_t n;
            while ((n = ::read(pipeFds[0], chunk, sizeof chunk)) > 0 || (n < 0 && errno == EINTR)) {
                entries.append(chunk, static_cast<size_t>(std::max<ssize_t>(n, 0)));
            }
            undo(entries);
            _exit(0);
        }
        ::close(pipeFds[0]);
        input_ = pipeFds[1];
        return true;
    }

    void process(pid_t pid, const std::string& comm) {
        tell("pid " + std::to_string(pid) + " " + comm);
    }
    void networkNamespace(const std::string& name) { tell("netns " + name); }
    void folder(const std::string& path) { tell("dir " + path); }

    // Lets the guard undo everything now and waits until it has.
    void finish() {
        if (input_ >= 0) {
            ::close(input_);
            input_ = -1;
        }
        if (pid_ > 0) {
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

private:
    void tell(const std::string& entry) { writeAll(input_, entry + "\n"); }

    static void undo(const std::string& entries) {
        std::vector<std::pair<std::string, std::string>> items;
        size_t start = 0;
        while (start < entries.size()) {
            size_t end = entries.find('\n', start);
            end = end == std::string::npos ? entries.size() : end;
            const std::string line = entries.substr(start, end - start);
            const size_t space = line.find(' ');
            if (space != std::string::npos) {
                items.emplace_back(line.substr(0, space), line.substr(space + 1));
            }
            start = end + 1;
        }
        // Processes first: a vde process may still use the folder.
        for (const auto& [kind, value] : items) {
            if (kind != "pid") {
                continue;
            }
            const pid_t pid = static_cast<pid_t>(std::atol(value.c_str()));
            const std::string comm = value.substr(value.find(' ') + 1);
            std::ifstream file("/proc/" + std::to_string(pid) + "/comm");
            std::string running;
            if (pid > 0 && std::getline(file, running) && running == comm) {
                ::kill(pid, SIGKILL);
            }
        }
        for (const auto& [kind, value] : items) {
            if (kind == "netns") {
                runIn(-1, {"/usr/sbin/ip", "netns", "delete", value});
            } else if (kind == "dir") {
                runIn(-1, {"/bin/rm", "-rf", value});
            }
        }
    }

    pid_t pid_ = -1;
    int input_ = -1;
};

}  // namespace duetline::bench
