#!/usr/bin/env python3
"""Hostile clients against `vrk serve` on loopback, each figure beside a baseline of the same run:

  a. one chunked upload of VRK_BENCH_UPLOAD_MB (default 1024) MiB with no length to a route whose
     limit is 4 MiB: time until the refusal and the server's peak memory above its idle size;
  b. GET /api/health from a normal client (a new connection per request) while 1,000 connections
     trickle a request head at one byte a second: p50/p99, against the same client alone;
  c. if wrk is installed: 200 connections on a mix of GETs for VRK_BENCH_SECONDS (default 10)
     with and without the 1,000 slow connections: requests/s and p99.
  During b and c two background runs execute (two pipelines, each printing a line every 10 ms), so
  the figures include the record and log writes of live runs and the run list's reads of them.

  bench/serve_limits_bench.py [path/to/vrk ...]   (default build/vrk; several binaries are
                                                    measured one after the other, e.g. an older
                                                    build as a baseline)
Loopback only; every phase is bounded in time.
"""
import http.client
import os
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
UPLOAD_MB = int(os.environ.get("VRK_BENCH_UPLOAD_MB", "1024"))
SECONDS = int(os.environ.get("VRK_BENCH_SECONDS", "10"))
SLOW = 1000


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def mem_kib(pid, field):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(field + ":"):
                return int(line.split()[1])
    return 0


class Server:
    def __init__(self, vrk, work):
        self.port = free_port()
        env = dict(os.environ, HOME=work, MIRVEK_APP_DATA_DIR=work + "/appdata",
                   MIRVEK_PROJECTS_WORKSPACE=work + "/workspace")
        os.makedirs(work + "/project", exist_ok=True)
        self.proc = subprocess.Popen([vrk, "serve", "--port", str(self.port), "--no-file-log"],
                                     cwd=work + "/project", env=env, stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL, start_new_session=True)
        deadline = time.time() + 20
        while time.time() < deadline:
            try:
                if self.get("/api/health")[0] == 200:
                    return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("server did not start")

    def get(self, path, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("GET", path)
            r = c.getresponse()
            r.read()
            return r.status, r
        finally:
            c.close()

    def post(self, path, body, timeout=10):
        c = http.client.HTTPConnection("127.0.0.1", self.port, timeout=timeout)
        try:
            c.request("POST", path, body=body, headers={"Content-Type": "application/json"})
            r = c.getresponse()
            return r.status, r.read()
        finally:
            c.close()

    def stop(self):
        self.proc.terminate()
        try:
            self.proc.wait(10)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


def upload(srv):
    idle = mem_kib(srv.proc.pid, "VmRSS")
    s = socket.create_connection(("127.0.0.1", srv.port))
    s.sendall((f"POST /api/migrations/analyze HTTP/1.1\r\nHost: 127.0.0.1:{srv.port}\r\n"
               "Content-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n").encode())
    chunk = b"100000\r\n" + b" " * 0x100000 + b"\r\n"
    sent = 0
    reply = b""
    start = time.time()
    s.settimeout(120)
    got = threading.Event()

    def reader():
        nonlocal reply
        try:
            reply = s.recv(4096)
        except OSError:
            pass
        got.set()

    threading.Thread(target=reader, daemon=True).start()
    try:
        while sent < UPLOAD_MB << 20 and not got.is_set():
            s.sendall(chunk)
            sent += 0x100000
        if not got.is_set():
            s.sendall(b"0\r\n\r\n")
    except OSError:
        pass
    got.wait(120)
    took = time.time() - start
    peak = mem_kib(srv.proc.pid, "VmHWM")
    s.close()
    status = reply.split(b" ")[1].decode() if reply.startswith(b"HTTP/") else "none"
    return status, took, sent >> 20, idle, peak


def trickle(port, count, stop):
    socks = []
    for _ in range(count):
        try:
            socks.append(socket.create_connection(("127.0.0.1", port), timeout=5))
        except OSError:
            break
    text = b"GET /api/health HTTP/1.1\r\nX-Slow: " + b"a" * 1000
    i = 0
    while not stop.is_set():
        for s in socks:
            try:
                s.send(text[i:i + 1], socket.MSG_DONTWAIT)
            except OSError:
                pass
        i = min(i + 1, len(text) - 1)
        stop.wait(1)
    for s in socks:
        s.close()
    return len(socks)


def latencies(srv, n=300, budget=30):
    """p50, p99 and failures of n requests; a request still unanswered when the budget of seconds
    is spent counts as failed (an exhausted server can take minutes)."""
    ms, failed = [], 0
    end = time.time() + budget
    for i in range(n):
        if time.time() > end:
            failed += n - i
            ms += [budget * 1000.0] * (n - i)
            break
        t = time.time()
        try:
            status, _ = srv.get("/api/health" if i % 3 else "/",
                                timeout=max(0.1, min(10, end - time.time())))
            if status != 200:
                failed += 1
        except OSError:
            failed += 1
        ms.append((time.time() - t) * 1000)
    ms.sort()
    return ms[len(ms) // 2], ms[len(ms) * 99 // 100], failed


RUN_YAML = """schema: mirvek/v1
stages:
  - name: busy
    jobs:
      - name: loop
        steps:
          - name: print
            run: for i in $(seq 1 %d); do echo "line $i"; sleep 0.01; done
"""


def start_runs(srv, count=2):
    """Starts `count` background runs that print for about the length of the measurements."""
    import json
    status, body = srv.post("/api/projects", json.dumps({"name": "bench"}))
    if status != 200:
        raise RuntimeError(f"project: {status} {body[:200]}")
    lines = (SECONDS * 2 + 40) * 100
    for k in range(count):
        status, body = srv.post("/api/projects/bench/pipelines",
                                json.dumps({"name": f"busy{k}", "yaml": RUN_YAML % lines}))
        if status != 200:
            raise RuntimeError(f"pipeline: {status} {body[:200]}")
        pid = json.loads(body)["data"]["ID"]
        status, body = srv.post(f"/api/projects/bench/pipelines/{pid}/run", "")
        if status != 202:
            raise RuntimeError(f"run: {status} {body[:200]}")


def wrk(srv):
    if not shutil.which("wrk"):
        return None
    script = os.path.join(tempfile.mkdtemp(), "mix.lua")
    with open(script, "w") as f:
        f.write('local paths = {"/api/health", "/", "/app.js", "/api/projects", "/api/version", '
                '"/api/projects/bench/pipelines"}\n'
                'local i = 0\nrequest = function()\n  i = i + 1\n'
                '  return wrk.format("GET", paths[i % #paths + 1])\nend\n')
    out = subprocess.run(["wrk", "-t2", "-c200", f"-d{SECONDS}s", "--latency", "-s", script,
                          f"http://127.0.0.1:{srv.port}"], capture_output=True, text=True,
                         timeout=SECONDS + 60).stdout
    rps = next((l.split()[1] for l in out.splitlines() if l.startswith("Requests/sec")), "?")
    p99 = next((l.split()[1] for l in out.splitlines() if l.strip().startswith("99%")), "?")
    errors = next((l.strip() for l in out.splitlines() if "Non-2xx" in l or "Socket errors" in l), "")
    return rps, p99, errors


def measure(vrk):
    print(f"== {vrk}")
    work = tempfile.mkdtemp(prefix="vrk-limits-bench.")
    srv = Server(vrk, work)
    try:
        status, took, mb, idle, peak = upload(srv)
        print(f"a. chunked {UPLOAD_MB} MiB upload: status {status} after {took:.2f} s and "
              f"{mb} MiB sent; idle RSS {idle // 1024} MiB, peak {peak // 1024} MiB "
              f"(+{(peak - idle) // 1024} MiB)")
        srv.stop()
        srv = Server(vrk, work)
        start_runs(srv)
        p50, p99, failed = latencies(srv)
        print(f"b. alone:              p50 {p50:.2f} ms  p99 {p99:.2f} ms  failed {failed}")
        base = wrk(srv)
        stop = threading.Event()
        opened = []
        t = threading.Thread(target=lambda: opened.append(trickle(srv.port, SLOW, stop)))
        t.start()
        time.sleep(3)
        p50s, p99s, faileds = latencies(srv)
        print(f"b. beside {SLOW} slow:    p50 {p50s:.2f} ms  p99 {p99s:.2f} ms  failed {faileds}"
              f"  (p99 ratio {p99s / max(p99, 1e-3):.1f}x)")
        slowed = wrk(srv)
        stop.set()
        t.join()
        if base:
            print(f"c. wrk 200 conns alone:      {base[0]} req/s  p99 {base[1]}  {base[2]}")
            print(f"c. wrk 200 conns beside slow: {slowed[0]} req/s  p99 {slowed[1]}  {slowed[2]}")
    finally:
        srv.stop()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    for binary in [os.path.abspath(b) for b in sys.argv[1:]] or [os.path.join(ROOT, "build", "vrk")]:
        measure(binary)
