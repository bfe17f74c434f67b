"""Slow clients against fast ones.

trickle: single connections that deliver their header too slowly (a byte every half second,
nothing at all, or a second request trickled on a kept-alive connection after an idle spell) must
be cut 5 s after accept (or after the first byte of the later header), while a fast client's
latency stays what it was without them.

crowd: --slow connections at once, half trickling header bytes (reconnecting when cut, so the
crowd stays full) and half idle after one answered request, while fast clients measure
/healthz and /login latency; the same measurement without the crowd is the baseline."""
import argparse
import asyncio
import multiprocessing
import os
import resource
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv  # noqa: E402

HEALTHZ = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"


def fast_load(port, seconds, threads=4):
    """Sequential requests from a few threads, kept alive but for the first; returns (latencies,
    statuses)."""
    lat, bad = [], []
    lock = threading.Lock()
    end = time.monotonic() + seconds

    def run(i):
        c = kv.Client(port)
        n = 0
        while time.monotonic() < end:
            ans = c.request("GET", "/healthz" if n % 2 == 0 else "/login")
            n += 1
            if i == 0:
                c.close()  # one client connects anew for every request: accepting must keep up too
            with lock:
                lat.append(ans.latency)
                if ans.status != 200:
                    bad.append(ans.status)

    ts = [threading.Thread(target=run, args=(i,)) for i in range(threads)]
    for t in ts:
        t.start()
    for t in ts:
        t.join()
    return lat, bad


def cut_after(port, sender):
    """Runs sender(sock) on a new connection; returns (seconds from its reference point until the
    server closed the connection, bytes the server sent). sender returns the reference time."""
    s = socket.create_connection(("127.0.0.1", port))
    t_accept = time.monotonic()
    ref = [t_accept]
    got = bytearray()
    done = threading.Event()

    def reader():
        try:
            while True:
                b = s.recv(4096)
                if not b:
                    break
                got.extend(b)
        except OSError:
            pass
        done.set()

    threading.Thread(target=reader, daemon=True).start()
    ref[0] = sender(s, t_accept, done) or t_accept
    done.wait(20)
    t_cut = time.monotonic()
    s.close()
    return t_cut - ref[0], bytes(got)


def trickle_bytes(s, t0, done, step=0.5):
    for b in b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
        if done.is_set():
            break
        try:
            s.send(bytes([b]))
        except OSError:
            break
        time.sleep(step)
    return t0


def silent(s, t0, done):
    return t0


def idle_then_trickle(s, t0, done):
    s.sendall(HEALTHZ)
    time.sleep(7)  # past the header time: an idle kept-alive connection must not be cut
    if done.is_set():
        return None
    t_first = time.monotonic()
    trickle_bytes(s, t_first, done)
    return t_first


def trickle(a):
    base, bad0 = fast_load(a.port, 5)
    results = {}
    threads = []
    for name, fn in (("header trickled, a byte per 0.5 s", trickle_bytes),
                     ("connected, nothing sent", silent),
                     ("kept alive 7 s idle, then a header trickled", idle_then_trickle)):
        t = threading.Thread(target=lambda n=name, f=fn: results.__setitem__(n, cut_after(a.port, f)))
        t.start()
        threads.append(t)
    during, bad1 = fast_load(a.port, 6)
    for t in threads:
        t.join()
    failures = []
    print("== header trickle: cut times (from accept, or from the first byte of the later header)")
    for name, (secs, got) in results.items():
        answered = got.count(b"HTTP/1.1 200")
        rest = got.split(b'{"status":"ok"}\n')[-1]
        print(f"   {name}: cut after {secs:.2f} s; answers before the cut: {answered}; "
              f"sent at the cut: {rest[:40]!r}")
        if not 4.5 <= secs <= 6.5:
            failures.append(f"{name}: cut after {secs:.2f} s")
        if "kept alive" in name and answered != 1:
            failures.append(f"{name}: the first request was not answered")
    pb, pd = kv.percentiles(base), kv.percentiles(during)
    print(f"   fast client alone:       {len(base)} requests, p50 {kv.ms(pb[50])}, p99 {kv.ms(pb[99])}, max {kv.ms(pb[100])}")
    print(f"   fast client beside them: {len(during)} requests, p50 {kv.ms(pd[50])}, p99 {kv.ms(pd[99])}, max {kv.ms(pd[100])}")
    if bad0 or bad1:
        failures.append(f"fast client statuses {bad0 + bad1}")
    if pd[100] > 1.0:
        failures.append("a fast request waited over a second")
    return failures


async def crowd_member(port, idle, stop, counts):
    while not stop.is_set():
        try:
            r, w = await asyncio.open_connection("127.0.0.1", port)
        except OSError:
            counts["connect errors"] += 1
            await asyncio.sleep(0.2)
            continue
        try:
            if idle:
                w.write(HEALTHZ)
                await w.drain()
                head = await r.readuntil(b"\r\n\r\n")
                await r.readexactly(int(head.split(b"Content-Length: ")[1].split(b"\r\n")[0]))
                counts["idle after one answer"] += 1
                # Kept alive without a limit; read only to notice a close.
                while not stop.is_set():
                    try:
                        if await asyncio.wait_for(r.read(1), 1.0) == b"":
                            counts["idle connection closed"] += 1
                            break
                    except asyncio.TimeoutError:
                        pass
            else:
                counts["trickling"] += 1
                for b in b"GET /healthz HTTP/1.1\r\nHost: x\r\nX-Slow: " + b"a" * 100:
                    if stop.is_set():
                        break
                    w.write(bytes([b]))
                    await w.drain()
                    await asyncio.sleep(1.0)
                    if r.at_eof():
                        break
                counts["trickler cut"] += 1
        except (OSError, asyncio.IncompleteReadError, IndexError, ValueError):
            counts["trickler cut" if not idle else "idle errors"] += 1
        finally:
            w.close()


def crowd_process(port, n, seconds, ready, out):
    resource.setrlimit(resource.RLIMIT_NOFILE, (n + 1000, n + 1000))

    async def main():
        stop = asyncio.Event()
        counts = {k: 0 for k in ("trickling", "trickler cut", "idle after one answer",
                                 "idle connection closed", "idle errors", "connect errors")}
        tasks = [asyncio.create_task(crowd_member(port, i % 2 == 1, stop, counts)) for i in range(n)]
        await asyncio.sleep(3)  # all connected
        ready.set()
        await asyncio.sleep(seconds)
        stop.set()
        await asyncio.wait(tasks, timeout=5)
        out.put(counts)

    asyncio.run(main())


def crowd(a):
    base, bad0 = fast_load(a.port, a.seconds)
    ready, out = multiprocessing.Event(), multiprocessing.Queue()
    p = multiprocessing.Process(target=crowd_process, args=(a.port, a.slow, a.seconds + 2, ready, out))
    p.start()
    ready.wait(30)
    time.sleep(1)
    established = sum(1 for _ in open_socks(a.port))
    during, bad1 = fast_load(a.port, a.seconds)
    counts = out.get(timeout=60)
    p.join()
    pb, pd = kv.percentiles(base), kv.percentiles(during)
    print(f"== {a.slow} slow connections ({a.slow // 2} trickling a header byte a second and "
          f"reconnecting when cut, {a.slow - a.slow // 2} idle after one answer) against 4 fast clients")
    print(f"   server-side connections established while measuring: {established}")
    print(f"   crowd: {counts}")
    print(f"   fast alone:    {len(base)} requests in {a.seconds} s, p50 {kv.ms(pb[50])}, p90 {kv.ms(pb[90])}, "
          f"p99 {kv.ms(pb[99])}, max {kv.ms(pb[100])}")
    print(f"   fast + crowd:  {len(during)} requests in {a.seconds} s, p50 {kv.ms(pd[50])}, p90 {kv.ms(pd[90])}, "
          f"p99 {kv.ms(pd[99])}, max {kv.ms(pd[100])}")
    failures = []
    if bad0 or bad1:
        failures.append(f"fast statuses {sorted(set(bad0 + bad1))}")
    if established < a.slow * 0.9:
        failures.append("the crowd did not hold its connections")
    if counts["idle connection closed"] or counts["idle errors"]:
        failures.append("idle kept-alive connections were closed")
    if pd[100] > 1.0:
        failures.append("a fast request waited over a second")
    return failures


def open_socks(port):
    """Established connections to the server's port, from /proc (the server's side)."""
    hexport = f"{port:04X}"
    with open("/proc/net/tcp") as f:
        for line in f.readlines()[1:]:
            parts = line.split()
            if parts[1].endswith(":" + hexport) and parts[3] == "01":
                yield parts


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("mode", choices=["trickle", "crowd"])
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--slow", type=int, default=1000)
    ap.add_argument("--seconds", type=int, default=10)
    a = ap.parse_args()
    failures = trickle(a) if a.mode == "trickle" else crowd(a)
    return kv.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
