"""Opens N connections to the server, sends one GET /healthz on each (so each is past its first
header and may idle without limit), reads the answers, then holds them all idle and reports the
server's resident memory before and after, per connection. Target: under 10 KiB each."""
import resource
import socket
import sys
import time

host, port, n, pid = sys.argv[1], int(sys.argv[2]), int(sys.argv[3]), int(sys.argv[4])
# Up to the hard limit: raising that needs privileges the benchmark should not ask for.
_, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
resource.setrlimit(resource.RLIMIT_NOFILE, (hard, hard))


def rss_kib():
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS"):
                return int(line.split()[1])


before = rss_kib()
socks = []
req = b"GET /healthz HTTP/1.1\r\nHost: x\r\n\r\n"
for i in range(n):
    s = socket.create_connection((host, port))
    s.sendall(req)
    socks.append(s)
for s in socks:
    buf = b""
    while b"\r\n\r\n" not in buf or not buf.endswith(b"}\n"):
        chunk = s.recv(4096)
        if not chunk:
            raise SystemExit("connection closed early")
        buf += chunk
time.sleep(6)  # past the header timeout: idle kept-alive connections must survive it
alive = 0
for s in socks:
    s.setblocking(False)
    try:
        alive += 0 if s.recv(1) == b"" else 1
    except BlockingIOError:
        alive += 1
after = rss_kib()
print(f"rss before {before} KiB, with {n} idle connections {after} KiB, "
      f"{(after - before) * 1024 / n:.0f} bytes ({(after - before) / n:.2f} KiB) per connection; "
      f"{alive} still open after 6 s (target < 10 KiB)")
for s in socks:
    s.close()
