#!/usr/bin/env python3
"""Kills `vrk serve` with SIGKILL while it saves a large pipeline over and over and runs another,
then starts it once more and counts what the kills left: definition or registry files that are
truncated or do not parse, run records still "queued"/"running" after the next start, temporary
files anywhere in the sandbox and validation folders in the temporary folder. Loopback only,
bounded in trials and time.

usage: bench/kill_serve.py [VRK_BINARY] [TRIALS] [TIME_LIMIT_SECONDS]
"""
import glob, http.client, json, os, random, shutil, signal, socket, subprocess, sys, tempfile
import threading, time

VRK = os.path.abspath(sys.argv[1] if len(sys.argv) > 1 else
                      os.path.join(os.path.dirname(__file__), "..", "build", "vrk"))
TRIALS = int(sys.argv[2]) if len(sys.argv) > 2 else 50
LIMIT = float(sys.argv[3]) if len(sys.argv) > 3 else 600

root = tempfile.mkdtemp(prefix="vrk-killserve-")
systmp = os.path.join(root, "systmp")
env = dict(os.environ, HOME=root + "/home", MIRVEK_APP_DATA_DIR=root + "/appdata",
           MIRVEK_PROJECTS_WORKSPACE=root + "/workspace", TMPDIR=systmp)
for d in ("home", "project", "systmp"):
    os.makedirs(os.path.join(root, d), exist_ok=True)


def big_pipeline(tag, steps=4000):
    lines = ["schema: mirvek/v1", "stages:", "  - name: build", "    jobs:", "      - name: main",
             "        steps:"]
    pad = "x" * 400
    for i in range(steps):
        lines += [f"          - name: s{i}", f"            run: echo {tag}-{i}-{pad}"]
    lines.append(f"# end {tag}")
    return "\n".join(lines) + "\n"


VERSIONS = {t: big_pipeline(t) for t in ("alpha", "bravo")}
RUNNER = ("schema: mirvek/v1\nstages:\n  - name: build\n    jobs:\n      - name: main\n"
          "        steps:\n" + "".join(f"          - name: s{i}\n            run: echo {i}; sleep 0.05\n"
                                     for i in range(4)))


def free_port():
    s = socket.socket()
    s.bind(("127.0.0.1", 0))
    p = s.getsockname()[1]
    s.close()
    return p


def request(port, method, path, body=None, timeout=30):
    c = http.client.HTTPConnection("127.0.0.1", port, timeout=timeout)
    headers = {"Content-Type": "application/json"} if body is not None else {}
    c.request(method, path, body=json.dumps(body) if body is not None else None, headers=headers)
    r = c.getresponse()
    data = r.read()
    c.close()
    return r.status, data


def start_server():
    port = free_port()
    p = subprocess.Popen([VRK, "serve", "--port", str(port)], cwd=root + "/project", env=env,
                         stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    deadline = time.time() + 20
    while time.time() < deadline:
        try:
            if request(port, "GET", "/api/health", timeout=2)[0] == 200:
                return p, port
        except OSError:
            time.sleep(0.05)
    p.kill()
    raise SystemExit("server did not start")


def busy(port, stop):
    """Saves and runs until the server goes away."""
    n = 0
    while not stop.is_set():
        tag = "alpha" if n % 2 == 0 else "bravo"
        n += 1
        try:
            request(port, "POST", "/api/projects/demo/pipelines/big", {"yaml": VERSIONS[tag], "force": True})
            request(port, "POST", "/api/projects/demo/pipelines/runner/run", {})
        except (OSError, http.client.HTTPException):
            return


started = time.time()
server, port = start_server()
assert request(port, "POST", "/api/projects", {"name": "demo"})[0] == 200
for name, yaml in (("big", VERSIONS["alpha"]), ("runner", RUNNER)):
    status, body = request(port, "POST", "/api/projects/demo/pipelines", {"name": name, "yaml": yaml})
    assert status == 200, body
kills = 0
for trial in range(TRIALS):
    if time.time() - started > LIMIT:
        break
    if trial > 0:
        server, port = start_server()
    stop = threading.Event()
    workers = [threading.Thread(target=busy, args=(port, stop)) for _ in range(2)]
    for w in workers:
        w.start()
    time.sleep(random.uniform(0.2, 1.5))
    server.send_signal(signal.SIGKILL)
    server.wait()
    kills += 1
    stop.set()
    for w in workers:
        w.join()

# The next start repairs; then look at everything on disk.
server, port = start_server()
request(port, "GET", "/api/projects/demo/pipelines")
pipeline_dir = os.path.join(root, "workspace", "demo", "pipelines")
truncated = 0
text = open(os.path.join(pipeline_dir, "big", "pipeline.yaml")).read()
if text not in VERSIONS.values():
    truncated += 1
bad_json = 0
for path in [os.path.join(root, "appdata", "projects.json"),
             os.path.join(root, "workspace", "demo", "project.json")]:
    try:
        json.load(open(path))
    except Exception:
        bad_json += 1
stuck = corrupt = records = 0
for path in glob.glob(os.path.join(pipeline_dir, "*", ".mirvek-ci", "builds", "*.json")):
    records += 1
    try:
        rec = json.load(open(path))
    except Exception:
        corrupt += 1
        continue
    if rec.get("status") in ("queued", "running"):
        stuck += 1
server.send_signal(signal.SIGTERM)
server.wait(timeout=30)
temps = [p for p in glob.glob(root + "/**/.*.tmp-*", recursive=True)]
locks = glob.glob(os.path.join(pipeline_dir, "*", ".mirvek-ci", "builds", "*.lock"))
validate_dirs = glob.glob(os.path.join(systmp, "vrk-validate-*"))
print(f"kills={kills} truncated_definitions={truncated} bad_registries={bad_json} records={records} "
      f"stuck_after_start={stuck} corrupt_records={corrupt} temp_files={len(temps)} "
      f"lock_files={len(locks)} validate_folders={len(validate_dirs)} seconds={time.time() - started:.0f}")
shutil.rmtree(root, ignore_errors=True)
