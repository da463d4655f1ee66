#!/usr/bin/env python3
"""Benchmark: time from start to verified file of zelvora-fetch beside aria2c and axel, and the
stage limits of this machine, against nginx on 127.0.0.1.

Each timed run starts from a quiet page cache: a sync, then a wait (bounded) until little is left
dirty or under writeback, so no run pays for the writeback of what ran before it. The contenders
take turns: every round runs each of them once, in an order rotated from round to round, so the
drift of a shared machine spreads over all of them instead of landing on whoever runs last. The
stage limits run as one pipeline, like the engine's own stages: five curl ranges, then cat + sync
of those freshly written parts, then a digest of the freshly joined file.

usage: bench/run.py BUILD_DIR [--size-mib N] [--small-mib N] [--rounds N] [--work DIR]
                              [--settle-mib N] [--settle-secs S]
"""
import argparse
import collections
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

Sample = collections.namedtuple("Sample", "wall cpu rss")

ENGINE = "zelvora-fetch (SHA-512)"
ARIA_CHECK = "aria2c -x5 -s5 --checksum"
ARIA = "aria2c -x5 -s5 (no check)"
AXEL = "axel -n 5"
RANGES = "stage: 5 curl ranges"
CAT = "stage: cat join"
CAT_FLUSH = "stage: cat join + flush"
DGST = "stage: openssl dgst -sha512"
LIMIT_SUM = "sum of stage limits"
WHOLE_RUNS = [ENGINE, ARIA_CHECK, ARIA, AXEL]
STAGE_ROWS = [RANGES, CAT, CAT_FLUSH, DGST]
# The engine's stages beside the limit each one is measured against.
ENGINE_STAGES = [("download", RANGES), ("join + flush", CAT_FLUSH), ("verify", DGST)]

LAUNCHER = None  # rusage-exec of the build, set in main()


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def log(text):
    print(text, file=sys.stderr, flush=True)


def measure(cmd, env=None, stdout_cb=None):
    """Runs cmd through the small launcher; returns its Sample (wall s, user+sys s, peak RSS KiB)."""
    with tempfile.TemporaryFile(mode="w+") as errf:
        t0 = time.monotonic()
        proc = subprocess.Popen([LAUNCHER] + cmd, env=env,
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
    return Sample(float(last[1]), float(last[2]), int(last[3]))


def add(a, b):
    """One run made of two timed commands run back to back."""
    return Sample(a.wall + b.wall, a.cpu + b.cpu, max(a.rss, b.rss))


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


def unsettled_bytes():
    total = 0
    with open("/proc/meminfo") as f:
        for line in f:
            key, _, rest = line.partition(":")
            if key in ("Dirty", "Writeback"):
                total += int(rest.split()[0]) * 1024
    return total


class Settler:
    """Brings the page cache to rest before a timed run. Other work on the machine may keep
    dirtying pages, so the wait has a bound; how often it was reached is reported."""

    def __init__(self, limit_bytes, bound_secs):
        self.limit = limit_bytes
        self.bound = bound_secs
        self.calls = 0
        self.missed = 0
        self.worst = 0

    def __call__(self):
        self.calls += 1
        os.sync()
        deadline = time.monotonic() + self.bound
        # The kernel signals no event when writeback drains, so this polls.
        while (left := unsettled_bytes()) > self.limit:
            if time.monotonic() >= deadline:
                self.missed += 1
                self.worst = max(self.worst, left)
                return
            time.sleep(0.05)

    def summary(self):
        text = (f"Before each of the {self.calls} timed runs: sync, then wait until Dirty + Writeback "
                f"<= {self.limit >> 20} MiB (at most {self.bound:g} s).")
        if self.missed:
            text += (f" The wait ran out {self.missed} times (worst {self.worst >> 20} MiB still dirty): "
                     "other work was writing; those runs are less comparable.")
        return text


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
                if self.proc.poll() is not None:
                    break
                time.sleep(0.05)
        raise RuntimeError("nginx did not start")

    def stop(self):
        self.proc.send_signal(signal.SIGQUIT)
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()


def run_suite(args, work, nginx, name, size, settle, rounds):
    """Returns {row: [Sample or None per round]} and {engine stage: [seconds or None per round]}."""
    url = f"http://127.0.0.1:{nginx.port}/{name}"
    src = os.path.join(work, "www", name)
    digest = sha512_of(src)  # also brings the source into the page cache nginx serves from
    out = os.path.join(work, "out")
    fetch = os.path.join(args.build, "zelvora-fetch")
    record = {
        "application_code": "ZV9QT", "filename": name, "product_grpoup": "bench", "description": "bench",
        "date": None, "size": size, "version": "1", "uri_azure_us1": url, "uri_azure_us2": None,
        "uri_azure_us3": None, "uri_azure_eu1": None, "uri_azure_eu2": None, "uri_azure_eu3": None,
        "uri_ge1": None, "uri_ge2": None, "uri_ge3": None, "hash_sha512": digest, "hash_sha256": None,
    }
    record_path = os.path.join(work, "record.json")
    with open(record_path, "w") as f:
        json.dump(record, f)

    def prepare():
        # Removing the last run's files first discards their dirty pages instead of writing them.
        drop(out)
        os.makedirs(out)
        settle()

    def check(label, path):
        # Outside the timing; a contender that is fast because it fetched the wrong bytes must
        # not show up as fast.
        if not os.path.isfile(path) or os.path.getsize(path) != size or sha512_of(path) != digest:
            raise RuntimeError(f"{label} produced a wrong file")

    def zelvora():
        prepare()
        marks = {}

        def on_line(t, line):
            try:
                phase = json.loads(line)["phase"]["name"]
            except (ValueError, KeyError, TypeError):
                return
            marks.setdefault(phase, t)

        env = dict(os.environ, ZELVORA_LOG="info")
        r = measure([fetch, "--record", record_path, "--out", out], env=env, stdout_cb=on_line)
        check(ENGINE, os.path.join(out, name))

        def span(a, b):
            return marks[b] - marks[a] if a in marks and b in marks else None

        stages = {"download": span("Downloading", "Assembling"),
                  "join + flush": span("Assembling", "Verifying"),
                  "verify": span("Verifying", "Done")}
        return {ENGINE: r}, stages

    def aria(label, with_check):
        prepare()
        cmd = ["aria2c", "-q", "-x5", "-s5", "-k1M", "--file-allocation=none", "--allow-overwrite=true",
               "--auto-file-renaming=false", "-d", out, "-o", name]
        if with_check:
            cmd.append(f"--checksum=sha-512={digest}")
        cmd.append(url)
        r = measure(cmd)
        check(label, os.path.join(out, name))
        return {label: r}, {}

    def axel():
        prepare()
        r = measure(["axel", "-q", "-n", "5", "-o", os.path.join(out, name), url])
        check(AXEL, os.path.join(out, name))
        return {AXEL: r}, {}

    def limits():
        # Run back to back without a settle in between, as the engine's stages run: the join
        # reads parts that were just written, the digest a file that was just joined.
        prepare()
        step = size // 5
        parts = [os.path.join(out, f"p{i}") for i in range(5)]
        lines = []
        for i in range(5):
            last = size - 1 if i == 4 else (i + 1) * step - 1
            lines.append(f"curl -sf -r {i * step}-{last} -o '{parts[i]}' '{url}' & p{i}=$!")
        # A bare `wait` succeeds whatever its children did; each range is waited for on its own.
        lines.append("s=0; " + " ".join(f"wait $p{i} || s=1;" for i in range(5)) + " exit $s")
        ranges = measure(["sh", "-c", "\n".join(lines)])
        joined = os.path.join(out, "joined")
        cat = measure(["sh", "-c", 'cat "$@" > "$0"', joined] + parts)
        flush = measure(["sync", "--data", joined])
        printed = []
        dgst = measure(["openssl", "dgst", "-sha512", "-r", joined], stdout_cb=lambda t, l: printed.append(l))
        if not printed or printed[0].split()[0].lower() != digest:
            raise RuntimeError("the stage limits joined a wrong file")
        return {RANGES: ranges, CAT: cat, CAT_FLUSH: add(cat, flush), DGST: dgst}, {}

    contenders = [zelvora, lambda: aria(ARIA_CHECK, True), lambda: aria(ARIA, False), axel, limits]
    rows = {label: [None] * rounds for label in WHOLE_RUNS + STAGE_ROWS}
    stages = {name_: [None] * rounds for name_, _ in ENGINE_STAGES}
    for rnd in range(rounds):
        k = rnd % len(contenders)
        for fn in contenders[k:] + contenders[:k]:
            got, st = fn()
            for label, sample in got.items():
                rows[label][rnd] = sample
                log(f"{name} round {rnd + 1}/{rounds}: {label}: {sample.wall:.2f} s")
            for stage, secs in st.items():
                stages[stage][rnd] = secs
    drop(out)
    rows[LIMIT_SUM] = [Sample(r.wall + j.wall + d.wall, r.cpu + j.cpu + d.cpu, 0)
                       for r, j, d in zip(rows[RANGES], rows[CAT_FLUSH], rows[DGST])]
    return rows, stages


def spread(values):
    values = [v for v in values if v is not None]
    if not values:
        return "—", "—"
    return f"{statistics.median(values):.2f}", f"{min(values):.2f}–{max(values):.2f}"


def ratios(numerators, denominators):
    return [n / d if n is not None and d else None for n, d in zip(numerators, denominators)]


def per_round(values):
    return " ".join("—" if v is None else f"{v:.2f}" for v in values)


def print_table(title, size, rounds, rows, stages):
    print(f"\n## {title} ({size / (1 << 20):.0f} MiB, {rounds} rounds, order rotated each round)\n")
    engine = [s.wall for s in rows[ENGINE]]
    print("| run | median s | min–max s | engine ÷ run, per round | engine ÷ run, median | min–max "
          "| CPU s | peak RSS MiB |")
    print("|---|---|---|---|---|---|---|---|")
    for label in WHOLE_RUNS + STAGE_ROWS + [LIMIT_SUM]:
        walls = [s.wall for s in rows[label]]
        med, rng = spread(walls)
        cpu = statistics.median(s.cpu for s in rows[label])
        rss = f"{statistics.median(s.rss for s in rows[label]) / 1024:.1f}" if label in WHOLE_RUNS else "—"
        # A single stage is not a whole download; the engine is compared with their sum only.
        if label in STAGE_ROWS or label == ENGINE:
            print(f"| {label} | {med} | {rng} | | | | {cpu:.2f} | {rss} |")
            continue
        rs = ratios(engine, walls)
        rmed, rrng = spread(rs)
        print(f"| {label} | {med} | {rng} | {per_round(rs)} | {rmed} | {rrng} | {cpu:.2f} | {rss} |")
    print()
    print("| zelvora stage | median s | limit | limit median s | engine ÷ limit, per round | median "
          "| min–max |")
    print("|---|---|---|---|---|---|---|")
    for stage, limit in ENGINE_STAGES:
        lim = [s.wall for s in rows[limit]]
        rs = ratios(stages[stage], lim)
        rmed, rrng = spread(rs)
        print(f"| {stage} | {spread(stages[stage])[0]} | {limit.removeprefix('stage: ')} "
              f"| {spread(lim)[0]} | {per_round(rs)} | {rmed} | {rrng} |")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("build")
    ap.add_argument("--size-mib", type=int, default=2048, help="size of the large file (default 2048)")
    ap.add_argument("--small-mib", type=int, default=64, help="size of the small file, 0 for none (default 64)")
    ap.add_argument("--rounds", "--runs", type=int, default=5, help="rounds per file (default 5)")
    ap.add_argument("--settle-mib", type=int, default=64,
                    help="Dirty + Writeback to wait for before each timed run (default 64)")
    ap.add_argument("--settle-secs", type=float, default=30, help="bound of that wait (default 30)")
    ap.add_argument("--work", default=None, help="work folder (kept; default a temporary one)")
    args = ap.parse_args()
    if args.rounds < 1 or args.size_mib < 1 or args.small_mib < 0:
        ap.error("--rounds and --size-mib must be at least 1, --small-mib at least 0")
    global LAUNCHER
    LAUNCHER = os.path.join(os.path.abspath(args.build), "rusage-exec")
    work = args.work or tempfile.mkdtemp(prefix="zelvora-bench-", dir="/var/tmp")
    www = os.path.join(work, "www")
    os.makedirs(www, exist_ok=True)
    files = [("large.bin", args.size_mib << 20)]
    if args.small_mib:
        files.insert(0, ("small.bin", args.small_mib << 20))
    warmup = ("warmup.bin", 4 << 20)
    settle = Settler(args.settle_mib << 20, args.settle_secs)
    nginx = None
    try:
        for name, size in files + [warmup]:
            path = os.path.join(www, name)
            if not os.path.exists(path) or os.path.getsize(path) != size:
                subprocess.run(["sh", "-c", f"head -c {size} /dev/urandom > '{path}'"], check=True)
        nginx = Nginx(www, work)
        # One untimed round first, or whichever contender opens the first round would also pay
        # for starting up the mirror and loading the programs.
        run_suite(args, work, nginx, *warmup, Settler(args.settle_mib << 20, args.settle_secs), 1)
        for name, size in files:
            rows, stages = run_suite(args, work, nginx, name, size, settle, args.rounds)
            print_table(name, size, args.rounds, rows, stages)
        print()
        print(settle.summary())
    finally:
        if nginx:
            nginx.stop()
        if not args.work:
            shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
