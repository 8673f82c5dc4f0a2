#!/usr/bin/env python3
"""A TCP relay on 127.0.0.1 that delays every piece of data by a fixed time in each direction,
for measuring a client over a link with a round-trip time (twice the delay) where netem is not
available. Order is kept and throughput is not limited beyond what the relay can copy.

    delay_relay.py LISTEN_PORT TARGET_PORT DELAY_MS [PORT_FILE]

LISTEN_PORT 0 takes an ephemeral port; the chosen port is written to PORT_FILE (or printed).
"""
import asyncio
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def feed():
        while True:
            data = await reader.read(1 << 18)
            await queue.put((loop.time() + delay, data))
            if not data:
                return

    async def drain():
        while True:
            due, data = await queue.get()
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            if not data:
                try:
                    writer.write_eof()
                except OSError:
                    pass
                return
            writer.write(data)
            await writer.drain()

    try:
        await asyncio.gather(feed(), drain())
    except (ConnectionError, OSError):
        pass
    finally:
        writer.close()


async def main():
    listen_port, target_port, delay = int(sys.argv[1]), int(sys.argv[2]), int(sys.argv[3]) / 1000

    async def handle(client_reader, client_writer):
        try:
            server_reader, server_writer = await asyncio.open_connection("127.0.0.1", target_port)
        except OSError:
            client_writer.close()
            return
        await asyncio.gather(pipe(client_reader, server_writer, delay),
                             pipe(server_reader, client_writer, delay))

    server = await asyncio.start_server(handle, "127.0.0.1", listen_port)
    port = server.sockets[0].getsockname()[1]
    if len(sys.argv) > 4:
        with open(sys.argv[4] + ".tmp", "w") as f:
            f.write(str(port))
        import os
        os.replace(sys.argv[4] + ".tmp", sys.argv[4])
    else:
        print(port, flush=True)
    async with server:
        await server.serve_forever()


asyncio.run(main())
