#include "platform/process.h"

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <utility>

extern "C" {
#include <sys/pidfd.h>
}

extern char** environ;

namespace kavro {

std::string ExitStatus::describe() const {
    if (signal != 0) return "signal " + std::to_string(signal);
    return "exit code " + std::to_string(code);
}

struct ChildProcess::State {
    pid_t pid = -1;
    int pidfd = -1;
    std::optional<ExitStatus> status;
    int out_fd = -1;  // memfd holding captured stdout (+ stderr unless separate)
    int err_fd = -1;  // memfd holding captured stderr
    // The death guard of a child that gains privileges (see `start_death_guard`): its process and
    // the pipe's end whose closing tells it that this program has ended.
    pid_t guard = -1;
    int guard_pipe = -1;

    ~State() {
        if (pid > 0 && !status) {
            if (pidfd >= 0) pidfd_send_signal(pidfd, SIGKILL, nullptr, 0);
            reap_blocking();
        }
        for (int fd : {pidfd, out_fd, err_fd, guard_pipe})
            if (fd >= 0) ::close(fd);
        // The child has ended and the pipe is closed: the guard is ending too.
        if (guard > 0) {
            while (::waitpid(guard, nullptr, 0) < 0 && errno == EINTR) {
            }
        }
    }

    static ExitStatus from_siginfo(const siginfo_t& info) {
        ExitStatus s;
        if (info.si_code == CLD_EXITED) {
            s.code = info.si_status;
        } else {
            s.signal = info.si_status;
        }
        return s;
    }

    // Reaps without blocking; true when the child has ended.
    bool reap_nonblocking() {
        if (status) return true;
        siginfo_t info{};
        if (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED | WNOHANG) != 0) {
            if (errno == ECHILD) {
                status = ExitStatus{};  // reaped elsewhere; nothing more can be known
                return true;
            }
            return false;
        }
        if (info.si_pid == 0) return false;
        status = from_siginfo(info);
        return true;
    }

    void reap_blocking() {
        if (status) return;
        siginfo_t info{};
        while (waitid(P_PIDFD, static_cast<id_t>(pidfd), &info, WEXITED) != 0) {
            if (errno == EAGAIN) {
                // A descriptor in non-blocking mode does not wait: wait for the end here.
                pollfd p{pidfd, POLLIN, 0};
                ::poll(&p, 1, -1);
                continue;
            }
            if (errno != EINTR) {
                status = ExitStatus{};
                return;
            }
        }
        status = from_siginfo(info);
    }
};

namespace {

std::string errno_text(int err) {
    return std::strerror(err);
}

int open_memfd(const char* name) {
    return static_cast<int>(::memfd_create(name, MFD_CLOEXEC));
}

std::string read_all_from_start(int fd) {
    std::string out;
    if (fd < 0) return out;
    if (::lseek(fd, 0, SEEK_SET) < 0) return out;
    char buf[16384];
    for (;;) {
        ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

// The environment block for the child: the program's own, with the options' variables set.
std::vector<std::string> child_environment(const SpawnOptions& o) {
    std::map<std::string, std::string> vars;
    std::vector<std::string> order;
    for (char** e = environ; e && *e; ++e) {
        std::string kv(*e);
        auto eq = kv.find('=');
        if (eq == std::string::npos) continue;
        auto key = kv.substr(0, eq);
        if (vars.emplace(key, kv.substr(eq + 1)).second) order.push_back(key);
    }
    for (const auto& [k, v] : o.env) {
        if (!vars.count(k)) order.push_back(k);
        vars[k] = v;
    }
    std::vector<std::string> out;
    out.reserve(order.size());
    for (const auto& k : order) out.push_back(k + "=" + vars[k]);
    return out;
}

// Whether the kernel runs the program with more privileges than its starter: set-user-ID or
// set-group-ID, or file capabilities (the engine that may open a TUN device). Such a start clears
// the parent-death signal, so that the parent cannot signal the privileged process.
bool gains_privileges(const std::string& program) {
    struct stat st {};
    if (::stat(program.c_str(), &st) == 0 && (st.st_mode & (S_ISUID | S_ISGID)) != 0) return true;
    return ::getxattr(program.c_str(), "security.capability", nullptr, 0) > 0;
}

// Keeps the promise of the parent-death signal for a child that lost it: a process forked from
// this one, never exec'd, that waits for the end of this program (the closing of a pipe whose
// other end only this program holds) or of the child, and kills the child when this program ended
// first, however it ended. Sets the guard's process and the pipe's end in `state`; without a guard
// (no pipe or process to be had) the child runs as before.
void start_death_guard(ChildProcess::State& state) {
    int life[2];
    if (::pipe2(life, O_CLOEXEC) != 0) return;
    const int child = state.pidfd;
    const pid_t guard = ::fork();
    if (guard < 0) {
        ::close(life[0]);
        ::close(life[1]);
        return;
    }
    if (guard == 0) {
        // Only async-signal-safe calls from here on. The guard leaves the program's session, so
        // that a signal to the program's process group or terminal does not end it too, and keeps
        // nothing of the program's but the pipe's reading end and the child's descriptor.
        ::setsid();
        for (int s = 1; s < NSIG; ++s) {
            if (s != SIGKILL && s != SIGSTOP) ::signal(s, SIG_DFL);
        }
        for (int s : {SIGHUP, SIGINT, SIGTERM, SIGPIPE}) ::signal(s, SIG_IGN);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        const int devnull = ::open("/dev/null", O_RDWR);
        if (devnull >= 0) {
            ::dup2(devnull, 0);
            ::dup2(devnull, 1);
            ::dup2(devnull, 2);
        }
        const unsigned low = static_cast<unsigned>(std::min(life[0], child));
        const unsigned high = static_cast<unsigned>(std::max(life[0], child));
        if (low > 3) ::syscall(SYS_close_range, 3u, low - 1, 0u);
        if (high > low + 1) ::syscall(SYS_close_range, low + 1, high - 1, 0u);
        ::syscall(SYS_close_range, high + 1, ~0u, 0u);
        pollfd watch[2] = {{life[0], POLLIN, 0}, {child, POLLIN, 0}};
        for (;;) {
            if (::poll(watch, 2, -1) < 0) {
                if (errno == EINTR) continue;
                ::_exit(1);
            }
            if (watch[1].revents != 0) ::_exit(0);  // the child ended first
            if (watch[0].revents != 0) {
                pidfd_send_signal(child, SIGKILL, nullptr, 0);
                ::_exit(0);
            }
        }
    }
    ::close(life[0]);
    state.guard = guard;
    state.guard_pipe = life[1];
}

}  // namespace

ChildProcess::ChildProcess(std::unique_ptr<State> s) : s_(std::move(s)) {}
ChildProcess::ChildProcess(ChildProcess&&) noexcept = default;
ChildProcess& ChildProcess::operator=(ChildProcess&&) noexcept = default;
ChildProcess::~ChildProcess() = default;

int ChildProcess::pid() const {
    return s_ ? s_->pid : -1;
}

Result<ChildProcess> ChildProcess::spawn(const SpawnOptions& o) {
    auto state = std::make_unique<State>();

    // Everything the child needs is prepared before fork: between fork and exec only
    // async-signal-safe calls are made.
    std::string program = o.program.string();
    std::vector<std::string> argv_s;
    argv_s.push_back(program);
    argv_s.insert(argv_s.end(), o.args.begin(), o.args.end());
    std::vector<char*> argv;
    for (auto& a : argv_s) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_s = child_environment(o);
    std::vector<char*> envp;
    for (auto& e : env_s) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::string cwd = o.cwd ? o.cwd->string() : std::string();

    int out_fd = -1;
    int err_fd = -1;
    switch (o.output) {
        case OutputMode::Null:
        case OutputMode::Inherit:
            break;
        case OutputMode::File: {
            int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (o.append ? O_APPEND : O_TRUNC);
            out_fd = ::open(o.file.c_str(), flags, 0600);
            if (out_fd < 0) return fail(errno_text(errno));
            break;
        }
        case OutputMode::Descriptor:
            if (o.output_fd < 0) return fail(errno_text(EBADF));
            out_fd = o.output_fd;
            break;
        case OutputMode::Capture:
            out_fd = open_memfd("child-stdout");
            if (out_fd < 0) return fail(errno_text(errno));
            if (o.separate_stderr) {
                err_fd = open_memfd("child-stderr");
                if (err_fd < 0) {
                    ::close(out_fd);
                    return fail(errno_text(errno));
                }
            }
            break;
    }
    if (o.output == OutputMode::Capture) {
        state->out_fd = out_fd;
        state->err_fd = err_fd;
    }

    // A pipe reports a failed exec back to the parent with its errno.
    int report[2];
    if (::pipe2(report, O_CLOEXEC) != 0) {
        int err = errno;
        if (o.output == OutputMode::File) ::close(out_fd);
        return fail(errno_text(err));
    }

    const pid_t parent = ::getpid();
    const bool null_out = o.output == OutputMode::Null;
    const bool inherit = o.output == OutputMode::Inherit;
    pid_t pid = ::fork();
    if (pid < 0) {
        int err = errno;
        ::close(report[0]);
        ::close(report[1]);
        if (o.output == OutputMode::File) ::close(out_fd);
        return fail(errno_text(err));
    }
    if (pid == 0) {
        // Child.
        auto die = [&](int err) {
            ssize_t ignored = ::write(report[1], &err, sizeof err);
            (void)ignored;
            ::_exit(127);
        };
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);
        if (::getppid() != parent) ::_exit(127);  // the parent died before the line above
        ::setpgid(0, 0);
        sigset_t none;
        sigemptyset(&none);
        ::sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int s = 1; s < NSIG; ++s) {
            if (s == SIGKILL || s == SIGSTOP) continue;
            ::signal(s, SIG_DFL);
        }
        int devnull = ::open("/dev/null", O_RDWR);
        if (devnull < 0) die(errno);
        if (::dup2(devnull, 0) < 0) die(errno);
        if (null_out) {
            if (::dup2(devnull, 1) < 0 || ::dup2(devnull, 2) < 0) die(errno);
        } else if (!inherit) {
            if (::dup2(out_fd, 1) < 0) die(errno);
            if (::dup2(err_fd >= 0 ? err_fd : out_fd, 2) < 0) die(errno);
        }
        // Nothing of the program's own (sockets, files) leaks into the child.
        // The report pipe stays: it closes itself on a successful exec.
        const unsigned keep = static_cast<unsigned>(report[1]);
        if (keep > 3) ::syscall(SYS_close_range, 3u, keep - 1, 0u);
        ::syscall(SYS_close_range, keep + 1, ~0u, 0u);
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0) die(errno);
        ::execve(argv[0], argv.data(), envp.data());
        die(errno);
    }

    // Parent.
    ::close(report[1]);
    if (o.output == OutputMode::File) ::close(out_fd);
    int child_err = 0;
    ssize_t n;
    do {
        n = ::read(report[0], &child_err, sizeof child_err);
    } while (n < 0 && errno == EINTR);
    ::close(report[0]);

    state->pid = pid;
    state->pidfd = pidfd_open(pid, 0);
    if (n == static_cast<ssize_t>(sizeof child_err)) {
        // exec failed: reap the child and report why.
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        state->status = ExitStatus{127, 0};
        return fail(errno_text(child_err));
    }
    if (state->pidfd < 0) {
        int err = errno;
        ::kill(pid, SIGKILL);
        int st = 0;
        while (::waitpid(pid, &st, 0) < 0 && errno == EINTR) {
        }
        state->status = ExitStatus{};
        return fail(errno_text(err));
    }
    if (gains_privileges(program)) start_death_guard(*state);
    return ChildProcess(std::move(state));
}

std::optional<ExitStatus> ChildProcess::try_wait() {
    if (s_->reap_nonblocking()) return s_->status;
    return std::nullopt;
}

std::optional<ExitStatus> ChildProcess::wait_for(std::chrono::milliseconds limit) {
    if (s_->status) return s_->status;
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        if (s_->reap_nonblocking()) return s_->status;
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                          std::chrono::steady_clock::now());
        if (left.count() <= 0) return std::nullopt;
        pollfd p{s_->pidfd, POLLIN, 0};
        ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
    }
}

ExitStatus ChildProcess::wait() {
    s_->reap_blocking();
    return *s_->status;
}

boost::asio::awaitable<ExitStatus> ChildProcess::async_wait() {
    if (s_->reap_nonblocking()) co_return *s_->status;
    auto ex = co_await boost::asio::this_coro::executor;
    // Watch a descriptor of its own: the watch puts it in non-blocking mode, which a duplicate
    // would share with the one the blocking waits use.
    int fd = pidfd_open(s_->pid, 0);
    if (fd < 0) {
        co_return wait();
    }
    boost::asio::posix::stream_descriptor watch(ex, fd);
    while (!s_->reap_nonblocking()) {
        co_await watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                                  boost::asio::use_awaitable);
    }
    co_return *s_->status;
}

namespace {

// A descriptor closed with its owner, also when the coroutine that holds it never runs.
struct OwnedDescriptor {
    int fd = -1;
    explicit OwnedDescriptor(int d) : fd(d) {}
    OwnedDescriptor(OwnedDescriptor&& o) noexcept : fd(std::exchange(o.fd, -1)) {}
    OwnedDescriptor& operator=(OwnedDescriptor&&) = delete;
    ~OwnedDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

boost::asio::awaitable<void> readable(OwnedDescriptor owned) {
    if (owned.fd < 0) co_return;
    boost::asio::posix::stream_descriptor watch(co_await boost::asio::this_coro::executor,
                                                std::exchange(owned.fd, -1));
    boost::system::error_code ec;
    co_await watch.async_wait(boost::asio::posix::stream_descriptor::wait_read,
                              boost::asio::redirect_error(boost::asio::use_awaitable, ec));
}

}  // namespace

boost::asio::awaitable<void> ChildProcess::ended() const {
    // A descriptor of its own, not a duplicate: see `async_wait`. The child is not reaped yet, so its
    // process id still names it.
    return readable(OwnedDescriptor(s_ && !s_->status ? pidfd_open(s_->pid, 0) : -1));
}

void ChildProcess::kill() {
    if (!s_ || s_->status) return;
    pidfd_send_signal(s_->pidfd, SIGKILL, nullptr, 0);
    s_->reap_blocking();
}

void ChildProcess::signal(int signo) {
    if (!s_ || s_->status) return;
    pidfd_send_signal(s_->pidfd, signo, nullptr, 0);
}

CapturedOutput ChildProcess::take_output() {
    CapturedOutput out;
    out.out = read_all_from_start(s_->out_fd);
    out.err = read_all_from_start(s_->err_fd);
    return out;
}

Result<RunOutcome> run_to_completion(SpawnOptions options, std::chrono::milliseconds limit) {
    options.output = OutputMode::Capture;
    auto child = ChildProcess::spawn(options);
    if (!child) return std::move(child).error();
    RunOutcome outcome;
    outcome.status = child->wait_for(limit);
    if (!outcome.status) child->kill();
    outcome.output = child->take_output();
    return outcome;
}

}  // namespace kavro
