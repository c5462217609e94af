"""End to end: servers and networks that fail in the middle of the event request. Whatever the
fault, the service creates the event at most once, the run ends within the send's time limit and the
log says what happened. src/http/http_test.cpp pins the same rules in the process.

A fault server logs the client in and then, on the connection that carries the
event, closes (FIN), resets (RST) or goes silent at one point of the exchange.
The event goes out either on a fresh connection (the login reply closed its
own) or on the kept login connection, over http and https."""
import concurrent.futures
import os
import pathlib
import select
import shutil
import socket
import struct
import subprocess
import threading
import time

import pytest

from output import ERROR_PREFIX, error_value, log_lines
import servers

PASSWORD = "pw-secret"
PREFIX = ERROR_PREFIX + "failed to create event: statusCode="
EVENT_REPLY = b'{"id":"ev-1","success":1}'

# Where the fault strikes, in the order of the exchange.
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


class FaultServer:
    """A raw HTTP/1.1 server on 127.0.0.1 (TLS with `context`). It answers the
    login with 200 and a session cookie, closing that connection when `fresh`.
    The request after the login (the first one on the second connection when
    `fresh`, the second one on the login's connection otherwise) meets `fault`
    at `point` (one of POINTS, or "idle": 0.3 s after the login reply, whether
    a request came or not); every other request is answered, an event with 201
    and the id ev-2. With `fault` None nothing fails. `events` counts the event
    requests whose body arrived whole: the events the service created."""

    def __init__(self, fault, point, fresh=False, context=None, stray=b"", redirect=False):
        self.fault, self.point, self.fresh, self.context = fault, point, fresh, context
        self.stray = stray  # bytes sent right behind the login reply, in the same write
        # The event is first answered with a 307 to /zel/tarMesh/moved on the
        # same connection; the request after that one meets the fault.
        self.redirect = redirect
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
            close = b"Connection: close\r\n" if self.fresh else b""
            reply = b"HTTP/1.1 200 OK\r\nSet-Cookie: session=abc123\r\n" + close + b"Content-Length: %d\r\n\r\n"
            body = b""
            if self.stray:
                # The reply fills the client's first read (16 KiB, and one TLS
                # record) exactly: the stray bytes stay behind in the connection.
                body = b"x" * (16384 - len(reply % 10000))
            conn.sendall(reply % len(body) + body + self.stray)
            return None if self.fresh else unread
        if self.redirect and b"/tarMesh/events" in head.split(b"\r\n", 1)[0]:
            conn.sendall(b"HTTP/1.1 307 Temporary Redirect\r\nLocation: /zel/tarMesh/moved\r\nContent-Length: 0\r\n\r\n")
            return unread
        with self.lock:
            self.events += 1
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


def run_against(binary, server, certificates, env=None):
    """Runs a login and an event against `server`; returns (result, seconds,
    events the service created, connections it accepted)."""
    full_env = dict(os.environ, SSL_CERT_DIR=str(certificates["ca_dir"]), **(env or {}))
    start = time.monotonic()
    try:
        result = subprocess.run([binary, "-s", server.url(), "-p", PASSWORD, "-q=false", "node=r1"],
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


# What a failure adds to its cause once bytes of the request went out.
SENT = "; the request was sent, so the service may have created the event"


def failure_line(url, fault, point):
    """The log entry of a run whose event request met `fault` at `point`."""
    address = url.split("/")[2]
    in_body = point in ("after-head", "reply-body")
    cause = {
        "close": "unexpected EOF" if in_body else "server closed the connection without replying",
        "reset": f"read {address}: connection reset by peer",
        "silent": ("deadline exceeded (client time limit or cancellation while reading body)" if in_body
                   else "deadline exceeded (client time limit exceeded while awaiting headers)"),
    }[fault]
    if in_body:
        return PREFIX + "201 " + error_value(cause)
    return PREFIX + "0 " + error_value(f'Post "{url}": {cause}{SENT}')


# Whether the event reached the service whole before the fault: then it was created.
def created(point):
    return 0 if point in ("before-request", "request-head", "request-body") else 1


def test_fault_table(binary, certificates):
    cases = [(tls, fresh, fault, point)
             for tls in (False, True) for fresh in (True, False) for fault in FAULTS for point in POINTS]

    def work(case):
        tls, fresh, fault, point = case
        server = FaultServer(fault, point, fresh, tls_context(certificates) if tls else None).start()
        url = server.url() + "/tarMesh/events"
        return url, run_against(binary, server, certificates)

    failures = []
    for case, (url, (result, elapsed, events, connections)) in zip(cases, all_at_once(cases, work)):
        tls, fresh, fault, point = case
        got = (result.returncode, result.stdout, log_lines(result.stderr), events, connections)
        # No re-send: a kept connection carried login and event, a fresh one the event alone.
        want = (1, b"", [failure_line(url, fault, point)], created(point), 2 if fresh else 1)
        if got != want:
            failures.append(f"{case}: got {got}, want {want}")
        # The limit counts from the first send; the slack above it is for the
        # start of 84 programs at once on a machine with few cores.
        elif not (14.5 <= elapsed < 18 if fault == "silent" else elapsed < 5):
            failures.append(f"{case}: took {elapsed:.1f} s")
    assert failures == []


@pytest.mark.parametrize("fault, point", [("close", "after-request"), ("reset", "after-request"),
                                          ("close", "status-line"), ("reset", "status-line")])
@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_redirect_hop_on_a_kept_connection_is_not_sent_twice(binary, certificates, tls, fault, point):
    server = FaultServer(fault, point, context=tls_context(certificates) if tls else None, redirect=True).start()
    url = server.url() + "/tarMesh/moved"
    result, _, events, connections = run_against(binary, server, certificates)
    assert (result.returncode, result.stdout, log_lines(result.stderr), events, connections) == (
        1, b"", [failure_line(url, fault, point)], 1, 1)


@pytest.fixture(scope="module")
def write_delay(tmp_path_factory):
    """The LD_PRELOAD library that makes each socket write after a read wait (write_delay.c)."""
    library = tmp_path_factory.mktemp("shim") / "write_delay.so"
    source = pathlib.Path(__file__).with_name("write_delay.c")
    compiler = shutil.which("cc") or shutil.which("gcc") or shutil.which("clang")
    assert compiler, "no C compiler for the write-delay library"
    subprocess.run([compiler, "-shared", "-fPIC", "-O2", "-o", str(library), str(source), "-ldl"], check=True)
    return str(library)


def test_sent_once_more_only_when_no_byte_was_written(binary, certificates, write_delay):
    """The kept connection ends while the client is about to write the event (the
    client's writes after a read wait 0.8 s, the server ends the connection 0.3 s
    after the login reply). Reset, the write fails and nothing was written: the
    event goes once more, on a new connection. Closed (a FIN), the write goes
    into the half-closed connection: bytes were written, so no second send."""
    cases = [(tls, fault) for tls in (False, True) for fault in ("reset", "close")]

    def work(case):
        tls, fault = case
        server = FaultServer(fault, "idle", context=tls_context(certificates) if tls else None).start()
        env = {"LD_PRELOAD": write_delay, "TM_TEST_WRITE_DELAY_MS": "800"}
        return server.url() + "/tarMesh/events", run_against(binary, server, certificates, env)

    for (tls, fault), (url, (result, _, events, connections)) in zip(cases, all_at_once(cases, work)):
        got = (result.returncode, result.stdout, log_lines(result.stderr), events, connections)
        if fault == "reset":
            assert got == (0, b"ev-2\n", [], 1, 2), (tls, fault)
        else:
            assert got == (1, b"", [failure_line(url, "close", "before-request")], 0, 1), (tls, fault)


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("stray, connections", [
    (b"", 1),
    (b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\nContent-Length: 0\r\n\r\n", 2),
    (b"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\n{}", 2),
], ids=["clean", "408", "stray-reply"])
def test_connection_holding_unread_bytes_is_not_reused(binary, certificates, tls, stray, connections):
    server = FaultServer(None, None, context=tls_context(certificates) if tls else None, stray=stray).start()
    result, _, events, accepted = run_against(binary, server, certificates)
    assert (result.returncode, result.stdout, result.stderr, events, accepted) == (0, b"ev-2\n", b"", 1, connections)


class StreamServer(FaultServer):
    """Answers the login, and the event with `head` followed by `filler` over
    and over, until the client closes the connection (or 20 s have passed)."""

    def __init__(self, head, filler):
        super().__init__(None, None)
        self.head, self.filler = head, filler

    def _serve_one(self, conn, data, faulted):
        data = read_until(conn, data, b"\r\n\r\n")
        if data is None:
            return None
        head, body = data.split(b"\r\n\r\n", 1)
        if b"/tarMesh/login" in head:
            conn.sendall(b"HTTP/1.1 200 OK\r\nSet-Cookie: session=abc123\r\nContent-Length: 0\r\n\r\n")
            return body[len(b"username=u&password=") + 100:]  # the login body is short: nothing is left
        conn.sendall(self.head)
        stop = time.monotonic() + 20
        while time.monotonic() < stop:
            conn.sendall(self.filler)
        return None


@pytest.mark.parametrize("head, filler, line", [
    # Interim replies count against the reply head's limit.
    (b"", b"HTTP/1.1 102 Processing\r\nX-Pad: " + b"p" * 100 + b"\r\n\r\n",
     PREFIX + "0 " + error_value('Post "{url}": reply header fields too large: '
                                 "more than 262144 bytes in all or 102400 bytes in one line" + SENT)),
    (b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=", b"x" * 65536,
     PREFIX + "201 " + error_value("reply chunk line too large: more than 102400 bytes in one line")),
    # (the body is cut inside its JSON value: the reader reads on into the trailer)
    (b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX-Trailer: ", b"t" * 65536,
     PREFIX + "201 " + error_value("reply trailer fields too large: more than 4000 bytes in one line")),
], ids=["interim-replies", "chunk-extension", "trailer-field"])
def test_endless_reply_lines_end_at_the_line_limit(binary, certificates, head, filler, line):
    server = StreamServer(head, filler).start()
    url = server.url() + "/tarMesh/events"
    result, elapsed, _, _ = run_against(binary, server, certificates)
    assert (result.returncode, result.stdout, log_lines(result.stderr)) == (1, b"", [line.replace("{url}", url)])
    assert elapsed < 5
