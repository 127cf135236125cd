// The current user's desktop proxy settings: what browsers and other programs of the session use
// to reach the internet. On Linux these are GNOME's settings (GSettings schema
// "org.gnome.system.proxy" and its children "http", "https" and "socks"), which GNOME, GTK, GLib's
// network stack and most desktop programs read.
//
// Every change is its own step that can fail alone (a key the administrator locked, a value the
// schema refuses), so callers decide whether to stop at the first failure or go on.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "util/result.h"

namespace kavro {

// The values the program changes, as the desktop stores them.
struct DesktopProxyValues {
    // "none", "manual" or "auto".
    std::string mode = "none";
    std::string http_host;
    std::int32_t http_port = 0;
    std::string https_host;
    std::int32_t https_port = 0;
    // Hosts, domains ("*.example.com") and address ranges ("10.0.0.0/8") reached without the proxy.
    std::vector<std::string> ignore_hosts;
    // Programs that prefer SOCKS take this one; the defaults are the desktop's own.
    std::string socks_host;
    std::int32_t socks_port = 0;
    bool use_same_proxy = true;
    // The proxy auto-configuration address that mode "auto" uses.
    std::string autoconfig_url;

    bool operator==(const DesktopProxyValues&) const = default;
};

class DesktopProxySettings {
  public:
    // The settings of this desktop. Fails when it has none (the schemas are not installed).
    static Result<std::unique_ptr<DesktopProxySettings>> open();

    virtual ~DesktopProxySettings() = default;

    virtual DesktopProxyValues read() const = 0;

    virtual Result<void> set_mode(std::string_view mode) = 0;
    virtual Result<void> set_http(std::string_view host, std::int32_t port) = 0;
    virtual Result<void> set_https(std::string_view host, std::int32_t port) = 0;
    virtual Result<void> set_ignore_hosts(const std::vector<std::string>& hosts) = 0;
    virtual Result<void> set_socks(std::string_view host, std::int32_t port) = 0;
    virtual Result<void> set_use_same_proxy(bool same) = 0;
    virtual Result<void> set_autoconfig_url(std::string_view url) = 0;

    // Hands the changes made so far to the settings store in one batch and waits until they have
    // reached it, where other programs see them; until then they are this object's alone.
    virtual void sync() = 0;
};

}  // namespace kavro
