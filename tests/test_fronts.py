"""End to end through Apache httpd and HAProxy as reverse proxies in front of the stub service, as
test_nginx.py does with nginx: whether the front keeps the client's connection or closes it after
each reply, the event reaches the service once and the run reports it; and when the service
creates the event but its connection closes before the reply, the run fails with what the front
answered instead of sending the event again.

Each front serves the whole module's table, one listener per row; one stub, and one server that
counts each event and closes without replying, serve both fronts. Each test reads what the logs
gained during its run."""
import dataclasses
import os
import pathlib
import shutil

import pytest

from fronts import AUTHS, EVENT, EVENT_BODY, EVENTS, LOGIN, PASSWORD, Front, credentials
from output import event_failure, log_lines
from servers import Reply, ScriptedServer, running_stub, token_generator

APACHE = shutil.which("apache2") or "/usr/sbin/apache2"
APACHE_MODULES = pathlib.Path("/usr/lib/apache2/modules")
HAPROXY = shutil.which("haproxy") or "/usr/sbin/haproxy"
MISSING = [path for path in (APACHE, HAPROXY) if not os.access(path, os.X_OK)]
if MISSING:
    pytest.skip(f"{' and '.join(MISSING)} not installed: scripts/setup.sh test installs them",
                allow_module_level=True)

TOKEN = "front-token-1"  # what the generator prints and the stub accepts
# The cause of a run whose event went out whole but got no reply: it was not
# sent again, since the service may have created it.
SENT_NO_REPLY = ("server closed the connection without replying; "
                 "the request was sent, so the service may have created the event")


@dataclasses.dataclass(frozen=True)
class Row:
    name: str
    tls: bool = False  # the front terminates TLS with a certificate the test CA signed
    keepalive: bool = True  # False: the front closes the client's connection after each reply
    closes: bool = False  # the backend counts the event, then closes its connection without replying
    runs: int = 1  # runs in a row: a retry that creates a second event shows in one of them


ROWS = [
    Row("http"),
    Row("https", tls=True),
    Row("keepalive_off", keepalive=False),
    Row("https_keepalive_off", tls=True, keepalive=False),
    Row("closed_after_creating", closes=True, runs=3),
    Row("https_closed_after_creating", tls=True, closes=True, runs=3),
    Row("keepalive_off_closed_after_creating", keepalive=False, closes=True, runs=3),
    Row("https_keepalive_off_closed_after_creating", tls=True, keepalive=False, closes=True, runs=3),
]
CASES = [pytest.param(row, auth, id=f"{row.name}-{auth}") for row in ROWS for auth in AUTHS]


class ProxyFront(Front):
    """A front in front of the stub at `stub_port`, or of the closing backend
    at `closing_port` for the rows whose backend closes: one listener per row."""

    def __init__(self, directory, certificates, stub_port, closing_port, stub_log):
        super().__init__(directory, [row.name for row in ROWS], stub_log)
        self.certificates = certificates
        self.backends = {False: stub_port, True: closing_port}

    def config(self):
        return self.head() + self.control() + "".join(self.listener(row, self.backends[row.closes]) for row in ROWS)

    def head(self):
        """The global part: modules, pid file, logs, the access log's format."""
        raise NotImplementedError

    def control(self):
        """The listener on `control_port` that answers GET /ready with 204."""
        raise NotImplementedError

    def listener(self, row, backend_port):
        """The listener on `row`'s port, passing every request to `backend_port`."""
        raise NotImplementedError


class Apache(ProxyFront):
    """Apache httpd in one process (-X), with only the modules it needs loaded."""

    name = "apache2"
    config_name = "httpd.conf"
    silent_close_status = 502  # what httpd logs for a request it closed without replying to
    modules = ["mpm_event", "authz_core", "alias", "proxy", "proxy_http", "ssl"]

    def command(self):
        return [APACHE, "-d", str(self.directory), "-f", str(self.config_path), "-X"]

    def head(self):
        loads = "".join(f"LoadModule {name}_module {APACHE_MODULES}/mod_{name}.so\n" for name in self.modules)
        # As root, httpd refuses to serve as root; it opens the logs and reads
        # the key before it changes user.
        user = "User nobody\nGroup nogroup\n" if os.geteuid() == 0 else ""
        d = self.directory
        return f"""{loads}{user}ServerName 127.0.0.1
PidFile {d}/httpd.pid
DefaultRuntimeDir {d}
Mutex file:{d} default
ErrorLog {self.error_log}
LogLevel warn
LogFormat "%{{local}}p %{{remote}}p %m %U %>s" rows
CustomLog {self.access_log} rows
"""

    def control(self):
        return self.virtual_host(self.control_port, "Redirect 204 /ready\n")

    def listener(self, row, backend_port):
        directives = "" if row.keepalive else "KeepAlive Off\n"
        if row.tls:
            directives += (f"SSLEngine on\nSSLCertificateFile {self.certificates['cert']}\n"
                           f"SSLCertificateKeyFile {self.certificates['key']}\n")
        # retry=0: a backend that failed a request is not shunned for the next one.
        return self.virtual_host(self.ports[row.name],
                                 directives + f"ProxyPass / http://127.0.0.1:{backend_port}/ retry=0\n")

    @staticmethod
    def virtual_host(port, directives):
        return f"Listen 127.0.0.1:{port}\n<VirtualHost 127.0.0.1:{port}>\n{directives}</VirtualHost>\n"


class HAProxy(ProxyFront):
    """HAProxy in the foreground (-db), one thread, its access log on standard output."""

    name = "haproxy"
    config_name = "haproxy.cfg"
    silent_close_status = None  # HAProxy logs no line for a request it closed without replying to
    stdout_is_access_log = True

    def command(self):
        return [HAPROXY, "-db", "-f", str(self.config_path)]

    def head(self):
        return f"""global
  nbthread 1
  log stdout format raw local0 info
defaults
  mode http
  log global
  log-format "%fp %cp %HM %HU %ST"
  timeout connect 5s
  timeout client 10s
  timeout server 10s
backend stub
  server stub 127.0.0.1:{self.backends[False]}
backend closing
  server closing 127.0.0.1:{self.backends[True]}
"""

    def control(self):
        return f"""frontend control
  bind 127.0.0.1:{self.control_port}
  http-request return status 204 if {{ path /ready }}
"""

    def listener(self, row, backend_port):
        tls = f" ssl crt {self.pem()}" if row.tls else ""
        close = "" if row.keepalive else "  option httpclose\n"
        return f"""frontend {row.name}
  bind 127.0.0.1:{self.ports[row.name]}{tls}
{close}  default_backend {"closing" if row.closes else "stub"}
"""

    def pem(self):
        """The certificate and its key in one file, as HAProxy reads them."""
        path = self.directory / "server.pem"
        path.write_text(pathlib.Path(self.certificates["cert"]).read_text()
                        + pathlib.Path(self.certificates["key"]).read_text())
        return path


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    """The stub service, accepting PASSWORD and TOKEN, for both fronts."""
    log = tmp_path_factory.mktemp("stub") / "stub.jsonl"
    with running_stub(log, "--token", TOKEN, password=PASSWORD) as service:
        assert service.base.startswith("http://127.0.0.1:"), service.base  # the fronts speak plain http to it
        yield service


@pytest.fixture(scope="module")
def closing_backend():
    """Accepts any login; reads each event, then closes without replying."""
    server = ScriptedServer().start()
    server.route(LOGIN, Reply(200, headers=[("Set-Cookie", "session=s1; HttpOnly")]))
    server.route(EVENTS, lambda request: None)
    yield server
    server.stop()


@pytest.fixture(scope="module")
def generator(tmp_path_factory):
    return token_generator(tmp_path_factory.mktemp("generator"), f"echo {TOKEN}")


@pytest.fixture(scope="module", params=[Apache, HAProxy], ids=lambda kind: kind.name)
def front(request, certificates, stub, closing_backend, tmp_path_factory):
    """The front of the parameter in front of the stub and the closing backend, for the module."""
    kind = request.param
    proxy = kind(tmp_path_factory.mktemp(kind.name), certificates, stub.port, closing_backend.port, stub.log)
    try:
        yield proxy.start()
    finally:
        proxy.stop()


def request_paths(auth):
    """The paths a run asks for: the login when logging in, then the event."""
    return ([LOGIN] if auth == "login" else []) + [EVENTS]


def expected_requests(front, row, auth):
    """What the front should log for `row`: the login (when logging in), then
    the event, on one connection when the front keeps it, else each on its own."""
    statuses = {LOGIN: 200, EVENTS: 201}
    if row.closes:
        statuses[EVENTS] = 502 if answers_when_closed(row, auth) else front.silent_close_status
    return [(1 if row.keepalive else number, "POST", path, statuses[path])
            for number, path in enumerate(request_paths(auth), 1) if statuses[path] is not None]


def answers_when_closed(row, auth):
    """Whether the front answers 502 when the backend closes without replying
    to the event. Both fronts do so for the first request on a connection; for
    a later one they close the client's connection without a reply too, as the
    backend did, so that a client may retry an idempotent request."""
    return auth == "token" or not row.keepalive


def expected_error(front, row, auth):
    """The run's one log line when the backend closed without replying."""
    if answers_when_closed(row, auth):
        # The front's 502 page is HTML.
        return event_failure(502, "invalid character '<' looking for beginning of value")
    return event_failure(0, f'Post "{front.address(row)}{EVENTS}": {SENT_NO_REPLY}')


@pytest.mark.parametrize("row, auth", CASES)
def test_event_through_the_front_is_created_once(run, front, closing_backend, generator, certificates, row,
                                                  auth):
    for _ in range(row.runs):
        mark = front.mark()
        counted = len(closing_backend.requests)
        result = run("-s", front.address(row) + "/zel", *credentials(auth, generator), "-q=false", *EVENT,
                     env={"SSL_CERT_FILE": str(certificates["ca_cert"])})
        expected = expected_requests(front, row, auth)
        seen_by_front = front.requests(mark, row, len(expected))

        # The row's backend sees the event once, whatever the run makes of the
        # reply, and the other backend sees nothing.
        at_stub = [(entry["path"], entry["body"]) for entry in front.stub_requests(mark)]
        at_closing = [(request.path, request.body.decode()) for request in closing_backend.requests[counted:]]
        reached, passed_over = (at_closing, at_stub) if row.closes else (at_stub, at_closing)
        assert [path for path, _ in reached] == request_paths(auth), result.stderr
        assert (reached[-1][1], passed_over) == (EVENT_BODY, []), result.stderr
        if row.closes:
            assert (result.returncode, result.stdout) == (1, b""), result.stderr
            assert log_lines(result.stderr) == [expected_error(front, row, auth)]
        else:
            assert (result.returncode, result.stdout, result.stderr) == (0, f"{mark.next_id}\n".encode(), b"")
        assert seen_by_front == expected, result.stderr
