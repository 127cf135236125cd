#include "context/builtin_context.h"

#include <algorithm>

namespace kavro {
namespace {

// Hosts behind the policy's host sources. The deployment may replace them; the structure of the
// policy stays as it is.
constexpr std::string_view kPaymentProviderDomain = "stripe.com";
constexpr std::string_view kProductWebDomain = "kavro.app";
constexpr std::string_view kMakerDomain = "dorvane.com";
constexpr std::string_view kBridgeHost = "ipc.localhost";
constexpr std::string_view kDevelopmentPort = "4310";

// minisign public key of the update packages (base64 of the two-line key file).
constexpr std::string_view kUpdaterPubkey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXk6IDVGOTY5MEQxQkY1NDY3RjUKUldUMVoxUy8wWkNXWHhkeTNIQlpy"
    "SDJ0d0YzcUF1bmNJM3VLZDVHRTJSZkJqSy8xZ1J2L1NYOHAK";

// Only what the page uses of the shell: event subscriptions, keeping the window on top, moving
// it by its title bar, telling the window host the close choice it remembers (which the host
// follows for a close that no page hears), the application's version, and the updater with the
// release of an update's handle. Everything else is refused.
constexpr std::array<std::string_view, 9> kGrantedOperations{
    "plugin:app|version",           "plugin:event|listen",
    "plugin:event|unlisten",        "plugin:resources|close",
    "plugin:updater|check",         "plugin:updater|download_and_install",
    "plugin:window|set_always_on_top", "plugin:window|start_dragging",
    "plugin:window|set_close_choice",
};

std::string join(std::string_view a, std::string_view b) {
    return std::string(a) + std::string(b);
}

}  // namespace

Json UpdaterSettings::to_json() const {
    return Json{{"endpoints", Json::array({std::string(endpoints[0]), std::string(endpoints[1])})},
                {"pubkey", std::string(pubkey)},
                {"windows", Json{{"installMode", std::string(windows_install_mode)}}}};
}

bool PageGrants::allows(std::string_view label, bool own_document, std::string_view operation) const {
    if (label != window_label || !own_document) return false;
    return std::binary_search(operations.begin(), operations.end(), operation);
}

std::string content_security_policy(bool development_build) {
    const std::string payment = join("https://*.", kPaymentProviderDomain);
    std::string connect = "'self' ipc: " + join("http://", kBridgeHost) + " " +
                          join("https://", kBridgeHost) + " " + join("https://", kProductWebDomain) + " " +
                          join("https://*.", kProductWebDomain) + " " + join("https://", kMakerDomain) + " " +
                          join("https://*.", kMakerDomain);
    if (development_build)
        connect += " " + join("http://localhost:", kDevelopmentPort) + " " +
                   join("http://127.0.0.1:", kDevelopmentPort);
    return "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: "
           "blob: " +
           payment + "; font-src 'self' data:; connect-src " + connect +
           "; object-src 'none'; base-uri 'self'; frame-ancestors 'none'";
}

BuiltinContext generate_app_context(const DocumentTable& documents, bool development_build) {
    BuiltinContext context;
    context.content_security_policy = content_security_policy(development_build);
    context.updater.endpoints = {"https://kavro.app/downloads/latest.json",
                                 "https://dorvane.com/tiko-api/downloads/latest.json"};
    context.updater.pubkey = kUpdaterPubkey;
    context.updater.windows_install_mode = "passive";
    context.grants.operations.assign(kGrantedOperations.begin(), kGrantedOperations.end());
    std::sort(context.grants.operations.begin(), context.grants.operations.end());
    context.bundle_icons = {"icons/32x32.png", "icons/128x128.png", "icons/128x128@2x.png", "icons/icon.icns",
                            "icons/icon.ico"};
    context.default_window_icon = "icons/128x128.png";
    context.documents = &documents;
    return context;
}

}  // namespace kavro
