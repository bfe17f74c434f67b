#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/ from the WebAuthn vectors and a few hand-made inputs.

Usage: fuzz/seeds.py [VECTOR_DIR]   (default: ../shared/testdata/webauthn beside the checkout)

Seeds are inputs that parse, so the fuzzer starts deep inside each parser; re-running this
rewrites the same files. Inputs the fuzzer finds go to the build tree, never here.
"""
import base64
import glob
import hashlib
import hmac
import json
import os
import struct
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
CORPUS = os.path.join(HERE, "corpus")
VECTORS = sys.argv[1] if len(sys.argv) > 1 else os.path.join(
    HERE, "..", "..", "shared", "testdata", "webauthn")

# Must match the key in fuzz/cookie.cpp.
COOKIE_KEY = b"fuzzing-key-fuzzing-key-fuzzing-"


def b64u(s):
    return base64.urlsafe_b64decode(s + "=" * (-len(s) % 4))


def put(target, name, data):
    d = os.path.join(CORPUS, target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode()
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


# Just enough CBOR to find authData in an attestation object, and to write a byte string.
def cbor_item(buf, i):
    ib = buf[i]
    major, info = ib >> 5, ib & 31
    i += 1
    if info < 24:
        arg = info
    elif info in (24, 25, 26, 27):
        n = 1 << (info - 24)
        arg = int.from_bytes(buf[i:i + n], "big")
        i += n
    else:
        raise ValueError("indefinite lengths not expected in vectors")
    if major in (0, 1, 7):
        return (arg if major == 0 else -1 - arg if major == 1 else None), i
    if major in (2, 3):
        v = buf[i:i + arg]
        return (v if major == 2 else v.decode()), i + arg
    if major == 4:
        out = []
        for _ in range(arg):
            v, i = cbor_item(buf, i)
            out.append(v)
        return out, i
    if major == 5:
        out = {}
        for _ in range(arg):
            k, i = cbor_item(buf, i)
            v, i = cbor_item(buf, i)
            out[k if not isinstance(k, list) else repr(k)] = v
        return out, i
    if major == 6:
        return cbor_item(buf, i)
    raise ValueError(major)


def cbor_bytes(b):
    n = len(b)
    if n < 24:
        head = bytes([0x40 | n])
    elif n < 256:
        head = bytes([0x58, n])
    else:
        head = bytes([0x59]) + struct.pack(">H", n)
    return head + b


def compact(obj):
    return json.dumps(obj, separators=(",", ":"))


def vectors():
    for path in sorted(glob.glob(os.path.join(VECTORS, "*.json"))):
        with open(path) as f:
            yield json.load(f)


# Registration formats kept for the CBOR and registration-response corpora: one or two each.
CBOR_PICKS = {"w3c-none-es256-reg", "w3c-packed-es256-reg", "packed-self-rs", "fido-u2f-go",
              "tpm-ecc-php", "android-key-swa", "apple-touchid-rs", "compound-tpm-and-none",
              "android-safetynet-rs", "packed-eddsa-php", "none-be-bs-macos-rs"}


def from_vectors():
    client_data = set()
    for v in vectors():
        name, r = v["name"], v["response"]["response"]
        cdj = b64u(r["clientDataJSON"])
        if cdj not in client_data and len(client_data) < 24:
            client_data.add(cdj)
            put("client_data", name, cdj)
        if v["kind"] == "registration":
            att = b64u(r["attestationObject"])
            put("attestation", name, hashlib.sha256(cdj).digest() + att)
            obj, _ = cbor_item(att, 0)
            auth = obj.get("authData")
            if isinstance(auth, bytes) and name in CBOR_PICKS:
                put("cbor", name, att)
                put("authenticator_data", name, auth)
                put("registration_response", name, compact(v["response"]))
        else:
            auth = b64u(r["authenticatorData"])
            put("assertion_response", name, compact(v["response"]))
            if len(auth) > 37 or name.startswith(("w3c-", "auth-")):
                put("authenticator_data", name, auth)
            key = b64u(v["credential_public_key_cose"])
            sig = b64u(r["signature"])
            signed = auth + hashlib.sha256(cdj).digest()
            put("cose_key", name, key + cbor_bytes(sig) + signed)


def hand_made():
    # CBOR shapes the vectors never use: indefinite lengths, tags, floats, simple values.
    for name, hexs in {
        "indefinite-array": "9f0102ff",
        "indefinite-map": "bf6161016162820203ff",
        "chunked-bytes": "5f42010243030405ff",
        "chunked-text": "7f657374726561646d696e67ff",
        "tags": "c249010000000000000000d82076687474703a2f2f6578616d706c652e636f6d",
        "floats": "83f93c00fa47c35000fb3ff199999999999a",
        "simple": "84f4f5f6f7",
        "simple-extended": "f820",
        "nested": "818181818181818101",
        "negative-key-map": "a3200121582001020304050607080910111213141516171819202122232425262728293031323a000100ff01",
    }.items():
        put("cbor", name, bytes.fromhex(hexs))

    bodies = {
        "email": '{"email":"alice@example.org"}',
        "register-begin": '{"token":"abc123","username":"Alice","email":"a@example.org"}',
        "finish": '{"txn_id":"0123456789abcdef0123456789abcdef","response":{"id":"AA","rawId":"AA",'
                  '"type":"public-key","response":{"clientDataJSON":"e30"}}}',
        "totp": '{"EMAIL":"bob@example.org","code":123456}',
        "nulls": '{"email":null,"code":null,"response":null}',
        "trailing": '{"email":"x"} trailing bytes',
        "escapes": '{"email":"\\u00e9\\ud83d\\ude00\\n","response":[1,2.5,-3e10,true,false,null,"s"]}',
        "empty-object": "{}",
        "null": "null",
    }
    for name, text in bodies.items():
        put("request_body", name, text)

    ident = "a" * 64
    sig = hmac.new(COOKIE_KEY, ident.encode(), hashlib.sha256).hexdigest()
    cookies = {
        "valid": f"sid={ident}.{sig}",
        "valid-upper": f"theme=dark; sid={ident}.{sig.upper()}; lang=en",
        "two-headers": f"a=1\nsid={ident}.{sig}",
        "bad-signature": f"sid={ident}.{'0' * 64}",
        "no-dot": f"sid={ident}",
        "spaces": " sid = x.y ;; =v; novalue ;\tk\t=\tv\t",
        "second-sid-ignored": f"sid=x.y; sid={ident}.{sig}",
    }
    for name, text in cookies.items():
        put("cookie", name, text)

    for name, p in {
        "root": "/", "dots": "/a/./b/../c", "climb": "/../../etc/passwd", "double": "//a//b//",
        "assets": "/assets", "assets-dots": "/assets/../assets/x", "relative": "a/b/..",
        "trailing-dots": "/a/b/..", "percent": "/a%2F..%2Fb", "query-char": "/a?b#c/../",
        "dot-segments": "/./.././", "login": "/login/", "empty": "",
    }.items():
        put("clean_path", name, p)

    requests = {
        "get": "GET / HTTP/1.1\r\nHost: example.org\r\n\r\n",
        "post-json": "POST /auth/webauthn/login/begin HTTP/1.1\r\nHost: x\r\nContent-Type: "
                     "application/json\r\nContent-Length: 2\r\nOrigin: https://x\r\n\r\n{}",
        "absolute": "GET http://example.org/a%2Fb/%7e?q=1%202 HTTP/1.1\r\nHost: x\r\n\r\n",
        "cookies": "GET /whoami HTTP/1.1\r\nCookie: a=1; sid=x.y\r\ncookie: b=2\r\n\r\n",
        "chunked": "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "folded": "GET / HTTP/1.1\r\nFolded: 1\r\n  2\r\n\r\n",
        "http10": "GET /register?token=abc HTTP/1.0\r\nX-Forwarded-For: 1.2.3.4, 5.6.7.8\r\n\r\n",
        "options-star": "OPTIONS * HTTP/1.1\r\nHost: x\r\n\r\n",
    }
    for name, text in requests.items():
        put("http_request", name, text)

    assets = {
        "file": "GET /assets/app.js",
        "nested": "GET /assets/css/site.css\nRange: bytes=0-9",
        "ranges": "GET /assets/css/site.css\nRange: bytes=0-0, 10-19, -5",
        "suffix": "GET /assets/app.js\nRange: bytes=-100",
        "unsatisfiable": "GET /assets/app.js\nRange: bytes=1000-",
        "conditional": "GET /assets/app.js\nIf-Modified-Since: Sun, 06 Nov 1994 08:49:37 GMT",
        "rfc850": "GET /assets/app.js\nIf-Unmodified-Since: Sunday, 06-Nov-94 08:49:37 GMT",
        "asctime": "HEAD /assets/app.js\nIf-Modified-Since: Sun Nov  6 08:49:37 1994",
        "if-range": "GET /assets/app.js\nRange: bytes=1-2\nIf-Range: Sun, 06 Nov 1994 08:49:37 GMT",
        "if-match": "GET /assets/blob\nIf-Match: *\nIf-None-Match: \"x\"",
        "index": "GET /assets/index.html",
        "climb": "GET /assets/../secret.txt",
        "sibling": "GET /assets/../content-other/secret.txt",
        "directory": "GET /assets/css/",
    }
    for name, text in assets.items():
        put("asset_path", name, text)

    framing = {
        "content-length": "POST /w HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
        "pipelined": "GET /q HTTP/1.1\r\n\r\nPOST /w HTTP/1.1\r\nContent-Length: 3\r\n\r\nabcGET /q2 HTTP/1.1\r\n\r\n",
        "chunked": "POST /q HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n",
        "over-limit": "POST /w HTTP/1.1\r\nContent-Length: 100\r\n\r\n" + "x" * 100 + "GET /q HTTP/1.1\r\n\r\n",
        "head": "HEAD /q HTTP/1.1\r\n\r\nGET /w HTTP/1.1\r\nConnection: close\r\n\r\nGET /q HTTP/1.1\r\n\r\n",
        "http10": "POST /w HTTP/1.0\r\nContent-Length: 2\r\n\r\nhiGET /q HTTP/1.1\r\n\r\n",
        "expect": "PUT /w HTTP/1.1\r\nExpect: 100-continue\r\nContent-Length: 4\r\n\r\nbody",
        "short-body": "POST /q HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc",
        "both-framings": "POST /w HTTP/1.1\r\nContent-Length: 3\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n",
        "bad": "GET / HTTP/1.1\r\nBad Header\r\n\r\n",
    }
    for name, text in framing.items():
        put("http_framing", name, text)

    for name, text in {
        "path": "\x00/account",
        "https": "\x00https://app.example.com/x?y=1#z",
        "suffix-port": "\x00HTTPS://a.Example.org:8443/",
        "http-dev": "\x01http://app.example.com",
        "userinfo": "\x00https://app.example.com@evil.example/",
        "backslash": "\x00/\\evil.example",
        "roles": "\x00role=editor&role=a%20b&x=1&role=bad%zz&role=c+d",
    }.items():
        put("return_to", name, text)

    for name, text in {
        "walk": "10.0.0.0/8,2001:db8::/32\n10.1.2.3:4000\n203.0.113.9, 10.0.0.7\n10.9.9.9",
        "all-trusted": "10.0.0.0/8\n10.0.0.1:1\n10.0.0.2,10.0.0.3",
        "v6-peer": "::1,fd00::/8\n[::1]:443\n2001:db8:1:2:3:4:5:6, fd00::1",
        "mapped": "::ffff:192.0.2.0/120\n192.0.2.1:80\n::ffff:198.51.100.7",
        "malformed-hop": "127.0.0.0/8\n127.0.0.1:9\n198.51.100.1, junk, 127.0.0.2",
        "untrusted-peer": "10.0.0.0/8\n198.51.100.1:5\n10.0.0.1",
        "bad-prefixes": "10.0.0.0/33,::/129,1.2.3.4/+8,1.2.3.4/08,::/0",
    }.items():
        put("client_address", name, text)

    for name, text in {
        "rename": "PATCH /api/account/passkeys/AAECAw HTTP/1.1\r\nContent-Type: application/json\r\n\r\n"
                  '{"name":"  Work laptop \\u00e9 "}',
        "remove": "DELETE /api/account/passkeys/AAECAw== HTTP/1.1\r\n\r\n",
        "remove-escaped": "DELETE /api/account/passkeys/a%2Fb HTTP/1.1\r\n\r\n",
        "dot-segment": "DELETE /api/account/passkeys/%2e%2e HTTP/1.1\r\n\r\n",
        "session": "DELETE /api/account/sessions/0123456789abcdef HTTP/1.1\r\n\r\n",
        "finish": "POST /api/account/passkeys/finish HTTP/1.1\r\n\r\n"
                  '{"txn_id":"t","response":{"id":"AA"},"name":null}',
        "finish-named": "POST /api/account/passkeys/finish HTTP/1.1\r\n\r\n"
                        '{"txn_id":"t","response":{},"NAME":"\\u0085x"}',
        "totp": "POST /api/account/totp/finish HTTP/1.1\r\n\r\n{\"code\":\" 123456 \"}",
    }.items():
        put("account_request", name, text)

    for name, text in {
        "registration": '{"challenge":"Y2hhbGxlbmdl","rpId":"example.org","user_id":"AAECAw==",'
                        '"expires":"0001-01-01T00:00:00Z","userVerification":"preferred",'
                        '"extensions":{"credProps":true},"credParams":[{"type":"public-key","alg":-7},'
                        '{"type":"public-key","alg":-257}],"account":"a@example.org"}',
        "login": '{"challenge":"abc","allowed_credentials":["AAAA","/w=="],'
                 '"expires":"2030-05-06T07:08:09.123456789+02:00","mediation":"conditional"}',
        "nulls": '{"challenge":null,"extensions":null,"credParams":null,"allowed_credentials":null}',
        "numbers": '{"extensions":{"a":1.5e300,"b":-0.0,"c":[1e-320,123456789012345678901234567890]}}',
    }.items():
        put("ceremony_state", name, text)

    for name, text in {
        "rfc6238": "287082\nGEZDGNBVGY3TQOJQGEZDGNBVGY3TQOJQ\nv1:AAAA\n\x3b\x0e\x00\x00\x00\x00\x00\x00",
        "lower-padded": " 123456 \ngezdgnbvgy3tqojq====\nplain-secret\n\x00\x00\x00\x00",
        "short": "000000\nMZXW6===\n\n\xff\xff\xff\xff\xff\xff\xff\xff",
        "bad-secret": "12345\nMZXW6=A=\nv1:!!\n",
    }.items():
        put("totp", name, text)

    for name, text in {
        "email": "  Alice.Smith@Example.ORG\u00a0",
        "kelvin": "\u212aelvin@\u0130stanbul.example",
        "username": "Alice_99",
        "reserved": "ADMIN",
        "stray-bytes": b"\xc3A\xe2\x82\xff\xed\xa0\x80\xce\xa3@x",
        "spaces": "\u2003\u3000 x \u2029",
        "growing": "\u023a\u023e@example.org",
    }.items():
        put("names", name, text)

    for name, text in {
        "url": "s3cr3t-pass\npostgres://kivaro:{}@db.example:5432/kivaro?sslmode=require&pool_max=4",
        "key-value": "s3cr3t pass\nhost=db user=kivaro password='{}' pool_min=1 dbname=kivaro",
        "bad-option": "hunter2hunter2\nhost=db password={} bogus=1",
        "bad-url": "hunter2hunter2\npostgresql://u:{}@[::1/db",
        "bad-percent": "p%zzword123\npostgres://u:{}@h/db",
        "unterminated": "open-quote-secret\npassword='{}",
        "missing-equals": "abc defghijk\nhost=x password={}",
        "plain": "host=localhost port=5432",
    }.items():
        put("dsn", name, text)

    for name, text in {
        "forward-auth": "COOKIE_DOMAIN=Example.com\nREDIRECT_HOSTS=app.example.com, .Example.org\n"
                        "PUBLIC_URL=https://auth.example.com:8443/\nENV=dev",
        "numbers": "RATELIMIT_LOGIN_BEGIN=+12\nMAX_CONNECTIONS=-3\nMIN_CREDENTIALS=99999999999999999999",
        "proxies": "TRUSTED_PROXIES= 10.0.0.0/8 ,,::1, 192.168.1.7/24\nKIVARO_ENV=prod",
        "bad": "TRUSTED_PROXIES=10.0.0.0/40\nCOOKIE_DOMAIN=..\nWEBAUTHN_RESIDENT_KEY=maybe\nTOTP_ENCRYPTION_KEY=short",
        "origins": "WEBAUTHN_RP_ORIGINS=https://a.example,,https://b.example\nALLOWED_ORIGINS= ",
    }.items():
        put("settings", name, text)


if __name__ == "__main__":
    from_vectors()
    hand_made()
