#!/usr/bin/python3
"""Grants the host's screen-cast of one KDE output or window ahead of time, as KDE's share dialog does with
"Allow restoring on future sessions": SelectSources(restore_token=TOKEN) then starts without the
dialog (xdg-desktop-portal 1.16, xdg-desktop-portal-kde 5.27).

Stores in the permission store, table "screencast": id TOKEN, permission {"" (the host): ["yes"]},
data ("KDE", 1, <ay>), where the bytes are the backend's own restore payload: a Qt QDataStream
of the QVariantMap {"outputs": [QString output id], "windows": QStringList [window id]}, one
of them empty. KDE's portal names an output by its position, "XxY", a window by KWin's UUID
of it (kwin_window_id.sh).

usage: kde_preseed.py TOKEN output|window ID    prints the token and what it grants
"""
import struct, sys
import gi
gi.require_version("Gio", "2.0")
from gi.repository import Gio, GLib

# QDataStream (big-endian): a QString is its UTF-16 byte length and bytes; a QVariant its type
# id, a null flag and the value; lists and maps their count and items.
QVARIANTLIST, QSTRING, QSTRINGLIST = 9, 10, 11


def qstring(s):
    b = s.encode("utf-16-be")
    return struct.pack(">I", len(b)) + b


def qvariant(type_id, payload):
    return struct.pack(">IB", type_id, 0) + payload


token, kind, ident = sys.argv[1:4]
if kind not in ("output", "window"):
    sys.exit("kde_preseed: output or window")
out_ids = [ident] if kind == "output" else []
win_ids = [ident] if kind == "window" else []
outputs = qvariant(QVARIANTLIST, struct.pack(">I", len(out_ids)) + b"".join(qvariant(QSTRING, qstring(i)) for i in out_ids))
windows = qvariant(QSTRINGLIST, struct.pack(">I", len(win_ids)) + b"".join(qstring(i) for i in win_ids))
payload = struct.pack(">I", 2) + qstring("windows") + windows + qstring("outputs") + outputs
restore = GLib.Variant("(suv)", ("KDE", 1, GLib.Variant("ay", payload)))
bus = Gio.bus_get_sync(Gio.BusType.SESSION, None)
bus.call_sync("org.freedesktop.impl.portal.PermissionStore", "/org/freedesktop/impl/portal/PermissionStore",
              "org.freedesktop.impl.portal.PermissionStore", "Set",
              GLib.Variant("(sbsa{sas}v)", ("screencast", True, token, {"": ["yes"]}, restore)),
              None, Gio.DBusCallFlags.NONE, 20000, None)
print(token, kind, ident)
