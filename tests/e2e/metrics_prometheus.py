#!/usr/bin/env python3
"""plimsek-server's /metrics read by a Prometheus text parser (prometheus_client's own) while
the agent, driven by zorvi-page, runs tests against it: the counters move by exactly the tests
that ran, and the text parses.

Usage: metrics_prometheus.py PLIMSEK-SERVER ZORVI ZORVI-PAGE
Exits 77 (ctest's skip) without prometheus_client.
"""
import os
import random
import re
import socket
import subprocess
import sys
import tempfile
import time
import urllib.request

try:
    from prometheus_client.parser import text_string_to_metric_families
except ImportError:
    print("SKIP: python3-prometheus-client is not installed (scripts/setup)")
    sys.exit(77)

SERVER, AGENT, PAGE = sys.argv[1:4]


def free_pair():
    """A port p with p and p + 2 free on 127.0.0.1 (the agent's ws and wss ports)."""
    for _ in range(200):
        p = random.randint(20000, 60000)
        ok = True
        for q in (p, p + 2):
            s = socket.socket()
            try:
                s.bind(("127.0.0.1", q))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return p
    raise RuntimeError("no free port pair")


def free_port():
    """A port free on 127.0.0.1 for both UDP and TCP (the SIP port is both)."""
    for _ in range(200):
        p = random.randint(20000, 60000)
        ok = True
        for kind in (socket.SOCK_DGRAM, socket.SOCK_STREAM):
            s = socket.socket(socket.AF_INET, kind)
            try:
                s.bind(("127.0.0.1", p))
            except OSError:
                ok = False
            finally:
                s.close()
        if ok:
            return p
    raise RuntimeError("no free port")


def read_line(stream, prefix, deadline):
    while time.time() < deadline:
        line = stream.readline()
        if not line:
            break
        if line.startswith(prefix):
            return line[len(prefix):].strip()
    raise RuntimeError("no line starting " + prefix)


def scrape(admin):
    """Every sample as {(name, sorted labels): value}, through the Prometheus parser."""
    text = urllib.request.urlopen(f"http://{admin}/metrics", timeout=10).read().decode()
    samples = {}
    for family in text_string_to_metric_families(text):
        for s in family.samples:
            samples[(s.name, tuple(sorted(s.labels.items())))] = s.value
    return samples


def value(samples, name, **labels):
    return samples.get((name, tuple(sorted(labels.items()))), 0.0)


def wait_port(port, deadline):
    while time.time() < deadline:
        try:
            socket.create_connection(("127.0.0.1", port), timeout=1).close()
            return
        except OSError:
            time.sleep(0.05)
    raise RuntimeError(f"nothing listens on {port}")


def main():
    failures = []

    def expect(what, got, want):
        if got != want:
            failures.append(f"{what}: {got} (expected {want})")

    scratch = tempfile.mkdtemp(prefix="zorvi-metrics-")
    server = subprocess.Popen(
        [SERVER, "--port", "0", "--quiet", "--admin-address", "127.0.0.1:0",
         "--voip-port", str(free_port()), "--voip-upload-port", str(free_port()),
         "--sip-port", str(free_port())],
        stdout=subprocess.PIPE, text=True)
    agent = None
    try:
        deadline = time.time() + 10
        http = read_line(server.stdout, "plimsek-server listening on ", deadline)
        admin = read_line(server.stdout, "plimsek-server admin on ", deadline)
        ws = free_pair()
        env = dict(os.environ, ZORVI_PROGRAM_DIR=scratch,
                   ZORVI_LOCK_FILE=os.path.join(scratch, "zorvi.lock"))
        agent = subprocess.Popen([AGENT, f"-p{ws}", "nogui", "quiet"], env=env,
                                 stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        wait_port(ws, time.time() + 10)
        page = [PAGE]
        common = ["--agent", f"ws://127.0.0.1:{ws}", "--server", http, "--no-progress"]

        before = scrape(admin)
        runs = [
            ["speed", "--duration", "400", "--sessions", "2,1", "--transport", "http",
             "--rtt-before", "1", "--rtt-after", "1"],
            ["speed", "--duration", "400", "--sessions", "2,1", "--transport", "http",
             "--rtt-before", "1", "--rtt-after", "1"],
            ["voip", "--lines", "2", "--duration", "2"],
            ["voip", "--lines", "1", "--duration", "2"],
        ]
        # The route test's two traces (its ICMP needs root): the server's trace is one test
        # here, and both traces post a report.
        routes = os.geteuid() == 0
        if routes:
            runs.append(["route", "--pings-per-hop", "2", "--ping-timeout", "500",
                         "--node-timeout", "200", "--null-hops", "2"])
        for run in runs:
            done = subprocess.run(page + [run[0]] + common + run[1:], capture_output=True,
                                  text=True, timeout=120)
            if done.returncode != 0:
                failures.append(f"zorvi-page {' '.join(run)}: exit {done.returncode}\n"
                                f"{done.stdout}{done.stderr}")
        after = scrape(admin)
        delta = {k: after.get(k, 0.0) - before.get(k, 0.0) for k in set(before) | set(after)}

        def moved(name, **labels):
            return delta.get((name, tuple(sorted(labels.items()))), 0.0)

        # Two speed tests of two download sessions and one upload session each, two VoIP tests
        # (one stream each way, whatever the lines): exactly these moved.
        expect("reports stored, speed", moved("plimsek_reports_stored_total", plugin="speed"), 2)
        expect("reports stored, voip", moved("plimsek_reports_stored_total", plugin="voip"), 2)
        expect("speed downloads finished",
               moved("plimsek_tests_finished_total", kind="speed_download"), 4)
        expect("speed uploads finished",
               moved("plimsek_tests_finished_total", kind="speed_upload"), 2)
        expect("VoIP upload streams finished",
               moved("plimsek_tests_finished_total", kind="voip_upload"), 2)
        expect("VoIP download streams finished",
               moved("plimsek_tests_finished_total", kind="voip_download"), 2)
        expect("download rates measured",
               moved("plimsek_transfer_rate_bits_per_second_count", direction="download"), 4)
        expect("upload rates measured",
               moved("plimsek_transfer_rate_bits_per_second_count", direction="upload"), 2)
        expect("route traces finished", moved("plimsek_tests_finished_total", kind="route"),
               1 if routes else 0)
        expect("reports stored, route", moved("plimsek_reports_stored_total", plugin="route"),
               2 if routes else 0)
        for kind in ("capacity_downstream", "capacity_upstream", "firewall"):
            expect(f"{kind} finished", moved("plimsek_tests_finished_total", kind=kind), 0)
        failed = {k: v for k, v in delta.items() if k[0] == "plimsek_tests_failed_total" and v}
        expect("tests failed", failed, {})
        refused = {k: v for k, v in delta.items() if k[0] == "plimsek_refusals_total" and v}
        expect("refusals", refused, {})
        if moved("plimsek_bytes_total", direction="download") <= 0:
            failures.append("no download bytes counted")
        if moved("plimsek_bytes_total", direction="upload") <= 0:
            failures.append("no upload bytes counted")
        for kind in ("speed_download", "speed_upload", "voip_upload", "voip_download"):
            expect(f"{kind} running at the end", value(after, "plimsek_tests_running", kind=kind),
                   0)
        expect("store available", value(after, "plimsek_store_available"), 1)
        expect("ready", value(after, "plimsek_ready"), 1)
        if value(after, "plimsek_threads") < 1:
            failures.append("no thread count")
        adds = moved("plimsek_store_operation_seconds_count", operation="add_report")
        expect("store writes timed", adds, 6 if routes else 4)
    finally:
        for p in (agent, server):
            if p is not None and p.poll() is None:
                p.terminate()
                try:
                    p.wait(timeout=15)
                except subprocess.TimeoutExpired:
                    p.kill()
        subprocess.run(["rm", "-rf", scratch], check=False)

    if failures:
        print("metrics_prometheus: FAILED\n  " + "\n  ".join(failures))
        return 1
    print("metrics_prometheus: the counters moved by exactly the tests run")
    return 0


if __name__ == "__main__":
    sys.exit(main())
