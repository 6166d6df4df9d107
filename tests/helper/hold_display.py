#!/usr/bin/env python3
"""Holds an X display number for a test's own X server, so that a server the test stops and
starts again comes back on the same number.

X servers that pick a free display (Xvfb -displayfd, a compositor's XWayland) skip a number
whose abstract socket is taken. This binds that socket without listening on it and keeps it
for as long as it runs; the test's server then listens on the path socket alone
(-nolisten local), which clients try next after the refused abstract one.

Prints the number (the first free one from the argument on, 200 by default: above what the
servers that pick one reach) and holds it until killed or until its parent has gone.
"""
import os
import socket
import sys
import time


def path_is_live(n):
    s = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    try:
        s.connect(f"/tmp/.X11-unix/X{n}")
        return True
    except OSError:
        return False
    finally:
        s.close()


def lock_is_live(n):
    try:
        with open(f"/tmp/.X{n}-lock") as f:
            pid = int(f.read().strip())
    except (OSError, ValueError):
        return False
    try:
        os.kill(pid, 0)
        return True
    except ProcessLookupError:
        return False
    except PermissionError:
        return True


def main():
    start = int(sys.argv[1]) if len(sys.argv) > 1 else 200
    parent = os.getppid()
    for n in range(start, start + 1000):
        if path_is_live(n) or lock_is_live(n):
            continue
        held = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        try:
            held.bind(f"\0/tmp/.X11-unix/X{n}")
        except OSError:
            held.close()
            continue
        print(n, flush=True)
        while os.getppid() == parent:
            time.sleep(1)
        return 0
    print("hold_display: no free display number", file=sys.stderr)
    return 1


if __name__ == "__main__":
    sys.exit(main())
