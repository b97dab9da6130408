#!/usr/bin/env python3
"""Makes a build of the updater of another version from one at hand: the
version the run log reports lies in the program file after a fixed marker,
NUL padded; only those bytes change.

    newer_build.py SOURCE DESTINATION VERSION
"""
import os
import sys

MARKER = b"rer-updater-version:"
# The stamp's array holds the marker, the version and at least one NUL.
STAMP_BYTES = 64


def main():
    source, destination, version = sys.argv[1], sys.argv[2], sys.argv[3].encode()
    with open(source, "rb") as f:
        data = bytearray(f.read())
    at = data.find(MARKER)
    if at < 0 or data.find(MARKER, at + 1) >= 0:
        sys.exit("%s: not exactly one version stamp" % source)
    room = STAMP_BYTES - len(MARKER) - 1
    if len(version) > room:
        sys.exit("version longer than %d bytes" % room)
    start = at + len(MARKER)
    data[start:start + room + 1] = version + b"\0" * (room + 1 - len(version))
    with open(destination, "wb") as f:
        f.write(data)
    os.chmod(destination, os.stat(source).st_mode & 0o777)


if __name__ == "__main__":
    main()
