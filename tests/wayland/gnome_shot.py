#!/usr/bin/python3
"""Writes a PNG of mutter's whole screen, as a person sees it (the Wayland and XWayland windows
composited, the pointer left out): one frame of a screen cast of the first monitor, asked of
mutter's own screen-cast service (not the portal, so no grant is involved), taken from its
PipeWire stream by GStreamer.

usage: gnome_shot.py FILE.png     (inside desktop_env.sh --desktop gnome; exit 1 with the reason on failure)
"""
import subprocess, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

out = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)


def call(path, iface, method, args=None, reply=None):
    return bus.call_sync("org.gnome.Mutter.ScreenCast" if "ScreenCast" in iface else "org.gnome.Mutter.DisplayConfig",
                         path, iface, method, args, GLib.VariantType(reply) if reply else None,
                         Gio.DBusCallFlags.NONE, 20000, None).unpack()


connector = call("/org/gnome/Mutter/DisplayConfig", "org.gnome.Mutter.DisplayConfig", "GetCurrentState")[1][0][0][0]
session, = call("/org/gnome/Mutter/ScreenCast", "org.gnome.Mutter.ScreenCast", "CreateSession",
                GLib.Variant("(a{sv})", ({},)), "(o)")
stream, = call(session, "org.gnome.Mutter.ScreenCast.Session", "RecordMonitor",
               GLib.Variant("(sa{sv})", (connector, {"cursor-mode": GLib.Variant("u", 0)})), "(o)")
loop = GLib.MainLoop()
node = []


def added(_conn, _sender, _path, _iface, _signal, params):
    node.append(params.unpack()[0])
    loop.quit()


bus.signal_subscribe("org.gnome.Mutter.ScreenCast", "org.gnome.Mutter.ScreenCast.Stream", "PipeWireStreamAdded",
                     stream, None, Gio.DBusSignalFlags.NONE, added)
call(session, "org.gnome.Mutter.ScreenCast.Session", "Start")
GLib.timeout_add_seconds(20, loop.quit)
loop.run()
try:
    if not node:
        sys.exit("gnome_shot: mutter offered no stream within 20 s")
    r = subprocess.run(["gst-launch-1.0", "-q", "pipewiresrc", f"path={node[0]}", "num-buffers=1", "always-copy=true",
                        "!", "videoconvert", "!", "pngenc", "!", "filesink", f"location={out}"],
                       capture_output=True, text=True, timeout=30)
    if r.returncode != 0:
        sys.exit(f"gnome_shot: gst-launch-1.0 failed: {r.stderr.strip()}")
finally:
    call(session, "org.gnome.Mutter.ScreenCast.Session", "Stop")
