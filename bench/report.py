# SPDX-License-Identifier: MIT
"""Reads the results bench/run gathered, prints every figure with the one it is
compared with, and with --write rewrites the table in bench/README.md (between
its bench markers) and the plot bench/dump-throughput.png.

    python3 bench/report.py RESULTS_DIR [--write]
"""

import datetime
import json
import os
import platform
import re
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
BEGIN, END = "<!-- bench:begin -->", "<!-- bench:end -->"


def medians(path):
    """Google Benchmark medians by benchmark name: (ns per iteration, the run)."""
    with open(path) as f:
        runs = json.load(f)["benchmarks"]
    scale = {"ns": 1, "us": 1e3, "ms": 1e6, "s": 1e9}
    return {
        b["run_name"]: (b["real_time"] * scale[b["time_unit"]], b)
        for b in runs
        if b.get("aggregate_name") == "median"
    }


def fields(line):
    return {k: float(v) for k, v in re.findall(r"(\w+)=([-0-9.e]+)", line)}


def read(path):
    with open(path) as f:
        return f.read()


def machine():
    model = "unknown processor"
    for line in read("/proc/cpuinfo").splitlines():
        if line.startswith("model name"):
            model = line.split(":", 1)[1].strip()
            break
    system = platform.system()
    try:
        for line in read("/etc/os-release").splitlines():
            if line.startswith("PRETTY_NAME="):
                system = line.split("=", 1)[1].strip('"')
    except OSError:
        pass
    return f"{model}, {os.cpu_count()} cores, {system}, Linux {platform.release()}"


def compiler(build):
    cache = read(os.path.join(build, "CMakeCache.txt"))
    cxx = re.search(r"^CMAKE_CXX_COMPILER:\w+=(.*)$", cache, re.M).group(1)
    version = subprocess.run([cxx, "--version"], capture_output=True, text=True).stdout
    return version.splitlines()[0]


def size_text(n):
    for unit, factor in (("MiB", 1 << 20), ("KiB", 1 << 10)):
        if n >= factor:
            return f"{n // factor} {unit}"
    return f"{n} B"


def main():
    results = sys.argv[1]
    write = "--write" in sys.argv[2:]
    build = os.path.dirname(os.path.abspath(results))
    rows = []  # (figure, now, compared with, goal, met)

    def row(figure, now, against, goal="", met=None):
        rows.append((figure, now, against, goal, "" if met is None else ("yes" if met else "no")))
        verdict = "" if met is None else ("  [goal met]" if met else "  [GOAL NOT MET]")
        print(f"{figure}: {now}, against {against}" + (f" (goal {goal})" if goal else "") + verdict)

    # Whole processes: the dump of a file against cat of its output.
    process = {}
    for line in read(os.path.join(results, "process.txt")).splitlines():
        n, kind, rest = line.split(" ", 2)
        process[(int(n), kind)] = fields(rest)
    where = {"null": "/dev/null", "file": "a regular file", "pipe": "a pipe read by cat"}
    for kind in ("null", "file", "pipe"):
        p = process[(16 << 20, kind)]
        row(f"dump of 16 MiB at level 2, whole process, output to {where[kind]}",
            f"{p['ratio']:.2f} × ({p['a_s'] * 1e3:.1f} ms)",
            f"cat of the same output ({p['b_s'] * 1e3:.1f} ms)", "≤ 1.4", p["ratio"] <= 1.4)
    x = process[(16 << 20, "xxd")]
    row("xxd of the same 16 MiB, whole process", f"{x['ratio']:.1f} × ({x['a_s'] * 1e3:.0f} ms)",
        f"the library's dump ({x['b_s'] * 1e3:.1f} ms)", "≥ 2", x["ratio"] >= 2)

    # In process.
    dump = medians(os.path.join(results, "dump.json"))
    plot = []
    for n in sorted({int(k.split("/")[1]) for k in dump if k.startswith("BM_PrintBuffer/")}):
        lib, copy = dump[f"BM_PrintBuffer/{n}"][0], dump[f"BM_MemcpyOfTheOutput/{n}"][0]
        p = process[(n, "null")]
        plot.append((n, n / lib * 1e3, n / copy * 1e3, n / (p["a_s"] * 1e6), n / (p["b_s"] * 1e6)))
    for n in (64, 4096, 1 << 20):
        out_bytes = dump[f"BM_MemcpyOfTheOutput/{n}"][1]["output_bytes"]
        null = dump[f"BM_DumpBesideMemcpy/{n}"][1]
        dropped = dump[f"BM_DumpDiscardedBesideMemcpy/{n}"][1]
        big = n == 1 << 20
        row(f"`TavCiPrintBuffer` of {size_text(n)} in process, into a stream on /dev/null",
            f"{null['ratio']:.2f} × ({null['dump_ns'] / 1e3:.2f} us); into a stream making no "
            f"system call {dropped['ratio']:.2f} × ({dropped['dump_ns'] / 1e3:.2f} us)",
            f"memcpy of its {out_bytes:.0f} output bytes, in turn with it "
            f"({null['memcpy_ns'] / 1e3:.2f} us)" + ("" if big else "; the clock is read around "
                                                    "each call, which weighs on small ones"),
            "≤ 1.25" if big else "", null["ratio"] <= 1.25 if big else None)
    for n in (64, 4096, 1 << 20):
        lib = dump[f"BM_PrintBuffer/{n}"][0]
        base = dump[f"BM_PerByteBaseline/{n}"][0]
        row(f"per-byte stdio baseline, {size_text(n)}", f"{base / lib:.0f} × the library's time",
            f"`TavCiPrintBuffer` ({lib / 1e3:.2f} us)", "≥ 10" if n == 1 << 20 else "",
            base / lib >= 10 if n == 1 << 20 else None)

    # Transfers and Create.
    kernel = {}
    for line in read(os.path.join(results, "kernel.txt")).splitlines():
        if line.startswith(("create_1024", "ioctl_wait")):
            kernel[line.split()[0]] = fields(line)
    if "create_1024" in kernel:
        k = kernel["create_1024"]
        row("`TavCiCreate` taking the one free channel of 1,024, real kernel objects",
            f"{k['ratio']:.3f} × ({k['library_us']:.0f} us)",
            f"the same stat, opens, poll and close made directly ({k['direct_us']:.0f} us)", "≤ 1.05",
            k["ratio"] <= 1.05)
    transfer = medians(os.path.join(results, "transfer.json"))
    waits = [("RecvWaiting", "`TavCiRecv` with a wait (simulated driver)", "its poll, read and pause", 20),
             ("IoctlWaiting", "`TavCiIoctl` with a wait (simulated driver)", "its poll and request", 20)]
    if "ioctl_wait" in kernel:
        k = kernel["ioctl_wait"]
        row("`TavCiIoctl` with a wait, real FIFO with input waiting",
            f"{k['above_ns']:+.1f} ns ({k['library_ns']:.0f} ns)",
            f"the poll and ioctl made directly, in turn with it ({k['direct_ns']:.0f} ns)", "≤ +20 ns",
            k["above_ns"] <= 20)
    for call in ("Send", "Recv", "Ioctl"):
        waits.append((call, f"`TavCi{call}` without a wait (simulated driver)", "its driver calls", 50))
    for call, what, calls, goal in waits:
        pair = transfer[f"BM_{call}/iterations:4001"][1]
        row(what, f"{pair['above_ns']:+.1f} ns ({pair['library_ns']:.1f} ns)",
            f"{calls} made directly, in turn with it ({pair['direct_ns']:.1f} ns)", f"≤ +{goal} ns",
            pair["above_ns"] <= goal)
    create = transfer["BM_CreateLastFreeOf1024"][0]
    row("`TavCiCreate` taking the one free channel of 1,024 (simulated driver)",
        f"{create / 1e3:.0f} us", "one stat and 1,024 opens on the simulated driver")
    fifo = read(os.path.join(results, "fifo.txt"))
    m = re.search(r"library ([0-9.]+) us, direct calls ([0-9.]+) us, ratio ([0-9.]+)", fifo)
    if m:
        ratio = float(m.group(3))
        row("FIFO round trip, send and receive with a wait", f"{ratio:.4f} × ({m.group(1)} us)",
            f"the same calls made directly ({m.group(2)} us)", "≤ 1.02", ratio <= 1.02)
        heap = re.search(r"heap in use across (\d+) library round trips: (\w+)", fifo)
        row(f"heap in use across {heap.group(1)} round trips through the shared library",
            heap.group(2), "before them", "unchanged", heap.group(2) == "unchanged")

    shared_path = os.path.join(results, "shared.txt")
    s = fields(read(shared_path)) if os.path.exists(shared_path) else {}
    if "ratio" in s:
        added = s["added_per_call_round_trips"]
        row("64 B send and reply between two processes through the shared simulated adapter "
            "(driver calls, pauses left out)",
            f"{s['ratio']:.2f} × ({s['shared_us']:.1f} us); {added:.2f} round trips added a call",
            f"the same write, poll and read over a bare socketpair ({s['bare_us']:.1f} us); "
            f"a round trip there {s['round_trip_us']:.1f} us",
            "≤ 1 round trip a call", added <= 1)

    asyncio_path = os.path.join(results, "asyncio.txt")
    a = fields(read(asyncio_path)) if os.path.exists(asyncio_path) else {}
    if "cpu_ratio" in a:
        row("64 channels of the shared simulated adapter, a message each in turn: processor time "
            "per message of one asyncio loop (recv_async, send_async)",
            f"{a['cpu_ratio']:.2f} × ({a['loop_cpu_us']:.0f} us)",
            f"a thread per channel blocked in Recv ({a['threads_cpu_us']:.0f} us)", "≤ 1",
            a["cpu_ratio"] <= 1)
        row("the same, wall time per message (the library's 1 ms pauses included; the loop takes "
            "them on its one thread, the threads overlap a Send's with the next message)",
            f"{a['wall_ratio']:.2f} × ({a['loop_wall_us']:.0f} us)",
            f"a thread per channel ({a['threads_wall_us']:.0f} us)")

    # Attach beside the preload capture and no capture, and a burst's loss.
    attach_path = os.path.join(results, "attach.txt")
    attach = read(attach_path) if os.path.exists(attach_path) else ""
    for line in attach.splitlines():
        if line.startswith("per_call "):
            a = fields(line)
            added, preload = a["attach_ns"] - a["none_ns"], a["preload_ns"] - a["none_ns"]
            row("attach (`tavci capture --pid`): what it adds to a 64 B `TavCiIoctl` on the "
                "simulated adapter", f"{added:.0f} ns ({a['attach_ns']:.0f} ns a call)",
                f"the preload capture: {preload:.0f} ns added ({a['preload_ns']:.0f} ns); "
                f"no capture {a['none_ns']:.0f} ns", "≤ the preload capture's", added <= preload)
        elif line.startswith("burst "):
            buffer = re.search(r"buffer=(\S+)", line).group(1)
            b = fields(line)
            row(f"burst of 8 threads × 100,000 Ioctls under `--pid`, `--buffer {buffer}`",
                f"{b['lost']:.0f} calls lost, {b['written']:.0f} written",
                f"{b['made']:.0f} calls made", "made = written + lost",
                "exact=yes" in line)
        elif line.startswith("burst_none_lost "):
            row("the smallest ring buffer at which that burst loses none", line.split("=")[1],
                "4M, the default")

    # Tools, as installed.
    for line in read(os.path.join(results, "tools.txt")).splitlines():
        command, rest = line.split("|")
        t = fields(rest)
        row(f"`{command}` start to exit, installed", f"{t['ratio']:.2f} × ({t['a_s'] * 1e3:.2f} ms)",
            f"/bin/true ({t['b_s'] * 1e3:.2f} ms)", "≤ 1.3", t["ratio"] <= 1.3)

    if not write:
        return
    when = datetime.date.today().isoformat()
    table = [
        BEGIN,
        f"Measured {when} on {machine()}; {compiler(build)}, Release build; medians, "
        "each pair of figures side by side in one run of `bench/run`.",
        "",
        "| figure | now | compared with | goal | met |",
        "| --- | --- | --- | --- | --- |",
    ]
    table += [f"| {' | '.join(r)} |" for r in rows]
    table += ["", "![Dump throughput against message size](dump-throughput.png)", END]
    readme = os.path.join(HERE, "README.md")
    text = read(readme)
    start, stop = text.index(BEGIN), text.index(END) + len(END)
    with open(readme, "w") as f:
        f.write(text[:start] + "\n".join(table) + text[stop:])

    data = os.path.join(results, "throughput.dat")
    with open(data, "w") as f:
        f.write("# bytes library_in_process memcpy_of_output library_process cat_process (MB/s)\n")
        for values in plot:
            f.write(" ".join(f"{v:.6g}" for v in values) + "\n")
    subprocess.run(["gnuplot", "-e", f"data='{data}'; out='{os.path.join(HERE, 'dump-throughput.png')}'",
                    os.path.join(HERE, "dump-throughput.gp")], check=True)
    print(f"wrote {readme} and the plot beside it")


main()
