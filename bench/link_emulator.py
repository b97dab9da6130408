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

It listens on 127.0.0.1 only, connects only to the upstream given, and ends
when its parent process ends or on SIGTERM.

    link_emulator.py --upstream 127.0.0.1:PORT --rtt-ms 50 --rate-mbit 20 --port-file F

Prints nothing; writes the port it listens on to F, and the number of
connections it accepted and the bytes it carried so far to F + ".stats" on
SIGUSR1 and on exit.
"""
import argparse
import asyncio
import os
import signal
import time

SLICE = 16 * 1024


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


class Pipe:
    """One direction of one connection: a reader that stamps each slice with
    its arrival time, a writer that hands it on no earlier than that."""

    def __init__(self, reader, writer, arrival, limit):
        self.reader = reader
        self.writer = writer
        self.arrival = arrival
        self.queue = asyncio.Queue()
        self.held = 0
        self.limit = limit
        self.room = asyncio.Event()
        self.room.set()

    async def read_side(self):
        try:
            while True:
                await self.room.wait()
                data = await self.reader.read(SLICE)
                if not data:
                    break
                self.held += len(data)
                if self.held >= self.limit:
                    self.room.clear()
                await self.queue.put((self.arrival(len(data)), data))
        except (ConnectionError, OSError):
            pass
        await self.queue.put((None, None))

    async def write_side(self):
        try:
            while True:
                due, data = await self.queue.get()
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
        except (ConnectionError, OSError):
            pass


async def serve(args):
    host, port = args.upstream.rsplit(":", 1)
    rtt = args.rtt_ms / 1000.0
    half = rtt / 2
    rate = args.rate_mbit * 1e6 / 8
    link = Link(rate, half)
    # One bandwidth-delay product of unsent data per connection, and a slice.
    limit = int(rate * rtt) + 4 * SLICE
    stats = {"connections": 0}

    async def handle(client_reader, client_writer):
        stats["connections"] += 1
        accepted = time.monotonic()
        try:
            up_reader, up_writer = await asyncio.open_connection(host, int(port))
        except OSError:
            client_writer.close()
            return

        def upstream_arrival(size):
            # Nothing the client sends gets through before the handshake's
            # round trip has passed.
            return max(time.monotonic(), accepted + rtt) + half

        up = Pipe(client_reader, up_writer, upstream_arrival, limit)
        down = Pipe(up_reader, client_writer, link.schedule, limit)
        await asyncio.gather(up.read_side(), up.write_side(), down.read_side(), down.write_side())
        for w in (client_writer, up_writer):
            try:
                w.close()
            except OSError:
                pass

    server = await asyncio.start_server(handle, "127.0.0.1", args.port)
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(server.sockets[0].getsockname()[1]))
    os.replace(args.port_file + ".tmp", args.port_file)

    stop = asyncio.Event()
    loop = asyncio.get_running_loop()
    loop.add_signal_handler(signal.SIGTERM, stop.set)
    loop.add_signal_handler(signal.SIGINT, stop.set)
    loop.add_signal_handler(signal.SIGUSR1, lambda: write_stats(args.port_file, stats, link))
    parent = os.getppid()

    async def watch_parent():
        while os.getppid() == parent:
            await asyncio.sleep(0.5)
        stop.set()

    watcher = asyncio.create_task(watch_parent())
    await stop.wait()
    watcher.cancel()
    server.close()
    write_stats(args.port_file, stats, link)


def write_stats(port_file, stats, link):
    with open(port_file + ".stats.tmp", "w") as f:
        f.write("connections %d\nbytes %d\n" % (stats["connections"], link.carried))
    os.replace(port_file + ".stats.tmp", port_file + ".stats")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--upstream", required=True)
    parser.add_argument("--port", type=int, default=0)
    parser.add_argument("--rtt-ms", type=float, default=50)
    parser.add_argument("--rate-mbit", type=float, default=20)
    parser.add_argument("--port-file", required=True)
    asyncio.run(serve(parser.parse_args()))


if __name__ == "__main__":
    main()
