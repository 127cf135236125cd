/*
 * Shows a tray icon over the session bus by exporting an item object and a menu object and asking
 * the watcher to take them. `create` makes the exports and subscriptions; after that, GLib
 * callbacks drive `Impl`: the watcher's name appears, the icon is registered, and the watcher is
 * asked whether a host draws it. Only when both answers are good does the icon count as shown, and
 * `on_shown_changed` hears of each change. Replies come later than the state they were asked in,
 * so they carry a generation and a question number by which outdated ones are dropped.
 */
#include "platform/status_notifier.h"

#include <gio/gio.h>

#include <algorithm>
#include <cstdio>
#include <utility>

namespace kavro {
namespace {

// This name and the next must match the interfaces in `kIntrospection`: `create` looks them up
// there by name.
constexpr const char* kItemInterface = "org.kde.StatusNotifierItem";
constexpr const char* kMenuInterface = "com.canonical.dbusmenu";
constexpr const char* kWatcherPath = "/StatusNotifierWatcher";

// A refused registration is asked again after 0.2 s, then after twice as long each time up to 5 s,
// for as long as the watcher owns its name: a watcher serves its object a moment after it takes
// its name, and that moment has no bound on a busy machine; nothing but asking again tells when it
// has passed (a watcher without a host of its own announces nothing). A host's announcement of a
// new host starts the schedule afresh.
constexpr guint kFirstRetryMs = 200;
// Doubling from 200 gives waits of 200, 400, 800, 1600 and 3200 ms; the next would be 6400 and is
// cut to this.
constexpr guint kLongestRetryMs = 5000;

// What the hosts' names start with on the bus ("org.kde.StatusNotifierHost-<pid>-<n>").
constexpr std::string_view kHostNamePrefix = "org.kde.StatusNotifierHost";
// A watcher learns that a host ended from the same bus signal as we do, and may not have acted on
// it when our first question reaches it: it is asked once more this much later.
constexpr guint kHostStateSettleMs = 500;

// The two interfaces as the hosts call them.
constexpr const char* kIntrospection = R"XML(<node>
  <interface name="org.kde.StatusNotifierItem">
    <property name="Category" type="s" access="read"/>
    <property name="Id" type="s" access="read"/>
    <property name="Title" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="WindowId" type="i" access="read"/>
    <property name="IconName" type="s" access="read"/>
    <property name="IconThemePath" type="s" access="read"/>
    <property name="IconPixmap" type="a(iiay)" access="read"/>
    <property name="OverlayIconName" type="s" access="read"/>
    <property name="OverlayIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionIconName" type="s" access="read"/>
    <property name="AttentionIconPixmap" type="a(iiay)" access="read"/>
    <property name="AttentionMovieName" type="s" access="read"/>
    <property name="ToolTip" type="(sa(iiay)ss)" access="read"/>
    <property name="ItemIsMenu" type="b" access="read"/>
    <property name="Menu" type="o" access="read"/>
    <method name="ContextMenu"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Activate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="SecondaryActivate"><arg name="x" type="i" direction="in"/><arg name="y" type="i" direction="in"/></method>
    <method name="Scroll"><arg name="delta" type="i" direction="in"/><arg name="orientation" type="s" direction="in"/></method>
    <signal name="NewTitle"/>
    <signal name="NewIcon"/>
    <signal name="NewAttentionIcon"/>
    <signal name="NewOverlayIcon"/>
    <signal name="NewToolTip"/>
    <signal name="NewStatus"><arg name="status" type="s"/></signal>
    <signal name="NewIconThemePath"><arg name="icon_theme_path" type="s"/></signal>
    <signal name="NewMenu"/>
  </interface>
  <interface name="com.canonical.dbusmenu">
    <property name="Version" type="u" access="read"/>
    <property name="TextDirection" type="s" access="read"/>
    <property name="Status" type="s" access="read"/>
    <property name="IconThemePath" type="as" access="read"/>
    <method name="GetLayout">
      <arg name="parentId" type="i" direction="in"/>
      <arg name="recursionDepth" type="i" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="revision" type="u" direction="out"/>
      <arg name="layout" type="(ia{sv}av)" direction="out"/>
    </method>
    <method name="GetGroupProperties">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="propertyNames" type="as" direction="in"/>
      <arg name="properties" type="a(ia{sv})" direction="out"/>
    </method>
    <method name="GetProperty">
      <arg name="id" type="i" direction="in"/>
      <arg name="name" type="s" direction="in"/>
      <arg name="value" type="v" direction="out"/>
    </method>
    <method name="Event">
      <arg name="id" type="i" direction="in"/>
      <arg name="eventId" type="s" direction="in"/>
      <arg name="data" type="v" direction="in"/>
      <arg name="timestamp" type="u" direction="in"/>
    </method>
    <method name="EventGroup">
      <arg name="events" type="a(isvu)" direction="in"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <method name="AboutToShow">
      <arg name="id" type="i" direction="in"/>
      <arg name="needUpdate" type="b" direction="out"/>
    </method>
    <method name="AboutToShowGroup">
      <arg name="ids" type="ai" direction="in"/>
      <arg name="updatesNeeded" type="ai" direction="out"/>
      <arg name="idErrors" type="ai" direction="out"/>
    </method>
    <signal name="ItemsPropertiesUpdated">
      <arg name="updatedProps" type="a(ia{sv})"/>
      <arg name="removedProps" type="a(ias)"/>
    </signal>
    <signal name="LayoutUpdated"><arg name="revision" type="u"/><arg name="parent" type="i"/></signal>
    <signal name="ItemActivationRequested"><arg name="id" type="i"/><arg name="timestamp" type="u"/></signal>
  </interface>
</node>)XML";

void say(const std::string& line) {
    std::fprintf(stderr, "kavro: %s\n", line.c_str());
    std::fflush(stderr);
}

// An empty icon picture list: the icon is given by name only.
GVariant* no_pixmaps() {
    // The element type is given because an empty array has no element to take it from.
    return g_variant_new_array(G_VARIANT_TYPE("(iiay)"), nullptr, 0);
}

// Whether a host's list of property names asks for this one. An empty list asks for all of them,
// which is how the menu protocol requests everything.
bool wanted(GVariant* names, const char* name) {
    if (g_variant_n_children(names) == 0) return true;
    GVariantIter iter;
    const char* each = nullptr;
    g_variant_iter_init(&iter, names);
    // "&s" lends the string from the list, so there is nothing to free, also on the early return.
    while (g_variant_iter_next(&iter, "&s", &each))
        if (g_strcmp0(each, name) == 0) return true;
    return false;
}

}  // namespace

// The tray's state and its bus callbacks. Its address is handed to GDBus and to timers as plain
// user data, so the object must stay where it is, and the destructor must withdraw everything that
// could still call it.
struct StatusNotifierTray::Impl {
    // The order of `entries` gives the menu ids, so entries must not be moved, added or removed
    // while a host may hold ids; only labels change after `create`.
    TrayIconSetup setup;
    GDBusConnection* bus = nullptr;
    GDBusNodeInfo* introspection = nullptr;
    // For this and the other source, watch and subscription ids below, 0 means that there is
    // nothing to undo.
    guint item_registration = 0;
    guint menu_registration = 0;
    guint watch = 0;
    guint host_signals = 0;
    guint watcher_properties = 0;
    guint host_names = 0;
    // Set while a retry is waiting; the timer clears it when it fires.
    guint retry = 0;
    guint settle = 0;
    // The delay the next retry will use, already doubled for the one that is waiting.
    guint retry_ms = kFirstRetryMs;
    // Raised whenever the host changes; an answer to an older registration is not this host's.
    guint64 host_generation = 0;
    // Whether the watcher's bus name has an owner. It says nothing about a host that draws; that
    // is `host_drawing`.
    bool host_there = false;
    // A registration call is out. At most one is out at a time; `on_registered` clears this.
    bool registering = false;
    // The watcher took the icon, and says a host that draws it is registered with it (a watcher
    // alone shows nothing: a window hidden "in the tray" would have no way back).
    bool registered = false;
    bool host_drawing = false;
    // The watcher has answered since the icon registered; a later answer that changes nothing
    // says nothing.
    bool drawing_known = false;
    // Only the answer to the latest question counts: answers may come in any order.
    guint64 drawing_question = 0;
    // Goes with each asynchronous call, so that the destructor can end them all at once.
    GCancellable* cancellable = nullptr;
    // The value last told to `on_shown_changed`; `set_shown` alone writes it.
    bool shown = false;
    // Keeps the absence message from repeating. It is cleared when the icon shows, when a watcher
    // appears and when a shown icon is lost.
    bool absence_told = false;
    bool right_to_left = false;
    // The layout's version as hosts see it, raised when they have to fetch the menu anew. A new
    // label does not raise it, since its value is sent with the signal.
    guint32 revision = 1;

    // The calls are cancelled first: a callback that still runs after this sees the cancelled
    // error and returns without touching this object.
    ~Impl() {
        if (cancellable) {
            g_cancellable_cancel(cancellable);
            g_object_unref(cancellable);
        }
        if (retry) g_source_remove(retry);
        if (settle) g_source_remove(settle);
        if (watch) g_bus_unwatch_name(watch);
        // The ids belong to the connection, so they are given back before the reference to it. The
        // session connection is shared within the process and may live on; a subscription left on
        // it would call into a deleted object.
        if (bus) {
            if (host_signals) g_dbus_connection_signal_unsubscribe(bus, host_signals);
            if (watcher_properties) g_dbus_connection_signal_unsubscribe(bus, watcher_properties);
            if (host_names) g_dbus_connection_signal_unsubscribe(bus, host_names);
            if (item_registration) g_dbus_connection_unregister_object(bus, item_registration);
            if (menu_registration) g_dbus_connection_unregister_object(bus, menu_registration);
            g_object_unref(bus);
        }
        if (introspection) g_dbus_node_info_unref(introspection);
    }

    // Menu ids: 0 is the root, entry i has the id i + 1.
    const TrayMenuEntry* entry(gint32 id) const {
        // With three entries the ids 1 to 3 are good, while 0 and 4 give null. The root is no
        // entry, so callers that accept it test for 0 themselves.
        if (id < 1 || static_cast<std::size_t>(id) > setup.entries.size()) return nullptr;
        return &setup.entries[static_cast<std::size_t>(id - 1)];
    }
    // The reverse of `entry`: the first entry with this name gives its position plus one. Failure
    // is -1, since 0 would mean the root.
    gint32 id_of(std::string_view entry_id) const {
        for (std::size_t i = 0; i < setup.entries.size(); ++i)
            if (setup.entries[i].id == entry_id) return static_cast<gint32>(i + 1);
        return -1;
    }

    // Builds the dictionary of one menu item, cut down to the names asked for. An id that is
    // neither the root nor an entry gives an empty dictionary, so callers that must report an
    // unknown id check it first. The result is a floating value for the caller to pass on or to
    // sink.
    GVariant* properties(gint32 id, GVariant* names) const {
        GVariantBuilder props;
        g_variant_builder_init(&props, G_VARIANT_TYPE("a{sv}"));
        if (id == 0) {
            // The root has no label; this property is what tells the host that it has children to
            // show.
            if (wanted(names, "children-display"))
                g_variant_builder_add(&props, "{sv}", "children-display", g_variant_new_string("submenu"));
        } else if (const TrayMenuEntry* e = entry(id)) {
            if (wanted(names, "label"))
                g_variant_builder_add(&props, "{sv}", "label", g_variant_new_string(e->label.c_str()));
            if (wanted(names, "enabled"))
                g_variant_builder_add(&props, "{sv}", "enabled", g_variant_new_boolean(e->enabled));
            if (wanted(names, "visible"))
                g_variant_builder_add(&props, "{sv}", "visible", g_variant_new_boolean(TRUE));
        }
        return g_variant_builder_end(&props);
    }

    // Builds one node of the menu tree and, for the root, its children. The menu is flat, so the
    // depth only matters as zero or not: for three entries, a request for the root with depth -1
    // gives the root and three children, and with depth 0 the root alone. Entries are built with
    // depth 0 and have no children.
    GVariant* layout(gint32 id, gint32 depth, GVariant* names) const {
        GVariantBuilder children;
        g_variant_builder_init(&children, G_VARIANT_TYPE("av"));
        if (id == 0 && depth != 0)
            for (std::size_t i = 0; i < setup.entries.size(); ++i)
                g_variant_builder_add(&children, "v", layout(static_cast<gint32>(i + 1), 0, names));
        GVariant* props = properties(id, names);
        // "@a{sv}" takes over the finished dictionary, while "av" takes the builder itself and
        // closes it, so `children` needs no end call.
        return g_variant_new("(i@a{sv}av)", id, props, &children);
    }

    // Sends one property's present value to the hosts, so the new value must be stored before the
    // call. Without an exported menu nothing is sent.
    void entry_changed(gint32 id, const char* property) {
        if (!bus || !menu_registration) return;
        GVariantBuilder updated;
        g_variant_builder_init(&updated, G_VARIANT_TYPE("a(ia{sv})"));
        const char* only[] = {property, nullptr};
        // `properties` only reads the list and does not take it over, so its floating reference is
        // sunk here and released after use.
        GVariant* names = g_variant_new_strv(only, -1);
        g_variant_ref_sink(names);
        g_variant_builder_add(&updated, "(i@a{sv})", id, properties(id, names));
        g_variant_unref(names);
        // No destination is named, so the signal goes to whoever listens. The null in its
        // arguments stands for the empty list of removed properties.
        g_dbus_connection_emit_signal(bus, nullptr, std::string(kTrayMenuPath).c_str(), kMenuInterface,
                                      "ItemsPropertiesUpdated",
                                      g_variant_new("(a(ia{sv})a(ias))", &updated, nullptr), nullptr);
    }

    // Reports changes only. The value is stored before the callback runs, so a callback that asks
    // `shown` gets the new one.
    void set_shown(bool now) {
        if (shown == now) return;
        shown = now;
        if (setup.on_shown_changed) setup.on_shown_changed(now);
    }

    // Tells the hosts about a changed direction in two ways: as a property change for those that
    // follow properties, and as a new layout for the others.
    void direction_changed() {
        if (!bus || !menu_registration) return;
        GVariantBuilder changed;
        g_variant_builder_init(&changed, G_VARIANT_TYPE("a{sv}"));
        g_variant_builder_add(&changed, "{sv}", "TextDirection", menu_property("TextDirection"));
        g_dbus_connection_emit_signal(
            bus, nullptr, std::string(kTrayMenuPath).c_str(), "org.freedesktop.DBus.Properties",
            "PropertiesChanged", g_variant_new("(sa{sv}as)", kMenuInterface, &changed, nullptr), nullptr);
        // Hosts that read the direction only with the layout draw the menu anew.
        ++revision;
        // The 0 is the root's id: the whole menu is out of date, not one branch.
        g_dbus_connection_emit_signal(bus, nullptr, std::string(kTrayMenuPath).c_str(), kMenuInterface,
                                      "LayoutUpdated", g_variant_new("(ui)", revision, 0), nullptr);
    }

    // Says why there is no icon, once for each absence. Callers that have a new reason to give
    // clear `absence_told` first.
    void tell_absence(const std::string& why) {
        if (absence_told) return;
        absence_told = true;
        say(why + "; the tray icon is not shown, and closing the window minimises it instead");
    }

    // ---- The item ----

    void item_call(const char* method, GVariant*, GDBusMethodInvocation* invocation) {
        // Every method of the item gets the same empty reply, and only Activate does more. The
        // reply goes out before the callback, so the host does not wait for the window.
        g_dbus_method_invocation_return_value(invocation, nullptr);
        // The menu is exported for the host to show; a click on the icon brings the window.
        if (g_strcmp0(method, "Activate") == 0 && setup.on_activate) setup.on_activate();
    }

    // Returns a new floating value, or null for a name that is not served, which the table's
    // getter turns into a bus error. The exact names must be compared before the suffixes below:
    // "IconName" also ends in "Name" and would come out empty.
    GVariant* item_property(const char* name) const {
        const std::string& icon = setup.icon_name;
        if (g_strcmp0(name, "Category") == 0) return g_variant_new_string("ApplicationStatus");
        if (g_strcmp0(name, "Id") == 0) return g_variant_new_string(setup.id.c_str());
        if (g_strcmp0(name, "Title") == 0) return g_variant_new_string(setup.title.c_str());
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("Active");
        if (g_strcmp0(name, "WindowId") == 0) return g_variant_new_int32(0);
        if (g_strcmp0(name, "IconName") == 0) return g_variant_new_string(icon.c_str());
        if (g_strcmp0(name, "IconThemePath") == 0) return g_variant_new_string(setup.icon_theme_path.c_str());
        // The tooltip is an icon name, a picture list, a heading and a text; the title serves as
        // the heading and the text stays empty.
        if (g_strcmp0(name, "ToolTip") == 0)
            return g_variant_new("(s@a(iiay)ss)", icon.c_str(), no_pixmaps(), setup.title.c_str(), "");
        // Tells the host that a click is to call Activate and not to open the menu.
        if (g_strcmp0(name, "ItemIsMenu") == 0) return g_variant_new_boolean(FALSE);
        if (g_strcmp0(name, "Menu") == 0)
            return g_variant_new_object_path(std::string(kTrayMenuPath).c_str());
        if (g_str_has_suffix(name, "Pixmap")) return no_pixmaps();
        if (g_str_has_suffix(name, "Name")) return g_variant_new_string("");  // overlay, attention, movie
        return nullptr;
    }

    // ---- The menu ----

    void menu_call(const char* method, GVariant* params, GDBusMethodInvocation* invocation) {
        // Each branch must answer the invocation exactly once, on error paths too, or the host
        // waits until its call times out. GDBus has checked the arguments against the
        // introspection XML before this runs, so the format strings here must agree with the
        // signatures there.
        if (g_strcmp0(method, "GetLayout") == 0) {
            gint32 parent = 0, depth = 0;
            GVariant* names = nullptr;
            g_variant_get(params, "(ii@as)", &parent, &depth, &names);
            // The root and the entries are valid parents; an entry gives a node without children.
            if (parent != 0 && !entry(parent)) {
                g_variant_unref(names);
                return unknown_id(invocation, parent);
            }
            GVariant* tree = layout(parent, depth, names);
            g_variant_unref(names);
            // "@" takes over the floating tree, so it needs no release here. The revision sent
            // along lets the host match this layout with a later LayoutUpdated.
            return g_dbus_method_invocation_return_value(invocation,
                                                         g_variant_new("(u@(ia{sv}av))", revision, tree));
        }
        if (g_strcmp0(method, "GetGroupProperties") == 0) {
            GVariant* ids = nullptr;
            GVariant* names = nullptr;
            g_variant_get(params, "(@ai@as)", &ids, &names);
            GVariantBuilder out;
            g_variant_builder_init(&out, G_VARIANT_TYPE("a(ia{sv})"));
            auto add = [&](gint32 id) {
                // Unknown ids are left out of the answer, as this reply has no place for errors.
                if (id == 0 || entry(id)) g_variant_builder_add(&out, "(i@a{sv})", id, properties(id, names));
            };
            // No ids means all items, the root included: with three entries the loop adds 0, 1, 2
            // and 3, which is why its bound is inclusive.
            if (g_variant_n_children(ids) == 0) {
                for (gint32 id = 0; id <= static_cast<gint32>(setup.entries.size()); ++id) add(id);
            } else {
                GVariantIter iter;
                gint32 id = 0;
                g_variant_iter_init(&iter, ids);
                while (g_variant_iter_next(&iter, "i", &id)) add(id);
            }
            g_variant_unref(ids);
            g_variant_unref(names);
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(a(ia{sv}))", &out));
        }
        if (g_strcmp0(method, "GetProperty") == 0) {
            gint32 id = 0;
            const char* name = nullptr;
            g_variant_get(params, "(i&s)", &id, &name);
            if (id != 0 && !entry(id)) return unknown_id(invocation, id);
            const char* only[] = {name, nullptr};
            // A list of just this name makes `properties` return one pair or none. None is an
            // error to the host: the root has no "label", for example.
            GVariant* names = g_variant_ref_sink(g_variant_new_strv(only, -1));
            GVariant* props = g_variant_ref_sink(properties(id, names));
            GVariant* value = g_variant_lookup_value(props, name, nullptr);
            g_variant_unref(props);
            g_variant_unref(names);
            if (!value)
                return g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR,
                                                             G_DBUS_ERROR_INVALID_ARGS,
                                                             "menu item %d has no property %s", id, name);
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(v)", value));
        }
        if (g_strcmp0(method, "Event") == 0) {
            gint32 id = 0;
            const char* event = nullptr;
            // The nulls skip the event's data and timestamp, which nothing here uses.
            g_variant_get(params, "(i&svu)", &id, &event, nullptr, nullptr);
            if (id != 0 && !entry(id)) return unknown_id(invocation, id);
            // `event` points into the call's parameters, so it is compared before the reply gives
            // up the invocation.
            const bool clicked = g_strcmp0(event, "clicked") == 0;
            g_dbus_method_invocation_return_value(invocation, nullptr);
            // Answered first: the entry may end the program.
            if (clicked) click(id);
            return;
        }
        // The group form reports unknown ids in its reply and still handles the other events,
        // where the single form fails as a whole.
        if (g_strcmp0(method, "EventGroup") == 0) {
            GVariantIter* events = nullptr;
            g_variant_get(params, "(a(isvu))", &events);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            // Clicks wait here until the reply is out, for the same reason as in Event, and then
            // run in the order they came.
            std::vector<gint32> clicks;
            gint32 id = 0;
            const char* event = nullptr;
            // With three entries, clicks on 1 and 9 and a "hovered" on 2 give the error list [9]
            // and the one click 1; other events on known items are accepted and ignored.
            while (g_variant_iter_next(events, "(i&svu)", &id, &event, nullptr, nullptr)) {
                if (id != 0 && !entry(id))
                    g_variant_builder_add(&errors, "i", id);
                else if (g_strcmp0(event, "clicked") == 0)
                    clicks.push_back(id);
            }
            g_variant_iter_free(events);
            g_dbus_method_invocation_return_value(invocation, g_variant_new("(ai)", &errors));
            for (gint32 each : clicks) click(each);
            return;
        }
        if (g_strcmp0(method, "AboutToShow") == 0) {
            gint32 id = 0;
            g_variant_get(params, "(i)", &id);
            if (id != 0 && !entry(id)) return unknown_id(invocation, id);
            // Nothing to update before showing: changes to labels and direction are announced by
            // signal when they happen.
            return g_dbus_method_invocation_return_value(invocation, g_variant_new("(b)", FALSE));
        }
        if (g_strcmp0(method, "AboutToShowGroup") == 0) {
            GVariantIter* ids = nullptr;
            g_variant_get(params, "(ai)", &ids);
            GVariantBuilder errors;
            g_variant_builder_init(&errors, G_VARIANT_TYPE("ai"));
            gint32 id = 0;
            while (g_variant_iter_next(ids, "i", &id))
                if (id != 0 && !entry(id)) g_variant_builder_add(&errors, "i", id);
            g_variant_iter_free(ids);
            // The first list, the items that need an update, is empty for the same reason as in
            // AboutToShow; only unknown ids are reported.
            return g_dbus_method_invocation_return_value(
                invocation,
                g_variant_new("(@aiai)", g_variant_new_array(G_VARIANT_TYPE_INT32, nullptr, 0), &errors));
        }
        // Ends a call that no branch above took, so that it is answered as well.
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_METHOD,
                                              "no method %s", method);
    }

    static void unknown_id(GDBusMethodInvocation* invocation, gint32 id) {
        g_dbus_method_invocation_return_error(invocation, G_DBUS_ERROR, G_DBUS_ERROR_INVALID_ARGS,
                                              "no menu item %d", id);
    }

    // The host's word is not enough to run an entry: the root, an unknown id and a disabled entry
    // do nothing here. The callback gets a string of its own, not a reference into `entries`.
    void click(gint32 id) {
        const TrayMenuEntry* e = entry(id);
        if (e && e->enabled && setup.on_entry) setup.on_entry(std::string(e->id));
    }

    // The counterpart of `item_property` for the menu object, with null again meaning an unknown
    // name. `direction_changed` also takes its value from here, so the signal and a read agree.
    GVariant* menu_property(const char* name) const {
        if (g_strcmp0(name, "Version") == 0) return g_variant_new_uint32(3);
        if (g_strcmp0(name, "TextDirection") == 0) return g_variant_new_string(right_to_left ? "rtl" : "ltr");
        if (g_strcmp0(name, "Status") == 0) return g_variant_new_string("normal");
        if (g_strcmp0(name, "IconThemePath") == 0) {
            // An empty path is sent as an empty list, by the length 0, and not as a list with one
            // empty string.
            const char* paths[] = {setup.icon_theme_path.c_str(), nullptr};
            return g_variant_new_strv(paths, setup.icon_theme_path.empty() ? 0 : 1);
        }
        return nullptr;
    }

    // ---- The host ----

    struct Registration {
        // May be used only after the callback has ruled out a cancelled call; after a cancel the
        // tray is gone.
        Impl* self;
        // The value of `host_generation` when the call was sent, compared with the present one
        // when the answer comes.
        guint64 generation;
        // Used only by the calls of `read_host_drawing`; a registration leaves it at 0.
        guint64 question = 0;
    };

    // Asks the watcher to take the icon. It may be called at any time: without a watcher, or with
    // a call already out, it does nothing. A request dropped because of an older call is not lost,
    // since `on_registered` asks again when the generation has moved on.
    void register_with_host() {
        if (!host_there || registering) return;
        // This call takes the place of the waiting retry, which would otherwise ask a second time.
        if (retry) {
            g_source_remove(retry);
            retry = 0;
        }
        registering = true;
        // The item is named by the connection's unique name, so no bus name has to be claimed for
        // it. The call gives up after 10 seconds and then counts as refused. `on_registered`
        // deletes the `Registration`.
        g_dbus_connection_call(bus, std::string(kStatusNotifierWatcher).c_str(), kWatcherPath,
                               std::string(kStatusNotifierWatcher).c_str(), "RegisterStatusNotifierItem",
                               g_variant_new("(s)", g_dbus_connection_get_unique_name(bus)), nullptr,
                               G_DBUS_CALL_FLAGS_NONE, 10000, cancellable, &Impl::on_registered,
                               new Registration{this, host_generation});
    }

    // Takes the watcher's answer: asks again if the watcher has changed, schedules a retry after a
    // refusal, or goes on to ask about a host.
    static void on_registered(GObject* source, GAsyncResult* result, gpointer data) {
        // Copied and deleted at once, so that no return below has to free it.
        const Registration registration = *static_cast<Registration*>(data);
        delete static_cast<Registration*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (reply) g_variant_unref(reply);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);  // the tray is gone
            return;
        }
        Impl* self = registration.self;
        // Cleared before anything else, since `register_with_host` returns at once while it is
        // set.
        self->registering = false;
        // A watcher that restarts during the call shows here: sent in generation 1, the call ends
        // after a vanishing (2) and an appearance (3), and 1 is not 3. If the watcher only
        // vanished, the new request stops at `host_there`.
        if (registration.generation != self->host_generation) {
            // The host changed while the call was out: the new one is asked now.
            if (error) g_error_free(error);
            self->register_with_host();
            return;
        }
        if (error) {
            // Said once per host, not at every retry.
            self->tell_absence(std::string("the tray host refused the icon (") + error->message + ")");
            g_error_free(error);
            self->registered = false;
            self->update_shown();
            self->retry_later();
            return;
        }
        // The next refusal starts again with the short delay.
        self->retry_ms = kFirstRetryMs;
        self->registered = true;
        // Makes the first answer count as news, so that a watcher without a host is reported even
        // though `host_drawing` was false before. The icon is not called shown until that answer
        // is in.
        self->drawing_known = false;
        self->read_host_drawing();
    }

    // Derives the shown state from its two conditions. Reaching it clears `absence_told`, so that
    // a later loss is reported again.
    void update_shown() {
        const bool now = registered && host_drawing;
        if (now) absence_told = false;
        set_shown(now);
    }

    // IsStatusNotifierHostRegistered of the watcher; a watcher without it counts as drawing.
    void read_host_drawing() {
        // The question number rises with each call, which makes answers still on their way to
        // earlier questions outdated.
        g_dbus_connection_call(bus, std::string(kStatusNotifierWatcher).c_str(), kWatcherPath,
                               "org.freedesktop.DBus.Properties", "Get",
                               g_variant_new("(ss)", std::string(kStatusNotifierWatcher).c_str(),
                                             "IsStatusNotifierHostRegistered"),
                               G_VARIANT_TYPE("(v)"), G_DBUS_CALL_FLAGS_NONE, 10000, cancellable,
                               &Impl::on_host_drawing,
                               new Registration{this, host_generation, ++drawing_question});
    }

    // Takes the watcher's word on whether a host draws the icon, and reports a loss once.
    static void on_host_drawing(GObject* source, GAsyncResult* result, gpointer data) {
        const Registration asked = *static_cast<Registration*>(data);
        delete static_cast<Registration*>(data);
        GError* error = nullptr;
        GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
        if (error && g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
            g_error_free(error);
            return;
        }
        Impl* self = asked.self;
        // Stays true when the call fails or the value is no boolean, so only a clear "no" hides
        // the icon.
        bool drawing = true;
        if (reply) {
            GVariant* value = nullptr;
            g_variant_get(reply, "(v)", &value);
            if (g_variant_is_of_type(value, G_VARIANT_TYPE_BOOLEAN)) drawing = g_variant_get_boolean(value);
            g_variant_unref(value);
            g_variant_unref(reply);
        }
        if (error) g_error_free(error);
        // The answer counts only from the same watcher, to the latest question, and for an icon
        // that is still registered. If question 5 is answered before question 4, the answer to 4
        // is dropped when it comes.
        if (asked.generation != self->host_generation || asked.question != self->drawing_question ||
            !self->registered)
            return;
        // A "no" is news when a host was drawing before or when it is the first answer since
        // registering. A second "no" in a row is neither, and stays silent.
        const bool lost = !drawing && (self->host_drawing || !self->drawing_known);
        self->host_drawing = drawing;
        self->drawing_known = true;
        if (lost) {
            // An earlier message, such as a refusal, may have used up the one allowed; this loss
            // has a reason of its own.
            self->absence_told = false;
            self->tell_absence("the tray's watcher has no host that shows the icon");
        }
        self->update_shown();
    }

    // Schedules one more registration. A retry already waiting is kept, and without a watcher
    // there is nobody to ask: its appearance starts the registration instead.
    void retry_later() {
        if (retry || !host_there) return;
        // Read before the doubling, so that the first wait is the short one.
        const guint delay = retry_ms;
        retry_ms = std::min(kLongestRetryMs, retry_ms * 2);
        retry = g_timeout_add(
            delay,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                // Cleared before registering: `register_with_host` would otherwise remove this
                // very source while it runs, and the return value below ends it already.
                self->retry = 0;
                self->register_with_host();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The watcher's name got an owner. The generation goes up first, so that an answer still out
    // for an earlier owner is recognised as old, and the delay and the message start afresh.
    void host_appeared() {
        ++host_generation;
        host_there = true;
        absence_told = false;
        retry_ms = kFirstRetryMs;
        register_with_host();
    }

    // Something about the hosts changed, by the watcher's word (a host registered or left, its
    // properties changed) or by the bus's (a host's name came or went: some watchers say nothing
    // when a host ends). A host that came may take a registration refused before; whether a host
    // draws the icon is asked of the watcher again each time.
    void hosts_changed(bool host_came) {
        // Before the icon is registered there is no drawing to ask about, and only an arrival is a
        // reason to try again before the retry is due.
        if (!registered) {
            if (host_came) {
                retry_ms = kFirstRetryMs;
                register_with_host();
            }
            return;
        }
        read_host_drawing();
    }

    void watcher_signal(const char* name) {
        // The subscription brings every signal of the watcher's interface; those about other
        // programs' items fall through here.
        if (g_strcmp0(name, "StatusNotifierHostRegistered") == 0)
            hosts_changed(true);
        else if (g_strcmp0(name, "StatusNotifierHostUnregistered") == 0)
            hosts_changed(false);
    }

    void watcher_properties_changed(GVariant* params) {
        // A signal's arguments come as the sender made them, and `g_variant_get_child` needs the
        // right type, so others are ignored.
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sa{sv}as)"))) return;
        const char* interface = nullptr;
        g_variant_get_child(params, 0, "&s", &interface);
        // A changed property does not say that a host came, so it leads to a new question but not
        // to a new registration.
        if (g_strcmp0(interface, std::string(kStatusNotifierWatcher).c_str()) == 0) hosts_changed(false);
    }

    // Watches the bus for hosts that come and go. The signal carries a name, its old owner and its
    // new one, and arrives for every name on the bus, so the prefix picks out the hosts.
    void name_owner_changed(GVariant* params) {
        if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(sss)"))) return;
        const char* name = nullptr;
        const char* new_owner = nullptr;
        g_variant_get(params, "(&s&s&s)", &name, nullptr, &new_owner);
        if (!std::string_view(name).starts_with(kHostNamePrefix)) return;
        // An empty new owner means that the name is gone: "org.kde.StatusNotifierHost-812-1" with
        // the owner ":1.40" has come, with "" it has left.
        const bool came = new_owner[0] != '\0';
        hosts_changed(came);
        if (came || !registered) return;
        // A further departure restarts the wait, so several hosts ending together lead to one late
        // question, asked after the last of them.
        if (settle) g_source_remove(settle);
        settle = g_timeout_add(
            kHostStateSettleMs,
            [](gpointer data) -> gboolean {
                auto* self = static_cast<Impl*>(data);
                // The source ends with this call, so its id must not stay behind for a later
                // `g_source_remove`.
                self->settle = 0;
                if (self->registered) self->read_host_drawing();
                return G_SOURCE_REMOVE;
            },
            this);
    }

    // The watcher's name has no owner. GLib also calls this once after the watch begins if nobody
    // owns the name then, so a desktop without a tray is reported at the start. `registering` is
    // left alone: a call still out clears it when it ends.
    void host_vanished() {
        ++host_generation;
        host_there = false;
        if (retry) {
            g_source_remove(retry);
            retry = 0;
        }
        // The late question would go to a watcher that is gone.
        if (settle) {
            g_source_remove(settle);
            settle = 0;
        }
        registered = false;
        host_drawing = false;
        // Losing a visible icon is worth a message even after an earlier one; if it was not
        // visible, the message already given stands.
        if (shown) absence_told = false;
        tell_absence("no tray host (" + std::string(kStatusNotifierWatcher) + ") on the session bus");
        set_shown(false);
    }
};

namespace {

// Passes the bus calls for the item to the `Impl` given at registration. A getter that returns
// null must set the error, as GDBus sends that to the caller. The setter is null because the XML
// declares read-only properties.
const GDBusInterfaceVTable kItemVTable = {
    [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
       GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<StatusNotifierTray::Impl*>(data)->item_call(method, params, invocation);
    },
    [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
       gpointer data) -> GVariant* {
        GVariant* value = static_cast<StatusNotifierTray::Impl*>(data)->item_property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    },
    nullptr,
    {}};

// The same for the menu object, which has its own table because the two interfaces sit on separate
// objects.
const GDBusInterfaceVTable kMenuVTable = {
    [](GDBusConnection*, const char*, const char*, const char*, const char* method, GVariant* params,
       GDBusMethodInvocation* invocation, gpointer data) {
        static_cast<StatusNotifierTray::Impl*>(data)->menu_call(method, params, invocation);
    },
    [](GDBusConnection*, const char*, const char*, const char*, const char* name, GError** error,
       gpointer data) -> GVariant* {
        GVariant* value = static_cast<StatusNotifierTray::Impl*>(data)->menu_property(name);
        if (!value) g_set_error(error, G_DBUS_ERROR, G_DBUS_ERROR_UNKNOWN_PROPERTY, "no property %s", name);
        return value;
    },
    nullptr,
    {}};

}  // namespace

StatusNotifierTray::StatusNotifierTray(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where `Impl` is complete, as the `unique_ptr` needs its size and destructor to
// delete it.
StatusNotifierTray::~StatusNotifierTray() = default;

// Returns a tray in every case. Without a bus or an export it is simply not shown, and the setters
// still store their values. The subscriptions deliver to the main context that is the calling
// thread's default at this moment, so that context has to be run for anything to happen.
std::shared_ptr<StatusNotifierTray> StatusNotifierTray::create(TrayIconSetup setup) {
    auto impl = std::make_unique<Impl>();
    impl->setup = std::move(setup);
    // Stays valid after the move below, which hands over the pointer and leaves the object in
    // place.
    Impl& self = *impl;
    std::shared_ptr<StatusNotifierTray> tray(new StatusNotifierTray(std::move(impl)));

    GError* error = nullptr;
    // Waits for the connection, so the caller is held up until the bus has answered.
    self.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
    if (!self.bus) {
        self.tell_absence(std::string("no session bus (") + (error ? error->message : "unknown error") + ")");
        g_clear_error(&error);
        return tray;
    }
    self.introspection = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
    // Both objects are exported before the watcher is asked for anything, so a host can read them
    // as soon as it hears of the icon.
    self.item_registration = g_dbus_connection_register_object(
        self.bus, std::string(kStatusNotifierItemPath).c_str(),
        g_dbus_node_info_lookup_interface(self.introspection, kItemInterface), &kItemVTable, &self, nullptr,
        &error);
    // The menu is tried only after the item succeeded, so `error` is set at most once and names
    // the first failure.
    if (self.item_registration)
        self.menu_registration = g_dbus_connection_register_object(
            self.bus, std::string(kTrayMenuPath).c_str(),
            g_dbus_node_info_lookup_interface(self.introspection, kMenuInterface), &kMenuVTable, &self,
            nullptr, &error);
    // If only the item was exported, it stays on the bus until the destructor withdraws it, but it
    // is not registered with a watcher.
    if (!self.item_registration || !self.menu_registration) {
        self.tell_absence(std::string("the tray icon could not be exported (") +
                          (error ? error->message : "unknown error") + ")");
        g_clear_error(&error);
        return tray;
    }
    // Made before the watch begins, as the calls that its callbacks start use it.
    self.cancellable = g_cancellable_new();
    // The null member name subscribes to all signals of the interface; `watcher_signal` sorts
    // them.
    self.host_signals = g_dbus_connection_signal_subscribe(
        self.bus, std::string(kStatusNotifierWatcher).c_str(), std::string(kStatusNotifierWatcher).c_str(),
        nullptr, kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char* name, GVariant*,
           gpointer data) { static_cast<Impl*>(data)->watcher_signal(name); },
        &self, nullptr);
    self.watcher_properties = g_dbus_connection_signal_subscribe(
        self.bus, std::string(kStatusNotifierWatcher).c_str(), "org.freedesktop.DBus.Properties",
        "PropertiesChanged", kWatcherPath, nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           gpointer data) { static_cast<Impl*>(data)->watcher_properties_changed(params); },
        &self, nullptr);
    // Every name's change, since a host's name has no dot after the prefix to match on.
    self.host_names = g_dbus_connection_signal_subscribe(
        self.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus",
        nullptr, G_DBUS_SIGNAL_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, const char*, const char*, GVariant* params,
           gpointer data) { static_cast<Impl*>(data)->name_owner_changed(params); },
        &self, nullptr);
    // Comes last, because an appearance starts the registration. GLib reports the present state of
    // the name from the main loop and not within this call, so `on_shown_changed` does not run
    // before `create` has returned.
    self.watch = g_bus_watch_name_on_connection(
        self.bus, std::string(kStatusNotifierWatcher).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
        [](GDBusConnection*, const char*, const char*, gpointer data) {
            static_cast<Impl*>(data)->host_appeared();
        },
        [](GDBusConnection*, const char*, gpointer data) { static_cast<Impl*>(data)->host_vanished(); },
        &self, nullptr);
    return tray;
}

// Changes an entry's label; an unknown entry is ignored. The label is stored before the signal,
// which reads it back from `entries`.
void StatusNotifierTray::set_label(std::string_view entry_id, std::string_view label) {
    const gint32 id = impl_->id_of(entry_id);
    if (id < 0) return;
    impl_->setup.entries[static_cast<std::size_t>(id - 1)].label = std::string(label);
    impl_->entry_changed(id, "label");
}

// An unchanged direction is not announced, as that would make the hosts fetch the whole menu for
// nothing.
void StatusNotifierTray::set_right_to_left(bool right_to_left) {
    if (impl_->right_to_left == right_to_left) return;
    impl_->right_to_left = right_to_left;
    impl_->direction_changed();
}

// False until the watcher has taken the icon and answered about its host, so shortly after
// `create` it does not yet mean that there is no tray.
bool StatusNotifierTray::shown() const {
    return impl_->shown;
}

}  // namespace kavro
