#!/usr/bin/python3
"""Prints the accessibility tree of one program as the desktop's assistive technology sees it
over AT-SPI: one JSON object {"role", "name", "depth", "states"} a line, depth first, for
every node under the application whose process is the given pid (the web page included:
WebKit plugs it into the window). Waits up to the given seconds for the application and for
at least one node of the wanted role to appear.

    a11y_tree.py PID [--wait SECONDS] [--role "push button"]
"""
import argparse
import json
import sys
import time

import gi

gi.require_version("Atspi", "2.0")
from gi.repository import Atspi  # noqa: E402

MAX_DEPTH = 60
MAX_NODES = 5000


def walk(node, depth, out):
    if node is None or depth > MAX_DEPTH or len(out) >= MAX_NODES:
        return
    try:
        role = node.get_role_name()
        name = node.get_name() or ""
        states = node.get_state_set()
        flags = [s for s in ("showing", "visible", "focusable", "focused", "checked", "enabled", "sensitive")
                 if states.contains(getattr(Atspi.StateType, s.upper()))]
        count = node.get_child_count()
    except gi.repository.GLib.GError:
        return
    entry = {"role": role, "name": name, "depth": depth, "states": flags}
    if role in ("progress bar", "level bar", "slider", "spin button"):
        try:
            value = node.get_value()
            if value is not None:
                entry["value"] = value.get_current_value()
        except (gi.repository.GLib.GError, AttributeError):
            pass
    out.append(entry)
    for i in range(count):
        try:
            child = node.get_child_at_index(i)
        except gi.repository.GLib.GError:
            continue
        walk(child, depth + 1, out)


def find_app(pid):
    desktop = Atspi.get_desktop(0)
    for i in range(desktop.get_child_count()):
        app = desktop.get_child_at_index(i)
        try:
            if app is not None and app.get_process_id() == pid:
                return app
        except gi.repository.GLib.GError:
            continue
    return None


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("pid", type=int)
    ap.add_argument("--wait", type=float, default=20)
    ap.add_argument("--role", default="")
    args = ap.parse_args()
    deadline = time.monotonic() + args.wait
    nodes = []
    while True:
        app = find_app(args.pid)
        nodes = []
        if app is not None:
            walk(app, 0, nodes)
        if nodes and (not args.role or any(n["role"] == args.role for n in nodes)):
            break
        if time.monotonic() > deadline:
            break
        time.sleep(0.25)
    for n in nodes:
        print(json.dumps(n, ensure_ascii=False))
    return 0 if nodes else 1


if __name__ == "__main__":
    sys.exit(main())
