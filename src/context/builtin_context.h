// The built-in application context (the record the window host is built from): identity, the main window, the
// page's security policy and grants, the updater settings and the embedded documents. Built once at start-up
// and read-only afterwards.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "context/documents.h"
#include "util/json.h"

namespace kavro {

// The page's private origin. Its host ends in ".localhost" so that every check of the page's own
// origin (the policy, the documents' CORS header, the local service's request guard) uses one value.
inline constexpr std::string_view kPageScheme = "kavro";
inline constexpr std::string_view kPageHost = "kavro.localhost";
inline constexpr std::string_view kPageOrigin = "kavro://kavro.localhost";
inline constexpr std::string_view kPageStartUrl = "kavro://kavro.localhost/";

struct AppIdentity {
    std::string_view product_name = "KAVRO";
    // One version for the program, the page and the local service: the build's.
    std::string_view version = KAVRO_VERSION;
    int version_major = KAVRO_VERSION_MAJOR, version_minor = KAVRO_VERSION_MINOR, version_patch = KAVRO_VERSION_PATCH;
    std::string_view identifier = "com.dorvane.tiko.accelerator";
    std::string_view authors = "KAVRO";
    std::string_view description = "KAVRO desktop client";
    std::string_view package_name = "kavro";
};

// The one window. Sizes are logical pixels.
struct WindowConfig {
    std::string_view label = "main";
    std::string_view url = kPageStartUrl;
    std::string_view title = "KAVRO";
    int width = 380, height = 690;
    int min_width = 360, min_height = 660;
    bool resizable = false;
    bool decorations = false;
    bool maximizable = true, minimizable = true, closable = true;
    bool visible = true, focus = true;
    bool always_on_top = false;
    bool skip_taskbar = false;
    bool zoom_hotkeys_enabled = false;
};

struct UpdaterSettings {
    std::array<std::string_view, 2> endpoints;
    std::string_view pubkey;
    std::string_view windows_install_mode;
    // The plug-in's settings object, keys in ascending order.
    Json to_json() const;
};

// The shell operations the page may call, by full name ("plugin:<module>|<operation>").
struct PageGrants {
    std::vector<std::string_view> operations;  // sorted
    std::string_view window_label = "main";
    // Only the window "main" showing one of our own documents may call a granted operation.
    bool allows(std::string_view window_label, bool own_document, std::string_view operation) const;
};

struct BuiltinContext {
    AppIdentity identity;
    WindowConfig window;
    std::string content_security_policy;
    UpdaterSettings updater;
    PageGrants grants;
    // Inputs of packaging, relative to the resource directory; the first PNG is the window icon.
    std::vector<std::string_view> bundle_icons;
    std::string_view default_window_icon;
    const DocumentTable* documents = nullptr;
};

// The page's content-security policy. A development build also admits the local development
// service on loopback port 4310; a release build does not.
std::string content_security_policy(bool development_build);

BuiltinContext generate_app_context(const DocumentTable& documents, bool development_build = false);

}  // namespace kavro
