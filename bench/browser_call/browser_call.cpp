/*
 * Runs chromium as a child process against a page served from this same process, and collects what
 * the page reports back. start() loads the page, opens the listener, starts the server thread and
 * only then forks chromium with the port in its URL. Requests pass through serve() to answer(),
 * which stores reports under mutex_ and sets ready_, the flag start() polls. The accessors copy
 * those reports out under the same mutex. stop() ends chromium first, then the server thread, then
 * the listener, and the destructor calls it too.
 */
#include "browser_call.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <sstream>

extern char** environ;

namespace duetline::bench {

namespace {

using Clock = std::chrono::steady_clock;

// Reads until end of file instead of asking for a size, because /proc files report a size of 0. A
// file that cannot be opened gives an empty string, which callers use as their failure sign.
std::string readText(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>()};
}

// Undoes URL query encoding: "a%20b+c" becomes "a b c". A '%' with fewer than two characters after
// it is copied as it stands.
std::string percentDecode(const std::string& text) {
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 2 < text.size()) {
            out += static_cast<char>(std::strtol(text.substr(i + 1, 2).c_str(), nullptr, 16));
            i += 2;
        } else {
            out += text[i] == '+' ? ' ' : text[i];
        }
    }
    return out;
}

// Every process below `root` (not `root` itself), from the parent links in /proc.
std::vector<pid_t> descendantsOf(pid_t root) {
    // Maps parent to child, so one pass over /proc is enough to walk the whole tree afterwards.
    std::multimap<pid_t, pid_t> children;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", error)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) {
            continue;
        }
        // A process may exit between the listing and this read; the text is then empty, has no ')'
        // and the entry is skipped.
        const std::string stat = readText(entry.path() / "stat");
        // The process name stands in parentheses and may itself hold spaces or ')', so fields are
        // counted from the last one: "812 (a) b) S 790 ..." leaves " S 790 ...", state S and
        // parent 790.
        const size_t close = stat.rfind(')');
        if (close == std::string::npos) {
            continue;
        }
        std::istringstream fields(stat.substr(close + 1));
        std::string state;
        pid_t parent = 0;
        if (fields >> state >> parent) {
            children.emplace(parent, static_cast<pid_t>(std::stol(name)));
        }
    }
    std::vector<pid_t> found;
    std::vector<pid_t> pending{root};
    // The walk stops taking new parents once 1000 processes are found; children of the parent in
    // hand are still added, so the result can be somewhat longer.
    while (!pending.empty() && found.size() < 1000) {
        const pid_t pid = pending.back();
        pending.pop_back();
        const auto [first, last] = children.equal_range(pid);
        for (auto it = first; it != last; ++it) {
            found.push_back(it->second);
            pending.push_back(it->second);
        }
    }
    return found;
}

// Chromium names each helper's role on its command line.
std::string roleOf(pid_t pid) {
    // Arguments in cmdline are separated by NUL bytes; as spaces they give value() below an end to
    // search for.
    std::string line = readText("/proc/" + std::to_string(pid) + "/cmdline");
    std::replace(line.begin(), line.end(), '\0', ' ');
    const auto value = [&](const std::string& key) -> std::string {
        const size_t at = line.find(key);
        if (at == std::string::npos) {
            return {};
        }
        const size_t start = at + key.size();
        // For the last argument find() returns npos, and the huge length makes substr run to the
        // end of the line.
        return line.substr(start, line.find(' ', start) - start);
    };
    const std::string type = value("--type=");
    // Chromium's main process carries no --type. A launcher script shows up with its interpreter
    // first, hence the /bin/sh test.
    if (type.empty()) {
        return line.rfind("/bin/sh", 0) == 0 ? "wrapper" : "browser";
    }
    if (type == "utility") {
        const std::string sub = value("--utility-sub-type=");
        if (sub.find("audio") != std::string::npos) {
            return "audio";
        }
        if (sub.find("network") != std::string::npos) {
            return "network";
        }
        return "utility";
    }
    if (type == "gpu-process") {
        return "gpu";
    }
    return type;
}

}  // namespace

std::optional<std::string> BrowserCall::findChromium() {
    if (const char* chosen = std::getenv("DUETLINE_CHROMIUM"); chosen != nullptr && *chosen) {
        if (::access(chosen, X_OK) == 0) {
            return std::string(chosen);
        }
        // A chosen path that is not executable ends the search, so a wrong setting never falls
        // back silently to another chromium. An empty variable counts as unset.
        return std::nullopt;
    }
    const char* path = std::getenv("PATH");
    std::stringstream folders(path != nullptr ? path : "/usr/bin:/bin");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        const std::string candidate = folder + "/chromium";
        if (!folder.empty() && ::access(candidate.c_str(), X_OK) == 0) {
            return candidate;
        }
    }
    return std::nullopt;
}

BrowserCall::BrowserCall(std::string chromium, std::string pagePath, std::string scratchDir)
    : chromium_(std::move(chromium)),
      pagePath_(std::move(pagePath)),
      scratch_(std::move(scratchDir)) {}

BrowserCall::~BrowserCall() {
    stop();
}

bool BrowserCall::start(std::chrono::milliseconds limit) {
    page_ = readText(pagePath_);
    if (page_.empty()) {
        std::fprintf(stderr, "cannot read %s\n", pagePath_.c_str());
        return false;
    }
    // Port 0 in the bind lets the kernel pick a free port, which getsockname then reads back.
    // Close-on-exec keeps chromium from inheriting the listener.
    listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&address), length) != 0 ||
        ::listen(listener_, 16) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        std::fprintf(stderr, "cannot listen on 127.0.0.1: %s\n", std::strerror(errno));
        return false;
    }
    port_ = ntohs(address.sin_port);
    // page_ is filled before this thread exists and not changed while it runs, so answer() reads
    // it without the mutex.
    server_ = std::thread([this] { serve(); });

    for (const char* sub : {"home", "config", "cache", "runtime", "profile"}) {
        std::filesystem::create_directories(scratch_ + "/" + sub);
    }
    ::chmod((scratch_ + "/runtime").c_str(), 0700);

    // Everything the child needs is built before fork: after it only exec-safe calls.
    std::vector<std::string> arguments{chromium_,
                                       "--headless=new",
                                       "--use-fake-ui-for-media-stream",
                                       "--autoplay-policy=no-user-gesture-required",
                                       "--disable-gpu",
                                       "--disable-quic",
                                       "--no-first-run",
                                       "--disable-background-networking",
                                       "--disable-component-update",
                                       "--disable-sync",
                                       "--user-data-dir=" + scratch_ + "/profile"};
    // Chromium refuses to start as root with its sandbox on.
    if (::geteuid() == 0) {
        arguments.push_back("--no-sandbox");
    }
    arguments.push_back("http://127.0.0.1:" + std::to_string(port_) + "/");
    std::vector<std::string> environment;
    for (char** entry = environ; *entry != nullptr; ++entry) {
        const std::string text = *entry;
        const std::string name = text.substr(0, text.find('='));
        // The inherited values are left out so that the ones added below are the only entries of
        // those names.
        if (name != "HOME" && name.rfind("XDG_", 0) != 0) {
            environment.push_back(text);
        }
    }
    environment.push_back("HOME=" + scratch_ + "/home");
    environment.push_back("XDG_CONFIG_HOME=" + scratch_ + "/config");
    environment.push_back("XDG_CACHE_HOME=" + scratch_ + "/cache");
    environment.push_back("XDG_RUNTIME_DIR=" + scratch_ + "/runtime");
    // These pointers lead into the strings of `arguments`, and envp's into `environment`; neither
    // vector may change until execve has run.
    std::vector<char*> argv;
    for (std::string& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (std::string& entry : environment) {
        envp.push_back(entry.data());
    }
    envp.push_back(nullptr);
    const int output = ::open((scratch_ + "/chromium.log").c_str(),
                              O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    // Both sides call setpgid, so the group exists whichever runs first and stop() can signal it.
    // The dup2 copies lose close-on-exec and survive execve, while the original descriptors close.
    // A failed execve exits with 127, which the wait loop below sees as an early end.
    pid_ = ::fork();
    if (pid_ == 0) {
        ::setpgid(0, 0);
        ::dup2(input, STDIN_FILENO);
        ::dup2(output, STDOUT_FILENO);
        ::dup2(output, STDERR_FILENO);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (pid_ > 0) {
        ::setpgid(pid_, pid_);
    }
    ::close(output);
    ::close(input);
    if (pid_ < 0) {
        return false;
    }
    const auto deadline = Clock::now() + limit;
    while (!ready_ && Clock::now() < deadline) {
        if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
            // The child has been reaped, so its id may be reused; -1 keeps stop() from signalling
            // it.
            pid_ = -1;
            return false;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    // On a timeout this is false while chromium and the server keep running, so diagnostics()
    // still has something to show; stop() ends them.
    return ready_;
}

void BrowserCall::stop() {
    if (pid_ > 0) {
        // Taken before any signal: once a parent dies its children get a new parent, and a walk
        // down from pid_ would miss them.
        const std::vector<pid_t> helpers = descendantsOf(pid_);
        ::kill(-pid_, SIGTERM);
        const auto deadline = Clock::now() + std::chrono::seconds(5);
        bool ended = false;
        while (!ended && Clock::now() < deadline) {
            ended = ::waitpid(pid_, nullptr, WNOHANG) == pid_;
            if (!ended) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
            }
        }
        if (!ended) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        // A helper that left the group (chromium's zygote may) still goes, by its own id.
        for (pid_t helper : helpers) {
            ::kill(helper, SIGKILL);
        }
        pid_ = -1;
    }
    // Nothing sets this back to false, so an object serves one start() only. The thread is joined
    // before the listener closes because serve() polls that descriptor.
    stopping_ = true;
    if (server_.joinable()) {
        server_.join();
    }
    if (listener_ >= 0) {
        ::close(listener_);
        listener_ = -1;
    }
}

std::vector<std::pair<std::string, pid_t>> BrowserCall::processes() const {
    std::vector<std::pair<std::string, pid_t>> found;
    if (pid_ <= 0) {
        return found;
    }
    for (pid_t pid : descendantsOf(pid_)) {
        found.emplace_back(roleOf(pid), pid);
    }
    // The process start() forked comes last, after its descendants. Roles may repeat, for example
    // with several renderers.
    found.emplace_back(roleOf(pid_), pid_);
    return found;
}

std::string BrowserCall::lastStats() const {
    // The server thread may be replacing the string, so a copy is made under the lock. It is the
    // raw query, still percent-encoded, and empty before the first report.
    std::lock_guard<std::mutex> lock(mutex_);
    return stats_;
}

std::string BrowserCall::readyReport() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return readyQuery_;
}

std::string BrowserCall::diagnostics() const {
    std::string log;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        log = "page: " + (pageLog_.empty() ? std::string("(nothing)\n") : pageLog_);
    }
    const std::string output = readText(scratch_ + "/chromium.log");
    // Keeps the last 3000 bytes: a log of 10000 is cut from offset 7000.
    return log + "chromium: " + output.substr(output.size() > 3000 ? output.size() - 3000 : 0);
}

void BrowserCall::serve() {
    while (!stopping_) {
        pollfd fd{listener_, POLLIN, 0};
        // The 100 ms timeout is what lets the loop notice stopping_ when no request arrives.
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        const int connection = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            answer(connection);
            ::close(connection);
        }
    }
}

// One request per connection; the page only ever sends small GETs.
void BrowserCall::answer(int connection) {
    std::string request;
    // Connections are answered one at a time, so the time and size limits keep a client that never
    // finishes its headers from holding up the others.
    const auto deadline = Clock::now() + std::chrono::seconds(2);
    while (request.find("\r\n\r\n") == std::string::npos && request.size() < 16384 &&
           Clock::now() < deadline) {
        pollfd fd{connection, POLLIN, 0};
        if (::poll(&fd, 1, 100) <= 0) {
            continue;
        }
        char chunk[4096];
        const ssize_t n = ::recv(connection, chunk, sizeof chunk, 0);
        if (n <= 0) {
            break;
        }
        request.append(chunk, static_cast<size_t>(n));
    }
    std::istringstream line(request.substr(0, request.find("\r\n")));
    std::string method;
    std::string target;
    line >> method >> target;
    // "GET /stats?codec=opus HTTP/1.1" gives path "/stats" and query "codec=opus". An empty
    // request leaves an empty path and gets the 404.
    const std::string path = target.substr(0, target.find('?'));
    const std::string query =
        target.find('?') == std::string::npos ? "" : target.substr(target.find('?') + 1);
    std::string status = "200 OK";
    std::string body;
    std::string type = "text/plain";
    if (path == "/") {
        body = page_;
        type = "text/html; charset=utf-8";
    } else if (path == "/ready") {
        std::lock_guard<std::mutex> lock(mutex_);
        readyQuery_ = query;
        // Set after the query is stored, so once start() has returned true readyReport() has its
        // text.
        ready_ = true;
    } else if (path == "/stats") {
        std::lock_guard<std::mutex> lock(mutex_);
        stats_ = query;
    } else if (path == "/log") {
        std::lock_guard<std::mutex> lock(mutex_);
        // The size is checked before appending, so the early lines are kept and the last one may
        // pass the limit.
        if (pageLog_.size() < 8192) {
            pageLog_ += percentDecode(query) + "\n";
        }
    } else {
        status = "404 Not Found";
    }
    // no-store makes the browser send repeated reports here instead of answering them from its
    // cache.
    const std::string response = "HTTP/1.1 " + status + "\r\nContent-Type: " + type +
                                 "\r\nContent-Length: " + std::to_string(body.size()) +
                                 "\r\nCache-Control: no-store\r\nConnection: close\r\n\r\n" + body;
    size_t sent = 0;
    // send() may take only part of the response. MSG_NOSIGNAL turns a connection the page has
    // closed into an error instead of a SIGPIPE that would end the benchmark.
    while (sent < response.size()) {
        const ssize_t n =
            ::send(connection, response.data() + sent, response.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) {
            break;
        }
        sent += static_cast<size_t>(n);
    }
}

}  // namespace duetline::bench
