#!/usr/bin/env python3
"""A wide-area link on loopback, for benchmarks: a TCP proxy from a local
port to one upstream server that adds what a shop's line adds.

- Round trip: data in either direction arrives half a round trip after it
  was sent; a new connection carries nothing for one round trip (the TCP
  handshake), so its first answer comes two round trips after connect.
- Bandwidth: everything the server sends shares one link of the given rate,
  served first come, first served in slices of 16 KiB (a router's queue).
  Each connection holds at most about one bandwidth-delay product of unsent
  data, so a slow reader slows its sender as TCP would.
- A cut line (only with --cut-target): the first response to a request for
  that target (exactly as in the request line) is cut once, after the given
  fraction of its body has been handed on: the link then closes both sides
  of that connection, as a line that drops in the middle of a download.
  Later requests for the target pass untouched.
- A flaky line (--reset-every-mib N): every time the link as a whole has
  carried another N MiB downstream, the connection carrying that byte is
  reset (RST, after the bytes before it were handed on), as a mobile line
  or a NAT that drops long flows.

It listens on 127.0.0.1 only, connects only to the upstream given, and ends
when its parent process ends or on SIGTERM.

    link_emulator.py --upstream 127.0.0.1:PORT --rtt-ms 50 --rate-mbit 20 --port-file F
                     [--cut-target /PATH --cut-fraction 0.9] [--reset-every-mib N]

Prints nothing; writes the port it listens on to F, and the number of
connections it accepted, the bytes it carried downstream so far, the cuts
and resets made and the socket errors that ended connections (by kind) to F + ".stats"
on SIGUSR1 and on exit.
"""
import argparse
import asyncio
import collections
import os
import signal
import socket
import struct
import time

SLICE = 16 * 1024
# Socket errors that ended a side of a connection, by kind, for the stats.
caught = collections.Counter()


class Link:
    """The shared downstream link: a clock of when it is next free."""

    def __init__(self, rate_bytes, half_rtt):
        self.rate = rate_bytes
        self.half_rtt = half_rtt
        self.free_at = 0.0
        self.carried = 0

    def schedule(self, size):
        now = time.monotonic()
        start = max(now, self.free_at)
        self.free_at = start + size / self.rate
        self.carried += size
        return self.free_at + self.half_rtt


class Cut:
    """The one cut of a run: which request target, after which fraction of
    its response's body; armed until a response for the target begins."""

    def __init__(self, target, fraction):
        self.target = target.encode("latin-1") if target else None
        self.fraction = fraction
        self.armed = self.target is not None
        self.made = 0


class Exchanges:
    """Follows the requests and responses of one connection (GET requests,
    answers framed by Content-Length, in order as HTTP/1.1 keeps them) to
    find where the cut falls. Stops looking once the cut is claimed or a
    response is framed otherwise."""

    def __init__(self, cut):
        self.cut = cut
        self.requests = bytearray()
        self.targets = collections.deque()
        self.head = bytearray()
        self.body_left = 0
        self.cut_left = None
        self.lost = False

    def watching(self):
        return self.cut_left is not None or (self.cut.armed and not self.lost)

    def request_bytes(self, data):
        if not self.watching():
            return
        self.requests += data
        while True:
            end = self.requests.find(b"\r\n\r\n")
            if end < 0:
                return
            parts = bytes(self.requests[:self.requests.find(b"\r\n")]).split(b" ")
            self.targets.append(parts[1] if len(parts) == 3 else b"")
            del self.requests[:end + 4]

    def response_bytes(self, data):
        """How many bytes of DATA go through before the cut; None for all."""
        at = 0
        while at < len(data) and self.watching():
            if self.cut_left is not None:
                if len(data) - at >= self.cut_left:
                    self.cut.made += 1
                    return at + self.cut_left
                self.cut_left -= len(data) - at
                return None
            if self.body_left > 0:
                step = min(self.body_left, len(data) - at)
                self.body_left -= step
                at += step
                continue
            before = len(self.head)
            self.head += data[at:]
            end = self.head.find(b"\r\n\r\n")
            if end < 0:
                return None
            at += end + 4 - before
            self.begin_response(bytes(self.head[:end]))
            self.head.clear()
        if self.cut_left == 0:
            self.cut.made += 1
            return len(data)
        return None

    def begin_response(self, head):
        lines = head.split(b"\r\n")
        status = lines[0].split(b" ")
        code = int(status[1]) if len(status) > 1 and status[1].isdigit() else 0
        if 100 <= code < 200:
            return
        length = None
        for line in lines[1:]:
            name, _, value = line.partition(b":")
            name = name.strip().lower()
            if name == b"content-length" and value.strip().isdigit():
                length = int(value.strip())
            elif name == b"transfer-encoding":
                length = None
                break
        target = self.targets.popleft() if self.targets else b""
        if code in (204, 304):
            length = 0
        if length is None:
            self.lost = True
        elif self.cut.armed and target == self.cut.target:
            self.cut.armed = False
            self.cut_left = int(length * self.cut.fraction)
        else:
            self.body_left = length


class Resets:
    """The flaky line: where the next reset falls in the bytes the link
    carries downstream, over all connections."""

    def __init__(self, every_bytes):
        self.every = every_bytes
        self.carried = 0
        self.made = 0

    def response_bytes(self, data):
        """How many bytes of DATA go through before a reset; None for all."""
        if not self.every:
            return None
        left = self.every - self.carried % self.every
        if len(data) < left:
            self.carried += len(data)
            return None
        self.carried += left
        self.made += 1
        return left


# Ends a pipe's queue: hand on what came before, then reset the connection.
RESET = object()


class Pipe:
    """One direction of one connection: a reader that stamps each slice with
    its arrival time, a writer that hands it on no earlier than that.
    INSPECT sees every slice read and says how much of it passes before a
    cut (None: all of it); END(flush) closes both sides of the connection,
    handing on what is queued first when FLUSH is true."""

    def __init__(self, reader, writer, arrival, limit, end, inspect=None, reset=None, on_reset=None):
        self.reader = reader
        self.reset = reset
        self.on_reset = on_reset
        self.writer = writer
        self.arrival = arrival
        self.queue = asyncio.Queue()
        self.held = 0
        self.limit = limit
        self.room = asyncio.Event()
        self.room.set()
        self.end = end
        self.inspect = inspect
        self.broken = False

    async def read_side(self):
        end = (None, None)
        try:
            while True:
                await self.room.wait()
                if self.broken:
                    break
                data = await self.reader.read(SLICE)
                if not data:
                    break
                passing = self.inspect(data) if self.inspect else None
                if passing is not None:
                    data = data[:passing]
                    end = (None, b"")
                resetting = self.reset(data) if self.reset else None
                if resetting is not None:
                    data = data[:resetting]
                    passing = resetting
                    end = (None, RESET)
                if data:
                    self.held += len(data)
                    if self.held >= self.limit and not self.broken:
                        self.room.clear()
                    await self.queue.put((self.arrival(len(data)), data))
                if passing is not None:
                    break
        except (ConnectionError, OSError) as error:
            caught[type(error).__name__] += 1
        await self.queue.put(end)

    async def write_side(self):
        try:
            while True:
                due, data = await self.queue.get()
                if data is RESET:
                    # RST rather than FIN: the reader sees a reset connection.
                    self.on_reset()
                    break
                if data is not None and not data:
                    self.end(True)
                    break
                if data is None:
                    if self.writer.can_write_eof():
                        self.writer.write_eof()
                    break
                wait = due - time.monotonic()
                if wait > 0:
                    await asyncio.sleep(wait)
                self.writer.write(data)
                await self.writer.drain()
                self.held -= len(data)
                if self.held < self.limit:
                    self.room.set()
        except (ConnectionError, OSError) as error:
            caught[type(error).__name__] += 1
            # The side this pipe writes to is gone, so nothing read from now
            # on can be handed on. Without ending the whole connection here
            # the read side would wait for room forever, the connection's
            # tasks would become garbage while pending, and the collector
            # would close their coroutines; a later wake-up then stepped a
            # closed one ("cannot reuse already awaited coroutine").
            self.broken = True
            self.room.set()
            self.end(False)


async def serve(args):
    host, port = args.upstream.rsplit(":", 1)
    rtt = args.rtt_ms / 1000.0
    half = rtt / 2
    rate = args.rate_mbit * 1e6 / 8
    link = Link(rate, half)
    # One bandwidth-delay product of unsent data per connection, and a slice.
    limit = int(rate * rtt) + 4 * SLICE
    stats = {"connections": 0}
    cut = Cut(args.cut_target, args.cut_fraction)
    resets = Resets(int(args.reset_every_mib * 1024 * 1024))
    # The connections in progress, held here so that none is ever left to
    # the garbage collector, and so that a stop can end them all.
    handlers = {}

    async def handle(client_reader, client_writer):
        stats["connections"] += 1
        accepted = time.monotonic()
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError as error:
            caught["upstream " + type(error).__name__] += 1
            client_writer.close()
            return
        handlers[asyncio.current_task()] = (client_writer, up_writer)

        def upstream_arrival(size):
            # Nothing the client sends gets through before the handshake's
            # round trip has passed.
            return max(time.monotonic(), accepted + rtt) + half

        def end_both(flush):
            # close() still hands on what is queued, then ends with a FIN
            # (after a cut the client sees a body that stops short of its
            # length); abort() drops it, for a side that is gone anyway.
            for w in (client_writer, up_writer):
                if flush:
                    w.close()
                else:
                    w.transport.abort()

        def reset_both():
            # A zero linger turns the close into a reset (RST).
            for w in (client_writer, up_writer):
                sock = w.get_extra_info("socket")
                if sock is not None:
                    try:
                        sock.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                    except OSError as error:
                        caught[type(error).__name__] += 1
                w.transport.abort()

        exchanges = Exchanges(cut)

        def see_request(data):
            exchanges.request_bytes(data)
            return None

        up = Pipe(client_reader, up_writer, upstream_arrival, limit, end_both, see_request if cut.target else None)
        down = Pipe(up_reader, client_writer, link.schedule, limit, end_both,
                    exchanges.response_bytes if cut.target else None,
                    resets.response_bytes if resets.every else None, reset_both)
        try:
            await asyncio.gather(up.read_side(), up.write_side(), down.read_side(), down.write_side())
        finally:
            del handlers[asyncio.current_task()]
            for w in (client_writer, up_writer):
                w.close()

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, lambda: write_stats(args.port_file, stats, link, cut, resets))
    parent = os.getppid()

    async def watch_parent():
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        stop.set()

    watcher = asyncio.create_task(watch_parent())
    await stop.wait()
    watcher.cancel()
    server.close()
    # Ending both sides of every open connection lets each handler finish by
    # itself; asyncio.run would otherwise cancel them mid-way.
    for writers in handlers.values():
        for w in writers:
            w.transport.abort()
    if handlers:
        await asyncio.wait(list(handlers), timeout=2)
    write_stats(args.port_file, stats, link, cut, resets)


def write_stats(port_file, stats, link, cut, resets):
    with open(port_file + ".stats.tmp", "w") as f:
        f.write("connections %d\nbytes %d\ncuts %d\nresets %d\n" %
                (stats["connections"], link.carried, cut.made, resets.made))
        for kind, count in sorted(caught.items()):
            f.write("caught %s %d\n" % (kind.replace(" ", "-"), count))
    os.replace(port_file + ".stats.tmp", port_file + ".stats")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--rate-mbit", type=float, default=20)
    parser.add_argument("--port-file", required=True)
    parser.add_argument("--cut-target", help="request target whose first response is cut once")
    parser.add_argument("--cut-fraction", type=float, default=0.9,
                        help="fraction of that response's body handed on before the cut")
    parser.add_argument("--reset-every-mib", type=float, default=0,
                        help="reset the connection carrying each further N MiB the link carries downstream")
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
