"""A raw HTTP/1.1 server on 127.0.0.1 that answers with exact bytes, and how to run the program
against it. Unlike servers.ScriptedServer, which composes every reply through Python's HTTP
server, this one writes what a test gives it byte for byte, closes, resets or goes silent at a
chosen point, and counts the connections it accepted and the events it received.

test_faults.py strikes the exchange with faults; test_framing.py sends replies framed in ways the
program must read, or refuse, exactly."""
import concurrent.futures
import os
import select
import socket
import ssl
import struct
import subprocess
import threading
import time

import servers

PASSWORD = "pw-secret"
EVENT_REPLY = b'{"id":"ev-1","success":1}'

# Where a fault strikes, in the order of the exchange.
POINTS = ["before-request", "request-head", "request-body", "after-request", "status-line", "after-head",
          "reply-body"]
FAULTS = ["close", "reset", "silent"]


def read_until(conn, data, marker, size=65536):
    """Reads from `conn` onto `data` until `marker` is in it; None when the
    connection ends first."""
    while marker not in data:
        chunk = conn.recv(size)
        if not chunk:
            return None
        data += chunk
    return data


def end_in_order(conn):
    """Ends a connection cleanly: a TLS close_notify, a FIN, then reads until
    the client closes, so that the kernel never answers with a reset."""
    try:
        if isinstance(conn, ssl.SSLSocket):
            conn = conn.unwrap()
        conn.shutdown(socket.SHUT_WR)
        while conn.recv(65536):
            pass
    except OSError:  # the client closed first, or without a close_notify
        pass


class FaultServer:
    """A raw HTTP/1.1 server on 127.0.0.1 (TLS with `context`). It answers the
    login with 200 and a session cookie, closing that connection when `fresh`.
    The request after the login (the first one on the second connection when
    `fresh`, the second one on the login's connection otherwise) meets `fault`
    (one of FAULTS) at `point` (one of POINTS, or "idle": 0.3 s after the login
    reply, whether a request came or not); every other request is answered, an
    event with 201 and the id ev-2. With `fault` None nothing fails. `events`
    counts the event requests whose body arrived whole: the events the service
    created.

    `login` and `event`, when given, are the exact bytes of the login reply and
    of the event reply. After `event` the connection ends in order (the reply
    may be one read to the close); after `login` it ends so, half a second
    later, when `stray` bytes followed the reply, and is kept otherwise."""

    def __init__(self, fault, point, fresh=False, context=None, stray=b"", redirect=False, login=None, event=None):
        self.fault, self.point, self.fresh, self.context = fault, point, fresh, context
        self.stray = stray  # bytes sent right behind the login reply, in the same write
        # The event is first answered with a 307 to /zel/tarMesh/moved on the
        # same connection; the request after that one meets the fault.
        self.redirect = redirect
        self.login, self.event = login, event
        self.events = 0
        self.connections = 0
        self.lock = threading.Lock()
        self.stopping = threading.Event()
        self.listener = socket.create_server(("127.0.0.1", 0))
        self.port = self.listener.getsockname()[1]
        self.thread = threading.Thread(target=self._accept, daemon=True)

    def start(self):
        self.thread.start()
        return self

    def stop(self):
        self.stopping.set()
        self.listener.close()

    def url(self):
        return f"{'https' if self.context else 'http'}://127.0.0.1:{self.port}/zel"

    def _accept(self):
        self.listener.settimeout(0.2)
        deadline = time.monotonic() + 60  # a server left behind goes away by itself
        while not self.stopping.is_set() and time.monotonic() < deadline:
            try:
                raw, _ = self.listener.accept()
            except OSError:
                continue
            with self.lock:
                self.connections += 1
                number = self.connections
            threading.Thread(target=self._serve, args=(raw, number), daemon=True).start()

    def _serve(self, conn, number):
        try:
            conn.settimeout(20)
            if self.context is not None:
                conn = self.context.wrap_socket(conn, server_side=True)
            unread = b""
            for index in range(1, 100):
                target = (2, 1) if self.fresh else (1, 3 if self.redirect else 2)
                faulted = self.fault is not None and (number, index) == target
                unread = self._serve_one(conn, unread, faulted)
                if unread is None:
                    return
        except OSError:  # ssl.SSLError is one
            pass
        finally:
            conn.close()

    def _serve_one(self, conn, data, faulted):
        """Serves one request; returns the bytes read beyond it, or None once
        the connection is done."""
        if faulted and self.point == "idle":
            # The kept connection ends while the client is about to use it.
            time.sleep(0.3)
            return self._strike(conn)
        if faulted and self.point == "before-request":
            # The request has arrived; not a byte of it is read.
            if not data and not (self.context and conn.pending()):
                select.select([conn], [], [], 20)
            return self._strike(conn)
        data = read_until(conn, data, b"\r\n", 1 if faulted else 65536)
        if data is None:
            return None
        if faulted and self.point == "request-head":
            return self._strike(conn)  # only the request line was read
        data = read_until(conn, data, b"\r\n\r\n")
        if data is None:
            return None
        head, body = data.split(b"\r\n\r\n", 1)
        length = 0
        for line in head.split(b"\r\n")[1:]:
            name, _, value = line.partition(b":")
            if name.strip().lower() == b"content-length":
                length = int(value.strip())
        wanted = length // 2 if faulted and self.point == "request-body" else length
        while len(body) < wanted:
            chunk = conn.recv(wanted - len(body))
            if not chunk:
                return None
            body += chunk
        if wanted < length:
            return self._strike(conn)
        unread = body[length:]
        if b"/tarMesh/login" in head.split(b"\r\n", 1)[0]:
            return self._answer_login(conn, unread)
        if self.redirect and b"/tarMesh/events" in head.split(b"\r\n", 1)[0]:
            conn.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /zel/tarMesh/moved\r\nContent-Length: 0\r\n\r\n")
            return unread
        with self.lock:
            self.events += 1
        if self.event is not None:
            conn.sendall(self.event)
            end_in_order(conn)
            return None
        reply_head = (b"HTTP/1.1 201 Created\r\nContent-Type: application/json\r\n"
                      b"Content-Length: %d\r\n\r\n" % len(EVENT_REPLY))
        if not faulted:
            conn.sendall(reply_head + EVENT_REPLY.replace(b"ev-1", b"ev-2"))
            return unread
        sent = {"after-request": b"", "status-line": b"HTTP/1.1 201 Cre", "after-head": reply_head,
                "reply-body": reply_head + EVENT_REPLY[:10]}[self.point]
        if sent:
            conn.sendall(sent)
        return self._strike(conn)

    def _answer_login(self, conn, unread):
        if self.login is not None:
            conn.sendall(self.login + self.stray)
            if self.stray:
                # Late enough that a client judging the connection by its
                # socket alone (no FIN yet) would have sent the event on it.
                time.sleep(0.5)
                end_in_order(conn)
                return None
            return unread
        close = b"Connection: close\r\n" if self.fresh else b""
        reply = b"HTTP/1.1 200 OK\r\nSet-Cookie: session=abc123\r\n" + close + b"Content-Length: %d\r\n\r\n"
        body = b""
        if self.stray:
            # The reply fills the client's first read (16 KiB, and one TLS
            # record) exactly: the stray bytes stay behind in the connection.
            body = b"x" * (16384 - len(reply % 10000))
        conn.sendall(reply % len(body) + body + self.stray)
        return None if self.fresh else unread

    def _strike(self, conn):
        """Ends the exchange as the fault says; returns None (the connection is done)."""
        if self.fault == "silent":
            self.stopping.wait(20)
        elif self.fault == "reset":
            time.sleep(0.2)  # what was written reaches the client before the reset
            conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
        else:
            # A FIN (over TLS without a close_notify, as a process that dies
            # sends it); then read on until the client closes, so that the
            # kernel never answers with a reset.
            conn.shutdown(socket.SHUT_WR)
            try:
                while conn.recv(65536):
                    pass
            except OSError:
                pass
        return None


def tls_context(certificates):
    return servers.tls_context(certificates["cert"], certificates["key"])


def run_against(binary, server, certificates, env=None, args=("-p", PASSWORD)):
    """Runs the program with `args` (by default a login and an event) against
    `server`, which it stops; returns (result, seconds, events the service
    created, connections it accepted)."""
    full_env = dict(os.environ, SSL_CERT_DIR=str(certificates["ca_dir"]), **(env or {}))
    start = time.monotonic()
    try:
        result = subprocess.run([binary, "-s", server.url(), *args, "-q=false", "node=r1"],
                                stdin=subprocess.DEVNULL, capture_output=True, env=full_env, timeout=40)
        elapsed = time.monotonic() - start
        time.sleep(0.05)  # the server thread counts what it read
        with server.lock:
            return result, elapsed, server.events, server.connections
    finally:
        server.stop()


def all_at_once(cases, work):
    """Runs work(case) for every case on threads of its own (the silent ones
    wait for the time limit: side by side it is waited for once)."""
    with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
        return list(pool.map(work, cases))
