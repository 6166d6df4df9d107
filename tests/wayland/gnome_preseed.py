#!/usr/bin/python3
"""Grants the host's screen-cast of mutter's virtual monitor ahead of time, as GNOME's share
dialog does with "Remember this selection": SelectSources(restore_token=TOKEN) then starts
without the dialog (xdg-desktop-portal 1.16, xdg-desktop-portal-gnome 43).

Stores in the permission store, table "screencast": id TOKEN, permission {"" (the host): ["yes"]},
data ("GNOME", 1, <(created, last used, [(0, 1 = monitor, <"vendor:product:serial">)])>), the
monitor named as mutter's display configuration names it. The (suv) is the data variant
itself: wrapped once more, the portal finds it malformed and deletes the entry.

usage: gnome_preseed.py TOKEN    prints the token and the monitor it grants
"""
import sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

token = sys.argv[1]
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
state = bus.call_sync("org.gnome.Mutter.DisplayConfig", "/org/gnome/Mutter/DisplayConfig",
                      "org.gnome.Mutter.DisplayConfig", "GetCurrentState", None, None,
                      Gio.DBusCallFlags.NONE, 20000, None).unpack()
monitors = state[1]
if not monitors:
    sys.exit("gnome_preseed: mutter reports no monitor")
connector, vendor, product, serial = monitors[0][0]
match = f"{vendor}:{product}:{serial}"
now = GLib.get_real_time()
impl = GLib.Variant("(xxa(uuv))", (now, now, [(0, 1, GLib.Variant("s", match))]))
restore = GLib.Variant("(suv)", ("GNOME", 1, impl))
bus.call_sync("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
              "org.freedesktop.impl.portal.PermissionStore", "Set",
              GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, restore)),
              None, Gio.DBusCallFlags.NONE, 20000, None)
print(token, match, connector)
