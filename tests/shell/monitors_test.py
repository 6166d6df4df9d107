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
import time

FIXTURE, ARTIFACTS = sys.argv[1], sys.argv[2]
TITLE = "Tavro tiling fixture"
SCREEN_W, SCREEN_H = 2560, 1440
SECOND = (1280, 0, 1280, 1440)  # the recorded monitor, device pixels
BACKGROUND = (0x20, 0x40, 0x60)
failures = []


def check(name, ok, detail=""):
    print(f"{'ok  ' if ok else 'FAIL'} {name}" + ("" if ok else f"  ({detail})"), flush=True)
    if not ok:
        failures.append(name)


def wait_for(pred, timeout=10.0):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def sh(*cmd, **kw):
    return subprocess.run(cmd, capture_output=True, text=True, **kw)


def start_xvfb():
    """A private Xvfb of the screen's size; retried when the display number it chose turns out
    to be served by another X server too (one that did not leave a lock file in time)."""
    for _ in range(3):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{SCREEN_W}x{SCREEN_H}x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        display = ":" + os.read(r, 32).decode().strip()
        os.close(r)
        os.environ["DISPLAY"] = display
        ours = lambda: f"dimensions:    {SCREEN_W}x{SCREEN_H} pixels" in sh("xdpyinfo").stdout
        if wait_for(ours, 30):
            return xvfb
        print(f"Xvfb on {display} does not answer as itself: {sh('xdpyinfo').stderr[-200:]}", flush=True)
        xvfb.terminate()
        xvfb.wait(10)
    raise RuntimeError("no private Xvfb")


def start_desktop():
    xvfb = start_xvfb()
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


def grab(rect, name):
    """The screen's pixels in rect as a function (x, y) -> rgb, x and y relative to rect."""
    x, y, w, h = rect
    res = subprocess.run(["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"],
                         capture_output=True)
    ppm = res.stdout
    if not ppm.startswith(b"P6"):
        print(f"grab {name}: import failed: {res.stderr.decode(errors='replace')[-300:]}", flush=True)
    os.makedirs(ARTIFACTS, exist_ok=True)
    subprocess.run(["convert", "ppm:-", os.path.join(ARTIFACTS, f"monitors-{name}.png")], input=ppm)
    parts = ppm.split(b"\n", 3)
    if len(parts) < 4 or parts[0] != b"P6":
        return lambda px, py: None
    pw, _ = map(int, parts[1].split())
    data = parts[3]
    return lambda px, py: tuple(data[(py * pw + px) * 3:(py * pw + px) * 3 + 3])


class Fixture:
    def __init__(self, env):
        self.p = subprocess.Popen([FIXTURE], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)

    def send(self, line):
        self.p.stdin.write(line + "\n")
        self.p.stdin.flush()
        answer = self.p.stdout.readline().strip()
        if answer != f"ok {line}":
            raise RuntimeError(f"fixture answered {answer!r} to {line!r}")

    def close(self):
        try:
            self.p.stdin.write("exit\n")
            self.p.stdin.flush()
            self.p.wait(5)
        except Exception:
            self.p.kill()


def run_at_scale(env, s):
    tag = f"scale{s}"
    fx = Fixture(dict(env, GDK_SCALE=str(s), GDK_DPI_SCALE="1", NO_AT_BRIDGE="1", GDK_BACKEND="x11"))
    try:
        if fx.p.stdout.readline().strip() != "ready":
            raise RuntimeError("fixture did not start")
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
        look = grab(want, f"{tag}-countdown")
        check(f"{tag}: countdown painted", look(want[2] // 2, want[3] // 2) == (0, 255, 0), look(want[2] // 2, want[3] // 2))
        # The corner ellipse is 28 x 28 times the scale: its corner pixel is cut away.
        check(f"{tag}: countdown corners cut", look(1, 1) == BACKGROUND, look(1, 1))

        fx.send("mode 2")
        want = (mx + (mw - 520 * s) // 2, my + mh - (60 + 52) * s, 520 * s, 52 * s)
        got = wait_for(lambda: geometry(wid) == want and geometry(wid), 5) or geometry(wid)
        check(f"{tag}: capsule {want[2]}x{want[3]} at the bottom centre of the second monitor", got == want,
              f"at {got}, want {want}")
        grab((mx, my + mh - 200 * s // 2 - 100, mw, 200 * s // 2 + 100), f"{tag}-capsule-on-second-monitor")
        grab((0, 0, SCREEN_W, SCREEN_H), f"{tag}-screen-with-capsule")

        # The page's pill, in CSS pixels: 400 x 44 at (10, 4).
        px, py, pw, ph = 10, 4, 400, 44
        fx.send(f"region {px} {py} {pw} {ph}")
        shape_want = (px * s, py * s, pw * s, ph * s)
        shape = wait_for(lambda: bounding_shape(wid) == shape_want and shape_want, 5) or bounding_shape(wid)
        check(f"{tag}: outline {shape_want[2]}x{shape_want[3]}+{shape_want[0]}+{shape_want[1]}",
              shape == shape_want, f"bounding shape {shape}")
        time.sleep(0.3)  # the repaint after the new shape
        look = grab(want, f"{tag}-capsule-pill")
        inside = [("middle", (px + pw // 2) * s, (py + ph // 2) * s),
                  ("left end's centre", (px + ph // 2) * s, (py + ph // 2) * s),
                  ("right end's centre", (px + pw - ph // 2) * s, (py + ph // 2) * s)]
        outside = [("left of the pill", px * s - 2, (py + ph // 2) * s),
                   ("right of the pill", (px + pw) * s + 2, (py + ph // 2) * s),
                   ("above the pill", (px + pw // 2) * s, py * s - 2),
                   ("the pill's top-left corner", px * s + 2, py * s + 2),
                   ("the pill's bottom-right corner", (px + pw) * s - 3, (py + ph) * s - 3)]
        for what, x, y in inside:
            check(f"{tag}: pill shown at the {what}", look(x, y) == (0, 255, 0), f"({x},{y}) is {look(x, y)}")
        for what, x, y in outside:
            check(f"{tag}: nothing shown {what}", look(x, y) == BACKGROUND, f"({x},{y}) is {look(x, y)}")

    finally:
        fx.close()


def main():
    env, stop = start_desktop()
    try:
        for s in (1, 2):
            run_at_scale(env, s)
    finally:
        for p in stop:
            p.terminate()
            try:
                p.wait(5)
            except subprocess.TimeoutExpired:
                p.kill()


main()
print(f"monitors: {len(failures)} failed" if failures else "monitors: all passed", flush=True)
sys.exit(1 if failures else 0)
