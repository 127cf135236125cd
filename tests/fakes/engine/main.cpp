// Stand-in for the sing-box engine: an outside program that answers the engine's command lines
// the way the client expects, so that every road that starts the engine can be tested with a
// real child process on the other end.
//
//   sing-box check -c FILE     validate; exit 0, or exit 1 with one line on standard error
//   sing-box run -c FILE       serve the document's mixed inbounds until killed
//   sing-box version           print a version line
//
// It shares no code with the client on purpose: it reads the documents the client writes exactly
// as an independent engine would.

#include <fcntl.h>
#include <linux/capability.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "config.h"
#include "log.h"
#include "proxy.h"
#include "schema.h"
#include "switches.h"

namespace {

using namespace standin;

bool write_fd(int fd, const std::string& data) {
    std::size_t done = 0;
    while (done < data.size()) {
        ssize_t n = ::write(fd, data.data() + done, data.size() - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += static_cast<std::size_t>(n);
    }
    return true;
}

void sleep_forever() {
    for (;;) ::pause();
}

void sleep_ms(std::int64_t ms) {
    if (ms > 0) std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

// The capability that a tun device needs, from the process's own effective set.
bool has_net_admin() {
    __user_cap_header_struct header{};
    __user_cap_data_struct data[2]{};
    header.version = _LINUX_CAPABILITY_VERSION_3;
    header.pid = 0;
    if (::syscall(SYS_capget, &header, data) != 0) return false;
    return (data[CAP_NET_ADMIN / 32].effective & (1u << (CAP_NET_ADMIN % 32))) != 0;
}

bool read_file(const std::string& path, std::string& out, std::string& error) {
    std::ifstream in(path, std::ios::binary);
    if (!in) {
        std::string why = std::strerror(errno);
        if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z') why[0] = static_cast<char>(why[0] - 'A' + 'a');
        error = "read config at " + path + ": open " + path + ": " + why;
        return false;
    }
    std::ostringstream s;
    s << in.rdbuf();
    out = s.str();
    return true;
}

// One file per invocation in the record folder, for tests that need to see what the client handed
// over (the client deletes its document once the engine runs). The files are numbered 1, 2, ... in
// the order written, and a number is taken only once the one before it is there. The whole record
// goes to a temporary file first and is then linked to the next free number, a step that fails on a
// number already taken: a numbered file is always whole, and a stop at any instant, a kill among
// them, leaves at most a temporary file, which no reader takes for a record.
void record(const Switches& sw, const std::vector<std::string>& args, const std::string& config_text) {
    if (!sw.record_dir || sw.record_dir->empty()) return;
    nlohmann::json entry;
    entry["args"] = args;
    std::error_code ec;
    entry["cwd"] = std::filesystem::current_path(ec).string();
    entry["config"] = config_text;
    entry["pid"] = ::getpid();
    const std::string text = entry.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";

    const std::filesystem::path folder(*sw.record_dir);
    std::filesystem::create_directories(folder, ec);
    const std::string temporary = (folder / ("." + std::to_string(::getpid()) + ".part")).string();
    auto numbered = [&](std::uint64_t n) { return (folder / (std::to_string(n) + ".json")).string(); };
    auto taken = [&](std::uint64_t n) { return ::access(numbered(n).c_str(), F_OK) == 0; };
    // The ending signals are held off meanwhile, so that a stop that asks leaves the record whole.
    sigset_t ending, before;
    sigemptyset(&ending);
    for (int signo : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&ending, signo);
    ::sigprocmask(SIG_BLOCK, &ending, &before);
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
        const bool written = write_fd(fd, text);
        if (::close(fd) == 0 && written) {
            // The first free number: doubling past the taken ones, then halving in between.
            std::uint64_t first_free = 1;
            std::uint64_t last_taken = 0;
            while (taken(first_free)) {
                last_taken = first_free;
                first_free *= 2;
            }
            while (first_free - last_taken > 1) {
                const std::uint64_t middle = last_taken + (first_free - last_taken) / 2;
                if (taken(middle))
                    last_taken = middle;
                else
                    first_free = middle;
            }
            while (::link(temporary.c_str(), numbered(first_free).c_str()) != 0 && errno == EEXIST)
                ++first_free;
        }
        ::unlink(temporary.c_str());
    }
    ::sigprocmask(SIG_SETMASK, &before, nullptr);
}

int usage(const std::string& why) {
    write_fd(2, "sing-box: " + why + "\nUsage: sing-box check|run -c FILE\n       sing-box version\n");
    return 1;
}

int cmd_check(const Switches& sw, const std::string& path, const std::string& text, bool readable,
              const std::string& read_error) {
    sleep_ms(sw.check_delay_ms);
    if (sw.check_hang) sleep_forever();
    if (sw.check_hold_dir) {
        const auto release = std::filesystem::path(*sw.check_hold_dir) / std::to_string(::getpid());
        std::error_code ec;
        while (!std::filesystem::exists(release, ec)) sleep_ms(2);
    }
    if (sw.check_fail || sw.check_stderr || sw.check_stdout) {
        if (sw.check_stdout) write_fd(1, *sw.check_stdout);
        if (sw.check_stderr) write_fd(2, *sw.check_stderr);
        return sw.check_exit;
    }
    if (!readable) {
        write_fd(2, "FATAL[0000] " + read_error + "\n");
        return 1;
    }
    std::string error;
    if (!load_config(text, error)) {
        write_fd(2, "FATAL[0000] " + error + "\n");
        return 1;
    }
    (void)path;
    return 0;
}

int cmd_run(const Switches& sw, const std::string& text, bool readable, const std::string& read_error) {
    auto started = std::chrono::steady_clock::now();
    if (sw.run_log || sw.run_exit) {
        if (sw.run_log) write_fd(1, *sw.run_log);
        return sw.run_exit.value_or(1);
    }
    if (!readable) {
        Log::instance().line(Level::Fatal, read_error);
        return 1;
    }
    std::string error;
    auto config = load_config(text, error);
    if (!config) {
        Log::instance().line(Level::Fatal, error);
        return 1;
    }
    config->public_ranges = sw.public_ranges;
    Level level = Level::Info;
    (void)parse_level(config->log_level, level);
    if (sw.log_level) (void)parse_level(*sw.log_level, level);
    Log::instance().configure(level, config->log_disabled && !sw.log_level, sw.color);

    for (const auto& in : config->inbounds) {
        if (in.type != "tun") continue;
        bool allowed =
            sw.tun == Switches::Tun::Allow || (sw.tun == Switches::Tun::Capability && has_net_admin());
        if (!allowed) {
            Log::instance().line(Level::Fatal, "start service: start inbound/tun[" + in.tag +
                                                   "]: configure tun interface: operation not permitted");
            return 1;
        }
        log_warn("inbound/tun[" + in.tag +
                 "]: the stand-in engine opens no tun device; serving the other inbounds");
    }

    boost::asio::io_context io;
    int exit_code = 0;
    boost::asio::steady_timer die(io);
    if (sw.die_after_ms >= 0) {
        die.expires_after(std::chrono::milliseconds(sw.die_after_ms));
        die.async_wait([&](const boost::system::error_code& ec) {
            if (ec) return;
            Log::instance().line(Level::Fatal,
                                 "stand-in engine: stopping as asked (KAVRO_FAKE_ENGINE_DIE_AFTER_MS)");
            exit_code = sw.die_exit;
            io.stop();
        });
    }
    boost::asio::signal_set signals(io, SIGTERM, SIGINT);
    signals.async_wait([&](const boost::system::error_code& ec, int) {
        if (ec) return;
        log_info("sing-box closed");
        io.stop();
    });

    Proxy proxy(io, *config, sw);
    boost::asio::steady_timer listen_later(io);
    auto start_serving = [&]() {
        if (auto failure = proxy.start()) {
            Log::instance().line(Level::Fatal, *failure);
            exit_code = 1;
            io.stop();
            return;
        }
        auto took = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
        char text_took[64];
        std::snprintf(text_took, sizeof text_took, "sing-box started (%.2fs)", took);
        log_info(text_took);
    };
    // Held, it looks for its release every few milliseconds once the delay has passed.
    std::function<void(const boost::system::error_code&)> serve_when_released =
        [&](const boost::system::error_code& ec) {
            if (ec) return;
            std::error_code missing;
            if (sw.listen_hold_dir &&
                !std::filesystem::exists(
                    std::filesystem::path(*sw.listen_hold_dir) / std::to_string(::getpid()), missing)) {
                listen_later.expires_after(std::chrono::milliseconds(2));
                listen_later.async_wait(serve_when_released);
                return;
            }
            start_serving();
        };
    if (!sw.never_listen) {
        listen_later.expires_after(std::chrono::milliseconds(std::max<std::int64_t>(sw.listen_delay_ms, 0)));
        listen_later.async_wait(serve_when_released);
    }
    // Keeps the engine alive while it never listens.
    boost::asio::steady_timer forever(io, std::chrono::steady_clock::time_point::max());
    forever.async_wait([](const boost::system::error_code&) {});
    io.run();
    return exit_code;
}

int real_main(int argc, char** argv) {
    std::vector<std::string> args(argv + 1, argv + argc);
    Switches sw = Switches::from_environment();

    std::string command;
    std::string config_path;
    for (std::size_t i = 0; i < args.size(); ++i) {
        const std::string& a = args[i];
        if (a == "-c" || a == "--config") {
            if (i + 1 >= args.size()) return usage("flag needs an argument: -c");
            if (!config_path.empty()) return usage("the stand-in engine reads one configuration file");
            config_path = args[++i];
        } else if (a == "-D" || a == "--directory") {
            if (i + 1 >= args.size()) return usage("flag needs an argument: -D");
            std::error_code ec;
            std::filesystem::current_path(args[++i], ec);
            if (ec) return usage("chdir " + args[i] + ": " + ec.message());
        } else if (a == "--disable-color") {
        } else if (!a.empty() && a[0] == '-') {
            return usage("unknown flag: " + a);
        } else if (command.empty()) {
            command = a;
        } else {
            return usage("unexpected argument: " + a);
        }
    }

    if (command == "version") {
        write_fd(1, "sing-box version " + key_table_release() + "-kavro-standin\n");
        return 0;
    }
    if (command != "check" && command != "run")
        return usage(command.empty() ? "missing command" : "unknown command " + command);
    if (config_path.empty()) config_path = "config.json";

    std::string text;
    std::string read_error;
    bool readable = read_file(config_path, text, read_error);
    record(sw, args, text);
    if (command == "check") return cmd_check(sw, config_path, text, readable, read_error);
    return cmd_run(sw, text, readable, read_error);
}

}  // namespace

int main(int argc, char** argv) {
    std::signal(SIGPIPE, SIG_IGN);
    try {
        return real_main(argc, argv);
    } catch (const std::exception& e) {
        write_fd(2, std::string("FATAL[0000] stand-in engine: ") + e.what() + "\n");
    } catch (...) {
        write_fd(2, "FATAL[0000] stand-in engine: unexpected failure\n");
    }
    return 1;
}
