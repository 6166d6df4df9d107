#!/usr/bin/env python3
"""The TLS end of the Windows TLS tests: tls_relay.py RUN_DIR.

Listens on 127.0.0.1 once per certificate of RUN_DIR (good, expired, stranger, wronghost:
<kind>.pem with the shared server.key), completes TLS there and relays the decrypted bytes
to the plain test peer inside the test program, whose port the program writes to
RUN_DIR/target before it dials. A port per certificate lets one relay serve every case.

RUN_DIR/ports gets "<kind> <port>" lines once every port listens (written whole, then
renamed, so a reader never sees half of it). RUN_DIR/log gets one line per connection when
it ends: "<kind> first=<hex of the first byte> tls=<ok|failed> plain=<bytes decrypted>",
which lets a test tell that nothing went over the wire in the clear.
"""
import os
import socket
import ssl
import sys
import threading

KINDS = ("good", "expired", "stranger", "wronghost")


def pump(src, dst, counter=None):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            if counter is not None:
                counter[0] += len(data)
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s, how in ((dst, socket.SHUT_WR), (src, socket.SHUT_RD)):
            try:
                s.shutdown(how)
            except OSError:
                pass


class Relay:
    def __init__(self, run_dir):
        self.dir = run_dir
        self.log_lock = threading.Lock()

    def log(self, line):
        with self.log_lock:
            with open(os.path.join(self.dir, "log"), "a") as f:
                f.write(line + "\n")

    def target(self):
        with open(os.path.join(self.dir, "target")) as f:
            return int(f.read().strip())

    def serve(self, kind, ctx, conn):
        first = b""
        state = "failed"
        plain = [0]
        upstream = None
        try:
            conn.settimeout(60)
            first = conn.recv(1, socket.MSG_PEEK)
            tls = ctx.wrap_socket(conn, server_side=True)
            state = "ok"
            # The peer is dialled only once decrypted bytes arrive: a client that refuses
            # the certificate leaves it untouched.
            data = tls.recv(65536)
            if data:
                plain[0] += len(data)
                upstream = socket.create_connection(("127.0.0.1", self.target()))
                upstream.sendall(data)
                back = threading.Thread(target=pump, args=(upstream, tls), daemon=True)
                back.start()
                pump(tls, upstream, plain)
                back.join()
        except (OSError, ssl.SSLError, ValueError):
            pass
        finally:
            for s in (upstream, conn):
                if s is not None:
                    try:
                        s.close()
                    except OSError:
                        pass
            self.log(f"{kind} first={first.hex() or 'none'} tls={state} plain={plain[0]}")

    def listen(self, kind):
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(os.path.join(self.dir, kind + ".pem"), os.path.join(self.dir, "server.key"))
        srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        srv.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        srv.bind(("127.0.0.1", 0))
        srv.listen(16)

        def accept():
            while True:
                conn, _ = srv.accept()
                threading.Thread(target=self.serve, args=(kind, ctx, conn), daemon=True).start()

        threading.Thread(target=accept, daemon=True).start()
        return srv.getsockname()[1]


def main():
    relay = Relay(sys.argv[1])
    ports = {kind: relay.listen(kind) for kind in KINDS}
    tmp = os.path.join(relay.dir, "ports.tmp")
    with open(tmp, "w") as f:
        for kind, port in ports.items():
            f.write(f"{kind} {port}\n")
    os.rename(tmp, os.path.join(relay.dir, "ports"))
    # Ends when the wrapper ends it or its standard input closes.
    sys.stdin.read()


if __name__ == "__main__":
    main()
