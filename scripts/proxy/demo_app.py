#!/usr/bin/env python3
"""The application of the forward-authentication demo (scripts/dev.sh --proxy): a page that shows
what the proxy in front handed on, the identity the service vouched for in X-Auth-* above all.
It checks nothing itself; nginx lets only signed-in people reach it.
Usage: demo_app.py PORT SIGN_IN_URL"""
import html
import sys
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

SIGN_IN = sys.argv[2].rstrip("/")
IDENTITY = ("X-Auth-User", "X-Auth-Email", "X-Auth-User-Id", "X-Auth-Roles")

PAGE = """<!doctype html>
<html lang="en"><head><meta charset="utf-8"><title>Demo application</title>
<style>body{{font:16px/1.5 system-ui,sans-serif;max-width:44rem;margin:2rem auto;padding:0 1rem}}
table{{border-collapse:collapse}}td,th{{border:1px solid #ccc;padding:.25rem .6rem;text-align:left}}
code{{background:#f3f3f3;padding:0 .2rem}}</style></head>
<body>
<h1>{title}</h1>
<p>This application runs behind nginx, which asked kivaro about this request (<code>auth_request</code>
to <code>/auth/verify</code>) and passed it on only because you are signed in. It received your
identity in these headers:</p>
<table><tr><th>Header</th><th>Value</th></tr>
{rows}
</table>
<p>Path asked for: <code>{path}</code></p>
<p><a href="/admin/">/admin/</a> needs the role <code>admin</code>: nginx answers 403 until the
operator grants it (<code>scripts/kivaro role create admin</code>, then
<code>scripts/kivaro role grant {email} admin</code>).</p>
<p><a href="{sign_in}/account">Your account</a> (sign out there), on the service itself.</p>
</body></html>
"""


class Demo(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def do_GET(self):
        rows = "\n".join(
            f"<tr><td>{h}</td><td>{html.escape(self.headers.get(h, ''))}</td></tr>" for h in IDENTITY)
        user = self.headers.get("X-Auth-User", "")
        body = PAGE.format(
            title=html.escape(f"Hello, {user}" if user else "Hello"), rows=rows,
            path=html.escape(self.path), email=html.escape(self.headers.get("X-Auth-Email", "EMAIL")),
            sign_in=html.escape(SIGN_IN)).encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html; charset=utf-8")
        self.send_header("Content-Length", str(len(body)))
        self.send_header("Cache-Control", "no-store")
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass


try:
    ThreadingHTTPServer(("127.0.0.1", int(sys.argv[1])), Demo).serve_forever()
except KeyboardInterrupt:
    pass
