#!/usr/bin/env python3
"""The countdown and the capsule on the recorded monitor, at scale 1 and 2, read from outside.

  monitors_test.py FIXTURE ARTIFACTS

FIXTURE is shell_window_fixture. A private Xvfb of 2560x1440 split into two RandR monitors
(1280x1440 each, the second at +1280+0) with openbox. The fixture is told that the second
monitor is recorded; at GDK_SCALE=1 and GDK_SCALE=2 the countdown must be its square in the
middle of that monitor and the capsule its pill at the monitor's bottom centre, each size
times the scale, and the outline cut to the page's pill (given in CSS pixels) must be that
pill times the scale. Screenshots of each step go to ARTIFACTS.
"""
import os
import re
import subprocess
import sys
import tempfile

from window_driver import TITLE, Checks, Fixture, grab, start_xvfb, stop, wait_for

FIXTURE, ARTIFACTS = sys.argv[1], sys.argv[2]
SCREEN_W, SCREEN_H = 2560, 1440
SECOND = (1280, 0, 1280, 1440)  # the recorded monitor, device pixels
BACKGROUND = (0x20, 0x40, 0x60)
check = Checks()


def sh(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def start_desktop():
    xvfb, os.environ["DISPLAY"] = start_xvfb(SCREEN_W, SCREEN_H)
    # Two monitors on the one screen; the second is not the primary.
    for args in (["left", "1280/338x1440/380+0+0", "screen"], ["right", "1280/338x1440/380+1280+0", "none"]):
        res = sh("xrandr", "--setmonitor", *args)
        if res.returncode != 0:
            raise RuntimeError("xrandr --setmonitor: " + res.stderr)
    sh("xsetroot", "-solid", "#%02x%02x%02x" % BACKGROUND)
    run = tempfile.mkdtemp(prefix="tavro-monitors.")
    env = dict(os.environ, HOME=run, XDG_RUNTIME_DIR=run)
    wm = subprocess.Popen(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    if not wait_for(lambda: "window id #" in sh("xprop", "-root", "_NET_SUPPORTING_WM_CHECK").stdout):
        raise RuntimeError("openbox did not start")
    return env, [wm, xvfb]


def window_id():
    out = sh("xdotool", "search", "--onlyvisible", "--name", f"^{TITLE}$").stdout.split()
    return out[0] if out else None


def geometry(wid):
    """(x, y, w, h) of the client window on the screen, device pixels."""
    info = sh("xwininfo", "-id", wid).stdout
    def field(label):
        m = re.search(label + r":\s*(-?\d+)", info)
        return int(m.group(1)) if m else -99999
    return field("Absolute upper-left X"), field("Absolute upper-left Y"), field("Width"), field("Height")


def bounding_shape(wid):
    """The bounding shape's extents as (x, y, w, h), or None when the window is not shaped."""
    info = sh("xwininfo", "-shape", "-id", wid).stdout
    m = re.search(r"(?:Bounding|Window) shape extents:\s*(\d+)x(\d+)\+(-?\d+)\+(-?\d+)", info)
    return (int(m.group(3)), int(m.group(4)), int(m.group(1)), int(m.group(2))) if m else None


def look(rect, name, expected=()):
    """The screen's pixels in rect as a function (x, y) -> rgb, x and y relative to rect: once
    every (x, y, rgb) of expected shows (grabbed again for up to 5 s), else as last grabbed."""
    last = []
    def shows():
        last[:] = [grab(rect, os.path.join(ARTIFACTS, f"monitors-{name}.png")).at]
        return all(last[0](x, y) == rgb for x, y, rgb in expected)
    wait_for(shows, 5)
    return last[0]


def run_at_scale(env, s):
    tag = f"scale{s}"
    fx = Fixture(FIXTURE, dict(env, GDK_SCALE=str(s), GDK_DPI_SCALE="1", NO_AT_BRIDGE="1", GDK_BACKEND="x11"))
    try:
        wid = wait_for(window_id)
        check(f"{tag}: window shown", wid is not None)
        if wid is None:
            return
        fx.send("color 00ff00")
        fx.send(f"monitor {SECOND[0]} {SECOND[1]} {SECOND[2]} {SECOND[3]}")
        mx, my, mw, mh = SECOND

        fx.send("mode 1")
        want = (mx + (mw - 300 * s) // 2, my + (mh - 300 * s) // 2, 300 * s, 300 * s)
        got = wait_for(lambda: geometry(wid) == want and geometry(wid), 5) or geometry(wid)
        check(f"{tag}: countdown {want[2]}x{want[3]} in the middle of the second monitor", got == want,
              f"at {got}, want {want}")
        at = look(want, f"{tag}-countdown", [(want[2] // 2, want[3] // 2, (0, 255, 0)), (1, 1, BACKGROUND)])
        check(f"{tag}: countdown painted", at(want[2] // 2, want[3] // 2) == (0, 255, 0), at(want[2] // 2, want[3] // 2))
        # The corner ellipse is 28 x 28 times the scale: its corner pixel is cut away.
        check(f"{tag}: countdown corners cut", at(1, 1) == BACKGROUND, at(1, 1))

        fx.send("mode 2")
        want = (mx + (mw - 520 * s) // 2, my + mh - (60 + 52) * s, 520 * s, 52 * s)
        got = wait_for(lambda: geometry(wid) == want and geometry(wid), 5) or geometry(wid)
        check(f"{tag}: capsule {want[2]}x{want[3]} at the bottom centre of the second monitor", got == want,
              f"at {got}, want {want}")
        look((mx, my + mh - 200 * s // 2 - 100, mw, 200 * s // 2 + 100), f"{tag}-capsule-on-second-monitor")
        look((0, 0, SCREEN_W, SCREEN_H), f"{tag}-screen-with-capsule")

        # The page's pill, in CSS pixels: 400 x 44 at (10, 4).
        px, py, pw, ph = 10, 4, 400, 44
        fx.send(f"region {px} {py} {pw} {ph}")
        shape_want = (px * s, py * s, pw * s, ph * s)
        shape = wait_for(lambda: bounding_shape(wid) == shape_want and shape_want, 5) or bounding_shape(wid)
        check(f"{tag}: outline {shape_want[2]}x{shape_want[3]}+{shape_want[0]}+{shape_want[1]}",
              shape == shape_want, f"bounding shape {shape}")
        inside = [("middle", (px + pw // 2) * s, (py + ph // 2) * s),
                  ("left end's centre", (px + ph // 2) * s, (py + ph // 2) * s),
                  ("right end's centre", (px + pw - ph // 2) * s, (py + ph // 2) * s)]
        outside = [("left of the pill", px * s - 2, (py + ph // 2) * s),
                   ("right of the pill", (px + pw) * s + 2, (py + ph // 2) * s),
                   ("above the pill", (px + pw // 2) * s, py * s - 2),
                   ("the pill's top-left corner", px * s + 2, py * s + 2),
                   ("the pill's bottom-right corner", (px + pw) * s - 3, (py + ph) * s - 3)]
        # The repaint after the new shape.
        at = look(want, f"{tag}-capsule-pill",
                  [(x, y, (0, 255, 0)) for _, x, y in inside] + [(x, y, BACKGROUND) for _, x, y in outside])
        for what, x, y in inside:
            check(f"{tag}: pill shown at the {what}", at(x, y) == (0, 255, 0), f"({x},{y}) is {at(x, y)}")
        for what, x, y in outside:
            check(f"{tag}: nothing shown {what}", at(x, y) == BACKGROUND, f"({x},{y}) is {at(x, y)}")

    finally:
        fx.close()


def main():
    env, processes = start_desktop()
    try:
        for s in (1, 2):
            run_at_scale(env, s)
    finally:
        stop(processes)


main()
print(f"monitors: {len(check.failed)} failed" if check.failed else "monitors: all passed", flush=True)
sys.exit(1 if check.failed else 0)
