#include "platform/desktop_proxy.h"

#include <gio/gio.h>

#include <array>
#include <utility>

namespace kavro {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";

struct KeySpec {
    const char* name;
    const char* type;  // GVariant type string
};

// GLib aborts on a key the schema lacks, so every key is checked before the first use.
constexpr std::array<KeySpec, 2> kProxyKeys{{{"mode", "s"}, {"ignore-hosts", "as"}}};
constexpr std::array<KeySpec, 2> kServerKeys{{{"host", "s"}, {"port", "i"}}};

struct SettingsDeleter {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;

template <std::size_t N>
Result<SettingsPtr> open_schema(GSettingsSchemaSource* source, const char* id,
                                const std::array<KeySpec, N>& keys) {
    GSettingsSchema* schema = source ? g_settings_schema_source_lookup(source, id, TRUE) : nullptr;
    if (!schema) return fail(std::string("the settings schema ") + id + " is not installed");
    for (const auto& key : keys) {
        bool usable = false;
        if (g_settings_schema_has_key(schema, key.name)) {
            GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key.name);
            usable = g_variant_type_equal(g_settings_schema_key_get_value_type(k), G_VARIANT_TYPE(key.type));
            g_settings_schema_key_unref(k);
        }
        if (!usable) {
            g_settings_schema_unref(schema);
            return fail(std::string("the settings schema ") + id + " has no usable key " + key.name);
        }
    }
    SettingsPtr settings(g_settings_new_full(schema, nullptr, nullptr));
    g_settings_schema_unref(schema);
    return settings;
}

std::string read_string(GSettings* s, const char* key) {
    gchar* v = g_settings_get_string(s, key);
    std::string out = v ? v : "";
    g_free(v);
    return out;
}

bool valid_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos &&
           g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Writes one value, refusing what the schema's range does not allow (GLib would only warn).
// `value` is null when the caller could not form it.
Result<void> write_value(GSettings* s, const char* key, GVariant* value) {
    if (!value) return fail(std::string("the value of ") + key + " is not valid text");
    g_variant_ref_sink(value);
    GSettingsSchema* schema = nullptr;
    g_object_get(s, "settings-schema", &schema, nullptr);
    GSettingsSchemaKey* k = g_settings_schema_get_key(schema, key);
    bool in_range = g_settings_schema_key_range_check(k, value);
    g_settings_schema_key_unref(k);
    g_settings_schema_unref(schema);
    if (!in_range) {
        g_variant_unref(value);
        return fail(std::string("the value of ") + key + " is outside the allowed range");
    }
    if (!g_settings_is_writable(s, key)) {
        g_variant_unref(value);
        return fail(std::string("the setting ") + key + " is locked");
    }
    gboolean done = g_settings_set_value(s, key, value);
    g_variant_unref(value);
    if (!done) return fail(std::string("the setting ") + key + " could not be changed");
    return ok();
}

Result<void> write_server(GSettings* s, std::string_view host, std::int32_t port) {
    std::string h(host);
    KAVRO_TRY_VOID(write_value(s, "host", valid_text(h) ? g_variant_new_string(h.c_str()) : nullptr));
    return write_value(s, "port", g_variant_new_int32(port));
}

// GNOME's settings, through GSettings.
class GnomeProxySettings final : public DesktopProxySettings {
  public:
    GnomeProxySettings(SettingsPtr proxy, SettingsPtr http, SettingsPtr https)
        : proxy_(std::move(proxy)), http_(std::move(http)), https_(std::move(https)) {}

    DesktopProxyValues read() const override {
        DesktopProxyValues v;
        v.mode = read_string(proxy_.get(), "mode");
        v.http_host = read_string(http_.get(), "host");
        v.http_port = g_settings_get_int(http_.get(), "port");
        v.https_host = read_string(https_.get(), "host");
        v.https_port = g_settings_get_int(https_.get(), "port");
        gchar** hosts = g_settings_get_strv(proxy_.get(), "ignore-hosts");
        for (gchar** h = hosts; h && *h; ++h) v.ignore_hosts.emplace_back(*h);
        g_strfreev(hosts);
        return v;
    }

    Result<void> set_mode(std::string_view mode) override {
        std::string m(mode);
        return write_value(proxy_.get(), "mode", valid_text(m) ? g_variant_new_string(m.c_str()) : nullptr);
    }

    Result<void> set_http(std::string_view host, std::int32_t port) override {
        return write_server(http_.get(), host, port);
    }

    Result<void> set_https(std::string_view host, std::int32_t port) override {
        return write_server(https_.get(), host, port);
    }

    Result<void> set_ignore_hosts(const std::vector<std::string>& hosts) override {
        std::vector<const gchar*> list;
        list.reserve(hosts.size() + 1);
        bool valid = true;
        for (const auto& h : hosts) {
            valid = valid && valid_text(h);
            list.push_back(h.c_str());
        }
        list.push_back(nullptr);
        return write_value(proxy_.get(), "ignore-hosts",
                           valid ? g_variant_new_strv(list.data(), -1) : nullptr);
    }

    void sync() override { g_settings_sync(); }

  private:
    SettingsPtr proxy_;
    SettingsPtr http_;
    SettingsPtr https_;
};

}  // namespace

Result<std::unique_ptr<DesktopProxySettings>> DesktopProxySettings::open() {
    GSettingsSchemaSource* source = g_settings_schema_source_get_default();
    auto proxy = open_schema(source, kProxySchema, kProxyKeys);
    if (!proxy) return std::move(proxy).error();
    auto http = open_schema(source, kHttpSchema, kServerKeys);
    if (!http) return std::move(http).error();
    auto https = open_schema(source, kHttpsSchema, kServerKeys);
    if (!https) return std::move(https).error();
    return std::unique_ptr<DesktopProxySettings>(
        std::make_unique<GnomeProxySettings>(std::move(*proxy), std::move(*http), std::move(*https)));
}

}  // namespace kavro
