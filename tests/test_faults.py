"""End to end: servers and networks that fail in the middle of the event request. Whatever the
fault, the service creates the event at most once, the run ends within the send's time limit and the
log says what happened. src/http/http_test.cpp pins the same rules in the process.

A fault server logs the client in and then, on the connection that carries the
event, closes (FIN), resets (RST) or goes silent at one point of the exchange.
The event goes out either on a fresh connection (the login reply closed its
own) or on the kept login connection, over http and https."""
import pathlib
import shutil
import subprocess
import time

import pytest

from output import event_failure, log_lines
from raw_server import FAULTS, POINTS, FaultServer, all_at_once, read_until, run_against, tls_context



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
        return event_failure(201, cause)
    return event_failure(0, f'Post "{url}": {cause}{SENT}')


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
def write_delay(binary, tmp_path_factory):
    """The LD_PRELOAD library that makes each socket write after a read wait (write_delay.c).
    A static program (the standalone build's) loads no library: its transport is the default
    build's, whose run of this test stands for both."""
    if "INTERP" not in subprocess.run(["readelf", "--program-headers", binary], check=True, capture_output=True,
                                      text=True).stdout:
        pytest.skip("a static program takes no LD_PRELOAD library")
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
     event_failure(0, 'Post "{url}": reply header fields too large: '
                   "more than 262144 bytes in all or 102400 bytes in one line" + SENT)),
    (b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n5;ext=", b"x" * 65536,
     event_failure(201, "reply chunk line too large: more than 102400 bytes in one line")),
    # (the body is cut inside its JSON value: the reader reads on into the trailer)
    (b"HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n1\r\n{\r\n0\r\nX-Trailer: ", b"t" * 65536,
     event_failure(201, "reply trailer fields too large: more than 4000 bytes in one line")),
], ids=["interim-replies", "chunk-extension", "trailer-field"])
def test_endless_reply_lines_end_at_the_line_limit(binary, certificates, head, filler, line):
    server = StreamServer(head, filler).start()
    url = server.url() + "/tarMesh/events"
    result, elapsed, _, _ = run_against(binary, server, certificates)
    assert (result.returncode, result.stdout, log_lines(result.stderr)) == (1, b"", [line.replace("{url}", url)])
    assert elapsed < 5
