// The engine document as far as the stand-in understands it: validation for `check` (and before
// `run`), and the route decision for one connection.
#pragma once

#include <nlohmann/json.hpp>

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
};

struct RouteDecision {
    bool reject = false;
    std::string outbound;  // tag, when not rejected
    int rule_index = -1;   // -1: the final outbound
};

RouteDecision route(const Config& config, const Destination& dest);

const Outbound* find_outbound(const Config& config, const std::string& tag);

// Whether an address text (IPv4 or IPv6) is in a private, loopback, link-local or other
// non-public range.
bool is_private_address(const std::string& address);

}  // namespace standin
