/*
 * Settles the command line before a window exists. The arguments are walked twice: the first pass
 * refuses a foreign one, the second answers the first option it finds, and an empty result lets
 * the start go on. One usage line serves both the help and the refusal.
 */
#include "shell/command_line.h"

#include <cstdio>
#include <string_view>

#include "context/builtin_context.h"

namespace kavro {

namespace {

constexpr std::string_view kUsage = "Usage: kavro [--version | --help]\n";

bool is_version(std::string_view arg) {
    return arg == "--version" || arg == "-V";
}
bool is_help(std::string_view arg) {
    return arg == "--help" || arg == "-h";
}

}  // namespace

std::string command_line_help() {
    return std::string(kUsage) +
           "KAVRO, a desktop VPN and network-acceleration client. Without options it opens its window.\n"
           "\n"
           "  --version  print the version and exit\n"
           "  --help     print this help and exit\n";
}

AppOptions program_options() {
    AppOptions options;
    // Read as an expression and not by #if, so a build that leaves the macro undefined fails to
    // compile instead of passing for 0.
    options.admit_loopback_subscriptions = KAVRO_DEVELOPMENT_BUILD != 0;
    return options;
}

std::optional<int> answer_command_line(int argc, char** argv) {
    // Every argument is judged before any is answered: a mistyped option next to --help must not
    // pass for a request the program understood, and none may open the window.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (is_version(arg) || is_help(arg)) continue;
        // A lone "-" and an empty argument count as unexpected arguments, "-x" as an unknown
        // option; the size test also keeps front() off an empty view.
        const bool option = arg.size() > 1 && arg.front() == '-';
        std::fprintf(stderr, "kavro: %s '%s'\n", option ? "unknown option" : "unexpected argument", argv[i]);
        std::fputs(std::string(kUsage).c_str(), stderr);
        return kCommandLineMisuse;
    }
    // Only known options are left, so the first decides: "--help -V" prints the help alone.
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (is_version(arg)) {
            const AppIdentity identity;
            std::printf("%.*s %.*s\n", static_cast<int>(identity.product_name.size()),
                        identity.product_name.data(), static_cast<int>(identity.version.size()),
                        identity.version.data());
            return 0;
        }
        if (is_help(arg)) {
            std::fputs(command_line_help().c_str(), stdout);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace kavro
