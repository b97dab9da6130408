#!/usr/bin/env python3
"""Data and the reference pipeline's Python half for transfer_bench.sh, and
the other benchmarks' data and arithmetic."""
import collections
import datetime
import os
import statistics
import random
import sys
import time
import zlib

PASS = set(b"!$'()*-.0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz")
STAMP = "20261212T000000Z-0001"
# Three bytes in five become zero: binaries that pack to about half.
SPARSE = bytes(0 if b < 154 else b for b in range(256))


def form_encode(data):
    return "".join(chr(b) if b in PASS else "+" if b == 32 else "%%%02X" % b for b in data)


def url_name(rel):
    """The server name the updater asks for, for a "/" separated release path."""
    return form_encode(rel.replace("/", "\\").encode("gbk")) + ".html"


def many(release, count, size):
    """COUNT files of SIZE bytes from a seeded generator: nothing to compress."""
    rng = random.Random(1)
    os.makedirs(os.path.join(release, "set"), exist_ok=True)
    for i in range(count):
        with open(os.path.join(release, "set", "f%05d.dat" % i), "wb") as f:
            f.write(rng.randbytes(size))


def big(release, size):
    """One file made of 1 MiB chunks: a repeating text pattern shifted per
    chunk, with a random block of a quarter of each chunk. It packs to about
    a third of its size and takes a second or two to write."""
    os.makedirs(os.path.join(release, "big"), exist_ok=True)
    rng = random.Random(2)
    pattern = b"".join(b"%08x record %d of the big file; field=%d\r\n" % (i * 2654435761 % 2**32, i, i % 97)
                       for i in range(40000))
    chunk = 1 << 20
    with open(os.path.join(release, "big", "large.bin"), "wb") as f:
        written = 0
        while written < size:
            start = rng.randrange(len(pattern) - chunk)
            block = bytearray(pattern[start:start + chunk])
            at = rng.randrange(chunk - chunk // 4)
            block[at:at + chunk // 4] = rng.randbytes(chunk // 4)
            block = block[:size - written]
            f.write(block)
            written += len(block)


def typical(release, count):
    """A release as a shop receives it: COUNT files in nested folders, most of
    them small, a few of several MiB; text that packs well, and binaries
    that pack a little."""
    rng = random.Random(3)
    words = [b"record", b"field", b"value", b"report", b"total", b"\r\n", b"=", b"0x%04x"]
    for i in range(count):
        folder = os.path.join(release, "mod%02d" % (i % 12), "sub%d" % (i % 3))
        os.makedirs(folder, exist_ok=True)
        roll = rng.random()
        size = rng.randint(1 << 10, 32 << 10) if roll < 0.65 else \
            rng.randint(32 << 10, 256 << 10) if roll < 0.95 else rng.randint(1 << 20, 4 << 20)
        if i % 2:
            data = b" ".join(rng.choice(words) for _ in range(size // 5 + 1))[:size]
            name = "part%04d.txt" % i
        else:
            data = rng.randbytes(size).translate(SPARSE)
            name = "part%04d.dll" % i
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)


def small(release, count, seed):
    """COUNT files of 1 to 64 KiB spread over a few nested folders, binaries
    that pack to about half; the same names for every SEED, other sizes and
    bytes, so a release of one SEED replaces every file of another."""
    rng = random.Random(seed)
    folders = ["bin", "bin/plugins", "data", "data/maps", "data/maps/old", "help", "reports", "reports/forms"]
    for i in range(count):
        folder = os.path.join(release, folders[i % len(folders)])
        os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "file%05d.dat" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(1 << 10, 64 << 10)).translate(SPARSE))


def curl_config(pairs, config):
    """A curl config file with one url/output pair per line of PAIRS."""
    with open(pairs) as f, open(config, "w") as out:
        for line in f:
            target, url = line.split()
            out.write('url = "%s"\noutput = "%s"\n' % (url, target))


def current(install, docroot, count):
    """An installation that already has COUNT empty files and a FilesDB that
    matches the published catalogue line for line."""
    lines = []
    for i in range(count):
        folder = "d%03d" % (i // 1000)
        if i % 1000 == 0:
            os.makedirs(os.path.join(install, folder), exist_ok=True)
        name = "f%06d.dll" % i
        os.close(os.open(os.path.join(install, folder, name), os.O_CREAT | os.O_WRONLY, 0o644))
        lines.append("%s\\%s|%s" % (folder, name, STAMP))
    text = "".join(line + "\r\n" for line in lines).encode("gbk")
    with open(os.path.join(install, "FilesDB"), "wb") as f:
        f.write(text)
    os.makedirs(docroot, exist_ok=True)
    with open(os.path.join(docroot, "SFilesDB.rer.html"), "wb") as f:
        f.write(zlib.compress(text, 9))
    with open(os.path.join(docroot, "index.html"), "wb") as f:
        f.write(b"{}")


def url_list(release, base, compressed, pairs):
    """Lines "COMPRESSED_FILE URL" for curl, one per release file."""
    with open(pairs, "w") as out:
        index = 0
        for folder, _, names in sorted(os.walk(release)):
            for name in sorted(names):
                rel = os.path.relpath(os.path.join(folder, name), release).replace(os.sep, "/")
                out.write("%s/%d.z %s/%s\n" % (compressed, index, base, url_name(rel)))
                index += 1


def inflate(pairs, output):
    """The reference's second half: every fetched file inflated with zlib."""
    os.makedirs(output, exist_ok=True)
    with open(pairs) as f:
        for line in f:
            source = line.split(" ", 1)[0]
            target = os.path.join(output, os.path.basename(source)[:-2])
            inflater = zlib.decompressobj()
            with open(source, "rb") as src, open(target, "wb") as dst:
                while True:
                    block = src.read(1 << 20)
                    if not block:
                        break
                    dst.write(inflater.decompress(block))
                dst.write(inflater.flush())
            if not inflater.eof:
                sys.exit("truncated stream: " + source)


def difference(catalogue, filesdb, install):
    """The reference for an all-current catalogue: inflate it, compare it with
    FilesDB and test that every file is there."""
    with open(catalogue, "rb") as f:
        server = zlib.decompress(f.read()).decode("gbk").split("\r\n")[:-1]
    with open(filesdb, "rb") as f:
        local = {}
        for line in f.read().decode("gbk").split("\r\n")[:-1]:
            key = line.split("|", 1)[0]
            local[key] = max(local.get(key, line), line)
    new = 0
    for line in server:
        key = line.split("|", 1)[0]
        if key not in local or line > local[key] or not os.path.isfile(os.path.join(install, key.replace("\\", "/"))):
            new += 1
    print(new)


def same_files(release, install):
    """Every release file installed with the same bytes."""
    bad = []
    for folder, _, names in os.walk(release):
        for name in names:
            src = os.path.join(folder, name)
            dst = os.path.join(install, os.path.relpath(src, release))
            if not os.path.isfile(dst) or os.path.getsize(dst) != os.path.getsize(src):
                bad.append(dst)
                continue
            with open(src, "rb") as a, open(dst, "rb") as b:
                while True:
                    x, y = a.read(1 << 20), b.read(1 << 20)
                    if x != y:
                        bad.append(dst)
                        break
                    if not x:
                        break
    if bad:
        sys.exit("differs or missing: %s" % bad[:5])


def phases(log):
    """Durations between the console lines of a run, from "SECONDS TEXT" lines."""
    marks = []
    with open(log, encoding="utf-8", errors="replace") as f:
        for line in f:
            stamp, _, text = line.rstrip("\n").partition(" ")
            marks.append((float(stamp), text))
    if not marks:
        return
    start = marks[0][0]
    first_count = next((t for t, x in marks if x.startswith("status: 检测到")), None)
    first_file = next((t for t, x in marks if x.startswith("status: >>[")), None)
    last = marks[-1][0]
    def at(moment):
        return "-" if moment is None else "%.2f s" % (moment - start)

    print("    console: %d lines; count shown at %s, first file at %s, last line at %s"
          % (len(marks) - 1, at(first_count), at(first_file), at(last)))


def stamp_lines():
    """Copies standard input to standard output with a monotonic time in
    front of every line, after a first line for the moment it started (the
    updater starts at the same time)."""
    sys.stdout.write("%.4f (start)\n" % time.monotonic())
    for line in sys.stdin:
        sys.stdout.write("%.4f %s" % (time.monotonic(), line))
        sys.stdout.flush()


def tiny(release, count):
    """COUNT files of 10 to 200 random bytes, 500 to a top folder, spread over
    five subfolders of each: a release of many small files."""
    rng = random.Random(4)
    for i in range(count):
        folder = os.path.join(release, "d%03d" % (i // 500), "s%d" % (i % 5))
        if i % 500 < 5:
            os.makedirs(folder, exist_ok=True)
        with open(os.path.join(folder, "f%06d.dat" % i), "wb") as f:
            f.write(rng.randbytes(rng.randint(10, 200)))


def served(access_log, start, end):
    """The requests of nginx's access log between byte offsets START and END,
    by the first folder of their target (an installation's own path): per
    folder a dict of requests, bytes sent (headers included), connections
    and the status of each kind of request."""
    with open(access_log, "rb") as f:
        f.seek(int(start))
        text = f.read(int(end) - int(start)).decode("ascii", "replace")
    runs = collections.defaultdict(lambda: {"requests": 0, "bytes": 0, "connections": set(),
                                            "kinds": collections.Counter()})
    for line in text.splitlines():
        # "GET TARGET HTTP/1.1 STATUS BODY CONNECTION PROTOCOL REUSED SENT ADDRESS"
        parts = line.split(" ")
        target, status, connection, sent = parts[1], parts[3], parts[5], parts[8]
        folder, _, rest = target.lstrip("/").partition("/")
        kind = "gate" if rest.startswith("?") else "document" if rest == "SFilesDB.sig.html" else \
            "catalogue" if rest == "SFilesDB.rer.html" else "file"
        run = runs[folder]
        run["requests"] += 1
        run["bytes"] += int(sent)
        run["connections"].add(connection)
        run["kinds"]["%s %s" % (kind, status)] += 1
    return runs


def fleet_phase(access_log, start, end, walls, figures):
    """One phase of the fleet (every installation run once): prints time,
    requests and bytes per run from WALLS ("FOLDER SECONDS" lines) and the
    access log between START and END; writes "runs requests_mean
    requests_max bytes_mean" to FIGURES."""
    runs = served(access_log, start, end)
    with open(walls) as f:
        times = dict((folder, float(seconds)) for folder, seconds in (line.split() for line in f))
    strays = sorted(set(runs) - set(times))
    if strays:
        sys.exit("requests of no run of this phase: %s" % strays[:5])
    seconds = [times[folder] for folder in times]
    requests = [runs[folder]["requests"] for folder in times]
    sent = [runs[folder]["bytes"] for folder in times]
    kinds = collections.Counter()
    for folder in times:
        kinds.update(runs[folder]["kinds"])
    print("    %d runs; time per run: median %.3f s, mean %.3f s, max %.3f s; all runs %.1f s of run time"
          % (len(seconds), statistics.median(seconds), statistics.mean(seconds), max(seconds), sum(seconds)))
    print("    requests per run: mean %.2f (min %d, max %d); server bytes per run: mean %d, median %d"
          % (statistics.mean(requests), min(requests), max(requests), statistics.mean(sent), statistics.median(sent)))
    print("    fleet totals: %d requests, %d server bytes (%.1f MB); answers: %s"
          % (sum(requests), sum(sent), sum(sent) / 1e6, ", ".join("%s x%d" % kv for kv in sorted(kinds.items()))))
    with open(figures, "w") as f:
        f.write("%d %.4f %d %.1f\n" % (len(seconds), statistics.mean(requests), max(requests), statistics.mean(sent)))


def link_run(access_log, start, end):
    """One run's requests, connections and server bytes: "R C B"."""
    runs = served(access_log, start, end)
    print("%d %d %d" % (sum(r["requests"] for r in runs.values()),
                        sum(len(r["connections"]) for r in runs.values()),
                        sum(r["bytes"] for r in runs.values())))


# The marks of a run log, in the order a signed run passes them: the first
# line holding each text.
MARKS = [("start", " main start "), ("gate", " main gate "), ("document", " main release http"),
         ("verified", " release verified"), ("catalogue", " main catalogue "),
         ("difference", " main difference "), ("end", " main end ")]


def log_split(*logs):
    """The median time from one mark of the run logs LOGS to the next, and
    how many of them used a kept catalogue."""
    steps = collections.defaultdict(list)
    kept = 0
    for log in logs:
        seen = {}
        with open(log, encoding="utf-8", errors="replace") as f:
            for line in f:
                if "kept catalogue used" in line and "kept" not in seen:
                    kept += 1
                    seen["kept"] = line
                    seen.setdefault("catalogue", line)
                for name, text in MARKS:
                    if text in line and name not in seen:
                        seen[name] = line
        moments = [(name, datetime.datetime.strptime(seen[name][:23], "%Y-%m-%d %H:%M:%S.%f"))
                   for name, _ in MARKS if name in seen]
        for (a, ta), (b, tb) in zip(moments, moments[1:]):
            steps["%s>%s" % (a, b)].append((tb - ta).total_seconds() * 1000)
    order = ["%s>%s" % (a, b) for (a, _), (b, _) in zip(MARKS, MARKS[1:])]
    order += sorted(k for k in steps if k not in order)
    print("    run log, median ms from mark to mark: %s; kept catalogue used in %d of %d runs"
          % (", ".join("%s %.0f" % (k, statistics.median(steps[k])) for k in order if k in steps), kept, len(logs)))


def main():
    command, args = sys.argv[1], sys.argv[2:]
    if command == "many":
        many(args[0], int(args[1]), int(args[2]))
    elif command == "big":
        big(args[0], int(args[1]))
    elif command == "small":
        small(args[0], int(args[1]), int(args[2]))
    elif command == "typical":
        typical(args[0], int(args[1]))
    elif command == "curl-config":
        curl_config(*args)
    elif command == "current":
        current(args[0], args[1], int(args[2]))
    elif command == "url-list":
        url_list(*args)
    elif command == "url-name":
        print(url_name(args[0]))
    elif command == "inflate":
        inflate(*args)
    elif command == "difference":
        difference(*args)
    elif command == "same-files":
        same_files(*args)
    elif command == "phases":
        phases(*args)
    elif command == "stamp":
        stamp_lines()
    elif command == "tiny":
        tiny(args[0], int(args[1]))
    elif command == "fleet-phase":
        fleet_phase(*args)
    elif command == "link-run":
        link_run(*args)
    elif command == "log-split":
        log_split(*args)
    else:
        sys.exit("unknown command " + command)


if __name__ == "__main__":
    main()
