#!/usr/bin/env python3
"""A TCP proxy on 127.0.0.1 that delivers every chunk it reads, in either
direction, a fixed time after it arrived (default 10 ms): a link with that
one-way delay, whatever the chunks' sizes. Prints "listening on PORT".

Each direction of a connection has a reading thread and a delivering thread
that sleeps until a chunk is due (a timer of the kernel, precise to a few tens
of microseconds; an event loop's timers are rounded up to whole milliseconds,
which added more than a millisecond to every round trip).

    delay_proxy.py UPSTREAM_PORT [--delay SECONDS] [--lifetime SECONDS] [--echo]

--echo: no upstream; every chunk comes back to its sender after the delay both
ways (a round trip of twice the delay), for measuring the proxy itself.
"""
import argparse
import collections
import socket
import sys
import threading
import time


class Link:
    """One direction: chunks read from `source` are written to `target` `delay` seconds later."""

    def __init__(self, source, target, delay, done=lambda: None):
        self.source, self.target, self.delay, self.done = source, target, delay, done
        self.queue = collections.deque()
        self.ready = threading.Condition()

    def start(self):
        threading.Thread(target=self.read, daemon=True).start()
        threading.Thread(target=self.deliver, daemon=True).start()

    def read(self):
        while True:
            try:
                data = self.source.recv(65536)
            except OSError:
                data = b""
            with self.ready:
                self.queue.append((time.monotonic() + self.delay, data))
                self.ready.notify()
            if not data:
                return

    def deliver(self):
        try:
            self.deliver_all()
        finally:
            self.done()

    def deliver_all(self):
        while True:
            with self.ready:
                while not self.queue:
                    self.ready.wait()
                due, data = self.queue.popleft()
            wait = due - time.monotonic()
            if wait > 0:
                time.sleep(wait)
            try:
                if not data:
                    self.target.shutdown(socket.SHUT_WR)
                    return
                self.target.sendall(data)
            except OSError:
                return


def no_delay(sock):
    sock.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return sock


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("upstream", type=int, nargs="?")
    parser.add_argument("--delay", type=float, default=0.010)
    parser.add_argument("--lifetime", type=float, default=600)
    parser.add_argument("--echo", action="store_true")
    args = parser.parse_args()
    if args.upstream is None and not args.echo:
        parser.error("an upstream port or --echo is needed")

    listener = socket.create_server(("127.0.0.1", 0), backlog=128)
    print(f"listening on {listener.getsockname()[1]}", flush=True)

    def accept():
        while True:
            client, _ = listener.accept()
            no_delay(client)
            if args.echo:
                Link(client, client, 2 * args.delay, client.close).start()
                continue
            try:
                upstream = no_delay(socket.create_connection(("127.0.0.1", args.upstream)))
            except OSError:
                client.close()
                continue
            ended = []

            def done(ended=ended, sockets=(client, upstream)):
                ended.append(True)  # atomic; the second direction to end closes both
                if len(ended) == 2:
                    for sock in sockets:
                        sock.close()

            Link(client, upstream, args.delay, done).start()
            Link(upstream, client, args.delay, done).start()

    threading.Thread(target=accept, daemon=True).start()
    # Stops by itself, so a benchmark that breaks leaves nothing behind.
    time.sleep(args.lifetime)


if __name__ == "__main__":
    try:
        main()
    except KeyboardInterrupt:
        sys.exit(0)
