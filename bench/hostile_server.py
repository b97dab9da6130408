"""A hostile update server on 127.0.0.1 for bench/hostile_bench.sh.

    hostile_server.py GATE CATALOGUE SIZE PORT_FILE

GATE and CATALOGUE each choose an answer: "small" (an empty object, an empty
catalogue), "endless" (SIZE blanks, no length: the body ends with the
connection), "length" (SIZE blanks behind a Content-Length of SIZE), and for
the catalogue also "bomb" (a zlib stream of SIZE zero bytes) and "lines" (a
zlib stream of SIZE line breaks). The port goes to PORT_FILE; what each
answer sent goes to standard error.
"""
import socket
import sys
import threading
import zlib

gate_mode, catalogue_mode, size, port_file = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4]


def packed(byte, count):
    """A zlib stream of `count` copies of `byte`, made piece by piece."""
    compressor = zlib.compressobj(9)
    block = byte * (1 << 20)
    parts = []
    while count > 0:
        piece = min(count, len(block))
        parts.append(compressor.compress(block[:piece]))
        count -= piece
    parts.append(compressor.flush())
    return b"".join(parts)


PACKED = {"bomb": lambda: packed(b"\0", size), "lines": lambda: packed(b"\n", size)}
packed_catalogue = PACKED[catalogue_mode]() if catalogue_mode in PACKED else b""


def blanks(conn, head, count):
    conn.sendall(head)
    block = b" " * 65536
    sent = 0
    try:
        while sent < count:
            piece = block[: min(len(block), count - sent)]
            conn.sendall(piece)
            sent += len(piece)
    except OSError:
        pass  # the client refused the rest: what we want to see
    return sent


def whole(conn, body):
    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % len(body) + body)
    return len(body)


def serve(conn):
    request = b""
    while b"\r\n\r\n" not in request:
        piece = conn.recv(4096)
        if not piece:
            return
        request += piece
    target = request.split(b" ")[1].decode()
    gate = "?ACCDB=" in target
    mode = gate_mode if gate else catalogue_mode
    if mode == "small":
        sent = whole(conn, b"{}" if gate else zlib.compress(b""))
    elif mode == "endless":
        sent = blanks(conn, b"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n", size)
    elif mode == "length":
        sent = blanks(conn, b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nConnection: close\r\n\r\n" % size, size)
    else:
        sent = whole(conn, packed_catalogue)
    print(f"{target} {mode}: sent {sent} bytes", file=sys.stderr, flush=True)
    conn.close()


listener = socket.socket()
listener.bind(("127.0.0.1", 0))
listener.listen(8)
with open(port_file, "w") as out:
    out.write(str(listener.getsockname()[1]))
while True:
    connection, _ = listener.accept()
    threading.Thread(target=serve, args=(connection,), daemon=True).start()
