// Behaviour switches that tests set through the environment (the program passes its own
// environment on to the engine). tests/fakes/README.md lists them.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace standin {

struct Switches {
    // check
    bool check_fail = false;
    std::optional<std::string> check_stderr;
    std::optional<std::string> check_stdout;
    int check_exit = 1;
    bool check_hang = false;
    std::int64_t check_delay_ms = 0;
    std::optional<std::string> check_hold_dir;
    // run
    std::optional<std::string> run_log;
    std::optional<int> run_exit;
    std::int64_t listen_delay_ms = 0;
    std::optional<std::string> listen_hold_dir;
    bool never_listen = false;
    std::int64_t die_after_ms = -1;
    int die_exit = 1;
    enum class Tun { Capability, Deny, Allow } tun = Tun::Capability;
    // network
    std::vector<std::pair<std::string, std::string>> hosts;  // pattern, address
    bool loopback_only = false;
    std::vector<std::string> public_ranges;  // addresses or prefixes that play public servers
    // log
    std::optional<std::string> log_level;
    bool color = false;
    // every invocation
    std::optional<std::string> record_dir;

    static Switches from_environment();
};

}  // namespace standin
