/*
 * Reads and changes the desktop's proxy settings, kept in four GSettings schemas, for a caller on
 * any thread. `open` checks the schemas one after another and wraps their handles in one object.
 * Its reads, its setters and its destructor pass a lambda to `in_settings_context`, which runs it
 * while the default main context is held and blocks the caller until the result is there. A setter
 * checks its value and queues it on a handle; the queued values reach the store when `sync`
 * applies the handles, so a series of setters must end with that call.
 */
#include "platform/desktop_proxy.h"

#include <gio/gio.h>

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <type_traits>
#include <utility>

namespace kavro {

namespace {

constexpr const char* kProxySchema = "org.gnome.system.proxy";
constexpr const char* kHttpSchema = "org.gnome.system.proxy.http";
constexpr const char* kHttpsSchema = "org.gnome.system.proxy.https";
constexpr const char* kSocksSchema = "org.gnome.system.proxy.socks";

// `type` must equal the schema's own type exactly: a port declared "i" is a 32-bit signed integer,
// which is what `g_settings_get_int` and `write_server` work with.
struct KeySpec {
    const char* name;
    const char* type;  // GVariant type string
};

// GLib aborts on a key the schema lacks, so every key is checked before the first use.
constexpr std::array<KeySpec, 4> kProxyKeys{
    {{"mode", "s"}, {"ignore-hosts", "as"}, {"use-same-proxy", "b"}, {"autoconfig-url", "s"}}};
// One list serves the http, https and socks schemas, which lets `write_server` fill any of them
// through the same two names.
constexpr std::array<KeySpec, 2> kServerKeys{{{"host", "s"}, {"port", "i"}}};

// GSettings' key-file store (what tests and desktops without dconf use) reloads itself from its
// file in the default main context, and a change made on another thread at that moment corrupts
// it. So every use of the settings runs where that context runs: right here when no other thread
// runs it (the command harness, the program before and after its window loop), else on the thread
// that does, between two of its dispatches.
class InSettingsContext {
  public:
    // The callable travels as a plain function and an untyped pointer, so the waiting code below
    // is not a template. `fn` is never copied; it must stay alive until `run` returns, by which
    // time it has been called.
    template <class F>
    static void run(F& fn) {
        run(&call<F>, &fn);
    }

  private:
    template <class F>
    static void call(void* fn) {
        (*static_cast<F*>(fn))();
    }

    static void run(void (*call)(void*), void* fn) {
        GMainContext* context = g_main_context_default();
        // Acquiring also succeeds for a thread that already owns the context, so a call made from
        // inside the main loop runs in place and cannot wait for itself.
        if (g_main_context_acquire(context)) {
            call(fn);
            g_main_context_release(context);
            return;
        }
        auto job = std::make_shared<Job>(call, fn);
        GSource* source = g_idle_source_new();
        // The source gets its own share of the job. The waiting thread may return as soon as it
        // sees `done`, while `dispatch` is still letting go of the job's mutex, so the job must
        // not live on this stack.
        g_source_set_callback(source, &InSettingsContext::dispatch, new std::shared_ptr<Job>(job), &forget);
        g_source_attach(source, context);
        // Another thread of ours may only be holding the context for a moment: whoever comes
        // first, the loop or this thread, runs the job.
        std::unique_lock lock(job->mutex);
        while (!job->done) {
            // The wait is short because an owner that merely releases the context signals nothing
            // here. After 2 ms this thread tries to take over; while a loop runs elsewhere the
            // acquire fails and the wait starts again.
            if (job->done_cv.wait_for(lock, std::chrono::milliseconds(2), [&] { return job->done; })) break;
            if (!g_main_context_acquire(context)) continue;
            lock.unlock();
            // `claimed` alone decides who calls `fn`, so it runs once even though the source is
            // still attached. The mutex guards `done` and is not held during the call.
            if (!job->claimed.exchange(true)) {
                call(fn);
                lock.lock();
                job->done = true;
            } else {
                // The source had the job first. The loop condition and the wait both need the
                // mutex held, so it is taken again before `done` is tested.
                lock.lock();
            }
            g_main_context_release(context);
        }
        lock.unlock();
        // If this thread ran the job, the source is still attached and would stay until the
        // context was next iterated. If it was already dispatched, destroying it again does
        // nothing. The unref returns the reference from its creation.
        g_source_destroy(source);
        g_source_unref(source);
    }

    struct Job {
        Job(void (*c)(void*), void* f) : call(c), fn(f) {}
        void (*call)(void*);
        void* fn;  // the caller's, which waits until the job is done
        std::atomic<bool> claimed{false};
        std::mutex mutex;
        std::condition_variable done_cv;
        bool done = false;
    };

    // `done` changes under the mutex so that the waiter cannot test it, miss the notification and
    // then go to sleep.
    static gboolean dispatch(gpointer data) {
        auto& job = *static_cast<std::shared_ptr<Job>*>(data);
        if (!job->claimed.exchange(true)) {
            job->call(job->fn);
            std::lock_guard lock(job->mutex);
            job->done = true;
            job->done_cv.notify_all();
        }
        return G_SOURCE_REMOVE;
    }
    // GLib calls this when the source drops its callback data, whether it was dispatched or
    // destroyed first, so the heap-held share is freed in both cases.
    static void forget(gpointer data) { delete static_cast<std::shared_ptr<Job>*>(data); }
};

template <class F>
auto in_settings_context(F&& fn) -> decltype(fn()) {
    using R = decltype(fn());
    if constexpr (std::is_void_v<R>) {
        InSettingsContext::run(fn);
    } else {
        // `optional` spares R a default constructor. `run` returns after `keep` has filled it, so
        // there is a value to move out.
        std::optional<R> result;
        auto keep = [&] { result.emplace(fn()); };
        InSettingsContext::run(keep);
        return std::move(*result);
    }
}

struct SettingsDeleter {
    void operator()(GSettings* s) const { g_object_unref(s); }
};
using SettingsPtr = std::unique_ptr<GSettings, SettingsDeleter>;

template <std::size_t N>
Result<SettingsPtr> open_schema(GSettingsSchemaSource* source, const char* id,
                                const std::array<KeySpec, N>& keys) {
    // TRUE searches the parent schema sources as well. A null source, where no schemas are found
    // at all, is reported like a missing schema.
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
    // The null backend and path select the default store and the path the schema itself fixes. The
    // settings object holds its own reference to the schema, so the one from the lookup can go.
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

// A NUL would cut the text short once it is passed as a C string, and a GVariant string must be
// UTF-8. Empty text passes.
bool valid_text(std::string_view s) {
    return s.find('\0') == std::string_view::npos &&
           g_utf8_validate(s.data(), static_cast<gssize>(s.size()), nullptr);
}

// Writes one value, refusing what the schema's range does not allow (GLib would only warn).
// `value` is null when the caller could not form it.
Result<void> write_value(GSettings* s, const char* key, GVariant* value) {
    if (!value) return fail(std::string("the value of ") + key + " is not valid text");
    // A new GVariant has a floating reference. Sinking it makes it this function's own, so every
    // later exit must unref it once.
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

// The copy supplies the terminating NUL that a string_view need not have. A refused host returns
// early, before the port is touched.
Result<void> write_server(GSettings* s, std::string_view host, std::int32_t port) {
    std::string h(host);
    KAVRO_TRY_VOID(write_value(s, "host", valid_text(h) ? g_variant_new_string(h.c_str()) : nullptr));
    return write_value(s, "port", g_variant_new_int32(port));
}

// GNOME's settings, through GSettings.
class GnomeProxySettings final : public DesktopProxySettings {
  public:
    // Changes are held back and reach the store together at `sync`: each write of its own costs the
    // store a whole save (and every program watching it a reload).
    GnomeProxySettings(SettingsPtr proxy, SettingsPtr http, SettingsPtr https, SettingsPtr socks)
        : proxy_(std::move(proxy)),
          http_(std::move(http)),
          https_(std::move(https)),
          socks_(std::move(socks)) {
        in_settings_context([this] {
            for (GSettings* s : {proxy_.get(), http_.get(), https_.get(), socks_.get()}) g_settings_delay(s);
        });
    }
    // The handles are released inside the context, since the members' own destruction would drop
    // them on whichever thread deletes the object. After the resets that destruction finds null
    // pointers.
    ~GnomeProxySettings() override {
        in_settings_context([this] {
            proxy_.reset();
            http_.reset();
            https_.reset();
            socks_.reset();
        });
    }

    DesktopProxyValues read() const override {
        // One visit covers all the values, so no reload dispatched by the context can fall between
        // two of them.
        return in_settings_context([this] {
            DesktopProxyValues v;
            v.mode = read_string(proxy_.get(), "mode");
            v.http_host = read_string(http_.get(), "host");
            v.http_port = g_settings_get_int(http_.get(), "port");
            v.https_host = read_string(https_.get(), "host");
            v.https_port = g_settings_get_int(https_.get(), "port");
            gchar** hosts = g_settings_get_strv(proxy_.get(), "ignore-hosts");
            for (gchar** h = hosts; h && *h; ++h) v.ignore_hosts.emplace_back(*h);
            g_strfreev(hosts);
            v.socks_host = read_string(socks_.get(), "host");
            v.socks_port = g_settings_get_int(socks_.get(), "port");
            v.use_same_proxy = g_settings_get_boolean(proxy_.get(), "use-same-proxy");
            v.autoconfig_url = read_string(proxy_.get(), "autoconfig-url");
            return v;
        });
    }

    Result<void> set_mode(std::string_view mode) override {
        std::string m(mode);
        return in_settings_context([&] {
            return write_value(proxy_.get(), "mode",
                               valid_text(m) ? g_variant_new_string(m.c_str()) : nullptr);
        });
    }

    Result<void> set_http(std::string_view host, std::int32_t port) override {
        return in_settings_context([&] { return write_server(http_.get(), host, port); });
    }

    Result<void> set_https(std::string_view host, std::int32_t port) override {
        return in_settings_context([&] { return write_server(https_.get(), host, port); });
    }

    Result<void> set_ignore_hosts(const std::vector<std::string>& hosts) override {
        return in_settings_context([&] {
            std::vector<const gchar*> list;
            // One slot more for the closing null, which the length -1 below relies on: two hosts
            // make three pointers. The pointers borrow from `hosts`, and one invalid host refuses
            // the whole list.
            list.reserve(hosts.size() + 1);
            bool valid = true;
            for (const auto& h : hosts) {
                valid = valid && valid_text(h);
                list.push_back(h.c_str());
            }
            list.push_back(nullptr);
            return write_value(proxy_.get(), "ignore-hosts",
                               valid ? g_variant_new_strv(list.data(), -1) : nullptr);
        });
    }

    Result<void> set_socks(std::string_view host, std::int32_t port) override {
        return in_settings_context([&] { return write_server(socks_.get(), host, port); });
    }

    Result<void> set_use_same_proxy(bool same) override {
        return in_settings_context(
            [&] { return write_value(proxy_.get(), "use-same-proxy", g_variant_new_boolean(same)); });
    }

    Result<void> set_autoconfig_url(std::string_view url) override {
        std::string u(url);
        return in_settings_context([&] {
            return write_value(proxy_.get(), "autoconfig-url",
                               valid_text(u) ? g_variant_new_string(u.c_str()) : nullptr);
        });
    }

    void sync() override {
        in_settings_context([this] {
            // Applying comes first: `g_settings_sync` waits for writes already handed to the store
            // and would not send what a delayed handle still holds back.
            for (GSettings* s : {proxy_.get(), http_.get(), https_.get(), socks_.get()}) g_settings_apply(s);
            g_settings_sync();
        });
    }

  private:
    SettingsPtr proxy_;
    SettingsPtr http_;
    SettingsPtr https_;
    SettingsPtr socks_;
};

}  // namespace

Result<std::unique_ptr<DesktopProxySettings>> DesktopProxySettings::open() {
    std::optional<Error> failure;
    SettingsPtr proxy, http, https, socks;
    in_settings_context([&] {
        GSettingsSchemaSource* source = g_settings_schema_source_get_default();
        auto p = open_schema(source, kProxySchema, kProxyKeys);
        // Each step opens its schema if the one before succeeded, else passes that error on. With
        // no https schema, `hs` holds the error and `so` copies it, so testing `so` covers all
        // four.
        auto h = p ? open_schema(source, kHttpSchema, kServerKeys) : Result<SettingsPtr>(p.error());
        auto hs = h ? open_schema(source, kHttpsSchema, kServerKeys) : Result<SettingsPtr>(h.error());
        auto so = hs ? open_schema(source, kSocksSchema, kServerKeys) : Result<SettingsPtr>(hs.error());
        if (!so) {
            failure = so.error();
            // Handles opened before the failure are released as the lambda ends, still inside the
            // context.
            return;
        }
        socks = std::move(*so);
        proxy = std::move(*p);
        http = std::move(*h);
        https = std::move(*hs);
    });
    if (failure) return std::move(*failure);
    return std::unique_ptr<DesktopProxySettings>(std::make_unique<GnomeProxySettings>(
        std::move(proxy), std::move(http), std::move(https), std::move(socks)));
}

}  // namespace kavro
