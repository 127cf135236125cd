// The window host on GTK 3 + WebKitGTK: the main window and its web view, the private scheme that
// serves the embedded documents, the command bridge, events to the page, the window operations
// of the commands and the tray. Everything here runs on the GTK main thread, except the entry
// points that say "any thread".
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "context/builtin_context.h"
#include "core/shell_host.h"
#include "desktop/window_modes.h"
#include "platform/status_notifier.h"
#include "shell/page_recovery.h"

namespace kavro {

class Dispatcher;
class PageUpdater;

class WindowHost final : public ShellHost, public ModeWindow {
  public:
    explicit WindowHost(const BuiltinContext& context);
    ~WindowHost() override;
    WindowHost(const WindowHost&) = delete;
    WindowHost& operator=(const WindowHost&) = delete;

    // The icon of the window (a PNG file); none leaves the system's default.
    void set_icon_path(std::string path) { icon_path_ = std::move(path); }
    // A folder holding the tray icon in the icon theme's layout, for a program that is not
    // installed; empty leaves the tray icon to the desktop's icon theme.
    void set_tray_icon_theme_path(std::string path) { tray_icon_theme_path_ = std::move(path); }

    // The page's commands go to `dispatcher` from now on.
    void attach(Dispatcher& dispatcher) { dispatcher_ = &dispatcher; }
    // The page's updater operations go to `updater` from now on (setup registers it).
    void attach_updater(PageUpdater& updater) { updater_ = &updater; }

    // Creates the window "main" from the built-in configuration and starts loading the page.
    // `automation` lets WebKitWebDriver drive this window (tests only).
    void create_main_window(bool automation);
    // Writes the line "kavro: the page has painted" on standard output once the page shows its
    // first content on the screen, for a headless run that takes a picture of it.
    void announce_first_paint() { announce_first_paint_ = true; }

    // The tray icon with its two entries. The icon is shown whenever a tray host is there; without
    // one the entries still take their labels.
    struct TrayEntries {
        std::shared_ptr<TrayEntry> show;
        std::shared_ptr<TrayEntry> quit;
    };
    Result<TrayEntries> create_tray(std::string_view show_label, std::string_view quit_label);
    void remove_tray();

    // Handlers that start-up wires to the tray and the window.
    struct Handlers {
        std::function<void(std::string_view entry_id)> tray_menu;
        std::function<void()> tray_icon_clicked;
        std::function<void()> close_requested;
        // The page's web process ended, before the window loads the page again or says why not.
        std::function<void()> page_ended;
    };
    void set_handlers(Handlers handlers) { handlers_ = std::move(handlers); }

    // Unminimise, show and focus the main window (the tray's "show", a second start). A page that
    // was given up is loaded once more.
    void bring_back_main_window();

    // Runs the event loop until an exit is requested; answers the requested exit code.
    int run_event_loop();
    // The exit path, first: nothing more reaches the page (events, answers), whichever thread or
    // task still sends it, so that the window and its view can go.
    void close_page();
    void destroy_main_window();

    // ShellHost.
    void emit_event(std::string_view name, const Json& payload) override;  // any thread
    Result<void> hide_main_window() override;
    Result<void> minimize_main_window() override;
    // Only the first of request_exit and request_restart counts; the later ones change nothing.
    void request_exit(int code) override;  // any thread
    // Ends the event loop like an exit, after which the program starts itself again. Any thread.
    void request_restart();
    // True when the exit that ended the event loop was a restart.
    bool restart_requested() const { return restart_requested_.load(); }
    // True from the moment an exit or a restart is asked for. Any thread.
    bool exit_requested() const { return exit_claimed_.load(); }
    ModeWindow* mode_window() override { return window_ ? this : nullptr; }
    bool tray_available() override { return tray_ && tray_->shown(); }
    void set_page_language(std::string_view lang) override { page_language_ = lang; }

    // ModeWindow.
    Result<WindowPosition> outer_position() override;
    Result<PhysicalSize> outer_size() override;
    std::optional<MonitorArea> current_monitor() override;
    Result<void> set_min_size(std::optional<LogicalSize> size) override;
    Result<void> set_max_size(std::optional<LogicalSize> size) override;
    Result<void> set_size(LogicalSize size) override;
    Result<void> set_position(WindowPosition position) override;
    Result<void> set_always_on_top(bool on_top) override;

  private:
    class Answers;
    class Reply;

    static gboolean on_script_message(WebKitUserContentManager*, JSCValue* message,
                                      WebKitScriptMessageReply* reply, gpointer self);
    static gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                     WebKitPolicyDecisionType type, gpointer self);
    static gboolean on_delete_event(GtkWidget*, GdkEvent*, gpointer self);
    static gboolean on_button_press(GtkWidget*, GdkEventButton* event, gpointer self);
    static gboolean on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self);
    static void on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self);
    static void on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                          gpointer self);
    static void on_page_shown(GObject* view, GAsyncResult* result, gpointer self);
    static void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self);
    static void on_scheme_request(WebKitURISchemeRequest* request, gpointer self);

    void tray_lost();
    // The window's close, by the window manager or the page's own request: see close_action.
    void request_close();
    bool page_listens_for_close() const;
    // Runs `script`, which delivers `event`, in the page while the page listens for the event.
    // Any thread.
    void deliver_event(std::string event, std::string script);
    void load_page();
    // The sentence in the page's place, in the page's language.
    void show_page_lost();
    void end_event_loop(int code, bool restart);
    void handle_message(std::string text, const std::shared_ptr<Reply>& reply);
    Result<Json> run_shell_operation(std::string_view name, const Json& args);
    // The updater's operations answer later; false when `name` is not one of them.
    bool run_updater_operation(std::string_view name, const Json& args, const std::shared_ptr<Reply>& reply);
    bool showing_own_document() const;
    int scale() const;
    void apply_size_hints();

    const BuiltinContext& context_;
    Dispatcher* dispatcher_ = nullptr;
    PageUpdater* updater_ = nullptr;
    Handlers handlers_;
    std::string token_;

    WebKitWebContext* web_context_ = nullptr;
    WebKitUserContentManager* content_manager_ = nullptr;
    GtkWidget* window_ = nullptr;
    // Holds the view, and the sentence that takes its place when the page cannot come back.
    GtkWidget* stack_ = nullptr;
    GtkWidget* page_lost_ = nullptr;
    WebKitWebView* view_ = nullptr;
    std::shared_ptr<StatusNotifierTray> tray_;

    // Event listeners of the page now shown: id to event name.
    std::map<std::uint64_t, std::string> listeners_;
    std::uint64_t next_listener_ = 1;

    // The page's web process ended: how often the page came back.
    PageRecovery recovery_;
    // What the page said it remembers for a close, and the language it last showed.
    std::optional<CloseChoice> close_choice_;
    std::string page_language_;
    // A close that waits for the page to listen.
    bool close_held_ = false;

    std::optional<LogicalSize> min_size_;
    std::optional<LogicalSize> max_size_;
    // The size the program gave the window last.
    std::optional<LogicalSize> size_;
    // A size asked for and not yet confirmed by the window system.
    std::optional<LogicalSize> pending_size_;

    struct Press {
        guint button;
        gint x_root, y_root;
        guint32 time;
    };
    std::optional<Press> last_press_;

    std::string icon_path_;
    std::string tray_icon_theme_path_;
    std::atomic<bool> exit_claimed_{false};
    std::atomic<int> exit_code_{0};
    std::atomic<bool> exit_requested_{false};
    std::atomic<bool> restart_requested_{false};
    std::atomic<bool> page_closed_{false};
    // The answers owed to the page; the page's replies hold it weakly.
    std::shared_ptr<Answers> answers_;
    GMainLoop* loop_ = nullptr;
    bool announce_first_paint_ = false;
    // Cancels the page's answer about its first paint when the window goes first.
    GCancellable* first_paint_ = nullptr;
};

}  // namespace kavro
