"""Request bodies over the 1 MiB limit: refused with 400 "invalid body" by the handler and the
connection closed; bodies at the limit are decoded; leftover body bytes never become a request."""
import argparse
import os
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv  # noqa: E402

MIB = 1024 * 1024
ROUTES = ["/auth/webauthn/register/begin", "/auth/webauthn/register/finish",
          "/auth/webauthn/login/begin", "/auth/webauthn/login/finish", "/auth/totp/setup/begin",
          "/auth/totp/setup/finish", "/auth/totp/login"]


def padded(size):
    """A JSON object of exactly `size` bytes whose padding sits inside the object, so decoding
    must read all of it."""
    head = b'{"email":"nobody@example.org","code":"123456","txn_id":"x","pad":"'
    return head + b"a" * (size - len(head) - 2) + b'"}'


def exchange(port, path, body, chunked=False, declared=None, then=None, origin=None):
    """Sends one POST (the body from a thread, so a server that answers early is seen), reads one
    answer, then sends `then` (a second request) if given. Returns (status, text, closed after the
    first answer, second answer's status line or None, seconds to the first answer)."""
    s = socket.create_connection(("127.0.0.1", port))
    s.settimeout(15)
    head = (f"POST {path} HTTP/1.1\r\nHost: localhost:{port}\r\nOrigin: {origin}\r\n"
            "Content-Type: application/json\r\n").encode()
    if chunked:
        head += b"Transfer-Encoding: chunked\r\n\r\n"
        payload = b"".join(b"%x\r\n" % len(body[i:i + 65536]) + body[i:i + 65536] + b"\r\n"
                           for i in range(0, len(body), 65536)) + b"0\r\n\r\n"
    else:
        head += b"Content-Length: %d\r\n\r\n" % (declared if declared is not None else len(body))
        payload = body

    def send():
        try:
            s.sendall(head + payload)
        except OSError:
            pass  # the server answered and closed before reading everything: expected past the limit

    t0 = time.monotonic()
    sender = threading.Thread(target=send, daemon=True)
    sender.start()
    buf = b""
    try:
        while b"\r\n\r\n" not in buf:
            chunk = s.recv(65536)
            if not chunk:
                break
            buf += chunk
    except OSError:
        pass
    elapsed = time.monotonic() - t0
    header, _, rest = buf.partition(b"\r\n\r\n")
    lines = header.decode(errors="replace").split("\r\n")
    status = int(lines[0].split()[1]) if lines and lines[0].startswith("HTTP/1.1") else 0
    length = 0
    close_header = False
    for line in lines[1:]:
        k, _, v = line.partition(":")
        if k.lower() == "content-length":
            length = int(v)
        if k.lower() == "connection" and "close" in v.lower():
            close_header = True
    try:
        while len(rest) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            rest += chunk
    except OSError:
        pass
    text = rest[:length].decode(errors="replace").strip()
    sender.join(timeout=10)
    second = None
    closed = close_header
    try:
        if then is not None:
            s.sendall(then)
        more = s.recv(65536)
        if more == b"":
            closed = True
        elif then is not None:
            second = more.split(b"\r\n", 1)[0].decode(errors="replace")
    except OSError:
        closed = True
    s.close()
    return status, text, closed, second, elapsed


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    a = ap.parse_args()
    origin = f"http://localhost:{a.port}"
    failures = []

    def check(name, got, status, text, closed):
        st, tx, cl, second, secs = got
        ok = st == status and (text is None or tx == text) and (closed is None or cl == closed)
        print(f"   {'ok  ' if ok else 'FAIL'} {name}: {st} {tx[:40]!r}, connection closed: {cl}, "
              f"{secs * 1000:.0f} ms{'' if second is None else f', second answer: {second!r}'}")
        if not ok:
            failures.append(name)
        return got

    healthz = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
    print("== bodies over the limit, one per sign-in and account route (1 MiB + 1 byte, Content-Length)")
    for path in ROUTES:
        check(path, exchange(a.port, path, padded(MIB + 1), origin=origin), 400, "invalid body", True)
    print("== the code sign-in route with other sizes and framings")
    check("1 MiB + 1, chunked", exchange(a.port, "/auth/totp/login", padded(MIB + 1), chunked=True,
                                         origin=origin), 400, "invalid body", True)
    check("8 MiB, Content-Length", exchange(a.port, "/auth/totp/login", padded(8 * MIB), origin=origin),
          400, "invalid body", True)
    check("100 MiB declared, 2 MiB sent", exchange(a.port, "/auth/totp/login", padded(2 * MIB),
                                                   declared=100 * MIB, origin=origin),
          400, "invalid body", True)
    # At the limit the body is decoded: the unknown address is refused as a sign-in, not a body.
    got = check("exactly 1 MiB, then a second request on the connection",
                exchange(a.port, "/auth/totp/login", padded(MIB), then=healthz, origin=origin),
                401, "invalid credentials", False)
    if got[3] is None or not got[3].startswith("HTTP/1.1 200"):
        failures.append("the connection was not usable after a body at the limit")
    # A complete object followed by more than the limit of blanks: the decoder stops after the
    # object; the rest of the body must be consumed or the connection closed, never read as the
    # start of another request.
    tail = b'{"email":"nobody@example.org","code":"123456"}' + b" " * (2 * MIB)
    got = exchange(a.port, "/auth/totp/login", tail, then=healthz, origin=origin)
    st, tx, cl, second, secs = got
    smuggled = second is not None and not second.startswith("HTTP/1.1 200")
    print(f"   {'FAIL' if smuggled or st not in (400, 401) else 'ok  '} object then 2 MiB of blanks: "
          f"{st} {tx!r}, connection closed: {cl}, second answer: {second!r}")
    if smuggled or st not in (400, 401):
        failures.append("trailing body bytes")
    # The server is still there for everyone else.
    c = kv.Client(a.port)
    h = c.request("GET", "/healthz")
    print(f"   afterwards GET /healthz: {h.status}")
    if h.status != 200:
        failures.append("server unhealthy afterwards")
    return kv.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
