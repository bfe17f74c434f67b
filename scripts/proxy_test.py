#!/usr/bin/env python3
"""Forward authentication through nginx and Caddy (started by proxy_test.sh): a browser-like
client is sent to sign in with its original address, a signed-in one reaches the upstream with
the identity the service vouched for, and nothing a client sends itself gets through. Then the
quick start's demo (scripts/dev.sh --proxy): refused, sent to sign in, brought back, shown who."""
import http.client
import json
import os
import subprocess
import sys
import urllib.parse

KIVARO = urllib.parse.urlsplit(os.environ["KIVARO_URL"])
DSN = os.environ["DSN"]
PROXIES = {"nginx": int(os.environ["NGINX_PORT"]), "caddy": int(os.environ["CADDY_PORT"])}
DEMO_KIVARO = int(os.environ["DEMO_KIVARO_PORT"])
DEMO = int(os.environ["DEMO_PORT"])
failures = []


def check(cond, what):
    if not cond:
        failures.append(what)
        print("FAIL:", what)


def request(port, method, target, headers=None, body=None):
    conn = http.client.HTTPConnection("127.0.0.1", port, timeout=10)
    try:
        conn.request(method, target, body=body, headers=headers or {})
        res = conn.getresponse()
        headers = {}
        for k, v in res.getheaders():
            headers[k.lower()] = headers[k.lower()] + ", " + v if k.lower() in headers else v
        return res.status, headers, res.read()
    finally:
        conn.close()


def sql(text):
    return subprocess.run(["psql", DSN, "-X", "-q", "-A", "-t", "-v", "ON_ERROR_STOP=1", "-c", text],
                          check=True, capture_output=True, text=True).stdout.strip()


def mint_session(user_id, port=KIVARO.port):
    status, headers, body = request(port, "POST", "/debug/session",
                                    {"Origin": f"http://localhost:{port}",
                                     "Content-Type": "application/json"},
                                    json.dumps({"user_id": int(user_id)}))
    assert status == 201, (status, body)
    return headers["set-cookie"].split(";")[0]


uid = sql("""
INSERT INTO roles (name) VALUES ('player'), ('admin') ON CONFLICT DO NOTHING;
WITH u AS (INSERT INTO users (email, username, username_ci, webauthn_handle, status)
           VALUES ('proxy@example.org', 'Proxy', 'proxy', sha256('proxy'::bytea), 'active') RETURNING id)
INSERT INTO user_roles (user_id, role_id) SELECT u.id, r.id FROM u, roles r WHERE r.name = 'player'
RETURNING user_id""").splitlines()[0]

for name, port in PROXIES.items():
    print(f"== {name}")
    host = f"app.example.com:{port}"
    spoof = {"X-Auth-User": "mallory", "X-Auth-Email": "m@evil.example", "X-Auth-User-Id": "1",
             "X-Auth-Roles": "admin"}

    # No session: sent to the sign-in page with the original address, never to the upstream,
    # whatever identity the client claims.
    target = "/wiki/Page?a=1&b=two%20words"
    status, headers, _ = request(port, "GET", target, {"Host": host, **spoof})
    want = "https://auth.example.com/login?rd=" + urllib.parse.quote(f"http://{host}{target}", safe="")
    check(status == 302 and headers.get("location") == want,
          f"{name}: no session -> 302 to sign-in, got {status} {headers.get('location')}")
    check("no-store" in headers.get("cache-control", ""), f"{name}: redirect not cached")

    # Signed in: the upstream sees the service's identity, not the client's.
    cookie = mint_session(uid)
    for method, body in (("GET", None), ("POST", "payload")):
        status, _, body_out = request(port, method, "/wiki/Page?x=1",
                                      {"Host": host, "Cookie": cookie, **spoof}, body)
        check(status == 200, f"{name}: {method} signed in -> 200, got {status} {body_out[:200]!r}")
        if status == 200:
            seen = json.loads(body_out)
            h = seen["headers"]
            check(seen["method"] == method and seen["path"] == "/wiki/Page?x=1",
                  f"{name}: upstream got {seen['method']} {seen['path']}")
            check(h.get("x-auth-user") == "Proxy", f"{name}: X-Auth-User {h.get('x-auth-user')!r}")
            check(h.get("x-auth-email") == "proxy@example.org", f"{name}: X-Auth-Email {h.get('x-auth-email')!r}")
            check(h.get("x-auth-user-id") == uid, f"{name}: X-Auth-User-Id {h.get('x-auth-user-id')!r}")
            check(h.get("x-auth-roles") == "player", f"{name}: X-Auth-Roles {h.get('x-auth-roles')!r}")

    # role=admin: refused until the role is granted.
    status, _, _ = request(port, "GET", "/admin/panel", {"Host": host, "Cookie": cookie})
    check(status == 403, f"{name}: admin without the role -> 403, got {status}")
    sql(f"INSERT INTO user_roles (user_id, role_id) SELECT {uid}, id FROM roles WHERE name = 'admin'")
    status, _, body_out = request(port, "GET", "/admin/panel", {"Host": host, "Cookie": cookie})
    check(status == 200 and json.loads(body_out)["headers"].get("x-auth-roles") == "admin,player",
          f"{name}: admin with the role -> 200 with both roles, got {status}")
    sql(f"DELETE FROM user_roles WHERE user_id = {uid} AND role_id = (SELECT id FROM roles WHERE name = 'admin')")

    # Revoked: refused on the very next request, and the stale cookie is cleared.
    sql(f"UPDATE sessions SET revoked = true WHERE user_id = {uid}")
    status, headers, _ = request(port, "GET", target, {"Host": host, "Cookie": cookie})
    check(status == 302 and headers.get("location") == want, f"{name}: revoked -> 302, got {status}")
    check("Max-Age=0" in headers.get("set-cookie", ""), f"{name}: revoked cookie cleared")

# A host the service does not send people back to: a plain 401 (nginx answers for any Host).
for host in ("evil.example", "app.example.com.evil.example"):
    status, headers, _ = request(PROXIES["nginx"], "GET", "/x", {"Host": host})
    check(status == 401 and "location" not in headers, f"nginx: Host {host} -> 401, got {status}")

# The sign-in page's question: only an allowed address is gone to.
cases = {
    "http://app.example.com/wiki?x=1": True,  # http, since this service runs in "dev"
    "/some/page": True,
    "https://other.example.com/": False,
    "//evil.example": False,
    "javascript:alert(1)": False,
    "https://app.example.com.evil.example/": False,
    "https://app.example.com\\@evil.example/": False,
    "/\\evil.example": False,
    "https://app.example.com@evil.example/": False,
    "https://app.example.com%2F@evil.example/": False,
    "https://app%2eexample.com/": False,
    "%2F%2Fevil.example": False,
    "https://evil.example/%2F..%2F@app.example.com": False,
}
for rd, allowed in cases.items():
    status, _, body = request(KIVARO.port, "GET", "/api/redirect-check?rd=" + urllib.parse.quote(rd, safe=""))
    check(status == 200 and json.loads(body) == {"allowed": allowed}, f"redirect-check {rd!r}: {body!r}")

# The demo on localhost: the same person, as a browser walks it.
print("== demo")
host = f"localhost:{DEMO}"
status, headers, _ = request(DEMO, "GET", "/notes?x=1", {"Host": host})
back = f"http://{host}/notes?x=1"
want = f"http://localhost:{DEMO_KIVARO}/login?rd=" + urllib.parse.quote(back, safe="")
check(status == 302 and headers.get("location") == want,
      f"demo: no session -> 302 to the service's sign-in page, got {status} {headers.get('location')}")
status, _, body = request(DEMO_KIVARO, "GET", "/api/redirect-check?rd=" + urllib.parse.quote(back, safe=""))
check(status == 200 and json.loads(body) == {"allowed": True}, f"demo: the sign-in page goes back: {body!r}")
cookie = mint_session(uid, DEMO_KIVARO)  # what signing in on the service leaves in the browser
status, _, body = request(DEMO, "GET", "/notes?x=1", {"Host": host, "Cookie": cookie, "X-Auth-User": "mallory"})
page = body.decode(errors="replace")
check(status == 200 and "Hello, Proxy" in page and "<td>X-Auth-Email</td><td>proxy@example.org</td>" in page
      and f"<td>X-Auth-User-Id</td><td>{uid}</td>" in page and "mallory" not in page,
      f"demo: back, the application shows the identity: {status} {page[:300]!r}")
status, _, _ = request(DEMO, "GET", "/admin/", {"Host": host, "Cookie": cookie})
check(status == 403, f"demo: /admin/ without the role -> 403, got {status}")

print(f"proxy tests: {len(failures)} failed")
sys.exit(1 if failures else 0)
