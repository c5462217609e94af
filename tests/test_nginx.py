"""End to end through a real reverse proxy, nginx in front of the stub service, as users run the
service: whatever nginx does with kept connections, chunks, compression and redirects, the event
reaches the service once and the run reports it. test_fronts.py does the same with other proxies.

One nginx and one stub serve the whole module, one server block per row of the
table; each test reads what the logs gained during its run."""
import dataclasses
import os
import shutil

import pytest

from fronts import AUTHS, EVENT, EVENT_BODY, EVENTS, LOGIN, PASSWORD, Front, credentials
from output import event_failure, log_lines
from servers import ROOT, running_stub

CREATED = "/zel/tarMesh/created"  # where the redirecting rows send the event: under the cookie's path
NGINX = shutil.which("nginx") or "/usr/sbin/nginx"
GENERATOR = ROOT / "tools" / "issue_ticket.pl"  # its token is the one the stub accepts by default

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
         for row in ROWS for auth in AUTHS]


class Nginx(Front):
    """nginx in front of the stub at `stub_port`, with a pid file, logs and
    temporary files of its own: one server block per row."""

    name = "nginx"
    config_name = "nginx.conf"

    def __init__(self, directory, certificates, stub_port, stub_log):
        super().__init__(directory, [row.name for row in ROWS], stub_log)
        self.certificates = certificates
        self.stub_port = stub_port

    def command(self):
        return [NGINX, "-p", f"{self.directory}/", "-c", str(self.config_path), "-e", str(self.error_log)]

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
error_log {self.error_log} notice;
events {{ worker_connections 256; }}
http {{
  log_format rows '{LOG_FORMAT}';
  access_log {self.access_log} rows;
  {temp_paths}
  upstream stub {{ server 127.0.0.1:{self.stub_port}; }}
{"".join(blocks)}
}}
"""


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
    mark = nginx.mark()
    result = run("-s", nginx.address(row) + "/zel", *credentials(auth, GENERATOR), "-q=false", *EVENT,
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
        assert event_failure(0, f'Post "{failed}": ').removesuffix('"') in log_lines(result.stderr)[0], result.stderr
    if row.kept is None:
        seen_by_nginx, expected = without_connections(seen_by_nginx), without_connections(expected)
    assert seen_by_nginx == expected, result.stderr
