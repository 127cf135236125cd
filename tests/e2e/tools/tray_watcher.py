#!/usr/bin/python3
"""A StatusNotifier watcher and host on the session bus, for tests. Owns
org.kde.StatusNotifierWatcher, records the items that register, and answers commands on standard
input, one JSON object per line:
  {"cmd": "layout"}            -> {"layout": [{"id": N, "label": "..."}...]} of the last item's menu
  {"cmd": "click", "id": N}    -> {"clicked": N} after sending the menu entry a "clicked" event
Events are written as JSON lines too: {"ready": true}, {"registered": "<bus name>", "path": "..."}."""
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
    def __init__(self, bus):
        super().__init__(bus, "/StatusNotifierWatcher")
        self.bus = bus
        self.items = []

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

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="ss", out_signature="v")
    def Get(self, interface, prop):
        return self.GetAll(interface)[prop]

    @dbus.service.method(dbus.PROPERTIES_IFACE, in_signature="s", out_signature="a{sv}")
    def GetAll(self, interface):
        return {
            "RegisteredStatusNotifierItems": dbus.Array([n + p for n, p in self.items], signature="s"),
            "IsStatusNotifierHostRegistered": dbus.Boolean(True),
            "ProtocolVersion": dbus.Int32(0),
        }

    def menu(self):
        name, path = self.items[-1]
        item = self.bus.get_object(name, path)
        menu_path = item.Get(ITEM, "Menu", dbus_interface=dbus.PROPERTIES_IFACE)
        return self.bus.get_object(name, menu_path)


def main():
    DBusGMainLoop(set_as_default=True)
    bus = dbus.SessionBus()
    watcher = Watcher(bus)
    bus.request_name(WATCHER)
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
            else:
                say({"error": "unknown command"})
        except Exception as error:  # reported to the test, which decides
            say({"error": str(error)})
        return True

    GLib.io_add_watch(sys.stdin, GLib.IO_IN | GLib.IO_HUP, on_line)
    say({"ready": True})
    loop.run()


if __name__ == "__main__":
    main()
