#!/usr/bin/python3
"""Writes a PNG of KWin's whole workspace, as a person sees it: KWin's own screenshot service
(org.kde.KWin.ScreenShot2.CaptureWorkspace) writes the raw image into a pipe, ffmpeg makes the
PNG. KWin lets only known programs call it; desktop_env.sh starts KWin with its permission
check off (KWIN_SCREENSHOT_NO_PERMISSION_CHECKS=1). (A screen cast of the output cannot stand
in: KWin 5.27's virtual output never reports a repaint to its screen casts, so they carry no
frame.)

usage: kwin_shot.py FILE.png     (inside desktop_env.sh --desktop kde; exit 1 with the reason)
"""
import os, subprocess, sys, threading
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

out = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
rd, wr = os.pipe()
fds = Gio.UnixFDList.new()
fds.append(wr)
os.close(wr)
data = []
reader = threading.Thread(target=lambda: data.append(os.fdopen(rd, "rb").read()), daemon=True)
reader.start()
reply, _ = bus.call_with_unix_fd_list_sync("org.kde.KWin", "/org/kde/KWin/ScreenShot2", "org.kde.KWin.ScreenShot2",
                                           "CaptureWorkspace", GLib.Variant("(a{sv}h)", ({}, 0)), None,
                                           Gio.DBusCallFlags.NONE, 30000, fds, None)
fds = None  # closes this process's copy of the pipe's end, so the read sees its end
reader.join(30)
meta = reply.unpack()[0]
if not data or meta.get("type") != "raw":
    sys.exit(f"kwin_shot: no image from KWin ({meta})")
w, h, stride, fmt = meta["width"], meta["height"], meta["stride"], meta["format"]
# QImage formats: 4 RGB32, 5 ARGB32, 6 ARGB32 premultiplied: 32-bit 0xAARRGGBB, BGRA in memory.
if fmt not in (4, 5, 6):
    sys.exit(f"kwin_shot: image format {fmt} not handled")
raw = data[0]
rows = b"".join(raw[y * stride:y * stride + w * 4] for y in range(h))
r = subprocess.run(["ffmpeg", "-v", "error", "-y", "-f", "rawvideo", "-pix_fmt", "bgr0" if fmt == 4 else "bgra",
                    "-s", f"{w}x{h}", "-i", "-", "-frames:v", "1", out], input=rows, capture_output=True, timeout=30)
if r.returncode != 0:
    sys.exit(f"kwin_shot: ffmpeg failed: {r.stderr.decode().strip()}")
