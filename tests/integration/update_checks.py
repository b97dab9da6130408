#!/usr/bin/env python3
"""Release making and checks for the nginx integration test.

Everything the test asserts is computed here from first principles (the
code page 936 bytes of a path and the updater's form encoding), not taken
from the publishing tool, so a fault in either side shows up.
"""
import argparse
import collections
import http.client
import os
import random
import sys
import zlib

# Bytes that the updater's form encoding copies unchanged.
PASS = set(b"!$'()*-.0123456789@ABCDEFGHIJKLMNOPQRSTUVWXYZ_abcdefghijklmnopqrstuvwxyz")

# Release files (UTF-8, "/" separated) and their sizes. Names cover a
# subfolder, a blank, "+", "~", brackets, Chinese folders and files, two
# levels of new folders, an empty file and one of several megabytes.
RELEASE = [
    ("a.dll", 200_000),
    ("readme (1).txt", 3_000),
    ("empty.txt", 0),
    ("sub/a.dll", 50_000),
    ("bin/my file.dll", 70_000),
    ("lib/a+b~c.dll", 20_000),
    ("插件/报表.dll", 120_000),
    ("lvl1/lvl2/deep.bin", 40_000),
    ("新目录/第二层/深.dat", 30_000),
    ("big/large.bin", 3 * 1024 * 1024 + 17),
]

# URLs the updater must ask for, written out by hand.
KNOWN_URLS = {
    "sub/a.dll": "/sub%5Ca.dll.html",
    "bin/my file.dll": "/bin%5Cmy+file.dll.html",
    "插件/报表.dll": "/%B2%E5%BC%FE%5C%B1%A8%B1%ED.dll.html",
    "lib/a+b~c.dll": "/lib%5Ca%2Bb%7Ec.dll.html",
    "readme (1).txt": "/readme+(1).txt.html",
}

# Programs and settings the test puts into an installation folder itself,
# and the updater's own records.
OWN_FILES = {"AutoUpdate.ini", "ACCDB.zsq", "FilesDB", "client-updater", "client-updater.exe",
             "AutoUpdate.log", "AutoUpdate.log.1", "AutoUpdate.proxy", "AutoUpdate.key", "FilesDB.seq",
             "FilesDB.stage", "FilesDB.journal", "FilesDB.cat", "FilesDB.doc", "ZORIdedir.exe"}

failures = []


def check(condition, text):
    if not condition:
        failures.append(text)
    return condition


def finish():
    if failures:
        for text in failures:
            print("FAIL: " + text, file=sys.stderr)
        sys.exit(1)


def content(seed, size):
    """Half compressible text, half noise, so both deflate paths are used."""
    rng = random.Random(seed)
    out = bytearray()
    while len(out) < size:
        if rng.random() < 0.5:
            out += rng.randbytes(min(4096, size - len(out)))
        else:
            out += (b"line %d of a compressible block\r\n" % rng.randrange(1000)) * 40
    return bytes(out[:size])


def relative_key(rel):
    """The catalogue's relative path of a release file: "\\" separated, code page 936."""
    return rel.replace("/", "\\").encode("gbk")


def form_encode(data):
    return "".join(chr(b) if b in PASS else "+" if b == 32 else "%%%02X" % b for b in data)


def url_of(rel):
    return "/" + form_encode(relative_key(rel)) + ".html"


def read(path):
    with open(path, "rb") as f:
        return f.read()


def release_files(root):
    found = {}
    for folder, _, names in os.walk(root):
        for name in names:
            full = os.path.join(folder, name)
            found[os.path.relpath(full, root).replace(os.sep, "/")] = read(full)
    return found


def catalogue_lines(docroot):
    text = zlib.decompress(read(os.path.join(docroot, "SFilesDB.rer.html")))
    check(text.endswith(b"\r\n"), "the catalogue does not end with CR LF")
    lines = text.split(b"\r\n")[:-1]
    for line in lines:
        check(b"\r" not in line and b"\n" not in line, "catalogue line with a stray line break: %r" % line)
    return lines


def key_of(line):
    return line.split(b"|", 1)[0]


def cmd_make_release(args):
    for index, (rel, size) in enumerate(RELEASE):
        path = os.path.join(args.dir, rel)
        os.makedirs(os.path.dirname(path) or args.dir, exist_ok=True)
        with open(path, "wb") as f:
            f.write(content(index, size))


def cmd_change(args):
    path = os.path.join(args.dir, args.rel)
    old = read(path)
    with open(path, "wb") as f:
        f.write(content(1000, len(old) + 123))


def cmd_check_served(args):
    """Every release file is reachable under the updater's URL, as a zlib stream
    of its bytes, and the gate answers {}."""
    release = release_files(args.release)
    for rel, url in KNOWN_URLS.items():
        check(url_of(rel) == url, "encoding of %s: %s, expected %s" % (rel, url_of(rel), url))
    conn = http.client.HTTPConnection("127.0.0.1", args.port, timeout=30)
    for rel, data in sorted(release.items()):
        conn.request("GET", url_of(rel))
        response = conn.getresponse()
        body = response.read()
        if check(response.status == 200, "%s: status %d for %s" % (rel, response.status, url_of(rel))):
            check(zlib.decompress(body) == data, "%s: served content differs" % rel)
    conn.request("GET", "/?ACCDB=A001")
    response = conn.getresponse()
    body = response.read()
    check(response.status == 200 and body == b"{}", "gate: %d %r" % (response.status, body))
    keys = [key_of(line) for line in catalogue_lines(args.docroot)]
    check(sorted(keys) == sorted(relative_key(rel) for rel in release),
          "catalogue keys %r differ from the release" % keys)
    finish()


def printed(log, prefix):
    lines = []
    for line in read(log).decode("utf-8", "replace").splitlines():
        line = line.rstrip("\r")
        if line.startswith(prefix):
            lines.append(line[len(prefix):])
    return lines


def requests_since(access_log, offset):
    with open(access_log, "rb") as f:
        f.seek(offset)
        text = f.read().decode("ascii", "replace")
    result = []
    for line in text.splitlines():
        parts = line.split(" ")
        # "GET TARGET HTTP/1.1 STATUS BYTES"
        result.append((parts[0], parts[1], parts[3]))
    return result


def check_installation(release, install):
    for rel, data in release.items():
        path = os.path.join(install, rel)
        if check(os.path.isfile(path), "not installed: %s" % rel):
            check(read(path) == data, "installed content differs: %s" % rel)
    extra = sorted(set(release_files(install)) - set(release) - OWN_FILES)
    check(not extra, "files left in the installation folder: %s" % extra)


def cmd_check_run(args):
    release = release_files(args.release)
    lines = catalogue_lines(args.docroot)
    log = args.log
    status = printed(log, "status: ")
    progress = printed(log, "progress: ")
    messages = printed(log, "message: ")
    requests = requests_since(args.access_log, args.access_offset)
    gate = ("GET", "/?ACCDB=A001", "200")
    catalogue = ("GET", "/SFilesDB.rer.html", "200")
    check(not messages, "message shown: %s" % messages)
    check_installation(release, args.install)
    filesdb_path = os.path.join(args.install, "FilesDB")
    filesdb = read(filesdb_path) if os.path.exists(filesdb_path) else b""

    if args.mode == "first":
        count = len(release)
        check(status[:1] == ["检测到 %d个新文件！" % count], "first status: %s" % status[:1])
        check(progress[-1:] == ["%d/%d" % (count, count)], "last progress: %s" % progress[-1:])
        for rel in release:
            shown = rel.replace("/", "\\")
            check("更新 %s 文件成功" % shown in status, "no success status for %s" % shown)
        expected = collections.Counter([gate, catalogue] + [("GET", url_of(rel), "200") for rel in release])
        check(collections.Counter(requests) == expected,
              "requests %s, expected %s" % (sorted(requests), sorted(expected)))
        check(filesdb.endswith(b"\r\n"), "FilesDB does not end with CR LF")
        recorded = filesdb.split(b"\r\n")[:-1]
        # No old FilesDB: every line is an installed one, in finishing order.
        check(collections.Counter(recorded) == collections.Counter(lines),
              "FilesDB lines %r differ from the catalogue %r" % (recorded, lines))
        run_log = read(os.path.join(args.install, "AutoUpdate.log")).decode("utf-8")
        check((" end files=%d failed=0 " % count) in run_log, "run log totals: %s" % run_log[-300:])
    elif args.mode == "nothing":
        check(status == ["检测到 0个新文件！"], "status lines: %s" % status)
        check(sorted(requests) == sorted([gate, catalogue]), "requests: %s" % requests)
        check(filesdb == read(args.filesdb_before), "FilesDB was rewritten")
    elif args.mode == "changed":
        changed = relative_key(args.changed)
        shown = args.changed.replace("/", "\\")
        check(status[:1] == ["检测到 1个新文件！"], "first status: %s" % status[:1])
        check("更新 %s 文件成功" % shown in status, "no success status for %s" % shown)
        check(sorted(requests) == sorted([gate, catalogue, ("GET", url_of(args.changed), "200")]),
              "requests: %s" % requests)
        # Current lines as the difference found them (last server line
        # first), then the one installed.
        current = [line for line in reversed(lines) if key_of(line) != changed]
        fetched = [line for line in lines if key_of(line) == changed]
        check(len(fetched) == 1, "catalogue lines for %s: %r" % (shown, fetched))
        expected = b"".join(line + b"\r\n" for line in current + fetched)
        check(filesdb == expected, "FilesDB %r, expected %r" % (filesdb, expected))
        before = [line for line in read(args.filesdb_before).split(b"\r\n") if key_of(line) == changed]
        check(before != fetched, "the changed file kept its stamp: %r" % before)
    finish()


def staged_files(install, new_release):
    """The files FilesDB.stage lists ("rer-stage 1", then "SHA256 SIZE NAME
    LINE" in UTF-8), each beside the file it replaces with the unpacked size
    and, when the new release is given, its content."""
    staged = set()
    text = read(os.path.join(install, "FilesDB.stage")).decode("utf-8")
    if not check(text.startswith("rer-stage 1\n"), "FilesDB.stage header: %r" % text[:20]):
        return staged
    for entry in text.splitlines()[1:]:
        sha, size, name, line = entry.split(" ", 3)
        rel = line.split("|", 1)[0].replace("\\", "/")
        staged_rel = os.path.join(os.path.dirname(rel), name).replace(os.sep, "/")
        path = os.path.join(install, staged_rel)
        check(len(sha) == 64 and name.startswith("~rer") and 6 <= len(name) <= 8, "stage line: %r" % entry)
        if check(os.path.isfile(path), "staged file missing: %s for %s" % (staged_rel, rel)):
            data = read(path)
            check(len(data) == int(size), "staged %s: %d bytes, listed %s" % (staged_rel, len(data), size))
            if new_release:
                check(data == read(os.path.join(new_release, rel)), "staged %s differs from %s" % (staged_rel, rel))
        check(staged_rel not in staged, "staged twice: %s" % staged_rel)
        staged.add(staged_rel)
    return staged


def cmd_check_install(args):
    """An installation after a run: exactly the release's files, FilesDB as
    the served catalogue or as before, no install journal, and besides the
    release nothing but the files FilesDB.stage lists (--staged of them, or
    no list at all)."""
    release = release_files(args.release)
    installed = release_files(args.install)
    for rel, data in release.items():
        if check(rel in installed, "not installed: %s" % rel):
            check(installed[rel] == data, "installed content differs from %s: %s" % (args.release, rel))
    filesdb = read(os.path.join(args.install, "FilesDB"))
    if args.filesdb_before:
        check(filesdb == read(args.filesdb_before), "FilesDB changed")
    else:
        recorded = filesdb.split(b"\r\n")[:-1]
        lines = catalogue_lines(args.docroot)
        check(filesdb.endswith(b"\r\n") and collections.Counter(recorded) == collections.Counter(lines),
              "FilesDB lines %r differ from the catalogue %r" % (recorded, lines))
    check("FilesDB.journal" not in installed, "FilesDB.journal left")
    staged = set()
    if args.staged:
        staged = staged_files(args.install, args.new_release)
        check(len(staged) == args.staged, "%d files staged, expected %d" % (len(staged), args.staged))
    else:
        check("FilesDB.stage" not in installed, "FilesDB.stage left")
    extra = sorted(set(installed) - set(release) - OWN_FILES - staged)
    check(not extra, "files left in the installation folder: %s" % extra)
    finish()


def cmd_raw_server(args):
    """A TCP server on 127.0.0.1 that is no TLS server: "stall" accepts and
    reads but never answers; "cut" reads the client's first bytes, sends the
    start of a TLS record and closes the connection. Writes its port to
    PORT_FILE and runs until killed or until the process PARENT is gone."""
    import socket
    import threading
    import time

    listener = socket.socket()
    listener.bind(("127.0.0.1", 0))
    listener.listen(16)
    held = []

    def serve(conn):
        try:
            conn.recv(4096)
            if args.mode == "cut":
                # A ServerHello record that promises 64 bytes and brings 4.
                conn.sendall(b"\x16\x03\x03\x00\x40\x02\x00\x00\x3c")
                conn.close()
            else:
                held.append(conn)
        except OSError as e:
            print("raw-server: %s" % e, file=sys.stderr)

    def accept():
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=serve, args=(conn,), daemon=True).start()

    threading.Thread(target=accept, daemon=True).start()
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(listener.getsockname()[1]))
    os.rename(args.port_file + ".tmp", args.port_file)
    while True:
        time.sleep(0.5)
        try:
            os.kill(args.parent, 0)
        except OSError:
            return

def stage_entries(install):
    """(catalogue line, relative path with "\\", staged path) of each line of FilesDB.stage."""
    entries = []
    for entry in read(os.path.join(install, "FilesDB.stage")).decode("utf-8").splitlines()[1:]:
        _, _, name, line = entry.split(" ", 3)
        rel = line.split("|", 1)[0]
        folder = os.path.dirname(rel.replace("\\", "/"))
        entries.append((line, rel, os.path.join(install, folder, name)))
    return entries


def sha256_of(data):
    import hashlib
    return hashlib.sha256(data).hexdigest()


def journal_text(document, moves, filesdb, committed):
    """An install journal as the updater writes it (format 2)."""
    text = b"rer-journal 2\n" + b"release %d\n" % len(document) + document
    for staged, staged_sha, backup, backup_sha, rel in moves:
        text += ("move %s %s %s %s %s\n" % (staged, staged_sha, backup, backup_sha, rel)).encode("utf-8")
    text += b"filesdb %d\n" % len(filesdb) + filesdb + b"end\n"
    return text + (b"committed\n" if committed else b"")


def cmd_plant_journal(args):
    """Writes FilesDB.journal into an installation whose release 2 is staged
    (FilesDB.stage) and accepted, shaped as CASE says: "genuine-undo" is what
    the step leaves when stopped after setting the old files aside; "old-file"
    names a planted file as an old one set aside; every other case is one
    the updater must refuse. Plants what the case needs."""
    install = args.install
    document = read(args.document)
    entries = stage_entries(install)

    def new_sha(rel):
        return sha256_of(read(os.path.join(args.new_release, rel.replace("\\", "/"))))

    def plant(name, data):
        with open(os.path.join(install, name), "wb") as f:
            f.write(data)
        return sha256_of(data)

    def records(lines):
        return b"".join(line.encode("gbk") + b"\r\n" for line in lines)

    staged_moves = [(os.path.basename(path), new_sha(rel), "-", "-", rel) for _, rel, path in entries]
    staged_lines = [line for line, _, _ in entries]
    committed = True
    case = args.case
    if case == "genuine-stopped" or case == "owner":
        moves = []
        for n, (line, rel, path) in enumerate(entries):
            installed = os.path.join(install, rel.replace("\\", "/"))
            if not os.path.exists(installed):  # a new file: nothing went aside
                moves.append((os.path.basename(path), new_sha(rel), "-", "-", rel))
                continue
            backup = "~rerq%d" % n
            old = read(installed)
            os.rename(installed, os.path.join(os.path.dirname(installed), backup))
            moves.append((os.path.basename(path), new_sha(rel), backup, sha256_of(old), rel))
        text = journal_text(document, moves, records(staged_lines), False)
    elif case == "application":
        text = journal_text(document, [("~rerq9", plant("~rerq9", b"MZ planted"), "-", "-", "ZORIdedir.exe")],
                            read(os.path.join(install, "FilesDB")), True)
    elif case == "key":
        key = read(os.path.join(install, "AutoUpdate.key"))
        text = journal_text(document, [("~rerq8", sha256_of(key), "-", "-", "AutoUpdate.key")],
                            read(os.path.join(install, "FilesDB")), False)
    elif case == "settings":
        sha = plant("~rerq7", b"http://127.0.0.1:1/planted\r\n")
        text = journal_text(document, [("~rerq7", sha, "-", "-", "AutoUpdate.ini")],
                            read(os.path.join(install, "FilesDB")), True)
    elif case == "outside":
        sha = plant("~rerq6", b"not of the release")
        text = journal_text(document, [("~rerq6", sha, "-", "-", "other.dll")], read(os.path.join(install, "FilesDB")),
                            True)
    elif case == "staged-content":
        path = entries[0][2]
        size = os.path.getsize(path)
        with open(path, "wb") as f:
            f.write(bytes((i * 7 + 3) & 0xFF for i in range(size)))
        text = journal_text(document, staged_moves, records(staged_lines), True)
    elif case == "old-file":
        line, rel, path = next(e for e in entries if os.path.exists(os.path.join(install, e[1].replace("\\", "/"))))
        installed = os.path.join(install, rel.replace("\\", "/"))
        old = read(installed)
        os.remove(installed)
        folder = os.path.dirname(installed)
        with open(os.path.join(folder, "~rerq5"), "wb") as f:
            f.write(b"other content")
        text = journal_text(document, [(os.path.basename(path), new_sha(rel), "~rerq5", sha256_of(old), rel)],
                            records([line]), False)
    elif case == "filesdb":
        text = journal_text(document, staged_moves, records(catalogue_lines_text(args.docroot)), True)
    else:
        raise SystemExit("unknown case " + case)
    with open(os.path.join(install, "FilesDB.journal"), "wb") as f:
        f.write(text)
    if case == "owner":
        os.chown(os.path.join(install, "FilesDB.journal"), 65534, 65534)


def catalogue_lines_text(docroot):
    return [line.decode("gbk") for line in catalogue_lines(docroot)]


def cmd_change_staged(args):
    """Overwrites the first staged file with other bytes of the same size."""
    path = stage_entries(args.install)[0][2]
    size = os.path.getsize(path)
    with open(path, "r+b") as f:
        f.write(bytes((i * 13 + 1) & 0xFF for i in range(size)))
    print(stage_entries(args.install)[0][1])


def main():
    parser = argparse.ArgumentParser()
    sub = parser.add_subparsers(dest="command", required=True)
    p = sub.add_parser("make-release")
    p.add_argument("dir")
    p.set_defaults(run=cmd_make_release)
    p = sub.add_parser("change")
    p.add_argument("dir")
    p.add_argument("rel")
    p.set_defaults(run=cmd_change)
    p = sub.add_parser("check-served")
    p.add_argument("--release", required=True)
    p.add_argument("--docroot", required=True)
    p.add_argument("--port", type=int, required=True)
    p.set_defaults(run=cmd_check_served)
    p = sub.add_parser("check-run")
    p.add_argument("--mode", choices=["first", "nothing", "changed"], required=True)
    p.add_argument("--release", required=True)
    p.add_argument("--docroot", required=True)
    p.add_argument("--install", required=True)
    p.add_argument("--log", required=True)
    p.add_argument("--access-log", required=True)
    p.add_argument("--access-offset", type=int, required=True)
    p.add_argument("--filesdb-before")
    p.add_argument("--changed")
    p.set_defaults(run=cmd_check_run)
    p = sub.add_parser("check-install")
    p.add_argument("--release", required=True)
    p.add_argument("--install", required=True)
    p.add_argument("--docroot")
    p.add_argument("--filesdb-before")
    p.add_argument("--staged", type=int, default=0)
    p.add_argument("--new-release")
    p.set_defaults(run=cmd_check_install)
    p = sub.add_parser("plant-journal")
    p.add_argument("--install", required=True)
    p.add_argument("--docroot", required=True)
    p.add_argument("--new-release", required=True)
    p.add_argument("--document", required=True)
    p.add_argument("--case", required=True)
    p.set_defaults(run=cmd_plant_journal)
    p = sub.add_parser("change-staged")
    p.add_argument("--install", required=True)
    p.set_defaults(run=cmd_change_staged)
    p = sub.add_parser("raw-server")
    p.add_argument("--mode", choices=["stall", "cut"], required=True)
    p.add_argument("--port-file", required=True)
    p.add_argument("--parent", type=int, required=True)
    p.set_defaults(run=cmd_raw_server)
    args = parser.parse_args()
    args.run(args)


if __name__ == "__main__":
    main()
