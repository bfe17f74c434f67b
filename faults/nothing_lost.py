"""Nothing lost under a mixed load while PostgreSQL and Redis are healthy.

--clients threads share --accounts invitations. Each invitation is one person, with a client
address of its own: open the registration page and the invitation, enrol a passkey (even
accounts) or an authenticator app (odd ones), sign in twice with that factor, and view pages
in between. Every 200 from a finish is remembered with what it promised, and afterwards the
database must hold exactly that: the credential or verified secret, the active status and the
player role, the consumed invitation, a session row per sign-in, the new counter, and one audit
event per step, no more and no fewer. No request may get a 5xx or fail at the transport."""
import argparse
import collections
import os
import queue
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import kv  # noqa: E402


class Run:
    def __init__(self):
        self.lock = threading.Lock()
        self.tally = collections.Counter()           # (label, status)
        self.unexpected = []                         # (label, status, text)
        self.lat = collections.defaultdict(list)
        self.reg = {}                                # email -> (kind, user_id, cred hex or None)
        self.logins = []                             # (kind, user_id, session_id)
        self.counters = {}                           # user_id -> last counter signed
        self.begins = collections.Counter()          # audit-bearing begins answered 200

    def note(self, label, ans, want=200):
        with self.lock:
            self.tally[(label, ans.status)] += 1
            self.lat[label].append(ans.latency)
            if ans.status != want:
                self.unexpected.append((label, ans.status, ans.text()[:80]))
        return ans.status == want


def person(port, invite, idx, run):
    token, email, _ = invite
    c = kv.Client(port, forwarded_for=f"10.{60 + idx // 65025}.{idx // 255 % 255}.{idx % 255 + 1}")
    try:
        run.note("page /register", c.request("GET", f"/register?token={token}"))
        run.note("invite lookup", c.request("GET", f"/api/invite?token={token}"))
        passkey = kv.Passkey() if idx % 2 == 0 else None
        secret = None
        if passkey:
            b = c.request("POST", "/auth/webauthn/register/begin", {"email": email, "invite_token": token})
            if not run.note("register begin", b):
                return
            with run.lock:
                run.begins["register_begin"] += 1
            f = c.request("POST", "/auth/webauthn/register/finish",
                          {"txn_id": b.json()["txn_id"], "response": passkey.create(b.json()["options"], c.origin),
                           "invite_token": token})
            if not run.note("register finish", f):
                return
            with run.lock:
                run.reg[email] = ("passkey", f.json()["user_id"], passkey.cred_id.hex(), f.json())
        else:
            b = c.request("POST", "/auth/totp/setup/begin", {"email": email, "invite_token": token})
            if not run.note("totp setup begin", b):
                return
            secret = b.json()["secret"]
            # The confirming code is used up like a sign-in's: the previous step's, so that the
            # sign-ins below find a free step.
            confirmed = int(time.time() // 30) - 1
            f = c.request("POST", "/auth/totp/setup/finish",
                          {"email": email, "code": kv.totp_code(secret, confirmed * 30),
                           "invite_token": token})
            if not run.note("totp setup finish", f):
                return
            with run.lock:
                run.reg[email] = ("totp", f.json()["user_id"], None, f.json())
        user_id = run.reg[email][1]
        used_steps = {confirmed} if not passkey else set()
        for n in range(2):
            c.sid = None
            if passkey:
                b = c.request("POST", "/auth/webauthn/login/begin", {"email": email})
                if not run.note("login begin", b):
                    return
                with run.lock:
                    run.begins["login_begin"] += 1
                f = c.request("POST", "/auth/webauthn/login/finish",
                              {"txn_id": b.json()["txn_id"], "response": passkey.get(b.json()["options"], c.origin)})
                if not run.note("login finish", f):
                    return
                kind = "passkey"
            else:
                # A code signs in once: the second sign-in uses another step's code, as an app
                # would show after the step has turned.
                step = int(time.time() // 30)
                s = next(x for x in (step, step + 1, step - 1) if x not in used_steps)
                used_steps.add(s)
                f = c.request("POST", "/auth/totp/login", {"email": email, "code": kv.totp_code(secret, s * 30)})
                if not run.note("totp login", f):
                    return
                kind = "totp"
            sid = f.session_id()
            with run.lock:
                run.logins.append((kind, user_id, sid))
                if passkey:
                    run.counters[user_id] = passkey.counter
            if not sid or "session_id" in f.json():
                with run.lock:
                    run.unexpected.append(("cookie", 0, "the session is not in the sid cookie alone"))
            run.note("content /", c.request("GET", "/"))
            run.note("whoami", c.request("GET", "/whoami"))
            run.note("asset", c.request("GET", "/assets/site.css"))
            run.note("page /login", c.request("GET", "/login"))
    finally:
        c.close()


def verify(dsn, run, invites):
    """Compares what the answers promised with the rows; returns a list of problems."""
    problems = []
    users = {r[0]: r for r in kv.psql(dsn, "SELECT email, id, status, last_login_at IS NOT NULL FROM users")}
    roles = {r[0] for r in kv.psql(dsn, "SELECT ur.user_id FROM user_roles ur JOIN roles r ON r.id = ur.role_id "
                                        "WHERE r.name = 'player'")}
    creds = {(r[0], r[1]): r for r in kv.psql(dsn, "SELECT user_id, encode(id, 'hex'), sign_count, "
                                                   "last_used_at IS NOT NULL FROM webauthn_credentials")}
    secrets = {r[0]: r[1] for r in kv.psql(dsn, "SELECT user_id, verified FROM totp_secrets")}
    sessions = {r[0]: r[1] for r in kv.psql(dsn, "SELECT id, user_id FROM sessions")}
    consumed = {r[0] for r in kv.psql(dsn, "SELECT token FROM registration_invites WHERE consumed_at IS NOT NULL")}
    audit = collections.Counter()
    per_user = collections.Counter()
    for uid, typ, ok, detail in kv.psql(dsn, "SELECT coalesce(user_id, 0), type, ok, detail FROM auth_events"):
        audit[(typ, ok, detail)] += 1
        per_user[(uid, typ, detail)] += 1

    token_of = {e: t for t, e, _ in invites}
    for email, (kind, uid, cred, answer) in run.reg.items():
        uid_s = str(uid)
        u = users.get(email)
        if not u or u[1] != uid_s:
            problems.append(f"{email}: no user row {uid}")
            continue
        if u[2] != "active" or answer.get("status") != "active":
            problems.append(f"{email}: status {u[2]}, answered {answer.get('status')}")
        if uid_s not in roles:
            problems.append(f"{email}: no player role")
        if token_of[email] not in consumed:
            problems.append(f"{email}: invitation not consumed")
        if kind == "passkey":
            row = creds.get((uid_s, cred))
            if not row:
                problems.append(f"{email}: credential {cred} missing")
            elif row[2] != str(run.counters.get(uid, 0)) or row[3] != "t":
                problems.append(f"{email}: credential counter {row[2]} (want {run.counters.get(uid)}), used {row[3]}")
            want = (uid_s, "register_finish", "credential stored; enrolled=1 status=active")
        else:
            if secrets.get(uid_s) != "t":
                problems.append(f"{email}: TOTP secret not verified")
            want = (uid_s, "register_finish", "totp verified; enrolled=1 status=active")
        if per_user[want] != 1:
            problems.append(f"{email}: {per_user[want]} audit rows {want[2]!r}")
    for kind, uid, sid in run.logins:
        if sessions.get(sid) != str(uid):
            problems.append(f"session {sid[:12]}... of user {uid}: row {sessions.get(sid)}")
    logged_in = collections.Counter((str(uid), kind) for kind, uid, _ in run.logins)
    for (uid, kind), n in logged_in.items():
        detail = "session issued" if kind == "passkey" else "totp login success"
        if per_user[(uid, "login_finish", detail)] != n:
            problems.append(f"user {uid}: {per_user[(uid, 'login_finish', detail)]} audit rows {detail!r}, {n} sign-ins")
        if users[next(e for e, r in users.items() if r[1] == uid)][3] != "t":
            problems.append(f"user {uid}: last sign-in not stamped")

    # Totals: one event per successful step, none for anything else in this run.
    expect = collections.Counter({
        ("register_begin", "t", "new user created"): run.begins["register_begin"],
        ("register_finish", "t", "credential stored; enrolled=1 status=active"):
            sum(1 for k, *_ in run.reg.values() if k == "passkey"),
        ("register_finish", "t", "totp verified; enrolled=1 status=active"):
            sum(1 for k, *_ in run.reg.values() if k == "totp"),
        ("login_begin", "t", "challenge issued"): run.begins["login_begin"],
        ("login_finish", "t", "session issued"): sum(1 for k, *_ in run.logins if k == "passkey"),
        ("login_finish", "t", "totp login success"): sum(1 for k, *_ in run.logins if k == "totp"),
    })
    if +audit != +expect:
        problems.append(f"audit totals differ: rows {dict(audit)} expected {dict(expect)}")
    if len(sessions) != len(run.logins):
        problems.append(f"{len(sessions)} session rows for {len(run.logins)} sign-ins")
    return problems, audit, len(sessions), len(creds), sum(1 for v in secrets.values() if v == "t")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--port", type=int, required=True)
    ap.add_argument("--dsn", required=True)
    ap.add_argument("--clients", type=int, default=64)
    ap.add_argument("--accounts", type=int, default=1000)
    a = ap.parse_args()

    invites = kv.make_invites(a.dsn, a.accounts, f"nl{os.getpid()}u")
    run = Run()
    work = queue.Queue()
    for i, inv in enumerate(invites):
        work.put((i, inv))

    def client():
        while True:
            try:
                i, inv = work.get_nowait()
            except queue.Empty:
                return
            person(a.port, inv, i, run)

    t0 = time.monotonic()
    threads = [threading.Thread(target=client) for _ in range(a.clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    elapsed = time.monotonic() - t0

    problems, audit, n_sessions, n_creds, n_secrets = verify(a.dsn, run, invites)
    total = sum(run.tally.values())
    by_status = collections.Counter()
    for (_, st), n in run.tally.items():
        by_status[st] += n
    print(f"== mixed load: {a.accounts} people over {a.clients} concurrent clients, {total} requests "
          f"in {elapsed:.1f} s ({total / elapsed:.0f}/s)")
    print(f"   statuses: {dict(sorted(by_status.items()))}")
    for label in sorted(run.lat):
        p = kv.percentiles(run.lat[label])
        n = sum(v for (lb, _), v in run.tally.items() if lb == label)
        print(f"   {label:18s} {n:5d}  p50 {kv.ms(p[50])}, p99 {kv.ms(p[99])}, max {kv.ms(p[100])}")
    print(f"   finishes answered 200: {sum(1 for k, *_ in run.reg.values() if k == 'passkey')} passkey "
          f"registrations, {sum(1 for k, *_ in run.reg.values() if k == 'totp')} TOTP enrolments, "
          f"{sum(1 for k, *_ in run.logins if k == 'passkey')} passkey sign-ins, "
          f"{sum(1 for k, *_ in run.logins if k == 'totp')} TOTP sign-ins")
    print(f"   rows: {n_creds} credentials, {n_secrets} verified TOTP secrets, {n_sessions} sessions, "
          f"{sum(audit.values())} audit events {dict(sorted(audit.items()))}")
    failures = list(problems)
    if run.unexpected:
        failures.append(f"{len(run.unexpected)} unexpected answers, first: {run.unexpected[:5]}")
    if any(st >= 500 or st == 0 for st in by_status):
        failures.append("5xx or transport failures")
    if len(run.reg) != a.accounts:
        failures.append(f"only {len(run.reg)} of {a.accounts} registrations finished")
    return kv.verdict(failures, 20)


if __name__ == "__main__":
    sys.exit(main())
