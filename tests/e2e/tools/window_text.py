#!/usr/bin/python3
"""Prints, as a JSON list, the texts of the labels that a program's windows show, read the way a
screen reader reads them (AT-SPI). Usage: window_text.py <process id>."""
import json
import sys

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi, GLib  # noqa: E402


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
