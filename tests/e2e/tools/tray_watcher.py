#!/usr/bin/python3
"""A StatusNotifier watcher and host on the session bus, for tests. Owns
org.kde.StatusNotifierWatcher, records the items that register, and answers commands on standard
input, one JSON object per line:
  {"cmd": "layout"}            -> {"layout": [{"id": N, "label": "..."}...]} of the last item's menu
  {"cmd": "click", "id": N}    -> {"clicked": N} after sending the menu entry a "clicked" event
  {"cmd": "props"}             -> {"props": {...}} the last item's properties, and the menu's
                                  under "menu"
  {"cmd": "activate"}          -> {"activated": true} after the item's Activate (a left click)
  {"cmd": "probe", "id": N}    -> {"probe": {...}} the menu's other calls, for entry N and the
                                  unknown id 99
  {"cmd": "host", "registered": B, "announce": "..."}
                               -> {"host": B} after IsStatusNotifierHostRegistered became B and the
                                  change was announced as a watcher does it: "HostRegistered" or
                                  "HostUnregistered" (the watcher's signals), "PropertiesChanged"
                                  (the property's change), or "nothing"
Events are written as JSON lines too: {"ready": true} once the name is owned, {"serving": true} once
the object is served, {"registered": "<bus name>", "path": "..."},
{"menuUpdated": [{"id": N, "props": {...}}...]} for every ItemsPropertiesUpdated of the menu,
{"layoutUpdated": revision} for every LayoutUpdated and {"menuProperties": {...}} for every
PropertiesChanged of the menu's own properties (its TextDirection).
With --serve-after SECONDS it owns its name that long before it serves its object, as a watcher
does that is slow to start: calls made meanwhile are refused (UnknownMethod)."""
import argparse
import json
import sys

import dbus
import dbus.service
from dbus.mainloop.glib import DBusGMainLoop
from gi.repository import GLib

WATCHER = "org.kde.StatusNotifierWatcher"
ITEM = "org.kde.StatusNotifierItem"
MENU = "com.canonical.dbusmenu"


def say(value):
    sys.stdout.write(json.dumps(value, ensure_ascii=False) + "\n")
    sys.stdout.flush()


class Watcher(dbus.service.Object):
    PATH = "/StatusNotifierWatcher"

    def __init__(self, bus):
        super().__init__()
        self.bus = bus
        self.items = []
        self.host_registered = True

    @dbus.service.method(WATCHER, in_signature="s", out_signature="", sender_keyword="sender")
    def RegisterStatusNotifierItem(self, service, sender=None):
        if service.startswith("/"):
            name, path = sender, service
        else:
            name, path = service, "/StatusNotifierItem"
        self.items.append((name, path))
        self.StatusNotifierItemRegistered(name + path)
        say({"registered": name, "path": path})

    @dbus.service.method(WATCHER, in_signature="s", out_signature="")
    def RegisterStatusNotifierHost(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="s")
    def StatusNotifierItemRegistered(self, service):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostRegistered(self):
        pass

    @dbus.service.signal(WATCHER, signature="")
    def StatusNotifierHostUnregistered(self):
        pass

    @dbus.service.signal(dbus.PROPERTIES_IFACE, signature="sa{sv}as")
    def PropertiesChanged(self, interface, changed, invalidated):
        pass

    def set_host(self, registered, announce):
        self.host_registered = registered
        if announce == "HostRegistered":
            self.StatusNotifierHostRegistered()
        elif announce == "HostUnregistered":
            self.StatusNotifierHostUnregistered()
        elif announce == "PropertiesChanged":
            self.PropertiesChanged(WATCHER, {"IsStatusNotifierHostRegistered": dbus.Boolean(registered)},
                                   dbus.Array([], signature="s"))
        elif announce != "nothing":
            raise ValueError("unknown announcement " + announce)

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(self.host_registered),
            "ProtocolVersion": dbus.Int32(0),
        }

    def item(self):
        name, path = self.items[-1]
        return self.bus.get_object(name, path)

    def menu(self):
        name, _ = self.items[-1]
        menu_path = self.item().Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(name, menu_path)


def plain(value):
    """D-Bus values as JSON values."""
    if isinstance(value, (dbus.Struct, dbus.Array, list, tuple)):
        return [plain(v) for v in value]
    if isinstance(value, dbus.Dictionary):
        return {str(k): plain(v) for k, v in value.items()}
    if isinstance(value, dbus.Boolean):
        return bool(value)
    if isinstance(value, (dbus.Int32, dbus.UInt32, dbus.Int64, dbus.UInt64, dbus.Byte)):
        return int(value)
    return str(value)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--serve-after", type=float, default=0)
    args = parser.parse_args()
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)

    def serve():
        watcher.add_to_connection(bus, Watcher.PATH)
        say({"serving": True})
        return False

    if not args.serve_after:
        serve()
    bus.request_name(WATCHER)
    bus.add_signal_receiver(
        lambda updated, removed: say({"menuUpdated": [{"id": int(i), "props": plain(p)} for i, p in updated]}),
        signal_name="ItemsPropertiesUpdated", dbus_interface=MENU)
    bus.add_signal_receiver(lambda revision, parent: say({"layoutUpdated": int(revision)}),
                            signal_name="LayoutUpdated", dbus_interface=MENU)
    bus.add_signal_receiver(
        lambda interface, changed, invalidated: interface == MENU and say({"menuProperties": plain(changed)}),
        signal_name="PropertiesChanged", dbus_interface=dbus.PROPERTIES_IFACE)
    loop = GLib.MainLoop()

    def on_line(source, condition):
        line = sys.stdin.readline()
        if not line:
            loop.quit()
            return False
        try:
            request = json.loads(line)
            if request["cmd"] == "layout":
                _, (_, _, children) = watcher.menu().GetLayout(0, -1, dbus.Array([], signature="s"),
                                                                dbus_interface=MENU)
                entries = []
                for child in children:
                    entry_id, props, _ = child
                    if props.get("type", "standard") == "separator" or not props.get("visible", True):
                        continue
                    entries.append({"id": int(entry_id), "label": str(props.get("label", ""))})
                say({"layout": entries})
            elif request["cmd"] == "click":
                # No reply awaited: "Quit" may end the program before it answers.
                watcher.menu().Event(dbus.Int32(request["id"]), "clicked", dbus.Int32(0), dbus.UInt32(0),
                                     dbus_interface=MENU, ignore_reply=True)
                say({"clicked": request["id"]})
            elif request["cmd"] == "props":
                props = plain(watcher.item().GetAll(ITEM, dbus_interface=dbus.PROPERTIES_IFACE))
                props["menu"] = plain(watcher.menu().GetAll(MENU, dbus_interface=dbus.PROPERTIES_IFACE))
                say({"props": props})
            elif request["cmd"] == "probe":
                menu, entry = watcher.menu(), dbus.Int32(request["id"])
                ints = lambda values: dbus.Array([dbus.Int32(v) for v in values], signature="i")
                names = lambda values: dbus.Array(values, signature="s")
                try:
                    menu.GetProperty(dbus.Int32(99), "label", dbus_interface=MENU)
                    unknown = "answered"
                except dbus.DBusException as error:
                    unknown = error.get_dbus_name()
                say({"probe": {
                    "group": plain(menu.GetGroupProperties(ints([entry, 99]), names(["label"]), dbus_interface=MENU)),
                    "all": len(menu.GetGroupProperties(ints([]), names([]), dbus_interface=MENU)),
                    "property": plain(menu.GetProperty(entry, "label", dbus_interface=MENU)),
                    "unknownProperty": unknown,
                    "aboutToShow": plain(menu.AboutToShow(dbus.Int32(0), dbus_interface=MENU)),
                    "aboutToShowGroup": plain(menu.AboutToShowGroup(ints([0, 99]), dbus_interface=MENU)),
                    # A "hovered" event runs nothing; the unknown id is named back.
                    "eventGroup": plain(menu.EventGroup(
                        dbus.Array([(entry, "hovered", dbus.String("", variant_level=1), dbus.UInt32(0)),
                                    (dbus.Int32(99), "clicked", dbus.String("", variant_level=1), dbus.UInt32(0))],
                                   signature="(isvu)"), dbus_interface=MENU)),
                }})
            elif request["cmd"] == "host":
                watcher.set_host(bool(request["registered"]), request["announce"])
                say({"host": bool(request["registered"])})
            elif request["cmd"] == "activate":
                watcher.item().Activate(dbus.Int32(0), dbus.Int32(0), dbus_interface=ITEM)
                say({"activated": True})
            else:
                say({"error": "unknown command"})
        except Exception as error:  # reported to the test, which decides
            say({"error": str(error)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    say({"ready": True})
    if args.serve_after:
        GLib.timeout_add(int(args.serve_after * 1000), serve)
    loop.run()


if __name__ == "__main__":
    main()
