#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that delivers every chunk it reads, in either
direction, a fixed time after it arrived (default 10 ms): a link with that
one-way delay, whatever the chunks' sizes. Prints "listening on PORT".

    delay_proxy.py UPSTREAM_PORT [--delay SECONDS] [--lifetime SECONDS]
"""
import argparse
import asyncio
import socket
import sys


async def pipe(reader, writer, delay):
    loop = asyncio.get_running_loop()
    queue = asyncio.Queue()

    async def deliver():
        while True:
            due, data = await queue.get()
            if data is None:
                break
            wait = due - loop.time()
            if wait > 0:
                await asyncio.sleep(wait)
            writer.write(data)
            await writer.drain()
        try:
            writer.write_eof()
        except OSError:
            pass

    sender = asyncio.create_task(deliver())
    try:
        while True:
            data = await reader.read(65536)
            queue.put_nowait((loop.time() + delay, data or None))
            if not data:
                break
    except OSError:
        queue.put_nowait((loop.time() + delay, None))
    try:
        await sender
    except OSError:
        pass


async def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream", type=int)
    parser.add_argument("--delay", type=float, default=0.010)
    parser.add_argument("--lifetime", type=float, default=600)
    args = parser.parse_args()

    async def handle(client_reader, client_writer):
        client_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        upstream_reader, upstream_writer = await asyncio.open_connection("127.0.0.1", args.upstream)
        upstream_writer.get_extra_info("socket").setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        await asyncio.gather(pipe(client_reader, upstream_writer, args.delay),
                             pipe(upstream_reader, client_writer, args.delay), return_exceptions=True)
        for writer in (client_writer, upstream_writer):
            writer.close()

    server = await asyncio.start_server(handle, "127.0.0.1", 0)
    print(f"listening on {server.sockets[0].getsockname()[1]}", flush=True)
    # Stops by itself, so a benchmark that breaks leaves nothing behind.
    await asyncio.sleep(args.lifetime)


if __name__ == "__main__":
    try:
        asyncio.run(main())
    except KeyboardInterrupt:
        sys.exit(0)
