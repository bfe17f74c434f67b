"""Shared pieces of the fault proofs: a small keep-alive HTTP client, a software passkey
(ES256, "none" attestation), TOTP codes, database reads through psql, and figures.

Runs on Debian's python3 with python3-cryptography; everything else is the standard library.
Every address used here is loopback."""
import base64
import hashlib
import hmac
import http.client
import json
import os
import socket
import struct
import subprocess
import threading
import time

from cryptography.hazmat.primitives import hashes
from cryptography.hazmat.primitives.asymmetric import ec


def b64url(b: bytes) -> str:
    return base64.urlsafe_b64encode(b).rstrip(b"=").decode()


def b64url_decode(s: str) -> bytes:
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


# ---------------------------------------------------------------- HTTP


class Answer:
    def __init__(self, status, headers, body, latency):
        self.status = status
        self.headers = headers
        self.body = body
        self.latency = latency

    def json(self):
        return json.loads(self.body)

    def text(self):
        return self.body.decode(errors="replace").strip()

    def header(self, name):
        name = name.lower()
        for k, v in self.headers:
            if k.lower() == name:
                return v
        return None

    def cookies(self):
        return [v for k, v in self.headers if k.lower() == "set-cookie"]

    def session_id(self):
        """The id of the session the answer's sid cookie names (sign-in answers carry it there
        alone), or None."""
        for c in self.cookies():
            name, _, value = c.split(";", 1)[0].partition("=")
            if name.strip() == "sid" and value:
                return value.split(".", 1)[0]
        return None


class Client:
    """One kept-alive connection with a cookie jar of one cookie (sid). A transport failure is
    reported as status 0 so that load figures can count it beside the HTTP statuses."""

    def __init__(self, port, origin=None, forwarded_for=None, timeout=30):
        self.port = port
        self.origin = origin or f"http://localhost:{port}"
        self.forwarded_for = forwarded_for
        self.timeout = timeout
        self.conn = None
        self.sid = None
        self.user_agent = "kivaro-faults/1"

    def close(self):
        if self.conn is not None:
            self.conn.close()
            self.conn = None

    def request(self, method, path, body=None, headers=None):
        h = {"User-Agent": self.user_agent, "Host": f"localhost:{self.port}"}
        if method not in ("GET", "HEAD", "OPTIONS"):
            h["Origin"] = self.origin
        if self.forwarded_for:
            h["X-Forwarded-For"] = self.forwarded_for
        if self.sid:
            h["Cookie"] = f"sid={self.sid}"
        data = None
        if body is not None:
            data = body if isinstance(body, bytes) else json.dumps(body).encode()
            h["Content-Type"] = "application/json"
        h.update(headers or {})
        start = time.monotonic()
        for attempt in (0, 1):
            fresh = self.conn is None
            if fresh:
                self.conn = http.client.HTTPConnection("127.0.0.1", self.port, timeout=self.timeout)
            try:
                self.conn.request(method, path, body=data, headers=h)
                r = self.conn.getresponse()
                payload = r.read()
                ans = Answer(r.status, r.getheaders(), payload, time.monotonic() - start)
                if r.will_close:
                    self.close()
                self._take_cookie(ans)
                return ans
            except (OSError, http.client.HTTPException) as e:
                self.close()
                # A kept-alive connection the server closed between requests is retried once on a
                # new one; a failure on a fresh connection is the answer.
                if fresh or attempt == 1:
                    return Answer(0, [], repr(e).encode(), time.monotonic() - start)
        raise AssertionError("unreachable")

    def _take_cookie(self, ans):
        for c in ans.cookies():
            first = c.split(";", 1)[0]
            name, _, value = first.partition("=")
            if name.strip() == "sid":
                self.sid = value or None
                if "Max-Age=0" in c or "max-age=0" in c.lower():
                    self.sid = None


def verdict(failures, shown=None):
    """Prints each failure (the first `shown` of them) and the RESULT line; returns the exit status."""
    for f in failures[:shown]:
        print("FAIL", f)
    print("RESULT", "FAIL" if failures else "PASS")
    return 1 if failures else 0


def wait_healthy(port, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        try:
            with socket.create_connection(("127.0.0.1", port), timeout=1) as s:
                s.sendall(b"GET /healthz HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n")
                if s.recv(64).startswith(b"HTTP/1.1 200"):
                    return True
        except OSError:
            pass
        time.sleep(0.1)
    return False


# ---------------------------------------------------------------- CBOR (the few shapes needed)


def _cbor_head(major, n):
    if n < 24:
        return bytes([major << 5 | n])
    if n < 0x100:
        return bytes([major << 5 | 24, n])
    if n < 0x10000:
        return bytes([major << 5 | 25]) + struct.pack(">H", n)
    return bytes([major << 5 | 26]) + struct.pack(">I", n)


def cbor(v):
    if isinstance(v, bool):
        raise TypeError("bool not needed")
    if isinstance(v, int):
        return _cbor_head(0, v) if v >= 0 else _cbor_head(1, -1 - v)
    if isinstance(v, bytes):
        return _cbor_head(2, len(v)) + v
    if isinstance(v, str):
        b = v.encode()
        return _cbor_head(3, len(b)) + b
    if isinstance(v, dict):
        out = _cbor_head(5, len(v))
        for k, x in v.items():
            out += cbor(k) + cbor(x)
        return out
    raise TypeError(type(v))


# ---------------------------------------------------------------- software passkey


class Passkey:
    """An ES256 platform-less authenticator: attestation "none", user presence only, a counter
    that goes up by one per assertion."""

    def __init__(self, rp_id="localhost"):
        self.rp_id = rp_id
        self.key = ec.generate_private_key(ec.SECP256R1())
        self.cred_id = os.urandom(16)
        self.counter = 0
        self.user_handle = b""

    def _rp_hash(self):
        return hashlib.sha256(self.rp_id.encode()).digest()

    def _cose(self):
        n = self.key.public_key().public_numbers()
        return cbor({1: 2, 3: -7, -1: 1, -2: n.x.to_bytes(32, "big"), -3: n.y.to_bytes(32, "big")})

    def create(self, options, origin):
        pk = options["publicKey"]
        self.user_handle = b64url_decode(pk["user"]["id"])
        client_data = json.dumps({"type": "webauthn.create", "challenge": pk["challenge"],
                                  "origin": origin, "crossOrigin": False}).encode()
        auth_data = (self._rp_hash() + bytes([0x41]) + struct.pack(">I", self.counter) +
                     bytes(16) + struct.pack(">H", len(self.cred_id)) + self.cred_id + self._cose())
        att = cbor({"fmt": "none", "attStmt": {}, "authData": auth_data})
        return {"id": b64url(self.cred_id), "rawId": b64url(self.cred_id), "type": "public-key",
                "response": {"clientDataJSON": b64url(client_data),
                             "attestationObject": b64url(att), "transports": ["internal"]},
                "clientExtensionResults": {}}

    def get(self, options, origin):
        pk = options["publicKey"]
        self.counter += 1
        client_data = json.dumps({"type": "webauthn.get", "challenge": pk["challenge"],
                                  "origin": origin, "crossOrigin": False}).encode()
        auth_data = self._rp_hash() + bytes([0x01]) + struct.pack(">I", self.counter)
        sig = self.key.sign(auth_data + hashlib.sha256(client_data).digest(),
                            ec.ECDSA(hashes.SHA256()))
        return {"id": b64url(self.cred_id), "rawId": b64url(self.cred_id), "type": "public-key",
                "response": {"clientDataJSON": b64url(client_data),
                             "authenticatorData": b64url(auth_data),
                             "signature": b64url(sig), "userHandle": b64url(self.user_handle)},
                "clientExtensionResults": {}}


# ---------------------------------------------------------------- TOTP


def totp_code(secret_b32, at=None):
    key = base64.b32decode(secret_b32 + "=" * (-len(secret_b32) % 8))
    step = int((time.time() if at is None else at) // 30)
    mac = hmac.new(key, struct.pack(">Q", step), hashlib.sha1).digest()
    off = mac[-1] & 0x0F
    return "%06d" % ((struct.unpack(">I", mac[off:off + 4])[0] & 0x7FFFFFFF) % 1000000)


# ---------------------------------------------------------------- database


def psql(dsn, sql, *values):
    """Runs one statement with psql variables :v1, :v2 ... quoted as literals (:'v1'), returns
    rows as lists of text."""
    args = ["psql", dsn, "-X", "-q", "-A", "-t", "-F", "\t", "-v", "ON_ERROR_STOP=1"]
    for i, v in enumerate(values, 1):
        args += ["-v", f"v{i}={v}"]
    out = subprocess.run(args, input=sql, capture_output=True, text=True, check=True).stdout
    return [line.split("\t") for line in out.splitlines() if line]


def make_invites(dsn, n, prefix):
    """n invitations valid for an hour; returns [(token, email, username)]."""
    rows = [(b64url(os.urandom(18)), f"{prefix}{i}@example.org", f"{prefix}{i}") for i in range(n)]
    values = ",".join(f"('{t}','{e}','{u}',now(),now()+interval '1 hour')" for t, e, u in rows)
    # Tokens, addresses and names are made here from [A-Za-z0-9_-] only, so the literal is safe.
    psql(dsn, "INSERT INTO registration_invites (token,email,username,created_at,expires_at) "
              f"VALUES {values};")
    return rows


# ---------------------------------------------------------------- figures


class Tally:
    """Thread-safe record of (time, label, status, latency) per request."""

    def __init__(self):
        self.lock = threading.Lock()
        self.rows = []

    def add(self, label, ans):
        with self.lock:
            self.rows.append((time.monotonic(), label, ans.status, ans.latency))
        return ans

    def between(self, t0, t1):
        with self.lock:
            return [r for r in self.rows if t0 <= r[0] < t1]


def statuses(rows):
    """{label: {status: count}} for rows of a Tally."""
    out = {}
    for _, label, status, _ in rows:
        out.setdefault(label, {}).setdefault(status, 0)
        out[label][status] += 1
    return out


def percentiles(latencies, ps=(50, 90, 99, 100)):
    if not latencies:
        return {p: None for p in ps}
    s = sorted(latencies)
    return {p: s[min(len(s) - 1, max(0, int(round(p / 100 * len(s))) - 1))] for p in ps}


def ms(x):
    return "-" if x is None else f"{x * 1000:.1f} ms"


def ctl(action):
    """Stops or starts one of the throwaway servers (faults_ctl in faults/lib.sh)."""
    root = os.environ["FAULTS_ROOT"]
    subprocess.run(["bash", "-c", f'cd "{root}" && . faults/lib.sh && faults_ctl {action}'],
                   check=True, stdout=subprocess.DEVNULL)


# ---------------------------------------------------------------- ceremonies


def register_passkey(c, invite, passkey):
    """Begin and finish one passkey registration from an invitation; returns the finish answer."""
    token, email, _ = invite
    b = c.request("POST", "/auth/webauthn/register/begin", {"email": email, "invite_token": token})
    if b.status != 200:
        return b
    body = b.json()
    cred = passkey.create(body["options"], c.origin)
    return c.request("POST", "/auth/webauthn/register/finish",
                     {"txn_id": body["txn_id"], "response": cred, "invite_token": token})


def register_totp(c, invite):
    """TOTP enrolment from an invitation; returns (finish answer, secret, the time step of the
    confirming code). The confirming code is used up like a sign-in's, so it is the previous
    step's: the current one stays free for a sign-in."""
    token, email, _ = invite
    b = c.request("POST", "/auth/totp/setup/begin", {"email": email, "invite_token": token})
    if b.status != 200:
        return b, None, None
    secret = b.json()["secret"]
    step = int(time.time() // 30) - 1
    f = c.request("POST", "/auth/totp/setup/finish",
                  {"email": email, "code": totp_code(secret, step * 30), "invite_token": token})
    return f, secret, step


def passkey_login(c, email, passkey):
    """Begin and finish one passkey sign-in; returns (begin answer, finish answer or None)."""
    b = c.request("POST", "/auth/webauthn/login/begin", {"email": email})
    if b.status != 200:
        return b, None
    body = b.json()
    return b, c.request("POST", "/auth/webauthn/login/finish",
                        {"txn_id": body["txn_id"], "response": passkey.get(body["options"], c.origin)})
