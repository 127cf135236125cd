#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <unistd.h>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/application.h"
#include "app/exit_handler.h"
#include "context/builtin_context.h"
#include "context/documents.h"
#include "core/desktop_state.h"
#include "core/paths.h"
#include "desktop/window_modes.h"
#include "platform/exit_signals.h"
#include "shell/window_host.h"
#include "update/page_updater.h"

namespace kavro {
namespace {

constexpr std::size_t kStartupStack = 0x800000;  // 8 MiB

struct StartupJob {
    std::optional<BuiltinContext> context;
    bool failed = false;
};

void* build_context(void* data) {
    auto* job = static_cast<StartupJob*>(data);
    try {
        job->context.emplace(generate_app_context(embedded_document_table(), KAVRO_DEVELOPMENT_BUILD != 0));
    } catch (...) {
        job->failed = true;
    }
    return nullptr;
}

// The context is built on a thread of its own with a large stack, and that thread ends before
// anything else starts.
BuiltinContext generate_context_on_startup_thread() {
    StartupJob job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, kStartupStack);
    pthread_t thread;
    const int error = pthread_create(&thread, &attributes, &build_context, &job);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        std::fprintf(stderr, "unable to create thread with 8MiB stack: %s\n", std::strerror(error));
        std::fflush(stderr);
        std::abort();
    }
    pthread_setname_np(thread, "app-context");
    pthread_join(thread, nullptr);
    if (job.failed || !job.context) {
        std::fprintf(stderr, "the generated application context panicked during creation\n");
        std::fflush(stderr);
        std::_Exit(101);
    }
    return std::move(*job.context);
}

[[noreturn]] void fatal(const std::string& message) {
    std::fprintf(stderr, "%s\n", message.c_str());
    std::fflush(stderr);
    std::_Exit(1);
}

// One window per user session: the application's identifier is claimed on the session bus. A
// second start asks the first to bring its window forward and ends here with 0. Without a session
// bus there is nobody to ask, and the data directory's lock still keeps a second process out.
GApplication* claim_session_or_hand_over() {
    const std::string id(kAppIdentifier);
    GApplication* app = g_application_new(id.c_str(), G_APPLICATION_DEFAULT_FLAGS);
    GError* error = nullptr;
    if (!g_application_register(app, nullptr, &error)) {
        g_clear_error(&error);
        return app;
    }
    if (!g_application_get_is_remote(app)) return app;
    g_application_activate(app);
    // The request is queued on the shared session connection: it must leave before the process does.
    if (GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr)) {
        g_dbus_connection_flush_sync(bus, nullptr, nullptr);
        g_object_unref(bus);
    }
    g_object_unref(app);
    std::fflush(stdout);
    std::fflush(stderr);
    std::_Exit(0);
}

void on_second_start(GApplication*, gpointer host) {
    static_cast<WindowHost*>(host)->bring_back_main_window();
}

// The window icon: the first bundle icon found in the resource directory.
std::string window_icon_path(const AppContext& app, const BuiltinContext& context) {
    if (!app.resource_dir()) return {};
    std::error_code ec;
    std::filesystem::path icon = *app.resource_dir() / std::string(context.default_window_icon);
    return std::filesystem::is_regular_file(icon, ec) ? icon.string() : std::string();
}

// The resources' icon folder, laid out as an icon theme, where the tray host finds the icon of a
// program that is not installed. Without it the desktop's own icon theme has to hold the icon.
std::string tray_icon_theme_path(const AppContext& app) {
    if (!app.resource_dir()) return {};
    std::error_code ec;
    const std::filesystem::path folder = *app.resource_dir() / "icons";
    if (std::filesystem::is_regular_file(folder / "hicolor" / "32x32" / "apps" / "kavro.png", ec))
        return folder.string();
    std::fprintf(stderr,
                 "kavro: no tray icon in %s; the tray shows the icon theme's \"kavro\" if it has one\n",
                 folder.c_str());
    std::fflush(stderr);
    return {};
}

// Steps of setup that arrive with later features. Each is called where it belongs in the order.
void restore_system_proxy_left_behind(Application& application) {
    application.restore_after_crash();
}
void start_mcp_service_when_enabled(Application& application) {
    application.start_mcp_when_enabled();
}

Result<void> setup_app(WindowHost& host, Application& application, const BuiltinContext& context,
                       std::unique_ptr<PageUpdater>& updater) {
    // 1. A system proxy left behind by a crash is put back first; it never fails.
    restore_system_proxy_left_behind(application);
    // 2. The updater, from the built-in configuration's settings.
    updater = std::make_unique<PageUpdater>(
        application.context(), context.updater, context.identity.version, [&host] { host.request_restart(); },
        [&host] { return host.exit_requested(); });
    host.attach_updater(*updater);
    // What an update cut short by a crash or a kill left behind goes now, not at the next update.
    updater->remove_leftovers_in_background();
    // 3.-4. The two tray entries, 6.-7. the menu and the icon, shown whenever a tray host is there.
    const TrayLabels labels = default_tray_labels();
    auto entries = host.create_tray(labels.show, labels.quit);
    if (!entries) return std::move(entries).error();
    // 5. The entries are kept for relabelling; a poisoned field skips its store.
    DesktopState& state = *application.context().state();
    state.tray_show_item.store(entries->show);
    state.tray_quit_item.store(entries->quit);
    start_mcp_service_when_enabled(application);
    return ok();
}

}  // namespace

void run(const AppOptions& options) {
    BuiltinContext context = generate_context_on_startup_thread();

    // Docks and task switchers tie a window to its desktop entry by the window's class (X11) or
    // application id (Wayland): both are the entry's name, the application identifier.
    const std::string app_id(kAppIdentifier);
    g_set_prgname(app_id.c_str());
    g_set_application_name(std::string(context.identity.product_name).c_str());
    if (!gtk_init_check(nullptr, nullptr))
        fatal("kavro: cannot open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?)");
    gdk_set_program_class(app_id.c_str());
    const bool automation = [] {
        const char* value = std::getenv("KAVRO_AUTOMATION");
        return value && std::string_view(value) == "1";
    }();

    GApplication* session = claim_session_or_hand_over();

    WindowHost host(context);
    std::unique_ptr<Application> application = Application::create(host, options);
    if (!application) fatal("error while building the application");
    if (auto claimed = application->claim_data_directory(); !claimed) fatal(claimed.message());
    g_signal_connect(session, "activate", G_CALLBACK(on_second_start), &host);
    // A signal to end (logout, shutdown, kill, Ctrl+C) leaves as "Quit" does.
    watch_exit_signals([&host](int) { host.request_exit(0); }, kExitCleanupLimit);
    host.attach(application->dispatcher());
    host.set_icon_path(window_icon_path(application->context(), context));
    host.set_tray_icon_theme_path(tray_icon_theme_path(application->context()));

    host.set_handlers({
        .tray_menu =
            [&host](std::string_view id) {
                if (id == "show") host.bring_back_main_window();
                if (id == "quit") host.request_exit(0);
            },
        // A click on the tray icon brings the window back, as "show" does.
        .tray_icon_clicked = [&host] { host.bring_back_main_window(); },
        // The window never closes by itself: a page that hears the close decides what it means (the
        // host follows the user's remembered choice while no page can hear it).
        .close_requested = [&host] { host.emit_event("close-requested", Json(nullptr)); },
        // A page starts in the full window: one whose web process ended in mini mode would come
        // back, or say why not, in the bar. Its keep-on-top comes back with the page's own setting.
        .page_ended =
            [&host, &application] {
                DesktopState& state = *application->context().state();
                if (state.mini_mode.copy().value_or(false))
                    (void)set_mini_mode_window(host.mode_window(), state, false, false, false);
            },
    });

    // A headless run (scripts/run) takes its picture of the window once the page is on the screen.
    if (const char* value = std::getenv("KAVRO_ANNOUNCE_PAINT"); value && std::string_view(value) == "1")
        host.announce_first_paint();
    host.create_main_window(automation);
    std::unique_ptr<PageUpdater> updater;
    if (auto setup = setup_app(host, *application, context, updater); !setup)
        fatal("Failed to setup app: " + setup.message());

    const int code = host.run_event_loop();
    // The exit's bound counts from here: the loop ends as soon as the quit is asked for.
    const auto asked_at = std::chrono::steady_clock::now();

    // Whatever still runs on the run time's threads (a download's progress, a command's answer)
    // reaches the page no more, and a download under way ends before anything is taken down.
    host.close_page();
    if (updater) updater->stop(kExitWaitForUpdater);
    // The exit handler: the connection is cleaned up before the process goes, within the bound that
    // the updater's wait shares.
    application->on_exit(asked_at);
    if (updater) updater->remove_own_downloads();
    host.remove_tray();
    host.destroy_main_window();
    std::fflush(stdout);
    std::fflush(stderr);
    // An installed update starts in place of this process, once the exit path has run, only when
    // the update's restart was what ended the program: after a quit nothing starts in its place.
    if (host.restart_requested() && updater) {
        auto started = updater->start_installed_program();
        std::fprintf(stderr, "kavro: the updated program could not be started: %s\n",
                     started.message().c_str());
        std::fflush(stderr);
    }
    // Command tasks may still be running on the run time: the process ends here without
    // unwinding them.
    std::_Exit(code);
}

}  // namespace kavro
