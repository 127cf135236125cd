#include "shell/window_host.h"

#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <utility>
#include <vector>

#include "commands/dispatcher.h"
#include "platform/main_thread.h"
#include "shell/bridge_script.h"
#include "update/page_updater.h"
#include "update/update_messages.h"

namespace kavro {
namespace {

// Texts of the host's own refusals, beside kUnreadableMessage.
constexpr std::string_view kNotOwnPage = "Commands are answered only for the page of the main window.";
constexpr std::string_view kNoAnswer = "The command ended without an answer.";
constexpr std::string_view kWindowNotShown = "The main window is not shown.";

std::string random_token() {
    std::array<unsigned char, 16> bytes{};
    std::size_t filled = 0;
    while (filled < bytes.size()) {
        ssize_t n = getrandom(bytes.data() + filled, bytes.size() - filled, 0);
        if (n > 0) filled += static_cast<std::size_t>(n);
    }
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

bool has_prefix(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

// An address of our own origin: "kavro://kavro.localhost" followed by nothing, "/", "?" or "#".
bool is_own_address(std::string_view uri) {
    if (!has_prefix(uri, kPageOrigin)) return false;
    std::string_view rest = uri.substr(kPageOrigin.size());
    return rest.empty() || rest.front() == '/' || rest.front() == '?' || rest.front() == '#';
}

// A string of the page, whole, with each lone surrogate half in it as U+FFFD. Its UTF-8 form
// from WebKit ends at the first lone half, and its C string form at the first NUL, so that what
// follows would go unread; its JSON form is whole, and writes a lone half as an escape, which is
// then mended.
std::string message_text(JSCValue* message) {
    char* json = jsc_value_to_json(message, 0);
    if (json == nullptr) return {};
    std::string literal(json);
    g_free(json);
    mend_lone_surrogate_escapes(literal);
    auto text = parse_json(literal);
    return text && text->is_string() ? text->get<std::string>() : std::string();
}

}  // namespace

// The answers owed to the page, on the main thread. Every answer, a value's JSON or a failure's
// words, goes back as the reply's text, which the page's bridge turns into the call's result: the
// host makes no JavaScript value, so it needs no JavaScript context in this process. The context a
// message comes in is the web view's, kept only while it hands the message over: a reference kept
// for a later answer was then often the last one, and letting go of it from an answer's job took
// down that context's whole virtual machine there; a context of the host's own, beside the web
// view's, kept the view's messages from coming at all when it was made before the first one.
class WindowHost::Answers {
  public:
    Answers() = default;
    Answers(const Answers&) = delete;
    Answers& operator=(const Answers&) = delete;
    ~Answers() { release_all(); }

    // Keeps `reply` until it is answered; answers the number that names it.
    std::uint64_t keep(WebKitScriptMessageReply* reply) {
        const std::uint64_t id = next_++;
        owed_.emplace(id, webkit_script_message_reply_ref(reply));
        return id;
    }

    // Gives the answer `id` is owed, once: a value (JSON text) or an error message. Nothing for an
    // answer already given or let go of; once the page is closed the reply is let go of unanswered.
    // The only place the page's answers reach WebKit: every one goes as bridge_answer_text makes
    // it, whole and UTF-8 whatever the words it carries.
    void give(std::uint64_t id, bool ok, const std::string& text) {
        auto it = owed_.find(id);
        if (it == owed_.end()) return;
        WebKitScriptMessageReply* reply = it->second;
        owed_.erase(it);
        if (!closed_)
            webkit_script_message_reply_return_error_message(reply, bridge_answer_text(ok, text).c_str());
        webkit_script_message_reply_unref(reply);
    }

    // From now on nothing more is answered.
    void close() { closed_ = true; }

    // Lets go of every answer still owed, while the web view is there: it settles them itself.
    void release_all() {
        auto owed = std::exchange(owed_, {});
        for (const auto& [id, reply] : owed) webkit_script_message_reply_unref(reply);
    }

  private:
    std::map<std::uint64_t, WebKitScriptMessageReply*> owed_;
    std::uint64_t next_ = 1;
    bool closed_ = false;
};

// One answer owed to the page, held by whoever works it out, on any thread. Answered at most once;
// an answer that never comes is given as an error when the last owner lets go, so the page's
// promise always settles. The answer itself is given on the main thread, by the host's answers
// while there are any.
class WindowHost::Reply {
  public:
    Reply(std::weak_ptr<Answers> answers, std::uint64_t id) : answers_(std::move(answers)), id_(id) {}
    Reply(const Reply&) = delete;
    Reply& operator=(const Reply&) = delete;
    ~Reply() {
        if (!answered_.exchange(true)) give(false, std::string(kNoAnswer));
    }

    // Any thread.
    void answer(const Result<Json>& result) {
        if (answered_.exchange(true)) return;
        if (result.has_value()) return give(true, dump_compact(result.value()));
        give(false, result.message());
    }

  private:
    void give(bool ok, std::string text) {
        post_to_main_loop([answers = answers_, id = id_, ok, text = std::move(text)] {
            if (auto owner = answers.lock()) owner->give(id, ok, text);
        });
    }

    std::weak_ptr<Answers> answers_;
    std::uint64_t id_;
    std::atomic<bool> answered_{false};
};

WindowHost::WindowHost(const BuiltinContext& context) : context_(context), token_(random_token()) {}

WindowHost::~WindowHost() {
    remove_tray();
    destroy_main_window();
    answers_.reset();
    if (loop_) g_main_loop_unref(loop_);
}

void WindowHost::create_main_window(bool automation) {
    const WindowConfig& config = context_.window;
    if (!answers_) answers_ = std::make_shared<Answers>();

    // The page's storage lives beside the program's own data.
    std::string data_dir =
        std::string(g_get_user_data_dir()) + "/" + std::string(context_.identity.identifier) + "/webview";
    std::string cache_dir =
        std::string(g_get_user_cache_dir()) + "/" + std::string(context_.identity.identifier) + "/webview";
    WebKitWebsiteDataManager* data = webkit_website_data_manager_new(
        "base-data-directory", data_dir.c_str(), "base-cache-directory", cache_dir.c_str(), nullptr);
    web_context_ = webkit_web_context_new_with_website_data_manager(data);
    g_object_unref(data);

    const std::string scheme(kPageScheme);
    webkit_web_context_register_uri_scheme(web_context_, scheme.c_str(), &WindowHost::on_scheme_request, this,
                                           nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(web_context_);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme.c_str());
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme.c_str());

    if (automation) {
        webkit_web_context_set_automation_allowed(web_context_, TRUE);
        g_signal_connect(web_context_, "automation-started", G_CALLBACK(&WindowHost::on_automation_started),
                         this);
    }

    content_manager_ = webkit_user_content_manager_new();
    const std::string handler(kBridgeHandlerName);
    webkit_user_content_manager_register_script_message_handler_with_reply(content_manager_, handler.c_str(),
                                                                           nullptr);
    g_signal_connect(content_manager_, ("script-message-with-reply-received::" + handler).c_str(),
                     G_CALLBACK(&WindowHost::on_script_message), this);
    const std::string script = bridge_user_script(token_, "linux");
    WebKitUserScript* user_script =
        webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content_manager_, user_script);
    webkit_user_script_unref(user_script);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    webkit_settings_set_javascript_can_open_windows_automatically(settings, FALSE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, automation);
    // The page is a small fixed-size window of flat 2D content: painting it on the CPU costs a few
    // milliseconds per change, while GPU compositing keeps a texture for every layer and, on
    // machines that render GL in software, compiles shaders for each of the page's gradients and
    // filters, which more than doubled the web process's memory. A driven window keeps WebKit's
    // default, since the driver's screenshots never complete without compositing.
    if (!automation)
        webkit_settings_set_hardware_acceleration_policy(settings, WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);

    view_ = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", web_context_,
                                         "user-content-manager", content_manager_, "settings", settings,
                                         "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    g_object_unref(settings);
    g_signal_connect(view_, "decide-policy", G_CALLBACK(&WindowHost::on_decide_policy), this);
    g_signal_connect(view_, "load-changed", G_CALLBACK(&WindowHost::on_load_changed), this);
    g_signal_connect(view_, "web-process-terminated", G_CALLBACK(&WindowHost::on_web_process_terminated),
                     this);
    g_signal_connect(view_, "button-press-event", G_CALLBACK(&WindowHost::on_button_press), this);
    // The page (window.close) or the driver asking the view to close is a close request too.
    g_signal_connect(view_, "close", G_CALLBACK(+[](WebKitWebView*, gpointer self) {
                         static_cast<WindowHost*>(self)->request_close();
                     }),
                     this);

    window_ = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(window_);
    gtk_window_set_title(window, std::string(config.title).c_str());
    gtk_window_set_decorated(window, config.decorations);
    gtk_window_set_default_size(window, config.width, config.height);
    gtk_window_set_keep_above(window, config.always_on_top);
    gtk_window_set_skip_taskbar_hint(window, config.skip_taskbar);
    min_size_ = LogicalSize{config.min_width, config.min_height};
    size_ = LogicalSize{config.width, config.height};
    apply_size_hints();
    if (!icon_path_.empty()) gtk_window_set_icon_from_file(window, icon_path_.c_str(), nullptr);
    stack_ = gtk_stack_new();
    gtk_container_add(GTK_CONTAINER(stack_), GTK_WIDGET(view_));
    gtk_container_add(GTK_CONTAINER(window_), stack_);
    g_signal_connect(window_, "delete-event", G_CALLBACK(&WindowHost::on_delete_event), this);
    g_signal_connect(window_, "configure-event", G_CALLBACK(&WindowHost::on_configure), this);

    load_page();
    if (config.visible) gtk_widget_show_all(window_);
    if (config.focus) gtk_window_present(window);
}

void WindowHost::destroy_main_window() {
    if (first_paint_) {
        g_cancellable_cancel(first_paint_);
        g_clear_object(&first_paint_);
    }
    if (answers_) answers_->release_all();
    if (window_) {
        gtk_widget_destroy(window_);
        window_ = nullptr;
        stack_ = nullptr;
        page_lost_ = nullptr;
        view_ = nullptr;
    }
    if (content_manager_) {
        g_object_unref(content_manager_);
        content_manager_ = nullptr;
    }
    if (web_context_) {
        g_object_unref(web_context_);
        web_context_ = nullptr;
    }
}

// ---- Tray ----

namespace {

// The name the install gives the icon in the desktop's icon theme (hicolor).
constexpr std::string_view kTrayIconName = "kavro";

// An entry of the tray's menu. Released from any thread; it only names its entry.
class MenuTrayEntry final : public TrayEntry {
  public:
    MenuTrayEntry(std::weak_ptr<StatusNotifierTray> tray, std::string id)
        : tray_(std::move(tray)), id_(std::move(id)) {}
    Result<void> set_label(std::string_view label) override {
        if (auto tray = tray_.lock()) tray->set_label(id_, label);
        return ok();
    }
    Result<void> set_menu_right_to_left(bool right_to_left) override {
        if (auto tray = tray_.lock()) tray->set_right_to_left(right_to_left);
        return ok();
    }

  private:
    std::weak_ptr<StatusNotifierTray> tray_;
    std::string id_;
};

}  // namespace

Result<WindowHost::TrayEntries> WindowHost::create_tray(std::string_view show_label,
                                                        std::string_view quit_label) {
    remove_tray();
    TrayIconSetup setup;
    setup.id = std::string(context_.identity.package_name);
    setup.title = std::string(context_.identity.product_name);
    setup.icon_name = std::string(kTrayIconName);
    setup.icon_theme_path = tray_icon_theme_path_;
    setup.entries = {{"show", std::string(show_label)}, {"quit", std::string(quit_label)}};
    setup.on_entry = [this](std::string_view id) {
        if (handlers_.tray_menu) handlers_.tray_menu(id);
    };
    setup.on_activate = [this] {
        if (handlers_.tray_icon_clicked) handlers_.tray_icon_clicked();
    };
    setup.on_shown_changed = [this](bool shown) {
        if (!shown) tray_lost();
    };
    tray_ = StatusNotifierTray::create(std::move(setup));
    TrayEntries entries;
    entries.show = std::make_shared<MenuTrayEntry>(tray_, "show");
    entries.quit = std::make_shared<MenuTrayEntry>(tray_, "quit");
    return entries;
}

void WindowHost::remove_tray() {
    tray_.reset();
}

// A window hidden in the tray has no other way back once the tray is gone: it comes back
// minimised, as closing leaves it where there is no tray.
void WindowHost::tray_lost() {
    if (!window_ || gtk_widget_get_visible(window_)) return;
    gtk_window_iconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
}

// ---- Event loop and exit ----

int WindowHost::run_event_loop() {
    if (!loop_) loop_ = g_main_loop_new(nullptr, FALSE);
    if (!exit_requested_.load()) g_main_loop_run(loop_);
    return exit_code_.load();
}

void WindowHost::close_page() {
    page_closed_.store(true);
    if (answers_) answers_->close();
    listeners_.clear();
}

void WindowHost::request_restart() {
    end_event_loop(0, true);
}

void WindowHost::request_exit(int code) {
    end_event_loop(code, false);
}

// The first request to end decides how the program ends: a quit asked for while an update was
// still installing stays a quit, and an update's restart asked for first is not turned into a
// plain exit by a signal that follows it.
void WindowHost::end_event_loop(int code, bool restart) {
    bool claimed = false;
    if (!exit_claimed_.compare_exchange_strong(claimed, true)) return;
    exit_code_.store(code);
    restart_requested_.store(restart);
    exit_requested_.store(true);
    post_to_main_loop([this] {
        if (loop_) g_main_loop_quit(loop_);
    });
}

// ---- Window ----

void WindowHost::bring_back_main_window() {
    if (!window_) return;
    // The user asks for the window anew: a page given up gets another chance.
    if (recovery_.given_up()) {
        recovery_.reset();
        std::fprintf(stderr, "kavro: the window is asked for again; loading its page again\n");
        std::fflush(stderr);
        gtk_stack_set_visible_child(GTK_STACK(stack_), GTK_WIDGET(view_));
        load_page();
    }
    gtk_window_deiconify(GTK_WINDOW(window_));
    gtk_widget_show(window_);
    gtk_window_present(GTK_WINDOW(window_));
}

Result<void> WindowHost::hide_main_window() {
    if (!window_) return fail(std::string(kWindowNotShown));
    gtk_widget_hide(window_);
    return ok();
}

Result<void> WindowHost::minimize_main_window() {
    if (!window_) return fail(std::string(kWindowNotShown));
    gtk_window_iconify(GTK_WINDOW(window_));
    return ok();
}

int WindowHost::scale() const {
    return window_ ? std::max(1, gtk_widget_get_scale_factor(window_)) : 1;
}

Result<WindowPosition> WindowHost::outer_position() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return fail(std::string(kWindowNotShown));
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return WindowPosition{frame.x * scale(), frame.y * scale()};
}

Result<PhysicalSize> WindowHost::outer_size() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return fail(std::string(kWindowNotShown));
    // The window system confirms a new size later; until then the size asked for is the size.
    if (pending_size_) return PhysicalSize{pending_size_->width * scale(), pending_size_->height * scale()};
    GdkRectangle frame{};
    gdk_window_get_frame_extents(gdk, &frame);
    return PhysicalSize{frame.width * scale(), frame.height * scale()};
}

std::optional<MonitorArea> WindowHost::current_monitor() {
    GdkWindow* gdk = window_ ? gtk_widget_get_window(window_) : nullptr;
    if (!gdk) return std::nullopt;
    GdkMonitor* monitor = gdk_display_get_monitor_at_window(gdk_window_get_display(gdk), gdk);
    if (!monitor) return std::nullopt;
    GdkRectangle area{};
    gdk_monitor_get_geometry(monitor, &area);
    const int s = std::max(1, gdk_monitor_get_scale_factor(monitor));
    return MonitorArea{{area.x * s, area.y * s}, {area.width * s, area.height * s}};
}

void WindowHost::apply_size_hints() {
    if (!window_) return;
    GdkGeometry geometry{};
    int mask = 0;
    if (min_size_) {
        geometry.min_width = min_size_->width;
        geometry.min_height = min_size_->height;
        mask |= GDK_HINT_MIN_SIZE;
    }
    if (max_size_) {
        geometry.max_width = max_size_->width;
        geometry.max_height = max_size_->height;
        mask |= GDK_HINT_MAX_SIZE;
    }
    // A window the user may not resize is held at its size by equal limits; GTK's own handling
    // of non-resizable windows would also refuse the program's size changes.
    if (!context_.window.resizable && size_) {
        geometry.min_width = geometry.max_width = size_->width;
        geometry.min_height = geometry.max_height = size_->height;
        mask |= GDK_HINT_MIN_SIZE | GDK_HINT_MAX_SIZE;
    }
    gtk_window_set_geometry_hints(GTK_WINDOW(window_), nullptr, &geometry, static_cast<GdkWindowHints>(mask));
}

Result<void> WindowHost::set_min_size(std::optional<LogicalSize> size) {
    if (!window_) return fail(std::string(kWindowNotShown));
    min_size_ = size;
    apply_size_hints();
    return ok();
}

Result<void> WindowHost::set_max_size(std::optional<LogicalSize> size) {
    if (!window_) return fail(std::string(kWindowNotShown));
    max_size_ = size;
    apply_size_hints();
    return ok();
}

Result<void> WindowHost::set_size(LogicalSize size) {
    if (!window_) return fail(std::string(kWindowNotShown));
    if (size.width <= 0 || size.height <= 0) return fail("invalid window size");
    pending_size_ = size;
    size_ = size;
    apply_size_hints();
    gtk_window_resize(GTK_WINDOW(window_), size.width, size.height);
    return ok();
}

Result<void> WindowHost::set_position(WindowPosition position) {
    if (!window_) return fail(std::string(kWindowNotShown));
    gtk_window_move(GTK_WINDOW(window_), position.x / scale(), position.y / scale());
    return ok();
}

Result<void> WindowHost::set_always_on_top(bool on_top) {
    if (!window_) return fail(std::string(kWindowNotShown));
    gtk_window_set_keep_above(GTK_WINDOW(window_), on_top);
    return ok();
}

gboolean WindowHost::on_configure(GtkWidget*, GdkEventConfigure* event, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (host->pending_size_ && event->width == host->pending_size_->width &&
        event->height == host->pending_size_->height)
        host->pending_size_.reset();
    return FALSE;
}

gboolean WindowHost::on_delete_event(GtkWidget*, GdkEvent*, gpointer self) {
    static_cast<WindowHost*>(self)->request_close();
    return TRUE;  // the window stays open: hiding or ending is the close choice's
}

bool WindowHost::page_listens_for_close() const {
    if (!showing_own_document()) return false;
    return std::any_of(listeners_.begin(), listeners_.end(),
                       [](const auto& listener) { return listener.second == "close-requested"; });
}

void WindowHost::request_close() {
    const CloseAction action = close_action({.page_listens = page_listens_for_close(),
                                             .page_given_up = recovery_.given_up(),
                                             .choice = close_choice_,
                                             .tray_shown = tray_available()});
    close_held_ = action == CloseAction::wait_for_page;
    switch (action) {
        case CloseAction::ask_page:
            if (handlers_.close_requested) handlers_.close_requested();
            return;
        case CloseAction::wait_for_page:
            return;
        case CloseAction::hide_to_tray:
            (void)hide_main_window();
            return;
        case CloseAction::minimize:
            (void)minimize_main_window();
            return;
        case CloseAction::exit:
            request_exit(0);
            return;
    }
}

gboolean WindowHost::on_button_press(GtkWidget*, GdkEventButton* event, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (event->type == GDK_BUTTON_PRESS)
        host->last_press_ = Press{event->button, static_cast<gint>(event->x_root),
                                  static_cast<gint>(event->y_root), event->time};
    return FALSE;
}

// ---- Documents ----

void WindowHost::on_scheme_request(WebKitURISchemeRequest* request, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    const DocumentServing serving{std::string(kPageOrigin), host->context_.content_security_policy};
    static const DocumentTable no_documents{};
    const DocumentTable& table = host->context_.documents ? *host->context_.documents : no_documents;
    DocumentResponse response =
        serve_document_request(table, webkit_uri_scheme_request_get_uri(request), serving);

    GBytes* bytes = g_bytes_new(response.body.data(), response.body.size());
    GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
    WebKitURISchemeResponse* answer =
        webkit_uri_scheme_response_new(stream, static_cast<gint64>(response.body.size()));
    webkit_uri_scheme_response_set_status(answer, static_cast<guint>(response.status), nullptr);
    webkit_uri_scheme_response_set_content_type(answer, response.content_type.c_str());
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    for (const auto& [name, value] : response.headers)
        soup_message_headers_append(headers, name.c_str(), value.c_str());
    soup_message_headers_append(headers, "Content-Type", response.content_type.c_str());
    webkit_uri_scheme_response_set_http_headers(answer, headers);  // takes the headers
    webkit_uri_scheme_request_finish_with_response(request, answer);
    g_object_unref(answer);
    g_object_unref(stream);
    g_bytes_unref(bytes);
}

gboolean WindowHost::on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                                      WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
        // No second window: links that leave the page open in the browser through open_checkout.
        webkit_policy_decision_ignore(decision);
        return TRUE;
    }
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) {
        WebKitNavigationAction* action = webkit_navigation_policy_decision_get_navigation_action(
            WEBKIT_NAVIGATION_POLICY_DECISION(decision));
        const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
        if (!uri || !is_own_address(uri)) {
            webkit_policy_decision_ignore(decision);
            return TRUE;
        }
    }
    return FALSE;
}

namespace {

// Answers once the page shows text, and two frames later: the first that holds it, and one more,
// by which that one has left the page for the window.
constexpr std::string_view kPageShownScript = R"JS(
await new Promise((resolve) => {
  const shown = () => document.body !== null && document.body.innerText.trim() !== '';
  if (shown()) return resolve();
  const watch = new MutationObserver(() => {
    if (!shown()) return;
    watch.disconnect();
    resolve();
  });
  watch.observe(document, { childList: true, subtree: true, characterData: true });
});
await new Promise((resolve) => requestAnimationFrame(() => requestAnimationFrame(resolve)));
return true;
)JS";

// Whether what the window shows on the screen now has more than one colour.
bool shows_more_than_one_colour(GtkWidget* window) {
    GdkWindow* drawn = gtk_widget_get_window(window);
    if (drawn == nullptr) return false;
    GdkPixbuf* picture =
        gdk_pixbuf_get_from_window(drawn, 0, 0, gdk_window_get_width(drawn), gdk_window_get_height(drawn));
    if (picture == nullptr) return false;
    const int width = gdk_pixbuf_get_width(picture);
    const int height = gdk_pixbuf_get_height(picture);
    const int channels = gdk_pixbuf_get_n_channels(picture);
    const int stride = gdk_pixbuf_get_rowstride(picture);
    const guchar* pixels = gdk_pixbuf_read_pixels(picture);
    bool more = false;
    for (int y = 0; y < height && !more; ++y)
        for (int x = 0; x < width && !more; ++x)
            more = !std::equal(pixels, pixels + channels, pixels + y * stride + x * channels);
    g_object_unref(picture);
    return more;
}

void announce_when_shown(GdkFrameClock* clock, gpointer window) {
    if (!shows_more_than_one_colour(GTK_WIDGET(window))) return;
    g_signal_handlers_disconnect_by_func(clock, reinterpret_cast<gpointer>(&announce_when_shown), window);
    std::printf("kavro: the page has painted\n");
    std::fflush(stdout);
}

}  // namespace

void WindowHost::on_load_changed(WebKitWebView*, WebKitLoadEvent event, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    // A new document has its own listeners.
    if (event == WEBKIT_LOAD_COMMITTED) host->listeners_.clear();
    if (event != WEBKIT_LOAD_FINISHED || !host->announce_first_paint_ || host->first_paint_ ||
        !host->showing_own_document())
        return;
    host->first_paint_ = g_cancellable_new();
    webkit_web_view_call_async_javascript_function(
        host->view_, kPageShownScript.data(), static_cast<gssize>(kPageShownScript.size()), nullptr, nullptr,
        nullptr, host->first_paint_, &WindowHost::on_page_shown, host);
}

void WindowHost::load_page() {
    webkit_web_view_load_uri(view_, std::string(context_.window.url).c_str());
}

namespace {

const char* termination_text(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "went over its memory limit";
        case WEBKIT_WEB_PROCESS_TERMINATED_BY_API:
            return "was ended";
        case WEBKIT_WEB_PROCESS_CRASHED:
            break;
    }
    return "ended unexpectedly";
}

}  // namespace

// WebKit starts no new web process by itself, and the window would keep the old process's last
// picture and hear nothing: the page is loaded again, which starts one, and comes back as at a
// reload.
void WindowHost::on_web_process_terminated(WebKitWebView*, WebKitWebProcessTerminationReason reason,
                                           gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (host->page_closed_.load() || host->exit_requested() || !host->view_) return;
    // The page's listeners went with it; its next document listens anew.
    host->listeners_.clear();
    if (host->handlers_.page_ended) host->handlers_.page_ended();
    const long long window = PageRecovery::kReloadWindow.count();
    if (host->recovery_.may_reload(PageRecovery::Clock::now())) {
        std::fprintf(
            stderr, "kavro: the page's web process %s; loading the page again (%d of %d within %lld s)\n",
            termination_text(reason), host->recovery_.recent_reloads(), PageRecovery::kReloadLimit, window);
        std::fflush(stderr);
        // Loaded once WebKit is done with the ended process.
        g_idle_add(
            +[](gpointer data) -> gboolean {
                auto* host = static_cast<WindowHost*>(data);
                if (host->view_ && !host->page_closed_.load()) host->load_page();
                return G_SOURCE_REMOVE;
            },
            host);
        return;
    }
    std::fprintf(stderr,
                 "kavro: the page's web process %s after %d reloads within %lld s; the window says so in the "
                 "page's place\n",
                 termination_text(reason), PageRecovery::kReloadLimit, window);
    std::fflush(stderr);
    host->close_held_ = false;
    host->show_page_lost();
}

void WindowHost::show_page_lost() {
    if (!stack_) return;
    std::string lang = page_language_;
    if (lang.empty()) {
        std::vector<std::string> locales;
        for (const gchar* const* name = g_get_language_names(); *name; ++name) locales.emplace_back(*name);
        lang = language_of_locales(locales);
    }
    if (!page_lost_) {
        page_lost_ = gtk_label_new(nullptr);
        GtkLabel* label = GTK_LABEL(page_lost_);
        gtk_label_set_line_wrap(label, TRUE);
        gtk_label_set_justify(label, GTK_JUSTIFY_CENTER);
        gtk_label_set_max_width_chars(label, 32);
        gtk_widget_set_margin_start(page_lost_, 24);
        gtk_widget_set_margin_end(page_lost_, 24);
        gtk_container_add(GTK_CONTAINER(stack_), page_lost_);
    }
    gtk_label_set_text(GTK_LABEL(page_lost_), std::string(page_lost_message(lang)).c_str());
    gtk_widget_show(page_lost_);
    gtk_stack_set_visible_child(GTK_STACK(stack_), page_lost_);
}

void WindowHost::on_page_shown(GObject* view, GAsyncResult* result, gpointer self) {
    GError* error = nullptr;
    JSCValue* value =
        webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
    if (value) g_object_unref(value);
    if (error) {
        // The window went, or the page was replaced before it showed: nothing was painted to tell.
        g_error_free(error);
        return;
    }
    auto* host = static_cast<WindowHost*>(self);
    GdkFrameClock* clock = host->window_ ? gtk_widget_get_frame_clock(host->window_) : nullptr;
    if (!clock) return;
    // The page's frame reaches the window from the web process in its own time, a frame or more
    // after the page has it: said once a frame that the window has drawn shows more than one colour.
    // A frame that the web process delivers later draws the window again.
    g_signal_connect_object(clock, "after-paint", G_CALLBACK(&announce_when_shown), host->window_,
                            G_CONNECT_DEFAULT);
    gtk_widget_queue_draw(host->window_);
}

void WindowHost::on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "kavro");
    webkit_application_info_set_version(info, static_cast<guint64>(host->context_.identity.version_major),
                                        static_cast<guint64>(host->context_.identity.version_minor),
                                        static_cast<guint64>(host->context_.identity.version_patch));
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    // The driver works on the one window there is.
    g_signal_connect(session, "create-web-view",
                     G_CALLBACK(+[](WebKitAutomationSession*, gpointer data) -> WebKitWebView* {
                         return static_cast<WindowHost*>(data)->view_;
                     }),
                     host);
}

// ---- Bridge ----

bool WindowHost::showing_own_document() const {
    const char* uri = view_ ? webkit_web_view_get_uri(view_) : nullptr;
    return uri && is_own_address(uri);
}

gboolean WindowHost::on_script_message(WebKitUserContentManager*, JSCValue* message,
                                       WebKitScriptMessageReply* reply, gpointer self) {
    auto* host = static_cast<WindowHost*>(self);
    if (!host->answers_) host->answers_ = std::make_shared<Answers>();
    auto pending = std::make_shared<Reply>(host->answers_, host->answers_->keep(reply));
    if (!jsc_value_is_string(message)) {
        pending->answer(fail(std::string(kUnreadableMessage)));
        return TRUE;
    }
    host->handle_message(message_text(message), pending);
    return TRUE;
}

void WindowHost::handle_message(std::string text, const std::shared_ptr<Reply>& reply) {
    auto message = read_page_message(std::move(text));
    if (!message) return reply->answer(std::move(message).error());
    const auto& [token, kind, name, args] = *message;
    // Only the top frame's script knows the token; only our own documents get answers.
    if (token != token_ || !showing_own_document()) return reply->answer(fail(std::string(kNotOwnPage)));
    if (!args.is_object())
        return reply->answer(fail("invalid args for command " + quoted_excerpt(name) +
                                  ": the arguments must be a JSON object"));

    if (kind == "plugin") {
        if (run_updater_operation(name, args, reply)) return;
        reply->answer(run_shell_operation(name, args));
        // A close that waited for the page reaches it once it listens, behind the answer that
        // lets it hear; the page takes that answer in only a moment after the next script runs.
        if (close_held_ && page_listens_for_close()) {
            close_held_ = false;
            deliver_event("close-requested", event_delivery_script("\"close-requested\"", "null", true));
        }
        return;
    }
    if (kind != "invoke") return reply->answer(fail(std::string(kUnreadableMessage)));
    if (!dispatcher_ ||
        !dispatcher_->invoke(name, args, [reply](Result<Json> result) { reply->answer(result); }))
        reply->answer(fail(Dispatcher::not_found_text(name)));
}

bool WindowHost::run_updater_operation(std::string_view name, const Json& args,
                                       const std::shared_ptr<Reply>& reply) {
    const bool check = name == "plugin:updater|check";
    const bool install = name == "plugin:updater|download_and_install";
    const bool close = name == "plugin:resources|close";
    if (!check && !install && !close) return false;
    if (!context_.grants.allows(context_.window.label, showing_own_document(), name)) {
        reply->answer(fail(std::string(name) + " not allowed"));
        return true;
    }
    if (!updater_) {
        reply->answer(fail(std::string(update_text::kUnavailable)));
        return true;
    }
    auto answer = [reply](Result<Json> result) { reply->answer(result); };
    if (check) updater_->check(args, answer);
    if (install) updater_->download_and_install(args, answer);
    if (close) reply->answer(updater_->close(args));
    return true;
}

Result<Json> WindowHost::run_shell_operation(std::string_view name, const Json& args) {
    if (!context_.grants.allows(context_.window.label, showing_own_document(), name))
        return fail(std::string(name) + " not allowed");
    if (name == "plugin:app|version") return Json(std::string(context_.identity.version));
    if (name == "plugin:event|listen") {
        auto event = get_string(args, "event");
        if (!event) return fail("invalid args `event` for command plugin:event|listen");
        const std::uint64_t id = next_listener_++;
        listeners_.emplace(id, *event);
        return Json(id);
    }
    if (name == "plugin:event|unlisten") {
        auto id = get_uint(args, "eventId");
        if (!id) return fail("invalid args `eventId` for command plugin:event|unlisten");
        listeners_.erase(*id);
        return Json(nullptr);
    }
    if (name == "plugin:window|set_always_on_top") {
        auto value = get_bool(args, "value");
        if (!value) return fail("invalid args `value` for command plugin:window|set_always_on_top");
        KAVRO_TRY_VOID(set_always_on_top(*value));
        return Json(nullptr);
    }
    if (name == "plugin:window|set_close_choice") {
        // The page's stored value as it is: one it would not follow is none.
        auto choice = args.find("choice");
        if (choice == args.end() || !(choice->is_string() || choice->is_null()))
            return fail("invalid args `choice` for command plugin:window|set_close_choice");
        close_choice_ = choice->is_string() ? close_choice_named(choice->get<std::string>()) : std::nullopt;
        return Json(nullptr);
    }
    if (name == "plugin:window|start_dragging") {
        if (!window_) return fail(std::string(kWindowNotShown));
        if (!last_press_) return fail("no mouse button is pressed on the window");
        gtk_window_begin_move_drag(GTK_WINDOW(window_), static_cast<gint>(last_press_->button),
                                   last_press_->x_root, last_press_->y_root, last_press_->time);
        return Json(nullptr);
    }
    return fail(std::string(name) + " not allowed");
}

void WindowHost::emit_event(std::string_view name, const Json& payload) {
    deliver_event(std::string(name),
                  event_delivery_script(dump_compact(Json(std::string(name))), dump_compact(payload)));
}

void WindowHost::deliver_event(std::string event, std::string script) {
    post_to_main_loop([this, event = std::move(event), script = std::move(script)] {
        if (!view_ || page_closed_.load()) return;
        bool listened = false;
        for (const auto& [id, listened_event] : listeners_) listened = listened || listened_event == event;
        if (!listened) return;
        webkit_web_view_evaluate_javascript(view_, script.c_str(), static_cast<gssize>(script.size()),
                                            nullptr, nullptr, nullptr, nullptr, nullptr);
    });
}

}  // namespace kavro
