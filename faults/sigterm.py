"""SIGTERM while requests are in flight.

A psql session locks the sessions table until --release seconds after the signal, so code
sign-ins stop at their session insert and stay in flight; meanwhile fast clients keep asking
for /healthz. Then kivaro gets SIGTERM. Checked: every sign-in that was in flight is answered
200 and has its session row (when the lock is released within the grace period), connections
opened after the signal are refused, no fast request sees a cut answer or an error away from the
moment of the close, an idle kept-alive connection is closed, and the process ends (the exit
status is read by the calling script)."""
import argparse
import collections
import errno
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv  # noqa: E402


def exited(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def fast_client(port, stop, results):
    """New connection per request: shows when the listener stops accepting."""
    while not stop.is_set():
        t = time.monotonic()
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=15) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                buf = b""
                while True:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    buf += chunk
            whole = buf.startswith(b"HTTP/1.1 200") and buf.endswith(b'{"status":"ok"}\n')
            results.append((t, "200" if whole else "closed, no answer" if not buf else "cut answer"))
        except ConnectionRefusedError:
            results.append((t, "refused"))
            time.sleep(0.01)
        except OSError as e:
            results.append((t, errno.errorcode.get(e.errno, repr(e))))


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dsn", required=True)
    ap.add_argument("--pid", type=int, required=True)
    ap.add_argument("--inflight", type=int, default=24)
    ap.add_argument("--release", type=float, default=1.5)
    a = ap.parse_args()

    invites = kv.make_invites(a.dsn, a.inflight, f"sig{os.getpid()}u")
    accounts = []
    for inv in invites:
        f, secret, _ = kv.register_totp(kv.Client(a.port), inv)
        assert f.status == 200, f.text()
        accounts.append((inv[1], secret))

    idle = socket.create_connection(("127.0.0.1", a.port))
    idle.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n")
    first = idle.recv(4096)
    assert first.startswith(b"HTTP/1.1 200"), first

    stop = threading.Event()
    fast = []
    fasts = [threading.Thread(target=fast_client, args=(a.port, stop, fast), daemon=True)
             for _ in range(4)]
    for t in fasts:
        t.start()

    # The lock is held until `--release` seconds after the signal, however long the set-up took.
    lock = subprocess.Popen(["psql", a.dsn, "-X", "-q", "-v", "ON_ERROR_STOP=1"],
                            stdin=subprocess.PIPE, stdout=subprocess.DEVNULL, text=True)
    lock.stdin.write("BEGIN;\nLOCK TABLE sessions IN ACCESS EXCLUSIVE MODE;\n")
    lock.stdin.flush()

    def release():
        lock.stdin.write("COMMIT;\n")
        lock.stdin.close()
    while not kv.psql(a.dsn, "SELECT 1 FROM pg_locks l JOIN pg_class c ON c.oid = l.relation "
                             "WHERE c.relname = 'sessions' AND l.mode = 'AccessExclusiveLock' "
                             "AND l.granted"):
        time.sleep(0.05)
    t_locked = time.monotonic()

    answers = [None] * a.inflight

    def sign_in(i):
        email, secret = accounts[i]
        c = kv.Client(a.port, timeout=60)
        ans = c.request("POST", "/auth/totp/login", {"email": email, "code": kv.totp_code(secret)})
        answers[i] = (ans, time.monotonic(), ans.header("Connection"))

    signers = [threading.Thread(target=sign_in, args=(i,)) for i in range(a.inflight)]
    for t in signers:
        t.start()
    # In flight: ten of them wait on the lock inside PostgreSQL (the pool's ten connections), the
    # rest wait for a pooled connection inside their handlers.
    waiting = 0
    while time.monotonic() - t_locked < 20:
        waiting = int(kv.psql(a.dsn, "SELECT count(*) FROM pg_stat_activity "
                                     "WHERE wait_event_type = 'Lock' AND query LIKE 'INSERT INTO sessions%'")[0][0])
        if waiting >= min(10, a.inflight):
            break
        time.sleep(0.05)
    time.sleep(0.3)  # the rest reach the pool
    unanswered = sum(1 for x in answers if x is None)

    t_sig = time.monotonic()
    os.kill(a.pid, 15)
    releaser = threading.Timer(a.release, release)
    releaser.start()
    # The listener closes at once: a connection attempt shortly after is refused.
    time.sleep(0.3)
    try:
        socket.create_connection(("127.0.0.1", a.port), timeout=2).close()
        refused_after = False
    except ConnectionRefusedError:
        refused_after = True
    idle.settimeout(5)
    try:
        idle_closed = idle.recv(1) == b""
    except OSError:
        idle_closed = False
    t_idle = time.monotonic()

    for t in signers:
        t.join(timeout=30)
    while not exited(a.pid) and time.monotonic() - t_sig < 20:
        time.sleep(0.02)
    t_exit = time.monotonic()
    stop.set()
    for t in fasts:
        t.join(timeout=20)
    releaser.join()
    lock.wait(timeout=30)

    before = collections.Counter(r for t, r in fast if t < t_sig)
    after = collections.Counter(r for t, r in fast if t >= t_sig)
    ok = [x for x in answers if x and x[0].status == 200]
    statuses = collections.Counter(x[0].status if x else "none" for x in answers)
    ids = [x[0].session_id() for x in ok if x[0].session_id()]
    rows = 0
    if ids:
        rows = int(kv.psql(a.dsn, "SELECT count(*) FROM sessions WHERE id = ANY(string_to_array(:'v1', ','))",
                           ",".join(ids))[0][0])
    emails = ",".join(e for e, _ in accounts)
    audit = int(kv.psql(a.dsn, "SELECT count(*) FROM auth_events e JOIN users u ON u.id = e.user_id "
                               "WHERE u.email = ANY(string_to_array(:'v1', ',')) AND e.type = 'login_finish' "
                               "AND e.ok AND e.detail = 'totp login success'", emails)[0][0])
    # Rows of every sign-in, answered or not: an insert that was waiting when the process ended
    # still completes in the database once the lock is released.
    all_rows = int(kv.psql(a.dsn, "SELECT count(*) FROM sessions s JOIN users u ON u.id = s.user_id "
                                  "WHERE u.email = ANY(string_to_array(:'v1', ','))", emails)[0][0])
    within = a.release < 10

    print(f"== SIGTERM with {a.inflight} sign-ins in flight (sessions table locked until {a.release:.1f} s "
          f"after the signal; "
          f"{waiting} waiting on the lock in PostgreSQL, {unanswered} unanswered at the signal)")
    print(f"   in-flight answers: {dict(statuses)}; 'Connection: close' on "
          f"{sum(1 for x in ok if (x[2] or '').lower() == 'close')} of them; "
          f"session rows for the 200s: {rows}/{len(ok)}; audit rows 'totp login success': {audit}; "
          f"session rows of these accounts in all: {all_rows}")
    if ok:
        print(f"   answered {min(x[1] for x in ok) - t_sig:.2f} s to {max(x[1] for x in ok) - t_sig:.2f} s after the signal")
    print(f"   fast /healthz before the signal: {dict(before)}; after it: {dict(after)}")
    print(f"   new connection 0.3 s after the signal refused: {refused_after}; "
          f"idle kept-alive connection closed by the server: {idle_closed} ({t_idle - t_sig:.2f} s)")
    print(f"   process ended {t_exit - t_sig:.2f} s after the signal")

    failures = []
    if unanswered != a.inflight:
        failures.append("some sign-ins were answered before the signal: the lock did not hold them")
    if within:
        if statuses != collections.Counter({200: a.inflight}) or rows != a.inflight:
            failures.append("an in-flight request did not finish with its row")
    else:
        if t_exit - t_sig > 12:
            failures.append("the grace period was not enforced")
    if not refused_after:
        failures.append("a new connection was accepted after the signal")
    if not idle_closed:
        failures.append("the idle connection was not closed")
    # Connections the server had not read from when the listener closed (still queued for accept,
    # or accepted a moment before the signal with their request not yet read) end with a reset
    # or a close and no answer. They may only start within a moment of the signal, before the
    # first refusal; a partial answer is never acceptable.
    refused_at = min((t for t, r in fast if r == "refused"), default=None)
    dropped = [(t, r) for t, r in fast if r in ("ECONNRESET", "closed, no answer")]
    late = [t for t, _ in dropped if refused_at is None or not (t_sig - 0.05 <= t <= refused_at)]
    if dropped:
        print(f"   unread at the signal (reset or closed without an answer): {len(dropped)} "
              f"({dict(collections.Counter(r for _, r in dropped))}), started "
              f"{min(t for t, _ in dropped) - t_sig:+.3f} s to {max(t for t, _ in dropped) - t_sig:+.3f} s "
              f"from the signal; first refusal {(refused_at or t_sig) - t_sig:+.3f} s")
    else:
        print("   unread at the signal (reset or closed without an answer): 0")
    bad = {k: v for k, v in (before + after).items()
           if k not in ("200", "refused", "ECONNRESET", "closed, no answer")}
    # Connections accepted in the moment between the signal and the listener's close are served.
    late += [t for t, r in fast if r == "200" and refused_at is not None and t > refused_at]
    early = [r for t, r in fast if t < t_sig - 0.05 and r != "200"]
    if bad or early or late:
        failures.append(f"fast clients saw {bad or collections.Counter(early)} "
                        f"(outside the moment of the close: {len(late)})")
    if not exited(a.pid):
        failures.append("the process did not end")
    return kv.verdict(failures)


if __name__ == "__main__":
    sys.exit(main())
