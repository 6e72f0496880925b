#!/usr/bin/env python3
"""Whole-process figures of `filteraction scan` with a footer stamp against alterMIME adding a
disclaimer, side by side in one run on this machine:

  1. one message per process (39 KB and 1.3 MB messages): wall and CPU per message, and the
     floor under it: a program that does nothing, linked against the shared libraries that
     `filteraction` loads (GMime, GLib, ICU, SQLite and what they bring), started the same way;
  2. one process for N messages (--jobs 1) against alterMIME run once per message;
  3. peak memory (max RSS above the process base) for messages of 10 KB to 50 MB.

The messages are generated here (plain text with a small attachment), so the run needs nothing
but the built `filteraction` and the `altermime` package (scripts/install-deps installs it as a
benchmark peer). Figures are medians over repetitions; ratios are ours over alterMIME's.

    bench/compare_altermime.py [--build build/release] [--batch 1000] [--repeat 15]
"""
import argparse
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

STAMP = "-- \nScanned by the mail gateway. Report abuse to postmaster@example.net.\n"


def make_message(size, serial=0):
    line = "The quarterly figures are attached; the totals are in the third column.\n"
    body = (line * (size // len(line) + 1))[: max(size - 400, 1)]
    return (
        "From: Alice <alice@example.org>\n"
        "To: Bob <bob@example.net>\n"
        f"Subject: figures {serial}\n"
        f"Message-ID: <bench-{serial}@example.org>\n"
        "MIME-Version: 1.0\n"
        "Content-Type: text/plain; charset=us-ascii\n"
        "\n" + body
    ).encode()


def run(argv, cwd):
    """Runs one process under /usr/bin/time; returns (wall seconds, cpu seconds, max rss KiB).
    Wall and CPU come from this side (wait4 counts the time's child too, at microsecond
    precision); the peak RSS from /usr/bin/time, a small parent, so that it is the child's own
    and not a copy of this interpreter's pages."""
    report = os.path.join(cwd, "time.txt")
    start = time.perf_counter()
    proc = subprocess.Popen(["/usr/bin/time", "-o", report, "-f", "%M %x"] + argv, cwd=cwd,
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, _, usage = os.wait4(proc.pid, 0)
    wall = time.perf_counter() - start
    with open(report) as f:
        rss, status = f.read().split()[-2:]
    if int(status) not in (0, 1):
        sys.exit(f"failed ({status}): {' '.join(argv)}")
    return wall, usage.ru_utime + usage.ru_stime, int(rss)


class Setup:
    def __init__(self, build, work):
        self.fa = os.path.abspath(os.path.join(build, "gateway", "filteraction"))
        self.altermime = shutil.which("altermime")
        if not os.access(self.fa, os.X_OK):
            sys.exit(f"no filteraction at {self.fa}: build first (cmake --build {build})")
        if not self.altermime:
            sys.exit("altermime is not installed: run scripts/install-deps")
        self.work = work
        with open(os.path.join(work, "disclaimer.txt"), "w") as f:
            f.write(STAMP)
        with open(os.path.join(work, "gw.ini"), "w") as f:
            f.write("[General-Notification]\nPreferredCharset = utf-8\n[MessageModule]\n"
                    "DefaultSourceCharset = utf-8\n[gateway]\nstore = store.db\nspool = spool\n"
                    "log_level = 0\n")
        subprocess.run([self.fa, "admin", "--store", "store.db", "add", "stamp", "--name", "footer",
                        "--text", STAMP, "--placement", "2"], cwd=work, check=True,
                       stdout=subprocess.DEVNULL)

    def fa_argv(self, inputs):
        return [self.fa, "scan", "--config", "gw.ini", "--action", "stamp:1-1", "--out", "out",
                "--jobs", "1"] + inputs

    def altermime_argv(self, path):
        return [self.altermime, f"--input={path}", "--disclaimer=disclaimer.txt", "--force-for-bad-html"]


def write(work, name, data):
    path = os.path.join(work, name)
    with open(path, "wb") as f:
        f.write(data)
    return name


def median(values):
    return statistics.median(values)


def per_process(s, size, repeat):
    data = make_message(size)
    fa_wall, fa_cpu, am_wall, am_cpu = [], [], [], []
    for i in range(repeat):
        shutil.rmtree(os.path.join(s.work, "out"), ignore_errors=True)
        os.makedirs(os.path.join(s.work, "out"))
        name = write(s.work, "one.eml", data)
        w, c, _ = run(s.fa_argv([name]), s.work)
        fa_wall.append(w); fa_cpu.append(c)
        name = write(s.work, "one-am.eml", data)  # alterMIME changes its input in place
        w, c, _ = run(s.altermime_argv(name), s.work)
        am_wall.append(w); am_cpu.append(c)
    return median(fa_wall), median(fa_cpu), median(am_wall), median(am_cpu)


def floor_program(s):
    """A program that does nothing, linked against the shared libraries filteraction loads at
    start (our own library left out): what starting any program on those libraries costs."""
    libs = []
    for line in subprocess.run(["ldd", s.fa], capture_output=True, text=True, check=True).stdout.splitlines():
        parts = line.split("=>")
        if len(parts) == 2 and "libFilterAction" not in parts[0]:
            path = parts[1].split("(")[0].strip()
            if path.startswith("/"):
                libs.append(path)
    src = os.path.join(s.work, "floor.c")
    with open(src, "w") as f:
        f.write("int main(void) { return 0; }\n")
    exe = os.path.join(s.work, "floor")
    subprocess.run(["cc", "-O2", src, "-o", exe, "-Wl,--no-as-needed"] + libs, check=True)
    return exe, len(libs)


def floor(s, repeat):
    exe, count = floor_program(s)
    walls, cpus = [], []
    for _ in range(repeat):
        w, c, _ = run([exe], s.work)
        walls.append(w); cpus.append(c)
    return median(walls), median(cpus), count


def batch(s, count):
    names = [write(s.work, f"b{i}.eml", make_message(39_000, i)) for i in range(count)]
    shutil.rmtree(os.path.join(s.work, "out"), ignore_errors=True)
    os.makedirs(os.path.join(s.work, "out"))
    fa_wall, fa_cpu, _ = run(s.fa_argv(names), s.work)
    am_wall = am_cpu = 0.0
    for n in names:
        w, c, _ = run(s.altermime_argv(n), s.work)
        am_wall += w; am_cpu += c
    return fa_wall / count, fa_cpu / count, am_wall / count, am_cpu / count


def base_rss(s):
    """The process base: the peak of a scan of a message of a few hundred bytes, which has
    loaded everything a scan loads (the store, the resources, ICU's converters)."""
    name = write(s.work, "tiny.eml", b"From: a@example.org\nTo: b@example.com\nSubject: tiny\n\nhello\n")
    shutil.rmtree(os.path.join(s.work, "out"), ignore_errors=True)
    os.makedirs(os.path.join(s.work, "out"))
    _, _, rss = run(s.fa_argv([name]), s.work)
    return rss


def peak_memory(s, size):
    name = write(s.work, "big.eml", make_message(size))
    shutil.rmtree(os.path.join(s.work, "out"), ignore_errors=True)
    os.makedirs(os.path.join(s.work, "out"))
    _, _, fa_rss = run(s.fa_argv([name]), s.work)
    name = write(s.work, "big-am.eml", make_message(size))
    _, _, am_rss = run(s.altermime_argv(name), s.work)
    return fa_rss, am_rss


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--build", default="build/release")
    ap.add_argument("--batch", type=int, default=1000)
    ap.add_argument("--repeat", type=int, default=15)
    args = ap.parse_args()
    work = tempfile.mkdtemp(prefix="fa-bench-")
    try:
        s = Setup(args.build, work)
        print("1. one message per process (median of %d), stamp vs alterMIME disclaimer" % args.repeat)
        print("   %-8s %10s %10s %10s %10s %7s %7s" % ("size", "fa wall", "am wall", "fa cpu", "am cpu",
                                                    "wall x", "cpu x"))
        am39 = None
        for size in (39_000, 1_300_000):
            fw, fc, aw, ac = per_process(s, size, args.repeat)
            am39 = am39 or aw
            print("   %-8s %8.2fms %8.2fms %8.2fms %8.2fms %7.2f %7.2f" % (
                f"{size // 1000}KB", fw * 1e3, aw * 1e3, fc * 1e3, ac * 1e3, fw / aw, fc / max(ac, 1e-9)))
        fw, fc, n = floor(s, args.repeat)
        print("   floor: a program doing nothing on the same %d shared libraries: wall %.2fms (%.2f x alterMIME's "
              "39 KB wall), cpu %.2fms" % (n, fw * 1e3, fw / am39, fc * 1e3))
        print(f"2. {args.batch} messages of 39 KB: one filteraction process (--jobs 1) vs alterMIME once per message")
        fw, fc, aw, ac = batch(s, args.batch)
        print("   per message: fa wall %.2fms cpu %.2fms; alterMIME wall %.2fms cpu %.2fms; "
              "wall x %.2f, cpu x %.2f" % (fw * 1e3, fc * 1e3, aw * 1e3, ac * 1e3, fw / aw, fc / max(ac, 1e-9)))
        base = base_rss(s)
        print(f"3. peak memory above the process base ({base} KiB: a scan of a tiny message)")
        for size in (10_000, 1_000_000, 10_000_000, 50_000_000):
            fa_rss, am_rss = peak_memory(s, size)
            above = (fa_rss - base) * 1024
            print("   %-6s filteraction %8d KiB (%.2f x the message above base), alterMIME %8d KiB" % (
                f"{size // 1_000_000}MB" if size >= 1_000_000 else f"{size // 1000}KB", fa_rss, above / size, am_rss))
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
