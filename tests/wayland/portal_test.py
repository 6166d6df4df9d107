#!/usr/bin/python3
"""CaptureHelper on the screen-cast portal path, against a real compositor, portal and PipeWire.

Runs inside tests/wayland/wayland_env.sh (it needs that desktop's environment):

  wayland_env.sh --chooser log --pulse -- portal_test.py HELPER recording
  wayland_env.sh --chooser refuse      -- portal_test.py HELPER refused
  wayland_env.sh --chooser slow        -- portal_test.py HELPER cancelled
  wayland_env.sh --no-portal           -- portal_test.py HELPER no-portal
  wayland_env.sh --chooser log         -- portal_test.py HELPER app   (TAVRO_APP: the program)

Prints PASS/FAIL per check and exits 1 when any failed. Only the standard library, ffmpeg
and ffprobe, ffplay (SDL, native Wayland) and swaymsg are used.
"""
import json, os, queue, signal, stat, subprocess, sys, threading, time

HELPER = sys.argv[1]
SUITE = sys.argv[2]
OUT = os.environ["TAVRO_WL_OUT"]
STATE = os.path.join(os.environ["XDG_STATE_HOME"], "Tavro")
MISSING = "Screen recording on Wayland needs xdg-desktop-portal with a backend for this desktop"
FPS = 30
TOL = 48  # per channel: H.264 4:2:0 round trips stay well inside this for flat colours
RED, GREEN, BLUE, WHITE, YELLOW = (255, 0, 0), (0, 255, 0), (0, 0, 255), (255, 255, 255), (255, 255, 0)
MAGENTA = (255, 0, 255)
QUADS = {(0.25, 0.25): RED, (0.75, 0.25): GREEN, (0.25, 0.75): BLUE, (0.75, 0.75): WHITE}
QUAD_GRAPH = ("color=c=0xff0000:s=640x360:r=30[a];color=c=0x00ff00:s=640x360:r=30[b];"
              "color=c=0x0000ff:s=640x360:r=30[c];color=c=0xffffff:s=640x360:r=30[d];"
              "[a][b][c][d]xstack=inputs=4:layout=0_0|w0_0|0_h0|w0_h0")

failures = []


def check(name, ok, detail=""):
    print(("PASS " if ok else "FAIL ") + name + (f": {detail}" if detail and not ok else ""), flush=True)
    if not ok:
        failures.append(name)
    return ok


class Helper:
    """One recording run of the helper: command lines in, event lines collected by a thread."""

    def __init__(self, name):
        self.err = open(os.path.join(OUT, f"helper-{name}.log"), "wb")
        self.p = subprocess.Popen([HELPER], stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=self.err)
        self.q = queue.Queue()
        self.events = []
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.p.stdout:
            self.q.put(json.loads(line))
        self.q.put(None)

    def send(self, **cmd):
        self.p.stdin.write((json.dumps(cmd) + "\n").encode())
        self.p.stdin.flush()

    def start(self, path, target="portal-screen", mode="display", mic=True):
        self.send(type="start", target=target, includeMic=mic, outputPath=path, mode=mode)

    def wait_for(self, pred, timeout):
        """The first event (from now on) that pred accepts, or None after timeout / at the end."""
        end = time.monotonic() + timeout
        while True:
            left = end - time.monotonic()
            if left <= 0:
                return None
            try:
                ev = self.q.get(timeout=left)
            except queue.Empty:
                return None
            if ev is None:
                self.q.put(None)
                return None
            self.events.append(ev)
            if pred(ev):
                return ev

    def wait_exit(self, timeout):
        try:
            rc = self.p.wait(timeout)
        except subprocess.TimeoutExpired:
            self.p.kill()
            rc = None
        self.wait_for(lambda e: False, 1)  # whatever was still on its way
        return rc

    def of(self, kind):
        return [e for e in self.events if e.get("type") == kind]


def is_type(t):
    return lambda e: e.get("type") == t


def ffplay(title, graph):
    env = dict(os.environ, SDL_VIDEODRIVER="wayland", SDL_AUDIODRIVER="dummy")
    log = open(os.path.join(OUT, f"ffplay-{title}.log"), "wb")
    p = subprocess.Popen(["ffplay", "-v", "error", "-nostats", "-an", "-window_title", title, "-f", "lavfi",
                          "-i", graph], env=env, stdout=log, stderr=log)
    for _ in range(200):
        if f'"{title}"' in subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout:
            return p
        time.sleep(0.05)
    raise RuntimeError(f"ffplay window {title} never appeared")


def close_window(p, title):
    subprocess.run(["swaymsg", "-q", f'[title="{title}"] kill'])
    try:
        p.wait(5)
    except subprocess.TimeoutExpired:
        p.kill()
        p.wait()


def probe(path):
    r = subprocess.run(["ffprobe", "-v", "error", "-show_entries",
                        "stream=codec_type,codec_name,width,height:format=duration", "-of", "json", path],
                       capture_output=True, text=True)
    return json.loads(r.stdout) if r.returncode == 0 else None


def frames(path, w=64, h=36):
    """Every frame decoded and scaled down (area average, so flat areas stay flat), as rgb24."""
    raw = subprocess.run(["ffmpeg", "-v", "error", "-i", path, "-vf", f"scale={w}:{h}:flags=area", "-f", "rawvideo",
                          "-pix_fmt", "rgb24", "-"], check=True, capture_output=True).stdout
    n = w * h * 3
    return [raw[i:i + n] for i in range(0, len(raw) - n + 1, n)], w, h


def px(frame, w, h, fx, fy):
    x, y = int(fx * w), int(fy * h)
    o = (y * w + x) * 3
    return tuple(frame[o:o + 3])


def near(a, b):
    return all(abs(x - y) <= TOL for x, y in zip(a, b))


def classify(frame, w, h):
    if all(near(px(frame, w, h, fx, fy), c) for (fx, fy), c in QUADS.items()):
        return "quadrants"
    corners = [px(frame, w, h, fx, fy) for fx, fy in ((0.05, 0.05), (0.95, 0.05), (0.05, 0.95), (0.95, 0.95))]
    centre = px(frame, w, h, 0.5, 0.5)
    if near(centre, MAGENTA):  # sway tiles the window over the whole output
        return "magenta"
    if all(near(c, YELLOW) for c in corners + [centre]):
        return "yellow"
    if all(max(c) < 24 for c in corners + [centre]):
        return "black"
    return "other"


def runs(path):
    fs, w, h = frames(path)
    out = []
    for f in fs:
        k = classify(f, w, h)
        if not out or out[-1][0] != k:
            out.append([k, 0])
        out[-1][1] += 1
    return out, len(fs)


def check_file(name, path, elapsed, want_runs):
    """H.264 1280x720 + AAC, duration within 0.2 s of the recorded time, 30 frames a second,
    and the content runs in order (a transitional frame of 'other' allowed between them)."""
    info = probe(path)
    if not check(f"{name}: file readable", info is not None):
        return
    streams = {s["codec_type"]: s for s in info["streams"]}
    v, a = streams.get("video", {}), streams.get("audio", {})
    check(f"{name}: H.264 1280x720", (v.get("codec_name"), v.get("width"), v.get("height")) == ("h264", 1280, 720),
          json.dumps(v))
    check(f"{name}: AAC sound", a.get("codec_name") == "aac", json.dumps(a))
    dur = float(info["format"]["duration"])
    check(f"{name}: duration {dur:.2f} s within 0.2 s of the recorded {elapsed:.2f} s", abs(dur - elapsed) <= 0.2)
    seen, n = runs(path)
    print(f"  {name}: {n} frames in {dur:.2f} s, content {seen}", flush=True)
    check(f"{name}: constant 30 fps ({n} frames)", abs(n - dur * FPS) <= 2)
    kinds = []
    for k, _ in seen:  # a transitional 'other' frame between runs of one content is fine
        if k != "other" and (not kinds or kinds[-1] != k):
            kinds.append(k)
    check(f"{name}: content {want_runs}", kinds == want_runs, json.dumps(seen))


def last_elapsed(h):
    e = h.of("elapsed")
    return e[-1]["seconds"] if e else 0.0


def portal_sessions_open():
    """Portal sessions the backend created and has not closed, from its log. (Its PipeWire node
    outlives a closed session until the screen next changes: xdpw 0.7.0 tears a stream down
    on its next frame.)"""
    with open(os.path.join(OUT, "xdpw.log")) as f:
        log = f.read()
    return log.count("dbus: create session method invoked") - log.count("dbus: session closed")


def portal_sessions_closed():
    for _ in range(40):
        if portal_sessions_open() == 0:
            return True
        time.sleep(0.05)
    return False


def chooser_calls():
    try:
        with open(os.path.join(os.environ["XDG_RUNTIME_DIR"], "chooser-calls")) as f:
            return len(f.read().splitlines())
    except FileNotFoundError:
        return 0


def record(name, path, actions, stop_at):
    """Starts a recording, runs (time, fn) actions at recorded times, stops at stop_at."""
    h = Helper(name)
    h.start(path)
    ok = h.wait_for(lambda e: e.get("type") in ("status", "error"), 30)
    if not check(f"{name}: recording starts", ok is not None and ok == {"type": "status", "phase": "recording"},
                 json.dumps(ok)):
        h.send(type="discard")
        h.wait_exit(10)
        return None
    t0 = time.monotonic()
    for at, fn in sorted(actions, key=lambda a: a[0]) + [(stop_at, lambda: h.send(type="stop"))]:
        h.wait_for(lambda e: False, max(0, t0 + at - time.monotonic()))
        fn()
    fin = h.wait_for(is_type("finished"), 30)
    rc = h.wait_exit(15)
    check(f"{name}: finished with its path, helper ended 0", fin == {"type": "finished", "videoPath": path} and rc == 0,
          f"{fin} rc={rc}")
    check(f"{name}: no error events", not h.of("error"), json.dumps(h.of("error")))
    return h


def suite_recording():
    listing = subprocess.run([HELPER, "list-targets"], capture_output=True, text=True, timeout=10)
    want = {"displays": [{"id": "portal-screen", "label": "Entire screen \u2014 chosen when recording starts"}],
            "windows": []}  # the wlr portal offers monitors only (AvailableSourceTypes 1)
    check("listing: one screen entry, no window entry", listing.returncode == 0 and json.loads(listing.stdout) == want,
          listing.stdout + listing.stderr)

    # 1. Quadrants of a native Wayland client on a yellow desktop; the client closes half-way,
    #    after which the screen is idle and sends nothing: the last frame is repeated.
    subprocess.run(["swaymsg", "-q", "output HEADLESS-1 bg #ffff00 solid_color"], check=True)
    quad = ffplay("wltest-quad", QUAD_GRAPH)
    time.sleep(0.5)
    path1 = os.path.join(OUT, "first.mp4")
    h = record("first recording", path1, [(1.5, lambda: close_window(quad, "wltest-quad"))], 3.0)
    if h:
        check_file("first recording", path1, last_elapsed(h), ["quadrants", "yellow"])

    # 2. The restore token: stored after the first start, owner-only, and the portal asked once.
    tok = os.path.join(STATE, "screencast-screen.token")
    st = os.stat(tok) if os.path.exists(tok) else None
    check("token stored after the first start (0600, folder 0700)",
          st is not None and stat.S_IMODE(st.st_mode) == 0o600 and st.st_size > 1 and
          stat.S_IMODE(os.stat(STATE).st_mode) == 0o700)
    check("first start asked the chooser once", chooser_calls() == 1, f"{chooser_calls()} calls")

    # 3. The second start restores the choice: no chooser. A magenta client shows at first; then
    #    the screen is idle and sends nothing, and the last frame fills the video at 30 fps.
    path2 = os.path.join(OUT, "second.mp4")
    magenta = ffplay("wltest-magenta", "color=c=0xff00ff:s=320x180:r=30")
    time.sleep(0.3)
    h = record("second recording", path2, [(1.0, lambda: close_window(magenta, "wltest-magenta"))], 3.0)
    check("second start asked no chooser (token restored)", chooser_calls() == 1, f"{chooser_calls()} calls")
    if h:
        check_file("second recording", path2, last_elapsed(h), ["magenta", "yellow"])

    # 3a. A token the portal no longer knows: the dialog comes again and a new token replaces it.
    with open(tok, "w") as f:
        f.write("00000000-0000-4000-8000-000000000000\n")
    h = record("stale token", os.path.join(OUT, "stale.mp4"), [], 0.5)
    with open(tok) as f:
        fresh = f.read().strip()
    check("stale token: the chooser asked again and a new token is stored",
          chooser_calls() == 2 and fresh not in ("", "00000000-0000-4000-8000-000000000000"),
          f"{chooser_calls()} calls, token {fresh!r}")

    # 3b. A screen that stays idle sends no frame at all: the clock runs without one (black
    #     until the desktop sends a picture) and the video keeps its rate and length.
    path4 = os.path.join(OUT, "idle.mp4")
    h = record("idle screen", path4, [], 1.5)
    if h:
        check_file("idle screen", path4, last_elapsed(h), ["black"])

    # 3c. The screen changes size mid-recording: the video keeps its size, the picture fitted
    #     into it with its aspect kept (ffplay scales its quadrants with the window).
    quad = ffplay("wltest-quad2", QUAD_GRAPH)
    time.sleep(0.5)
    path5 = os.path.join(OUT, "resized.mp4")
    h = record("resized screen", path5, [(1.0, lambda: subprocess.run(
        ["swaymsg", "-q", "output HEADLESS-1 mode 1920x1080"], check=True))], 2.5)
    if h:
        check_file("resized screen", path5, last_elapsed(h), ["quadrants"])
    subprocess.run(["swaymsg", "-q", "output HEADLESS-1 mode 1280x720"], check=True)
    close_window(quad, "wltest-quad2")

    # 3d. Discard: no file, and the portal's stream is gone (the sharing indicator with it).
    path6 = os.path.join(OUT, "discarded.mp4")
    h = Helper("discard")
    h.start(path6)
    started = h.wait_for(is_type("status"), 30)
    h.wait_for(lambda e: False, 0.5)
    h.send(type="discard")
    rc = h.wait_exit(10)
    check("discard: helper ended 0, no finished, no file",
          started is not None and rc == 0 and not h.of("finished") and not os.path.exists(path6), f"rc={rc}")
    check("every portal session closed after stop and discard", portal_sessions_closed(),
          f"{portal_sessions_open()} open")

    # 4. The compositor closes the stream (its portal backend goes away): the helper finishes
    #    the file as on stop and says so.
    anim = ffplay("wltest-anim", "testsrc2=s=640x360:r=30")
    path3 = os.path.join(OUT, "closed.mp4")
    h = Helper("closed")
    h.start(path3)
    started = h.wait_for(is_type("status"), 30)
    check("closed: recording starts", started == {"type": "status", "phase": "recording"}, json.dumps(started))
    h.wait_for(lambda e: False, 1.5)
    with open(os.environ["TAVRO_XDPW_PID_FILE"]) as f:
        os.kill(int(f.read()), signal.SIGTERM)
    fin = h.wait_for(is_type("finished"), 10)
    rc = h.wait_exit(10)
    statuses = [e["phase"] for e in h.of("status")]
    check("closed: a status event says the desktop ended the share",
          any("desktop ended the screen share" in s for s in statuses), json.dumps(statuses))
    check("closed: finished without a stop command, helper ended 0",
          fin == {"type": "finished", "videoPath": path3} and rc == 0, f"{fin} rc={rc}")
    info = probe(path3)
    dur = float(info["format"]["duration"]) if info else 0
    check(f"closed: the file plays up to the end of the share ({dur:.2f} s)", abs(dur - last_elapsed(h)) <= 0.2 and dur > 1)
    close_window(anim, "wltest-anim")


def suite_refused():
    path = os.path.join(OUT, "refused.mp4")
    h = Helper("refused")
    h.start(path)
    err = h.wait_for(lambda e: e.get("type") in ("error", "status"), 30)
    check("refused dialog: error event", err == {"type": "error", "message": "Screen sharing was not allowed"},
          json.dumps(err))
    check("refused dialog: no file", not os.path.exists(path))
    check("refused dialog: no token stored", not os.path.exists(os.path.join(STATE, "screencast-screen.token")))
    h.send(type="stop")
    check("refused dialog: helper ends on stop", h.wait_exit(10) == 0 and not h.of("finished"))


def suite_cancelled():
    # Asked to end while the desktop's dialog is open (a signal, then standard input closing):
    # the helper gives the request up at once, records nothing and closes the session.
    for how in ("SIGTERM", "end of input"):
        path = os.path.join(OUT, "cancelled.mp4")
        h = Helper(f"cancelled-{how}")
        h.start(path)
        h.wait_for(lambda e: False, 1.0)
        t = time.monotonic()
        if how == "SIGTERM":
            h.p.send_signal(signal.SIGTERM)
        else:
            h.p.stdin.close()
        rc = h.wait_exit(10)
        took = time.monotonic() - t
        check(f"{how} during the dialog: helper ended 0 within 5 s ({took:.1f} s)", rc == 0 and took < 5, f"rc={rc}")
        check(f"{how} during the dialog: no recording", not h.of("finished") and not os.path.exists(path),
              json.dumps(h.events))
        # The backend answers only once its chooser has returned.
        ok = False
        for _ in range(100):
            ok = portal_sessions_open() == 0
            if ok:
                break
            time.sleep(0.1)
        check(f"{how} during the dialog: the portal session closed", ok, f"{portal_sessions_open()} open")


def suite_no_portal():
    listing = subprocess.run([HELPER, "list-targets"], capture_output=True, text=True, timeout=10)
    check("no portal: listing fails with the clear message",
          listing.returncode != 0 and listing.stdout == "" and MISSING in listing.stderr,
          f"rc={listing.returncode} out={listing.stdout!r} err={listing.stderr!r}")
    path = os.path.join(OUT, "none.mp4")
    h = Helper("no-portal")
    h.start(path)
    err = h.wait_for(lambda e: e.get("type") in ("error", "status"), 30)
    check("no portal: start gives the clear message", err == {"type": "error", "message": MISSING}, json.dumps(err))
    check("no portal: no file", not os.path.exists(path))
    h.send(type="stop")
    check("no portal: helper ends on stop", h.wait_exit(10) == 0)


def sway_windows():
    """(name, shell) of every window in sway's tree."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout)
    out = []

    def walk(n):
        if n.get("type") in ("con", "floating_con") and n.get("name"):
            out.append((n["name"], n.get("shell")))
        for c in n.get("nodes", []) + n.get("floating_nodes", []):
            walk(c)
    walk(tree)
    return out


def wait_until(pred, timeout):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        if (v := pred()):
            return v
        time.sleep(0.1)
    return pred()


def sway_window(title):
    """(floating, width, height) of the window titled title in sway's tree, or None."""
    tree = json.loads(subprocess.run(["swaymsg", "-t", "get_tree"], capture_output=True, text=True).stdout)

    def walk(n, floating):
        if n.get("name") == title and n.get("type") in ("con", "floating_con"):
            r = n.get("window_rect") or n["rect"]
            return floating, r["width"], r["height"]
        for c in n.get("nodes", []):
            if (got := walk(c, floating)):
                return got
        for c in n.get("floating_nodes", []):
            if (got := walk(c, True)):
                return got
        return None
    return walk(tree, False)


def start_app(name, env_changes, unset=()):
    env = dict(os.environ, TAVRO_DEV_MODE="1", TAVRO_BACKEND_URL="http://127.0.0.1:9", NO_AT_BRIDGE="1",
               LOCALAPPDATA=os.path.join(OUT, f"app-{name}"), TAVRO_HELPER_PATH=HELPER, **env_changes)
    for k in unset:
        env.pop(k, None)
    log = open(os.path.join(OUT, f"app-{name}.err"), "wb")
    p = subprocess.Popen([os.environ["TAVRO_APP"]], env=env, stdout=log, stderr=subprocess.PIPE)
    shell = None
    for _ in range(150):
        shell = next((sh for n, sh in sway_windows() if n == "Tavro"), None)
        if shell or p.poll() is not None:
            break
        time.sleep(0.1)
    return p, shell


def app_log(name):
    try:
        with open(os.path.join(OUT, f"app-{name}", "Tavro", "Logs", "tavro-desktop.log")) as f:
            return f.read()
    except FileNotFoundError:
        return ""


def stop_app(p, close_window=False):
    """Ends the program (its window only hides when closed), or closes the startup dialog."""
    if close_window:
        subprocess.run(["swaymsg", "-q", '[title="Tavro"] kill'])
    else:
        p.terminate()
    try:
        return p.wait(10)
    except subprocess.TimeoutExpired:
        p.kill()
        return p.wait()


def suite_app():
    # The window runs through XWayland unless the user chose a GTK backend.
    for name, env, want in (("default", {}, "xwayland"), ("user-backend", {"GDK_BACKEND": "wayland"}, "xdg_shell")):
        p, shell = start_app(name, env)
        check(f"app window ({name}): {want}", shell == want, f"shell {shell}")
        if want == "xwayland":
            # A tiled window never repaints after its first picture: the window floats at its size.
            got = wait_until(lambda: (lambda w: w if w and w[0] and w[1:] == (520, 560) else None)(sway_window("Tavro")), 10)
            check("app window floats at 520x560", got, f"{sway_window('Tavro')}")
        # Log lines come once the window exists.
        for _ in range(50):
            if "permissions at startup" in app_log(name):
                break
            time.sleep(0.1)
        stop_app(p)
    log = app_log("default")
    check("app log: window through XWayland", "window through XWayland (GDK_BACKEND=x11)" in log, log[-500:])
    check("app log: no screen access before the desktop granted one",
          "permissions at startup: screen=false" in log, log[-500:])

    # The onboarding's grant runs the helper's first request: the portal asks once, the token
    # is kept; asked again, the token answers without the dialog.
    for n in (1, 2):
        r = subprocess.run([HELPER, "grant-screen"], capture_output=True, text=True, timeout=60)
        check(f"grant-screen #{n}: granted", r.returncode == 0, r.stderr[-500:])
        check(f"grant-screen #{n}: the portal asked once in all", chooser_calls() == 1, f"{chooser_calls()} calls")
    check("grant-screen: token stored", os.path.exists(os.path.join(STATE, "screencast-screen.token")))
    p, shell = start_app("granted", {})
    for _ in range(50):
        if "permissions at startup" in app_log("granted"):
            break
        time.sleep(0.1)
    stop_app(p)
    check("app log: screen access granted once a token is stored",
          "permissions at startup: screen=true" in app_log("granted"), app_log("granted")[-500:])

    # A Wayland session without XWayland: a clear message, shown in a dialog, then exit 1.
    p, shell = start_app("no-xwayland", {}, unset=("DISPLAY",))
    check("no XWayland: the message shows in a Wayland dialog", shell == "xdg_shell", f"shell {shell}")
    rc = stop_app(p, close_window=True)
    err = p.stderr.read().decode()
    check("no XWayland: the message on standard error, exit 1",
          rc == 1 and "needs XWayland to show its window" in err, f"rc={rc} {err[-300:]}")


{"app": suite_app, "cancelled": suite_cancelled, "recording": suite_recording, "refused": suite_refused, "no-portal": suite_no_portal}[SUITE]()
print(f"{SUITE}: {len(failures)} failed" if failures else f"{SUITE}: all passed", flush=True)
sys.exit(1 if failures else 0)
