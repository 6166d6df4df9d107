"""What the shell's window tests run from outside the program share (tiling_test.py,
monitors_test.py): named checks, polling, a private Xvfb, screen grabs and the window
fixture (shell_window_fixture) driven over its standard input."""
import os
import subprocess
import time

TITLE = "Tavro tiling fixture"


class Checks:
    """Prints each check as it is made and keeps the names of those that failed."""

    def __init__(self, prefix=""):
        self.prefix = prefix
        self.failed = []

    def __call__(self, name, ok, detail=""):
        print(f"{'ok  ' if ok else 'FAIL'} {self.prefix}{name}" + ("" if ok else f"  ({detail})"), flush=True)
        if not ok:
            self.failed.append(name)
        return ok


def wait_for(pred, timeout=10.0):
    """pred's first true value within timeout (polled every 0.1 s), else its last value."""
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        v = pred()
        if v:
            return v
        time.sleep(0.1)
    return pred()


def start_xvfb(width, height):
    """A private Xvfb of width x height; returns (process, display). Retried when the display
    number it chose answers as another server (one that had not left its lock file yet)."""
    for _ in range(3):
        r, w = os.pipe()
        xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(w), "-screen", "0", f"{width}x{height}x24",
                                 "-nolisten", "tcp", "-noreset"], pass_fds=(w,), stderr=subprocess.DEVNULL)
        os.close(w)
        display = ":" + os.read(r, 32).decode().strip()
        os.close(r)
        info = lambda: subprocess.run(["xdpyinfo", "-display", display], capture_output=True, text=True)
        if wait_for(lambda: f"dimensions:    {width}x{height} pixels" in info().stdout, 30):
            return xvfb, display
        print(f"Xvfb on {display} does not answer as itself: {info().stderr[-200:]}", flush=True)
        stop([xvfb])
    raise RuntimeError("no private Xvfb")


def stop(processes):
    for p in processes:
        p.terminate()
        try:
            p.wait(5)
        except subprocess.TimeoutExpired:
            p.kill()
            p.wait()


class Picture:
    """A grabbed PPM (P6, 8 bits); at(x, y) is the rgb tuple there, None outside or when the
    grab failed."""

    def __init__(self, ppm):
        parts = ppm.split(b"\n", 3)
        self.w = self.h = 0
        self.data = b""
        if len(parts) == 4 and parts[0] == b"P6":
            self.w, self.h = map(int, parts[1].split())
            self.data = parts[3]

    def at(self, x, y):
        if not (0 <= x < self.w and 0 <= y < self.h):
            return None
        i = (y * self.w + x) * 3
        return tuple(self.data[i:i + 3])


def grab(rect, png, wayland=False):
    """The screen's pixels in rect (x, y, w, h) as a Picture, kept as the PNG file png: from
    the Wayland compositor (grim) or from the X screen (ImageMagick's import)."""
    x, y, w, h = rect
    if wayland:
        cmd = ["grim", "-t", "ppm", "-g", f"{x},{y} {w}x{h}", "-"]
    else:
        cmd = ["import", "-window", "root", "-crop", f"{w}x{h}+{x}+{y}", "-depth", "8", "ppm:-"]
    res = subprocess.run(cmd, capture_output=True)
    if not res.stdout.startswith(b"P6"):
        print(f"grab {os.path.basename(png)}: {cmd[0]} failed: {res.stderr.decode(errors='replace')[-300:]}",
              flush=True)
    os.makedirs(os.path.dirname(png), exist_ok=True)
    subprocess.run(["convert", "ppm:-", png], input=res.stdout)
    return Picture(res.stdout)


class Fixture:
    """shell_window_fixture, started with env; ready once its window is shown."""

    def __init__(self, path, env):
        self.p = subprocess.Popen([path], stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True, env=env)
        if self.p.stdout.readline().strip() != "ready":
            self.close()
            raise RuntimeError("fixture did not start")

    def send(self, line):
        """Sends a command and waits for the fixture's answer (the window work is done); what
        it changed on the screen is polled for by the caller."""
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
            self.p.wait()
