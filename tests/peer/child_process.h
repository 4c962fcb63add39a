/*
 * Starts a program with both standard streams on pipes and exchanges text with it, giving up on
 * reads and waits after a limit. The constructor forks and sets the process id and the two pipe
 * ends that the other methods rely on, with -1 marking each one that is absent. Reads gather raw
 * output in a buffer that outlives the call and hand it out line by line. The two SDP functions
 * add a framing on top, so a multi-line description can cross the line-based pipe and be
 * recognised as complete.
 */
#pragma once
// A helper process the peer tests talk to over its stdin and stdout, one line at a time. It
// inherits the test's private network namespace. The destructor kills it if still running.

#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace duetline::test {

class ChildProcess {
public:
    explicit ChildProcess(const std::vector<std::string>& argv) {
        int toChild[2];
        int fromChild[2];
        // On failure the members keep their -1 defaults, so running() is false and reads and
        // writes fail at once.
        if (pipe(toChild) != 0) {
            return;
        }
        if (pipe(fromChild) != 0) {
            ::close(toChild[0]);
            ::close(toChild[1]);
            return;
        }
        std::vector<char*> args;
        for (const std::string& arg : argv) {
            args.push_back(const_cast<char*>(arg.c_str()));
        }
        args.push_back(nullptr);
        pid_ = fork();
        if (pid_ == 0) {
            dup2(toChild[0], STDIN_FILENO);
            dup2(fromChild[1], STDOUT_FILENO);
            ::close(toChild[0]);
            ::close(toChild[1]);
            ::close(fromChild[0]);
            ::close(fromChild[1]);
            execv(args[0], args.data());
            // Leaves without running the exit handlers or flushing the stdio buffers copied from
            // the parent; wait() then reports 127.
            _exit(127);
        }
        ::close(toChild[0]);
        ::close(fromChild[1]);
        // With the child's ends closed here, a read can see end of output once no process holds
        // the write end.
        in_ = toChild[1];
        out_ = fromChild[0];
    }

    // A copy would close the same descriptors and kill the same process twice.
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    ~ChildProcess() {
        closeInput();
        if (out_ >= 0) {
            ::close(out_);
        }
        kill();
    }

    // Stays true after the child exits by itself, until wait() or kill() reaps it.
    bool running() const { return pid_ > 0; }
    pid_t pid() const { return pid_; }

    bool writeText(const std::string& text) {
        size_t done = 0;
        while (in_ >= 0 && done < text.size()) {
            // A pipe may take only part of the text, so the rest is offered again.
            const ssize_t n = ::write(in_, text.data() + done, text.size() - done);
            if (n <= 0) {
                return false;
            }
            done += static_cast<size_t>(n);
        }
        return done == text.size();
    }

    void closeInput() {
        if (in_ >= 0) {
            ::close(in_);
            in_ = -1;
        }
    }

    // One line without its end; empty on end of output or when `limit` passes first.
    std::optional<std::string> readLine(std::chrono::milliseconds limit) {
        // One deadline covers the whole line, however many pieces it arrives in.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const size_t end = buffer_.find('\n');
            if (end != std::string::npos) {
                std::string line = buffer_.substr(0, end);
                buffer_.erase(0, end + 1);
                if (!line.empty() && line.back() == '\r') {
                    line.pop_back();
                }
                return line;
            }
            // Rounded up: a limit of 1 ms must still wait for output, not give up unasked.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (out_ < 0 || left.count() <= 0) {
                return std::nullopt;
            }
            pollfd fd{out_, POLLIN, 0};
            // A timeout or an interrupted poll goes back to the deadline check, which decides
            // whether to stop.
            if (poll(&fd, 1, static_cast<int>(left.count())) <= 0) {
                continue;
            }
            char chunk[4096];
            const ssize_t n = ::read(out_, chunk, sizeof chunk);
            if (n <= 0) {
                return std::nullopt;
            }
            buffer_.append(chunk, static_cast<size_t>(n));
        }
    }

    // SIGKILL, then reap.
    void kill() {
        // The guard matters: passing -1 to the system call would signal every process the caller
        // may signal.
        if (pid_ > 0) {
            ::kill(pid_, SIGKILL);
            waitpid(pid_, nullptr, 0);
            pid_ = -1;
        }
    }

    // The exit status once the process has ended by itself within `limit`; killed otherwise.
    std::optional<int> wait(std::chrono::milliseconds limit) {
        const auto deadline = std::chrono::steady_clock::now() + limit;
        while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
            int status = 0;
            if (waitpid(pid_, &status, WNOHANG) == pid_) {
                pid_ = -1;
                // A child ended by a signal gives -1, which keeps it distinct from the empty
                // result of a timeout.
                return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
            }
            usleep(10000);
        }
        kill();
        return std::nullopt;
    }

private:
    pid_t pid_ = -1;
    int in_ = -1;
    int out_ = -1;
    std::string buffer_;
};

// SDP travels as its lines followed by a line holding only ".".
inline std::string sdpToLines(const std::string& sdp) {
    // For example, "v=0\r\ns=-" becomes "v=0\ns=-\n.\n"; blank lines are dropped.
    std::string text;
    size_t start = 0;
    while (start < sdp.size()) {
        size_t end = sdp.find('\n', start);
        if (end == std::string::npos) {
            end = sdp.size();
        }
        std::string line = sdp.substr(start, end - start);
        if (!line.empty() && line.back() == '\r') {
            line.pop_back();
        }
        if (!line.empty()) {
            text += line + "\n";
        }
        start = end + 1;
    }
    return text + ".\n";
}

// The limit applies to each line, not to the whole description. CR LF ends are restored here.
inline std::optional<std::string> readSdp(ChildProcess& child, std::chrono::milliseconds limit) {
    std::string sdp;
    for (;;) {
        const std::optional<std::string> line = child.readLine(limit);
        if (!line) {
            return std::nullopt;
        }
        if (*line == ".") {
            return sdp;
        }
        sdp += *line + "\r\n";
    }
}

}  // namespace duetline::test
