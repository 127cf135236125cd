#!/usr/bin/python3
"""Prints, as a JSON list, the texts of the labels that a program's windows show, read the way a
screen reader reads them (AT-SPI). Usage: window_text.py <process id>, or window_text.py --bus to
check only that the accessibility bus is there.

Without an accessibility bus, libatspi prints its warnings and stops the process with a trap; this
says so in one line on standard error and exits with 2 instead."""
import json
import os
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, Gio, GLib  # noqa: E402

NO_BUS = 2


def accessibility_bus():
    """None when the accessibility bus is there, else why not, in one line."""
    if os.environ.get("AT_SPI_BUS_ADDRESS"):
        return None
    try:
        session = Gio.bus_get_sync(Gio.BusType.SESSION, None)
        # What libatspi asks first: the session bus starts the bus launcher on this call.
        session.call_sync("org.a11y.Bus", "/org/a11y/bus", "org.a11y.Bus", "GetAddress", None,
                          GLib.VariantType("(s)"), Gio.DBusCallFlags.NONE, 20000, None)
        return None
    except GLib.Error as error:
        if Gio.DBusError.get_remote_error(error) == "org.freedesktop.DBus.Error.ServiceUnknown":
            return ("no accessibility bus: the session bus cannot start org.a11y.Bus "
                    "(Debian's at-spi2-core provides it)")
        Gio.DBusError.strip_remote_error(error)
        return f"the accessibility bus org.a11y.Bus is not available: {error.message}"


def labels(node, depth=0):
    if node is None or depth > 64:
        return []
    found = []
    try:
        if node.get_role() == Atspi.Role.LABEL:
            found.append(node.get_name() or Atspi.Text.get_text(node, 0, -1))
        for i in range(node.get_child_count()):
            found.extend(labels(node.get_child_at_index(i), depth + 1))
    except GLib.Error:
        # A window that went while it was read.
        pass
    return found


def main():
    missing = accessibility_bus()
    if missing:
        print(f"window_text.py: {missing}", file=sys.stderr)
        sys.exit(NO_BUS)
    if sys.argv[1:] == ["--bus"]:
        return
    pid = int(sys.argv[1])
    desktop = Atspi.get_desktop(0)
    texts = []
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        if app is not None and app.get_process_id() == pid:
            texts.extend(labels(app))
    print(json.dumps(texts, ensure_ascii=False))


if __name__ == "__main__":
    main()
