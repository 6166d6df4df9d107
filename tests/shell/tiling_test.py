#!/usr/bin/env python3
"""The shell's window shapes under tiling window managers, read from outside the program.

  tiling_test.py FIXTURE ARTIFACTS sway   inside tests/wayland/wayland_env.sh (XWayland)
  tiling_test.py FIXTURE ARTIFACTS i3     starts its own Xvfb and i3

FIXTURE is shell_window_fixture. Each shape must float (a tiled window's resize requests go
unanswered and GTK stops painting), repaint when its content changes, and have its size and
place: the form 520x560 and the countdown 300x300 centred, the capsule 520x52 centred 60 px
above the bottom of the screen. Screenshots of each step go to ARTIFACTS.
"""
import json
import os
import subprocess
import sys
import tempfile

from window_driver import TITLE, Checks, Fixture, grab, start_xvfb, stop, wait_for

FIXTURE, ARTIFACTS, WM = sys.argv[1], sys.argv[2], sys.argv[3]
check = Checks(f"{WM}: ")


def tree():
    cmd = ["swaymsg", "-t", "get_tree"] if WM == "sway" else ["i3-msg", "-t", "get_tree"]
    return json.loads(subprocess.run(cmd, capture_output=True, text=True, check=True).stdout)


def find_window():
    """(node, floating, output rect) of the fixture's window, or None."""
    def walk(n, floating, output):
        if n.get("type") == "output":
            output = n["rect"]
        if n.get("name") == TITLE and n.get("type") in ("con", "floating_con"):
            return n, floating, output
        for c in n.get("nodes", []):
            r = walk(c, floating, output)
            if r:
                return r
        for c in n.get("floating_nodes", []):
            r = walk(c, True, output)
            if r:
                return r
        return None
    return walk(tree(), False, None)


def rect_of(node):
    """The window's own rectangle on the screen (without the manager's title bar and borders)."""
    r, w = node["rect"], node.get("window_rect") or {"x": 0, "y": 0, "width": node["rect"]["width"],
                                                       "height": node["rect"]["height"]}
    return r["x"] + w["x"], r["y"] + w["y"], w["width"], w["height"]


def centre_colour(rect, name):
    x, y, w, h = rect
    return grab(rect, os.path.join(ARTIFACTS, f"tiling-{WM}-{name}.png"), wayland=WM == "sway").at(w // 2, h // 2)


class WindowManagerMissing(RuntimeError):
    """The window manager could not run here: nothing of the program was tested."""


def start_i3():
    """A private Xvfb with i3; returns (environment, processes to stop)."""
    xvfb, display = start_xvfb(1280, 720)
    run = tempfile.mkdtemp(prefix="tavro-i3.")
    conf = os.path.join(run, "i3.conf")
    with open(conf, "w") as f:
        f.write("# i3 config file (v4)\ndefault_border none\ndefault_floating_border none\n"
                f"focus_follows_mouse no\nipc-socket {run}/ipc.sock\n")
    env = dict(os.environ, DISPLAY=display, I3SOCK=f"{run}/ipc.sock", XDG_RUNTIME_DIR=run, HOME=run)
    env.pop("WAYLAND_DISPLAY", None)
    os.environ.update(DISPLAY=display, I3SOCK=f"{run}/ipc.sock")
    answers = lambda: subprocess.run(["i3-msg", "-t", "get_version"], capture_output=True).returncode == 0
    # i3 answers on its socket within a second on a quiet machine; a full parallel suite can
    # hold it up much longer. One that ended without a word is started again.
    for _ in range(2):
        with open(os.path.join(run, "i3.log"), "a") as log:
            i3 = subprocess.Popen(["i3", "-c", conf], env=env, stdout=log, stderr=log)  # i3 logs to stdout
        if wait_for(lambda: answers() or i3.poll() is not None, 60) and answers():
            return env, [i3, xvfb]
        print(f"i3 did not answer (exit {i3.poll()})", flush=True)
        if i3.poll() is None:
            i3.kill()
    stop([xvfb])
    with open(os.path.join(run, "i3.log")) as log:
        raise WindowManagerMissing("i3 did not start: " + log.read()[-1500:])


def main():
    processes = []
    if WM == "i3":
        env, processes = start_i3()
    else:
        env = dict(os.environ, GDK_BACKEND="x11")
        env.pop("WAYLAND_DISPLAY", None)
    env.update(NO_AT_BRIDGE="1", GDK_SCALE="1")
    fx = None
    try:
        fx = Fixture(FIXTURE, env)
        found = wait_for(find_window)
        check("the window is managed", found is not None)
        if not found:
            return
        _, _, out = found
        sw, sh = out["width"], out["height"]
        rect = None

        def shape(name, w, h, x, y):
            nonlocal rect
            # The size and, for the popups, the place: a window manager may answer the resize and
            # the move one after the other.
            placed = lambda r: r[2:] == (w, h) and (x is None or r[:2] == (x, y))
            got = wait_for(lambda: (lambda f: f if f and placed(rect_of(f[0])) else None)(find_window()))
            node, floating, _ = got or find_window()
            rect = rect_of(node)
            check(f"{name}: floating", floating, json.dumps(node.get("type")))
            check(f"{name}: {w}x{h}", rect[2:] == (w, h), f"rect {rect}")
            if x is not None:
                check(f"{name}: at {x},{y}", rect[:2] == (x, y), f"rect {rect}")

        shape("form", 520, 560, None, None)
        # Repaints: each new colour reaches the screen.
        for name, hexc, rgb in (("form-red", "ff0000", (255, 0, 0)), ("form-blue", "0000ff", (0, 0, 255))):
            fx.send(f"color {hexc}")
            got = wait_for(lambda: centre_colour(rect, name) == rgb, 5)
            check(f"{name}: painted", got, f"centre {centre_colour(rect, name)}")

        fx.send("mode 1")
        shape("countdown", 300, 300, (sw - 300) // 2, (sh - 300) // 2)
        fx.send("color 00ff00")
        check("countdown: painted", wait_for(lambda: centre_colour(rect, "countdown") == (0, 255, 0), 5),
              f"centre {centre_colour(rect, 'countdown')}")

        fx.send("mode 2")
        shape("capsule", 520, 52, (sw - 520) // 2, sh - 60 - 52)
        fx.send("color ffff00")
        check("capsule: painted", wait_for(lambda: centre_colour(rect, "capsule") == (255, 255, 0), 5),
              f"centre {centre_colour(rect, 'capsule')}")

        fx.send("mode 0")
        shape("form again", 520, 560, None, None)
        fx.send("color ff00ff")
        check("form again: painted", wait_for(lambda: centre_colour(rect, "form-again") == (255, 0, 255), 5),
              f"centre {centre_colour(rect, 'form-again')}")
    finally:
        if fx:
            fx.close()
        stop(processes)


try:
    main()
except WindowManagerMissing as e:
    # Seen once under the full parallel suite (i3 ended at once); reported as skipped with
    # its log, since the shapes were never put to the window manager.
    print(f"tiling {WM}: skipped: {e}", flush=True)
    sys.exit(77)
print(f"tiling {WM}: {len(check.failed)} failed" if check.failed else f"tiling {WM}: all passed", flush=True)
sys.exit(1 if check.failed else 0)
