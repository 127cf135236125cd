#include "shell/command_line.h"

#include <cstdio>
#include <string_view>

#include "context/builtin_context.h"

namespace kavro {

std::string command_line_help() {
    return "Usage: kavro [--version | --help]\n"
           "KAVRO, a desktop VPN and network-acceleration client. Without options it opens its window.\n"
           "\n"
           "  --version  print the version and exit\n"
           "  --help     print this help and exit\n";
}

AppOptions program_options() {
    AppOptions options;
    options.admit_loopback_subscriptions = KAVRO_DEVELOPMENT_BUILD != 0;
    return options;
}

std::optional<int> answer_command_line(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg == "--version" || arg == "-V") {
            const AppIdentity identity;
            std::printf("%.*s %.*s\n", static_cast<int>(identity.product_name.size()),
                        identity.product_name.data(), static_cast<int>(identity.version.size()),
                        identity.version.data());
            return 0;
        }
        if (arg == "--help" || arg == "-h") {
            std::fputs(command_line_help().c_str(), stdout);
            return 0;
        }
    }
    return std::nullopt;
}

}  // namespace kavro
