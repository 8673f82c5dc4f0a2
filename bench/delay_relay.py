#!/usr/bin/env python3
"""A TCP relay on loopback that holds every chunk a fixed time in each direction.

    delay_relay.py PORT_FILE TARGET_PORT DELAY_MS [RATE_MBIT]

Listens on an ephemeral port of 127.0.0.1 (written to PORT_FILE, beside it and renamed) and
forwards each connection to 127.0.0.1:TARGET_PORT; whatever arrives from either side is sent on
DELAY_MS milliseconds later, in order, so a request and its answer take 2 x DELAY_MS more. The
connection set-up itself is not delayed. With RATE_MBIT, each direction of the link (all
connections together, as they would share a line) carries at most that many megabits a second:
a chunk leaves once the ones before it have had their time on the line. Used by
bench/server_update.sh where netem is missing.
"""
import asyncio
import os
import socket
import sys

CHUNK = 1 << 18
QUEUED = 256  # chunks held per direction before reading pauses


class Line:
    """One direction of a rate-limited link, shared by every connection."""

    def __init__(self, rate_mbit):
        self.bytes_per_second = rate_mbit * 1e6 / 8 if rate_mbit > 0 else 0
        self.free_at = 0.0

    def departure(self, now, size):
        """When a chunk of `size` bytes ready at `now` has crossed the line."""
        if not self.bytes_per_second:
            return now
        self.free_at = max(self.free_at, now) + size / self.bytes_per_second
        return self.free_at


def nodelay(writer):
    sock = writer.get_extra_info("socket")
    if sock is not None:
        sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)


async def pump(reader, writer, delay, line):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue(QUEUED)

    async def send():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if data is None:
                if writer.can_write_eof():
                    writer.write_eof()
                return
            writer.write(data)
            await writer.drain()

    sender = asyncio.create_task(send())
    try:
        while True:
            data = await reader.read(CHUNK)
            if not data:
                break
            await queue.put((line.departure(loop.time(), len(data)) + delay, data))
    except ConnectionError:
        pass
    await queue.put((loop.time() + delay, None))
    try:
        await sender
    except ConnectionError:
        pass


async def serve(target_port, delay, lines, client_reader, client_writer):
    try:
        server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
    except OSError:
        client_writer.close()
        return
    nodelay(client_writer)
    nodelay(server_writer)
    await asyncio.gather(
        pump(client_reader, server_writer, delay, lines[0]),
        pump(server_reader, client_writer, delay, lines[1]),
    )
    client_writer.close()
    server_writer.close()


async def main():
    port_file, target_port, delay_ms = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
    rate_mbit = float(sys.argv[4]) if len(sys.argv) > 4 else 0
    lines = (Line(rate_mbit), Line(rate_mbit))
    server = await asyncio.start_server(
        lambda r, w: serve(target_port, delay_ms / 1000.0, lines, r, w), "127.0.0.1", 0
    )
    port = server.sockets[0].getsockname()[1]
    with open(port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.replace(port_file + ".tmp", port_file)
    async with server:
        await server.serve_forever()


if __name__ == "__main__":
    asyncio.run(main())
