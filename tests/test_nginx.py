"""End to end through a real reverse proxy: nginx on 127.0.0.1 in front of the
stub service, as users run the service. nginx decides when a kept connection
closes, chunks and compresses replies and answers redirects itself; whatever it
does, the event reaches the service once and the run reports it.

One nginx serves the whole module, one server block per row of the table; each
test starts its own stub service and reloads nginx to point at it, so every
test reads a fresh request log and the first id."""
import contextlib
import dataclasses
import http.client
import json
import os
import pathlib
import shutil
import signal
import subprocess
import sys
import tempfile
import time

import pytest

from servers import free_port

ROOT = pathlib.Path(__file__).resolve().parent.parent
LOGIN = "/zel/tarMesh/login"
EVENTS = "/zel/tarMesh/events"
CREATED = "/zel/tarMesh/created"  # where the redirecting rows send the event: under the cookie's path
PASSWORD = "pw-secret"
EVENT = ("node=router1", "severity=3")
EVENT_BODY = '{"node":"router1","severity":3}'
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"

# One line per request: the server block's port, the connection's serial
# number, what was asked and what nginx made of the reply.
LOG_FORMAT = ("$server_port $connection $request_method $request_uri $status "
              "$sent_http_content_encoding $sent_http_transfer_encoding")

PLAIN = ("-", "-")  # no Content-Encoding, no Transfer-Encoding: a Content-Length

# Server block directives, and what the event's requests then look like in the
# access log: (path, status, Content-Encoding, Transfer-Encoding).
ONE_REQUEST_PER_CONNECTION = "keepalive_requests 1;"
GZIP = "gzip on; gzip_types application/json text/plain; gzip_min_length 0;"
# Rewriting a reply drops its length, so nginx chunks it.
REWRITE = "sub_filter_types application/json text/plain; sub_filter evt- evt-;"
CHUNKED_EVENT = ((EVENTS, 201, "-", "chunked"),)
REDIRECT = f"location = {EVENTS} {{ return 307 {CREATED}; }} location = {CREATED} {{ proxy_pass http://stub{EVENTS}; }}"
REDIRECTED_EVENT = ((EVENTS, 307, *PLAIN), (CREATED, 201, *PLAIN))


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    directives: str = ""  # the server block's own directives
    tls: bool = False
    trust: str = "ca_cert"  # the certificate file SSL_CERT_FILE names
    login_reply: tuple = PLAIN  # (Content-Encoding, Transfer-Encoding) of the login reply
    event_hops: tuple = ((EVENTS, 201, *PLAIN),)  # the event's requests: (path, status, encodings)
    # True: nginx keeps the connection and every request of the run goes on the
    # first one; False: nginx closes it after each reply; None: either.
    kept: bool = True
    created: bool = True  # the run creates its event


ROWS = [
    Row("http"),
    Row("https", tls=True),
    Row("keepalive_requests_1", ONE_REQUEST_PER_CONNECTION, kept=False),
    Row("https_keepalive_requests_1", ONE_REQUEST_PER_CONNECTION, tls=True, kept=False),
    # nginx compresses only 200, 403 and 404 replies: the login reply, not the 201 of the event.
    Row("gzip", GZIP, login_reply=("gzip", "chunked")),
    Row("chunked", REWRITE, login_reply=("-", "chunked"), event_hops=CHUNKED_EVENT),
    # Unbuffered, nginx passes each piece on as it comes: the end of the login
    # reply may come after its head, and a reply not complete by then closes its
    # connection rather than leave it for the event.
    Row("unbuffered_gzip_chunked", "proxy_buffering off; " + GZIP + REWRITE, login_reply=("gzip", "chunked"),
        event_hops=CHUNKED_EVENT, kept=None),
    Row("redirect_307", REDIRECT, event_hops=REDIRECTED_EVENT),
    Row("https_redirect_307", REDIRECT, tls=True, event_hops=REDIRECTED_EVENT),
    Row("keepalive_requests_1_redirect_307", ONE_REQUEST_PER_CONNECTION + REDIRECT, kept=False,
        event_hops=REDIRECTED_EVENT),
    # Verification is on by default: a certificate the trust store does not vouch for sends nothing.
    Row("https_untrusted", tls=True, trust="self_cert", event_hops=(), created=False),
]


def set_parent_death_signal():
    """Runs in the child before exec: it gets SIGTERM if the test process dies
    without stopping it, so no server outlives a killed test run."""
    import ctypes

    ctypes.CDLL(None, use_errno=True).prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


def alive_children(pid):
    children = set()
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            stat = pathlib.Path("/proc", entry, "stat").read_text()
        except OSError:
            continue
        state, parent = stat.rsplit(")", 1)[1].split()[:2]
        if int(parent) == pid and state not in "ZX":
            children.add(int(entry))
    return children


class Nginx:
    """nginx with a generated configuration in a temporary directory of its own
    (pid file, logs, temporary files), in the foreground as our child: one
    server block per row on a free port, and a control block that answers the
    configuration's generation. `point_at` reloads it in front of another stub."""

    def __init__(self, directory, certificates):
        self.directory = pathlib.Path(directory)
        self.certificates = certificates
        self.generation = 0
        self.stub_port = free_port()  # nothing listens there until a test points nginx at its stub
        self.process = None

    def config(self):
        d = self.directory
        # As root, nginx would hand its workers to "nobody", who may not enter the temporary directory.
        user = "user root;" if os.geteuid() == 0 else ""
        temp_paths = " ".join(f"{kind}_temp_path {d}/{kind};" for kind in ["client_body", "proxy", "fastcgi",
                                                                           "uwsgi", "scgi"])
        blocks = [f"""
  server {{
    listen 127.0.0.1:{self.control_port};
    access_log off;
    location = /generation {{ return 200 "{self.generation}"; }}
  }}"""]
        for row in ROWS:
            tls = ""
            if row.tls:
                tls = (f" ssl; ssl_certificate {self.certificates['cert']};"
                       f" ssl_certificate_key {self.certificates['key']}")
            blocks.append(f"""
  server {{
    listen 127.0.0.1:{self.ports[row.name]}{tls};
    {row.directives}
    location / {{ proxy_pass http://stub; }}
  }}""")
        return f"""daemon off;
master_process on;
worker_processes 1;
{user}
pid {d}/nginx.pid;
lock_file {d}/nginx.lock;
error_log {d}/error.log notice;
events {{ worker_connections 256; }}
http {{
  log_format rows '{LOG_FORMAT}';
  access_log {self.access_log()} rows;
  {temp_paths}
  upstream stub {{ server 127.0.0.1:{self.stub_port}; }}
{"".join(blocks)}
}}
"""

    def access_log(self, generation=None):
        return self.directory / f"access-{self.generation if generation is None else generation}.log"

    def write_config(self):
        (self.directory / "nginx.conf").write_text(self.config())

    def start(self, attempts=5):
        for _ in range(attempts):
            self.control_port = free_port()
            self.ports = {row.name: free_port() for row in ROWS}
            self.write_config()
            self.process = subprocess.Popen(
                [NGINX, "-p", f"{self.directory}/", "-c", str(self.directory / "nginx.conf"),
                 "-e", str(self.directory / "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=set_parent_death_signal)
            if self.wait_for_generation(0):
                return self
            self.stop()
            if "Address already in use" not in self.errors():
                break  # a free port taken in between is worth another try; nothing else is
        pytest.fail(f"nginx did not start:\n{self.errors()}")

    def errors(self):
        try:
            return (self.directory / "error.log").read_text()
        except OSError:
            return ""

    def generation_served(self):
        connection = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=2)
        try:
            connection.request("GET", "/generation")
            return int(connection.getresponse().read())
        except (OSError, ValueError, http.client.HTTPException):
            return None
        finally:
            connection.close()

    def wait_for_generation(self, generation, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            if self.generation_served() == generation:
                return True
            time.sleep(0.01)
        return False

    def point_at(self, stub_port):
        """Reloads the configuration with the stub at `stub_port` behind every
        row, and waits until only workers of the new configuration are left."""
        old_workers = alive_children(self.process.pid)
        self.generation += 1
        self.stub_port = stub_port
        self.write_config()
        self.process.send_signal(signal.SIGHUP)
        deadline = time.monotonic() + 10
        while alive_children(self.process.pid) & old_workers and time.monotonic() < deadline:
            time.sleep(0.01)
        if alive_children(self.process.pid) & old_workers or not self.wait_for_generation(self.generation):
            pytest.fail(f"nginx did not take generation {self.generation}:\n{self.errors()}")

    def url(self, row):
        return f"{'https' if row.tls else 'http'}://127.0.0.1:{self.ports[row.name]}/zel"

    def requests(self, row, expected, timeout=5):
        """The access log lines of `row`'s server block in this generation as
        (connection, method, path, status, Content-Encoding, Transfer-Encoding),
        connections numbered from 1 in the order they appear. nginx writes a
        line once the reply is out, so the last one may lag the run's end."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                lines = self.access_log().read_text().splitlines()
            except FileNotFoundError:
                lines = []
            fields = [line.split() for line in lines]
            mine = [f[1:] for f in fields if f[0] == str(self.ports[row.name])]
            if len(mine) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        serials = {}
        return [(serials.setdefault(serial, len(serials) + 1), method, path, int(status), encoding, transfer)
                for serial, method, path, status, encoding, transfer in mine]

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


@pytest.fixture(scope="module")
def nginx(certificates):
    if not os.access(NGINX, os.X_OK):
        pytest.fail("nginx is not installed: scripts/setup.sh installs it")
    directory = tempfile.mkdtemp(prefix="tarmesh-nginx-")
    proxy = Nginx(directory, certificates)
    try:
        yield proxy.start()
    finally:
        proxy.stop()
        shutil.rmtree(directory, ignore_errors=True)


@contextlib.contextmanager
def running_stub(log):
    """The stub service with its request log at `log`; yields its port."""
    command = [sys.executable, str(ROOT / "tools" / "stub_tarmesh.py"), "--password", PASSWORD, "--log", str(log)]
    stub = subprocess.Popen(command, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, text=True,
                            preexec_fn=set_parent_death_signal)
    try:
        first = stub.stdout.readline()
        assert first.startswith("listening on http://127.0.0.1:"), first
        yield int(first.split()[-1].rsplit(":", 1)[1].split("/", 1)[0])
    finally:
        stub.send_signal(signal.SIGTERM)
        stub.stdout.close()
        assert stub.wait(timeout=10) == 0


def expected_requests(row, auth):
    """What nginx should log for `row`: the login (when logging in), then the
    event's hops, on one connection when nginx keeps it, else each on its own."""
    hops = list(row.event_hops)
    if auth == "login" and row.created:
        hops.insert(0, (LOGIN, 200, *row.login_reply))
    return [(1 if row.kept else number, "POST", *hop) for number, hop in enumerate(hops, 1)]


def without_connections(requests):
    return [request[1:] for request in requests]


@pytest.mark.parametrize("auth", ["login", "token"])
@pytest.mark.parametrize("row", ROWS, ids=[row.name for row in ROWS])
def test_event_through_nginx_reaches_the_service_once(run, nginx, certificates, tmp_path, row, auth):
    credentials = (["-p", PASSWORD] if auth == "login"
                   else ["-t", "anything", "-path", str(ROOT / "tools" / "issue_ticket.pl")])
    log = tmp_path / "requests.jsonl"
    with running_stub(log) as stub_port:
        nginx.point_at(stub_port)
        result = run("-s", nginx.url(row), *credentials, "-q=false", *EVENT,
                     env={"SSL_CERT_FILE": str(certificates[row.trust])})
        expected = expected_requests(row, auth)
        seen_by_nginx = nginx.requests(row, len(expected))
    logged = [json.loads(line) for line in log.read_text().splitlines()] if log.exists() else []

    paths = ([LOGIN] if auth == "login" else []) + [EVENTS] if row.created else []
    assert [entry["path"] for entry in logged] == paths, result.stderr
    if row.created:
        assert [entry["body"] for entry in logged if entry["path"] == EVENTS] == [EVENT_BODY]
        assert (result.returncode, result.stdout, result.stderr) == (0, b"evt-1\n", b"")
    else:
        assert (result.returncode, result.stdout) == (1, b""), result.stderr
        assert b"certificate verify failed" in result.stderr, result.stderr
    if row.kept is None:
        seen_by_nginx, expected = without_connections(seen_by_nginx), without_connections(expected)
    assert seen_by_nginx == expected, result.stderr
