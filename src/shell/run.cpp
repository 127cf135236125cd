#include "shell/run.h"

#include <gtk/gtk.h>
#include <pthread.h>

#include <unistd.h>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <optional>

#include "app/application.h"
#include "context/builtin_context.h"
#include "context/documents.h"
#include "core/desktop_state.h"
#include "desktop/window_modes.h"
#include "shell/window_host.h"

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

// The window and tray icon: the first bundle icon found in the resource directory.
std::string window_icon_path(const AppContext& app, const BuiltinContext& context) {
    if (!app.resource_dir()) return {};
    std::error_code ec;
    std::filesystem::path icon = *app.resource_dir() / std::string(context.default_window_icon);
    return std::filesystem::is_regular_file(icon, ec) ? icon.string() : std::string();
}

// Steps of setup that arrive with later features. Each is called where it belongs in the order.
void restore_system_proxy_left_behind(Application& application) {
    application.restore_after_crash();
}
void start_mcp_service_when_enabled(Application& application) {
    application.start_mcp_when_enabled();
}

Result<void> setup_app(WindowHost& host, Application& application) {
    // 1. A system proxy left behind by a crash is put back first; it never fails.
    restore_system_proxy_left_behind(application);
    // 2. The updater's settings are part of the built-in context; the updater itself is not part
    //    of this edition, so there is no plug-in to add.
    // 3.-4. The two tray entries, 6.-7. the menu and the icon.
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

    if (!gtk_init_check(nullptr, nullptr))
        fatal("kavro: cannot open a display for the window (is DISPLAY or WAYLAND_DISPLAY set?)");
    const bool automation = [] {
        const char* value = std::getenv("KAVRO_AUTOMATION");
        return value && std::string_view(value) == "1";
    }();

    WindowHost host(context);
    std::unique_ptr<Application> application = Application::create(host, options);
    if (!application) fatal("error while building the application");
    host.attach(application->dispatcher());
    host.set_icon_path(window_icon_path(application->context(), context));

    host.set_handlers({
        .tray_menu =
            [&host](std::string_view id) {
                if (id == "show") host.bring_back_main_window();
                if (id == "quit") host.request_exit(0);
            },
        // The window never closes by itself; the page decides what a close means.
        .close_requested = [&host] { host.emit_event("close-requested", Json(nullptr)); },
    });

    host.create_main_window(automation);
    if (auto setup = setup_app(host, *application); !setup) fatal("Failed to setup app: " + setup.message());

    const int code = host.run_event_loop();

    // The exit handler: the connection is cleaned up before the process goes.
    application->on_exit();
    host.remove_tray();
    host.destroy_main_window();
    std::fflush(stdout);
    std::fflush(stderr);
    // Command tasks may still be running on the run time: the process ends here without
    // unwinding them.
    std::_Exit(code);
}

}  // namespace kavro
