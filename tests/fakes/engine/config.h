// The engine document as far as the stand-in understands it: validation for `check` (and before
// `run`), and the route decision for one connection.
#pragma once

#include <nlohmann/json.hpp>

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace standin {

using json = nlohmann::json;

struct Inbound {
    std::string type;
    std::string tag;
    int listen_port = 0;
};

struct Outbound {
    std::string type;
    std::string tag;
    std::string server;
    int server_port = 0;
    std::string detour;
    std::string username;
    std::string password;
    bool tls = false;
    // selector / urltest
    std::vector<std::string> members;
    std::string default_member;
};

// A rule set the stand-in can match against: its rules in the engine's headless-rule form.
// Binary rule-set files are opaque here and hold no rules.
struct RuleSet {
    std::string tag;
    std::vector<json> rules;
};

struct Config {
    std::vector<Inbound> inbounds;
    std::vector<Outbound> outbounds;
    std::map<std::string, RuleSet> rule_sets;
    std::vector<json> route_rules;
    std::string final_outbound;  // empty: the first outbound
    std::string log_level = "info";
    bool log_disabled = false;
    // Not from the document: addresses and prefixes that play public servers in a test, which
    // `ip_is_private` then leaves alone.
    std::vector<std::string> public_ranges;
};

// Parses and validates a document. `error` receives the one-line reason of a refusal.
// Relative rule-set paths are read from the working directory. Never throws.
std::optional<Config> load_config(const std::string& text, std::string& error);

// What one connection looks like to the router.
struct Destination {
    std::string inbound;  // tag of the inbound that accepted it
    std::string host;     // lower-case name, or the address text of an IP literal
    bool is_ip = false;
    std::uint16_t port = 0;
    // What a sniff action found (empty: nothing, or not sniffed). Domain fields match the sniffed
    // name (lower-case) in place of the destination's own; the destination stays as it came.
    std::string protocol;
    std::string domain;
};

// A sniff action the route reached: its sniffers (empty: the engine's default set) and how long
// the first bytes may take.
struct SniffAction {
    std::vector<std::string> sniffers;
    std::chrono::nanoseconds timeout{};
};

struct RouteDecision {
    bool reject = false;
    std::string outbound;  // tag, when not rejected
    int rule_index = -1;   // -1: the final outbound
    // Set when the walk stopped at the sniff action of rule `rule_index`: the caller sniffs and
    // walks on from the rule after it.
    std::optional<SniffAction> sniff;
};

// Walks the route rules from `from` on to the first matching rule that decides (route, reject,
// hijack-dns) or sniffs; the final outbound when none does.
RouteDecision route(const Config& config, const Destination& dest, std::size_t from = 0);

const Outbound* find_outbound(const Config& config, const std::string& tag);

// Whether an address text (IPv4 or IPv6) is in a private, loopback, link-local or other
// non-public range, and not among the `public_ranges` a test named.
bool is_private_address(const std::string& address, const std::vector<std::string>& public_ranges = {});

}  // namespace standin
