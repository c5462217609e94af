"""End to end through a real reverse proxy, nginx in front of the stub service, as users run the
service: whatever nginx does with kept connections, chunks, compression and redirects, the event
reaches the service once and the run reports it. Only this suite puts a real proxy in between.

One nginx and one stub serve the whole module, one server block per row of the
table; each test reads what the logs gained during its run."""
import dataclasses
import http.client
import json
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from output import ERROR_PREFIX, log_lines
from servers import ROOT, free_port, running_stub, set_parent_death_signal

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
# The stub creates the event, but its reply head does not fit nginx's buffer;
# nginx then closes the connection without a reply (444), as a proxy does whose
# backend went away after doing the work.
DROP = "proxy_buffer_size 64; error_page 502 = @drop;"
DROP_LOCATION = "location @drop { return 444; }"


def redirect(directives=""):
    """A 307 from the events path to one that goes to the stub's events path."""
    return (f"location = {EVENTS} {{ return 307 {CREATED}; }} "
            f"location = {CREATED} {{ proxy_pass http://stub{EVENTS}; {directives} }}")


REDIRECT = redirect()
REDIRECTED_EVENT = ((EVENTS, 307, *PLAIN), (CREATED, 201, *PLAIN))
CLOSE_AFTER_CREATING = f"location = {EVENTS} {{ proxy_pass http://stub; {DROP} }} {DROP_LOCATION}"
DROPPED_EVENT = ((EVENTS, 444, *PLAIN),)
DROPPED_REDIRECTED_EVENT = ((EVENTS, 307, *PLAIN), (CREATED, 444, *PLAIN))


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
    outcome: str = "created"  # or "untrusted" (nothing sent), "dropped" (created, then no reply)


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
    Row("https_untrusted", tls=True, trust="self_cert", event_hops=(), outcome="untrusted"),
    # The kept connection closes after the whole event went out on it: sending
    # it again could create it twice, so the run fails instead. Without a login
    # (a token) the event goes out on a new connection, unless a redirect came first.
    Row("closed_after_creating", CLOSE_AFTER_CREATING, event_hops=DROPPED_EVENT, outcome="dropped"),
    Row("https_closed_after_creating", CLOSE_AFTER_CREATING, tls=True, event_hops=DROPPED_EVENT, outcome="dropped"),
    Row("redirect_307_closed_after_creating", redirect(DROP) + DROP_LOCATION, event_hops=DROPPED_REDIRECTED_EVENT,
        outcome="dropped"),
]
CASES = [pytest.param(row, auth, id=f"{row.name}-{auth}")
         for row in ROWS for auth in ["login", "token"]]


def complete_lines(path, start=0):
    """The whole lines of `path` from byte `start`, and where they end."""
    try:
        with open(path, "rb") as file:
            file.seek(start)
            text = file.read()
    except FileNotFoundError:
        return [], start
    text = text[: text.rfind(b"\n") + 1]
    return text.decode().splitlines(), start + len(text)


@dataclasses.dataclass
class Mark:
    """Where the logs stood when a run started, and the id the stub hands out next."""
    access_log: int
    stub_log: int
    next_id: str


class Nginx:
    """nginx with a generated configuration in a temporary directory of its own
    (pid file, logs, temporary files), in the foreground as our child, in front
    of the stub at `stub_port`: one server block per row on a free port, and one
    that answers when nginx is ready."""

    def __init__(self, directory, certificates, stub_port, stub_log):
        self.directory = pathlib.Path(directory)
        self.certificates = certificates
        self.stub_port = stub_port
        self.stub_log = stub_log
        self.access_log = self.directory / "access.log"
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
    location = /ready {{ return 204; }}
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
  access_log {self.access_log} rows;
  {temp_paths}
  upstream stub {{ server 127.0.0.1:{self.stub_port}; }}
{"".join(blocks)}
}}
"""

    def start(self, attempts=5):
        for _ in range(attempts):
            self.control_port = free_port()
            self.ports = {row.name: free_port() for row in ROWS}
            (self.directory / "nginx.conf").write_text(self.config())
            self.process = subprocess.Popen(
                [NGINX, "-p", f"{self.directory}/", "-c", str(self.directory / "nginx.conf"),
                 "-e", str(self.directory / "error.log")],
                stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                preexec_fn=set_parent_death_signal)
            if self.wait_until_ready():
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

    def wait_until_ready(self, timeout=10):
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline and self.process.poll() is None:
            connection = http.client.HTTPConnection("127.0.0.1", self.control_port, timeout=2)
            try:
                connection.request("GET", "/ready")
                if connection.getresponse().status == 204:
                    return True
            except (OSError, http.client.HTTPException):
                time.sleep(0.01)
            finally:
                connection.close()
        return False

    def address(self, row):
        return f"{'https' if row.tls else 'http'}://127.0.0.1:{self.ports[row.name]}"

    def mark(self):
        """Marks where the logs stand before a run. Every request to the stub
        goes through nginx, so the 201 replies nginx logged so far, and the
        connections it closed after the stub created an event (444), count the
        events the stub created; the next id follows from them."""
        lines, end = complete_lines(self.access_log)
        created = sum(1 for line in lines if line.split()[4] in ("201", "444"))
        return Mark(end, complete_lines(self.stub_log)[1], f"evt-{created + 1}")

    def requests(self, mark, row, expected, timeout=5):
        """The access log lines of `row`'s server block since `mark` as
        (connection, method, path, status, Content-Encoding, Transfer-Encoding),
        connections numbered from 1 in the order they appear. nginx writes a
        line once the reply is out, so the last one may lag the run's end."""
        deadline = time.monotonic() + timeout
        while True:
            lines, _ = complete_lines(self.access_log, mark.access_log)
            mine = [line.split()[1:] for line in lines if line.split()[0] == str(self.ports[row.name])]
            if len(mine) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        serials = {}
        return [(serials.setdefault(serial, len(serials) + 1), method, path, int(status), encoding, transfer)
                for serial, method, path, status, encoding, transfer in mine]

    def stub_requests(self, mark):
        """What the stub logged since `mark`."""
        return [json.loads(line) for line in complete_lines(self.stub_log, mark.stub_log)[0]]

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
def nginx(certificates, tmp_path_factory):
    """nginx in front of the stub service, both for the whole module."""
    if not os.access(NGINX, os.X_OK):
        pytest.fail("nginx is not installed: scripts/setup.sh installs it")
    directory = tmp_path_factory.mktemp("nginx")
    stub_log = directory / "stub.jsonl"
    with running_stub(stub_log, password=PASSWORD) as stub:
        assert stub.base.startswith("http://127.0.0.1:"), stub.base  # nginx speaks plain http to it
        proxy = Nginx(directory, certificates, stub.port, stub_log)
        try:
            yield proxy.start()
        finally:
            proxy.stop()


def expected_requests(row, auth):
    """What nginx should log for `row`: the login (when logging in), then the
    event's hops, on one connection when nginx keeps it, else each on its own."""
    hops = list(row.event_hops)
    if auth == "login" and row.outcome != "untrusted":
        hops.insert(0, (LOGIN, 200, *row.login_reply))
    return [(1 if row.kept else number, "POST", *hop) for number, hop in enumerate(hops, 1)]


def without_connections(requests):
    return [request[1:] for request in requests]


@pytest.mark.parametrize("row, auth", CASES)
def test_event_through_nginx_reaches_the_service_once(run, nginx, certificates, row, auth):
    credentials = (["-p", PASSWORD] if auth == "login"
                   else ["-t", "anything", "-path", str(ROOT / "tools" / "issue_ticket.pl")])
    mark = nginx.mark()
    result = run("-s", nginx.address(row) + "/zel", *credentials, "-q=false", *EVENT,
                 env={"SSL_CERT_FILE": str(certificates[row.trust])})
    expected = expected_requests(row, auth)
    seen_by_nginx = nginx.requests(mark, row, len(expected))
    logged = nginx.stub_requests(mark)

    # The service sees the event once, whatever the run makes of the reply.
    paths = ([LOGIN] if auth == "login" else []) + [EVENTS] if row.outcome != "untrusted" else []
    assert [entry["path"] for entry in logged] == paths, result.stderr
    assert [entry["body"] for entry in logged if entry["path"] == EVENTS] == [EVENT_BODY] * paths.count(EVENTS)
    if row.outcome == "created":
        assert (result.returncode, result.stdout, result.stderr) == (0, f"{mark.next_id}\n".encode(), b"")
    elif row.outcome == "untrusted":
        assert (result.returncode, result.stdout) == (1, b""), result.stderr
        assert b"certificate verify failed" in result.stderr, result.stderr
    else:
        # A send error, naming the hop that got no reply; it carries no status code.
        failed = nginx.address(row) + row.event_hops[-1][0]
        assert (result.returncode, result.stdout) == (1, b""), result.stderr
        assert (ERROR_PREFIX + 'failed to create event: statusCode=0 error="Post \\"'
                f'{failed}\\": ') in log_lines(result.stderr)[0], result.stderr
    if row.kept is None:
        seen_by_nginx, expected = without_connections(seen_by_nginx), without_connections(expected)
    assert seen_by_nginx == expected, result.stderr
