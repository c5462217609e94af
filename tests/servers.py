"""What the program talks to in the end-to-end tests: scriptable HTTP(S)
servers on 127.0.0.1, the stub service (tools/stub_tarmesh.py) and token
generator scripts.

A test tells the server how to answer each request (`server.handler = ...` or
`server.route(path, reply)`) and afterwards reads what arrived
(`server.requests`). Servers run in a thread, listen on a free port and stop
when the fixture ends, or by themselves after a few minutes at the latest.
"""
import contextlib
import gzip as gzip_module
import http.server
import json
import os
import pathlib
import random
import re
import signal
import socket
import ssl
import subprocess
import sys
import threading
import time
import urllib.parse
from dataclasses import dataclass, field

ROOT = pathlib.Path(__file__).resolve().parent.parent


@dataclass
class Request:
    method: str
    path: str
    headers: list  # [(name, value)] in the order received
    body: bytes
    peer: int = 0  # the client's port: requests on one connection share it

    def header(self, name, default=None):
        for key, value in self.headers:
            if key.lower() == name.lower():
                return value
        return default

    def header_names(self):
        return [key.lower() for key, _ in self.headers]


@dataclass
class Reply:
    status: int = 200
    body: bytes = b""
    headers: list = field(default_factory=list)  # [(name, value)]
    delay: float = 0.0  # seconds to wait before the status line
    trickle: float = 0.0  # seconds to wait between body bytes
    gzip: bool = False  # compress the body, with Content-Encoding: gzip
    raw: bytes = None  # written as is instead of a composed reply
    content_length: str = None  # Content-Length value to send instead of the real one
    hang_after_body: float = 0.0  # keep the connection open this long after the body
    one_write: bool = False  # head and body in one write, as most servers send a small reply
    raw_body: bytes = None  # the body bytes as they go out (no compression applied)

    def encoded_body(self):
        if self.raw_body is not None:
            return self.raw_body
        return gzip_module.compress(self.body) if self.gzip else self.body


def json_reply(status, text, headers=()):
    return Reply(status=status, body=text.encode(), headers=[("Content-Type", "application/json"), *headers])


def serve_tarmesh(server, login=None, event=None, base="/zel"):
    """Scripts a tarMesh service under `base`: a login that sets a session
    cookie and an event reply with an id, unless the test says otherwise.
    Returns the base address."""
    server.route(base + "/tarMesh/login", login or Reply(200, headers=[("Set-Cookie", "session=abc123; HttpOnly")]))
    server.route(base + "/tarMesh/events", event or json_reply(201, '{"id":"ev-1","success":1}'))
    return server.url(base)


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):  # keep test output quiet
        pass

    def _serve(self):
        length = int(self.headers.get("Content-Length") or 0)
        body = self.rfile.read(length) if length else b""
        request = Request(self.command, self.path, list(self.headers.items()), body, self.client_address[1])
        server = self.server.owner
        with server.lock:
            server.requests.append(request)
        reply = server.reply_for(request)
        if reply is None:
            self.close_connection = True
            return
        try:
            self._write(reply)
        except (BrokenPipeError, ConnectionResetError):
            self.close_connection = True  # the client stopped reading, as it may

    def _write(self, reply):
        if reply.delay:
            time.sleep(reply.delay)
        if reply.raw is not None:
            self.wfile.write(reply.raw)
            self.wfile.flush()
            self.close_connection = True
            return
        body = reply.encoded_body()
        self.send_response_only(reply.status)
        names = {name.lower() for name, _ in reply.headers}
        for name, value in reply.headers:
            self.send_header(name, value)
        if reply.gzip and "content-encoding" not in names:
            self.send_header("Content-Encoding", "gzip")
        if "content-length" not in names:
            length = reply.content_length if reply.content_length is not None else str(len(body))
            self.send_header("Content-Length", length)
        if reply.one_write:
            self._headers_buffer.append(b"\r\n" + body)
            self.flush_headers()
            return
        self.end_headers()
        self.wfile.flush()
        if reply.trickle:
            for i in range(len(body)):
                self.wfile.write(body[i : i + 1])
                self.wfile.flush()
                time.sleep(reply.trickle)
        else:
            self.wfile.write(body)
            self.wfile.flush()
        if reply.hang_after_body:
            time.sleep(reply.hang_after_body)

    do_GET = do_POST = do_PUT = do_HEAD = _serve


class _ThreadingServer(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True


class ScriptedServer:
    """An HTTP server on 127.0.0.1; with `tls_context` it speaks HTTPS."""

    def __init__(self, tls_context=None, lifetime=300):
        self.requests = []
        self.lock = threading.Lock()
        self.routes = {}
        self.handler = None
        self.httpd = _ThreadingServer(("127.0.0.1", 0), _Handler)
        self.httpd.owner = self
        if tls_context is not None:
            self.httpd.socket = tls_context.wrap_socket(self.httpd.socket, server_side=True)
        self.port = self.httpd.server_address[1]
        self.scheme = "https" if tls_context is not None else "http"
        self.thread = threading.Thread(target=self.httpd.serve_forever, kwargs={"poll_interval": 0.05}, daemon=True)
        # A server left behind by a broken test still goes away.
        self.watchdog = threading.Timer(lifetime, self.stop)
        self.watchdog.daemon = True

    def start(self):
        self.thread.start()
        self.watchdog.start()
        return self

    def stop(self):
        self.watchdog.cancel()
        self.httpd.shutdown()
        self.httpd.server_close()

    def url(self, path="", host="127.0.0.1"):
        return f"{self.scheme}://{host}:{self.port}{path}"

    def route(self, path, reply):
        """Answers requests for `path` with `reply`: a Reply, a list of Replies
        (one per request, the last repeated) or a function of the Request."""
        self.routes[path] = reply

    def reply_for(self, request):
        path = request.path.split("?", 1)[0]
        answer = self.routes.get(path, self.handler)
        if answer is None:
            return Reply(404, b"not found")
        if callable(answer):
            return answer(request)
        if isinstance(answer, list):
            return answer.pop(0) if len(answer) > 1 else answer[0]
        return answer

    def paths(self):
        return [request.path for request in self.requests]


def _openssl(*args):
    subprocess.run(["openssl", *map(str, args)], check=True, capture_output=True)


def make_certificates(directory):
    """Creates a test CA and a certificate for localhost/127.0.0.1 signed by it,
    plus a self-signed certificate for another name. Returns a dict of paths;
    "ca_dir" is a hashed directory fit for SSL_CERT_DIR."""
    directory = pathlib.Path(directory)
    paths = {
        "ca_key": directory / "ca.key",
        "ca_cert": directory / "ca.pem",
        "key": directory / "server.key",
        "cert": directory / "server.pem",
        "self_key": directory / "self.key",
        "self_cert": directory / "self.pem",
        "ca_dir": directory / "trusted",
    }

    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-keyout", paths["ca_key"], "-out", paths["ca_cert"], "-subj", "/CN=tarmesh test CA",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign")
    csr = directory / "server.csr"
    _openssl("req", "-newkey", "rsa:2048", "-nodes", "-keyout", paths["key"], "-out", csr,
             "-subj", "/CN=localhost")
    extensions = directory / "server.ext"
    extensions.write_text("subjectAltName=DNS:localhost,IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", csr, "-CA", paths["ca_cert"], "-CAkey", paths["ca_key"],
             "-CAcreateserial", "-days", "3650", "-out", paths["cert"], "-extfile", extensions)
    _openssl("req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "3650",
             "-keyout", paths["self_key"], "-out", paths["self_cert"], "-subj", "/CN=elsewhere.invalid",
             "-addext", "subjectAltName=DNS:elsewhere.invalid")
    paths["ca_dir"].mkdir()
    os.symlink(paths["ca_cert"], paths["ca_dir"] / "ca.pem")
    _openssl("rehash", paths["ca_dir"])
    return paths


CA_EXTENSIONS = "basicConstraints=critical,CA:TRUE\nkeyUsage=critical,keyCertSign,cRLSign\n"


def issue_certificate(directory, name, subject, extensions, issuer=None, days=3650):
    """Creates `name`.key (an EC P-256 key, quick to make) and `name`.pem in
    `directory`: a certificate for `subject` ("/CN=...") with `extensions`
    (lines of an openssl extension file), signed by `issuer` (a dict with
    "cert" and "key", as this returns) or else by its own key. With `days` -1
    it ends a day before it begins, the moment it was made: expired whenever
    it is checked. Returns {"cert": path, "key": path}."""
    directory = pathlib.Path(directory)
    paths = {"key": directory / f"{name}.key", "cert": directory / f"{name}.pem"}
    csr, extension_file = directory / f"{name}.csr", directory / f"{name}.ext"
    extension_file.write_text(extensions)
    _openssl("req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", paths["key"], "-out", csr, "-subj", subject)
    signer = ["-CA", issuer["cert"], "-CAkey", issuer["key"]] if issuer else ["-signkey", paths["key"]]
    _openssl("x509", "-req", "-in", csr, *signer, "-set_serial", random.getrandbits(63), "-days", days,
             "-extfile", extension_file, "-out", paths["cert"])
    return paths


def tls_context(cert, key, alpn=None):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    if alpn:
        context.set_alpn_protocols(alpn)
    return context


def free_port():
    """A port on 127.0.0.1 that nothing listens on (for refused connections)."""
    return free_ports(1)[0]


def free_ports(count):
    """`count` different ports on 127.0.0.1 that nothing listens on: all are
    held at once while they are chosen, so none comes out twice."""
    sockets = [socket.socket() for _ in range(count)]
    try:
        for s in sockets:
            s.bind(("127.0.0.1", 0))
        return [s.getsockname()[1] for s in sockets]
    finally:
        for s in sockets:
            s.close()


def accepting_service(server):
    """Routes a service under /base that accepts the login and answers each event
    with 201 and the id "ev-7"; returns the base address."""
    server.route("/base/tarMesh/login", Reply(200))
    server.route("/base/tarMesh/events", json_reply(201, '{"id":"ev-7"}'))
    return server.url("/base")


def token_generator(directory, shell_line, name="issue_ticket.pl"):
    """An executable script `name` in `directory` that runs `shell_line`; returns its path."""
    script = pathlib.Path(directory) / name
    script.write_text(f"#!/bin/sh\n{shell_line}\n")
    script.chmod(0o755)
    return str(script)


def set_parent_death_signal():
    """Runs in a child before exec: it gets SIGTERM if the test process dies
    without stopping it, so no server outlives a killed test run."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def stub_command(log, *options, password):
    """The command line of the stub service with its request log at `log`."""
    return [sys.executable, str(ROOT / "tools" / "stub_tarmesh.py"), "--password", password, "--log", str(log),
            *options]


@dataclass(frozen=True)
class Stub:
    """A running stub service: its base address and its request log."""
    base: str
    log: pathlib.Path

    @property
    def port(self):
        return urllib.parse.urlsplit(self.base).port

    def requests(self):
        """What the stub logged so far, one dict per request."""
        if not self.log.exists():
            return []
        return [json.loads(line) for line in self.log.read_text().splitlines()]

    def events_since(self, count):
        """The bodies of the event requests after the first `count` requests."""
        return [entry["body"] for entry in self.requests()[count:] if entry["path"].endswith("/tarMesh/events")]


@contextlib.contextmanager
def running_stub(log, *options, password):
    """The stub service on 127.0.0.1 with its request log at `log`, started and
    stopped (it must stop cleanly); yields a Stub."""
    stub = subprocess.Popen(stub_command(log, *options, password=password), stdin=subprocess.DEVNULL,
                            stdout=subprocess.PIPE, text=True, preexec_fn=set_parent_death_signal)
    try:
        first = stub.stdout.readline()
        assert re.fullmatch(r"listening on https?://127\.0\.0\.1:\d+\S*\n", first), first
        yield Stub(first.split()[-1], pathlib.Path(log))
    finally:
        stub.send_signal(signal.SIGTERM)
        stub.stdout.close()
        assert stub.wait(timeout=10) == 0
