"""PostgreSQL or Redis stopped and started again under load; kivaro is left running throughout.

Each worker repeats one round of the routes below with its own client address, its own passkey
and authenticator-app accounts and one connection, and every answer is checked against what the
route must answer in that phase: the normal answer before and after, the documented degraded
answer while the server is down. Recovery is the first round after the restart whose answers are
all normal again, per worker; after it no abnormal answer may follow. Exit status 0 when every
check holds."""
import argparse
import collections
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv  # noqa: E402

ROUTES = ["healthz", "page", "invite", "login_begin", "login_finish", "totp_login", "setup_begin",
          "content", "whoami"]

NORMAL = {"healthz": {200}, "page": {200}, "invite": {200}, "login_begin": {200},
          "login_finish": {200}, "totp_login": {200}, "setup_begin": {200, 429}, "content": {200},
          "whoami": {200}}
DOWN = {
    # Nothing that needs the database can succeed; the invite lookup reports "not found", the
    # code sign-in and the passkey finish refuse the sign-in, a session cookie is cleared (so
    # the page falls back to the sign-in redirect) and everything else is a 500.
    "postgres": {"healthz": {200}, "page": {200}, "invite": {404}, "login_begin": {500},
                 "login_finish": {400, 401}, "totp_login": {401}, "setup_begin": {500},
                 "content": {302}, "whoami": {401}},
    # (A finish answers 400 once no begun ceremony is left to finish: see Worker.login_finish.)
    # The limiters admit everything (the spent setup budget included), ceremony state cannot be
    # stored or taken, a code waits for its budget and one-use record, and whatever needs only
    # the database goes on working.
    "redis": {"healthz": {200}, "page": {200}, "invite": {200}, "login_begin": {500},
              "login_finish": {400}, "totp_login": {503}, "setup_begin": {200}, "content": {200},
              "whoami": {200}},
}
DOWN_TEXT = {"redis": {"login_finish": "transaction expired or unknown"}}


class Worker(threading.Thread):
    def __init__(self, wid, port, email, passkey, totp, pending, invite_token, stop, out):
        super().__init__(daemon=True)
        self.wid, self.email, self.passkey = wid, email, passkey
        self.totp_email, self.totp_secret, confirmed = totp
        self.pending_email, self.pending_token = pending
        self.invite_token = invite_token
        # A code signs in once (the confirming one included), so each sign-in takes a step not
        # yet used.
        self.used_steps = {confirmed}
        self.last_totp = 0.0
        self.stop, self.out = stop, out
        self.c = kv.Client(port, forwarded_for=f"10.77.0.{wid + 1}")
        self.pending = collections.deque()  # begun passkey sign-ins, finished one round later
        self.texts = collections.Counter()

    def prime(self, n=3):
        for _ in range(n):
            b = self.c.request("POST", "/auth/webauthn/login/begin", {"email": self.email})
            assert b.status == 200, b.text()
            self.pending.append(b.json())

    def run(self):
        rnd = 0
        while not self.stop.is_set():
            rnd += 1
            t0 = time.monotonic()
            answers = []
            for label in ROUTES:
                ans = getattr(self, label)()
                if ans is None:
                    continue
                answers.append((label, ans.status, ans.latency))
                if ans.status >= 400 and ans.status != 429:
                    self.texts[(label, ans.status, ans.text()[:60])] += 1
            self.out.append((self.wid, rnd, t0, time.monotonic(), answers))

    def healthz(self):
        return self.c.request("GET", "/healthz")

    def page(self):
        return self.c.request("GET", "/login")

    def invite(self):
        return self.c.request("GET", f"/api/invite?token={self.invite_token}")

    def login_begin(self):
        b = self.c.request("POST", "/auth/webauthn/login/begin", {"email": self.email})
        if b.status == 200:
            self.pending.append(b.json())
        return b

    def login_finish(self):
        if not self.pending:
            # Nothing begun (the begins are failing): a finish for an unknown transaction.
            return self.c.request("POST", "/auth/webauthn/login/finish",
                                  {"txn_id": os.urandom(16).hex(), "response": {}})
        body = self.pending.popleft()
        return self.c.request("POST", "/auth/webauthn/login/finish",
                              {"txn_id": body["txn_id"],
                               "response": self.passkey.get(body["options"], self.c.origin)})

    def totp_login(self):
        # Only when the session is gone or every 10 s: an account's code signs in once per step.
        now = time.time()
        if self.c.sid and now - self.last_totp < 10:
            return None
        step = int(now // 30)
        for s in (step, step + 1, step - 1):
            if s not in self.used_steps:
                break
        else:
            return None
        ans = self.c.request("POST", "/auth/totp/login",
                             {"email": self.totp_email, "code": kv.totp_code(self.totp_secret, s * 30)})
        if ans.status == 200:
            self.used_steps.add(s)
            self.last_totp = now
        return ans

    def setup_begin(self):
        return self.c.request("POST", "/auth/totp/setup/begin",
                              {"email": self.pending_email, "invite_token": self.pending_token})

    def content(self):
        return self.c.request("GET", "/")

    def whoami(self):
        return self.c.request("GET", "/whoami")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dsn", required=True)
    ap.add_argument("--target", choices=["postgres", "redis"], required=True)
    ap.add_argument("--workers", type=int, default=8)
    ap.add_argument("--before", type=float, default=6)
    ap.add_argument("--down", type=float, default=12)
    ap.add_argument("--after", type=float, default=12)
    a = ap.parse_args()
    stop_cmd, start_cmd = {"postgres": ("pg-stop", "pg-start"),
                           "redis": ("redis-stop", "redis-start")}[a.target]

    # Accounts, made through the service's own ceremonies.
    invites = kv.make_invites(a.dsn, 2 * a.workers + 2, f"out{a.target[0]}{os.getpid()}u")
    setup = kv.Client(a.port, forwarded_for="10.77.1.1")
    passkeys = []
    for k, inv in enumerate(invites[:a.workers]):
        setup.forwarded_for = f"10.77.1.{k + 1}"  # its own budget on the limited begin routes
        pk = kv.Passkey()
        f = kv.register_passkey(setup, inv, pk)
        assert f.status == 200 and f.json()["status"] == "active", f.text()
        passkeys.append((inv[1], pk))
    totps = []
    for k, inv in enumerate(invites[a.workers:2 * a.workers]):
        setup.forwarded_for = f"10.77.2.{k + 1}"
        f, secret, step = kv.register_totp(setup, inv)
        assert f.status == 200, f.text()
        totps.append((inv[1], secret, step))
    pend = invites[2 * a.workers]
    setup.forwarded_for = "10.77.3.1"
    b = setup.request("POST", "/auth/totp/setup/begin", {"email": pend[1], "invite_token": pend[0]})
    assert b.status == 200, b.text()
    open_invite = invites[2 * a.workers + 1][0]

    stop = threading.Event()
    out = []
    workers = [Worker(i, a.port, passkeys[i][0], passkeys[i][1], totps[i], (pend[1], pend[0]),
                      open_invite, stop, out)
               for i in range(a.workers)]
    for w in workers:
        w.prime()
    t_start = time.monotonic()
    for w in workers:
        w.start()
    time.sleep(a.before)
    t_stop0 = time.monotonic()
    kv.ctl(stop_cmd)
    t_down = time.monotonic()
    time.sleep(a.down)
    t_up0 = time.monotonic()
    kv.ctl(start_cmd)
    t_up = time.monotonic()
    time.sleep(a.after)
    stop.set()
    for w in workers:
        w.join(timeout=30)
    t_end = time.monotonic()

    down = DOWN[a.target]
    failures = []
    phases = {"before": collections.defaultdict(collections.Counter),
              "down": collections.defaultdict(collections.Counter),
              "after": collections.defaultdict(collections.Counter)}
    down_lat = []
    recovered = {}
    abnormal_after_recovery = 0
    transport_errors = 0
    for wid, rnd, t0, t1, answers in sorted(out, key=lambda r: (r[0], r[1])):
        transport_errors += sum(1 for _, s, _ in answers if s == 0)
        if t1 <= t_stop0:
            phase, want = "before", NORMAL
        elif t0 >= t_down and t1 <= t_up0:
            phase, want = "down", down
            down_lat += [lat for _, _, lat in answers]
        elif t0 >= t_up:
            phase, want = "after", None
        else:
            continue  # a round that straddles a stop or a start: any answer but a 0 is fine
        for label, status, _ in answers:
            phases[phase][label][status] += 1
        if want is not None:
            bad = [(label, s) for label, s, _ in answers if s not in want[label]]
            if bad:
                failures.append(f"{phase}: worker {wid} round {rnd}: {bad}")
        else:
            normal = all(s in NORMAL[label] for label, s, _ in answers)
            if wid not in recovered:
                if normal:
                    recovered[wid] = t0 - t_up
            elif not normal:
                abnormal_after_recovery += 1
                failures.append(f"after recovery: worker {wid} round {rnd}: {answers}")

    print(f"== {a.target} outage under load: {a.workers} workers, one round = {len(ROUTES)} requests")
    print(f"   stop took {t_down - t_stop0:.2f} s, down {t_up0 - t_down:.1f} s, "
          f"start took {t_up - t_up0:.2f} s, whole run {t_end - t_start:.1f} s")
    for phase in ("before", "down", "after"):
        n = sum(sum(c.values()) for c in phases[phase].values())
        print(f"-- {phase}: {n} answers")
        for label in ROUTES:
            c = phases[phase][label]
            print(f"   {label:13s} " + ", ".join(f"{s}x{c[s]}" for s in sorted(c)))
    p = kv.percentiles(down_lat)
    print(f"-- latency while down: p50 {kv.ms(p[50])}, p99 {kv.ms(p[99])}, max {kv.ms(p[100])}")
    print("-- texts of refusals:")
    texts = collections.Counter()
    for w in workers:
        texts.update(w.texts)
    for (label, status, text), n in sorted(texts.items()):
        print(f"   {label:13s} {status} {text!r} x{n}")
    for label, want_text in DOWN_TEXT.get(a.target, {}).items():
        if not any(t == want_text for (lb, s, t) in texts if lb == label):
            failures.append(f"{label}: never answered {want_text!r}")
    if a.target == "redis" and phases["before"]["setup_begin"][429] == 0:
        failures.append("setup_begin: the limiter refused nothing before the outage")
    if len(recovered) < a.workers:
        failures.append(f"only {len(recovered)} of {a.workers} workers recovered")
    else:
        print(f"-- recovered without a restart: every worker normal again "
              f"{min(recovered.values()):.2f} s to {max(recovered.values()):.2f} s after the start "
              f"finished; abnormal answers after recovery: {abnormal_after_recovery}")
    if transport_errors:
        failures.append(f"{transport_errors} requests failed at the transport level")
    print(f"-- transport errors (reset, refused, timeout): {transport_errors}")
    return kv.verdict(failures, 20)


if __name__ == "__main__":
    sys.exit(main())
