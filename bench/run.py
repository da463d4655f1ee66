#!/usr/bin/env python3
"""Benchmark: time from start to verified file of zelvora-fetch beside aria2c and axel, and the
stage limits of this machine, against nginx on 127.0.0.1. One run, printed as a table.

usage: bench/run.py BUILD_DIR [--size-mib N] [--runs N] [--work DIR]
"""
import argparse
import hashlib
import json
import os
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


LAUNCHER = None  # rusage-exec of the build, set in main()


def measure(cmd, cwd=None, env=None, stdout_cb=None):
    """Runs cmd through the small launcher; returns wall seconds, user+sys seconds, peak RSS (KiB)."""
    with tempfile.TemporaryFile(mode="w+") as errf:
        t0 = time.monotonic()
        proc = subprocess.Popen([LAUNCHER] + cmd, cwd=cwd, env=env,
                                stdout=subprocess.PIPE if stdout_cb else subprocess.DEVNULL,
                                stderr=errf, text=True)
        if stdout_cb:
            for line in proc.stdout:
                stdout_cb(time.monotonic() - t0, line)
        proc.wait()
        errf.seek(0)
        err = errf.read()
    if proc.returncode != 0:
        raise RuntimeError(f"{cmd[0]} failed ({proc.returncode}): {err[-2000:]}")
    last = [l for l in err.splitlines() if l.startswith("rusage-exec ")][-1].split()
    return float(last[1]), float(last[2]), int(last[3]), err


def sha512_of(path):
    h = hashlib.sha512()
    with open(path, "rb") as f:
        while True:
            b = f.read(4 << 20)
            if not b:
                break
            h.update(b)
    return h.hexdigest()


def drop(path):
    if os.path.isdir(path):
        shutil.rmtree(path, ignore_errors=True)
    elif os.path.exists(path):
        os.remove(path)


class Nginx:
    def __init__(self, root, work):
        self.port = free_port()
        self.dir = os.path.join(work, "nginx")
        os.makedirs(self.dir, exist_ok=True)
        user = "user root;\n" if os.geteuid() == 0 else ""
        conf = f"""{user}worker_processes 2;
daemon off;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{ worker_connections 256; }}
http {{
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000;
  client_body_temp_path {self.dir}/body;
  proxy_temp_path {self.dir}/proxy;
  fastcgi_temp_path {self.dir}/fastcgi;
  uwsgi_temp_path {self.dir}/uwsgi;
  scgi_temp_path {self.dir}/scgi;
  types {{ application/octet-stream bin; }}
  server {{ listen 127.0.0.1:{self.port}; root {root}; }}
}}
"""
        self.conf = os.path.join(self.dir, "nginx.conf")
        with open(self.conf, "w") as f:
            f.write(conf)
        self.proc = subprocess.Popen(["nginx", "-c", self.conf, "-p", self.dir], stderr=subprocess.PIPE)
        for _ in range(100):
            try:
                socket.create_connection(("127.0.0.1", self.port), timeout=0.2).close()
                return
            except OSError:
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def run_suite(args, build, work, nginx, name, size):
    url = f"http://127.0.0.1:{nginx.port}/{name}"
    src = os.path.join(work, "www", name)
    digest = sha512_of(src)
    out = os.path.join(work, "out")
    fetch = os.path.join(build, "zelvora-fetch")
    record = {
        "application_code": "ZV9QT", "filename": name, "product_grpoup": "bench", "description": "bench",
        "date": None, "size": size, "version": "1", "uri_azure_us1": url, "uri_azure_us2": None,
        "uri_azure_us3": None, "uri_azure_eu1": None, "uri_azure_eu2": None, "uri_azure_eu3": None,
        "uri_ge1": None, "uri_ge2": None, "uri_ge3": None, "hash_sha512": digest, "hash_sha256": None,
    }
    record_path = os.path.join(work, "record.json")
    with open(record_path, "w") as f:
        json.dump(record, f)

    results = {}
    stages = {"download": [], "join": [], "verify": []}

    def reset_out():
        drop(out)
        os.makedirs(out)

    def zelvora():
        reset_out()
        marks = {}

        def on_line(t, line):
            try:
                phase = json.loads(line)["phase"]["name"]
            except Exception:
                return
            marks.setdefault(phase, t)

        env = dict(os.environ, ZELVORA_LOG="info")
        r = measure([fetch, "--record", record_path, "--out", out], env=env, stdout_cb=on_line)
        if sha512_of(os.path.join(out, name)) != digest:
            raise RuntimeError("zelvora-fetch produced a wrong file")
        if "Downloading" in marks and "Assembling" in marks:
            stages["download"].append(marks["Assembling"] - marks["Downloading"])
        if "Assembling" in marks and "Verifying" in marks:
            stages["join"].append(marks["Verifying"] - marks["Assembling"])
        if "Verifying" in marks and "Done" in marks:
            stages["verify"].append(marks["Done"] - marks["Verifying"])
        return r

    def aria(check):
        reset_out()
        cmd = ["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
               "--auto-file-renaming=false", "-d", out, "-o", name]
        if check:
            cmd.append(f"--checksum=sha-512={digest}")
        cmd.append(url)
        return measure(cmd)

    def axel():
        reset_out()
        return measure(["axel", "-q", "-n", "5", "-o", os.path.join(out, name), url])

    def curl_ranges():
        reset_out()
        step = size // 5
        script = " & ".join(
            f"curl -s -r {i * step}-{size - 1 if i == 4 else (i + 1) * step - 1} -o '{out}/p{i}' '{url}'"
            for i in range(5)) + " & wait"
        return measure(["sh", "-c", script])

    def cat_join():
        joined = os.path.join(out, "joined")
        drop(joined)
        parts = [os.path.join(out, f"p{i}") for i in range(5)]
        return measure(["sh", "-c", 'cat "$@" > "$0"', joined] + parts)

    def cat_join_flush():
        joined = os.path.join(out, "joined")
        drop(joined)
        parts = [os.path.join(out, f"p{i}") for i in range(5)]
        return measure(["sh", "-c", 'cat "$@" > "$0" && sync --data "$0"', joined] + parts)

    def openssl_dgst():
        return measure(["openssl", "dgst", "-sha512", os.path.join(out, "joined")])

    plan = [
        ("zelvora-fetch (SHA-512)", zelvora),
        ("aria2c -x5 -s5 --checksum", lambda: aria(True)),
        ("aria2c -x5 -s5 (no check)", lambda: aria(False)),
        ("axel -n 5", axel),
    ]
    for label, fn in plan:
        runs = [fn() for _ in range(args.runs)]
        results[label] = runs
    limits = {}
    for label, fn in [("stage: 5 curl ranges", curl_ranges), ("stage: cat join", cat_join),
                      ("stage: cat join + flush", cat_join_flush), ("stage: openssl dgst -sha512", openssl_dgst)]:
        runs = []
        for _ in range(args.runs):
            if label == "stage: 5 curl ranges":
                runs.append(fn())
            else:
                if not os.path.exists(os.path.join(out, "p0")):
                    curl_ranges()
                runs.append(fn())
        limits[label] = runs
    drop(out)
    return results, limits, stages


def med(runs, i):
    return statistics.median(r[i] for r in runs)


def print_table(title, size, results, limits, stages):
    print(f"\n## {title} ({size / (1 << 20):.0f} MiB, median of runs)\n")
    aria = med(results["aria2c -x5 -s5 --checksum"], 0)
    # The stage limits of one verified download: ranges, join with its flush, digest.
    limit_sum = sum(med(limits[k], 0) for k in
                    ("stage: 5 curl ranges", "stage: cat join + flush", "stage: openssl dgst -sha512"))
    print(f"| run | time s | × aria2c (check) | × stage sum | CPU s | peak RSS MiB |")
    print(f"|---|---|---|---|---|---|")
    for label, runs in list(results.items()) + list(limits.items()):
        wall = med(runs, 0)
        cpu = med(runs, 1)
        rss = med(runs, 2) / 1024
        rss_txt = f"{rss:.1f}" if not label.startswith("stage") else "—"
        print(f"| {label} | {wall:.2f} | {wall / aria:.2f} | {wall / limit_sum:.2f} | {cpu:.2f} | {rss_txt} |")
    print(f"| sum of stage limits | {limit_sum:.2f} | {limit_sum / aria:.2f} | 1.00 | | |")
    print()
    print("| zelvora stage | time s | limit s | ratio |")
    print("|---|---|---|---|")
    pairs = [("download", "stage: 5 curl ranges"), ("join", None), ("verify", "stage: openssl dgst -sha512")]
    for name, lim in pairs:
        if not stages[name]:
            continue
        t = statistics.median(stages[name])
        if name == "join":
            l = med(limits["stage: cat join + flush"], 0)
            c = med(limits["stage: cat join"], 0)
            print(f"| join + flush | {t:.2f} | {l:.2f} (cat + sync; cat alone {c:.2f}) | {t / l:.2f} |")
        else:
            l = med(limits[lim], 0)
            print(f"| {name} | {t:.2f} | {l:.2f} | {t / l:.2f} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size-mib", type=int, default=2048)
    ap.add_argument("--small-mib", type=int, default=64)
    ap.add_argument("--runs", type=int, default=3)
    ap.add_argument("--work", default=None)
    args = ap.parse_args()
    global LAUNCHER
    LAUNCHER = os.path.join(os.path.abspath(args.build), "rusage-exec")
    work = args.work or tempfile.mkdtemp(prefix="zelvora-bench-", dir="/var/tmp")
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    files = [("small.bin", args.small_mib << 20), ("large.bin", args.size_mib << 20)]
    for name, size in files:
        path = os.path.join(www, name)
        if not os.path.exists(path) or os.path.getsize(path) != size:
            subprocess.run(["sh", "-c", f"head -c {size} /dev/urandom > '{path}'"], check=True)
    nginx = Nginx(www, work)
    try:
        for name, size in files:
            results, limits, stages = run_suite(args, args.build, work, nginx, name, size)
            print_table(name, size, results, limits, stages)
    finally:
        nginx.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
