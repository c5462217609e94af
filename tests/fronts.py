"""Real reverse proxies started on loopback in front of the stub service (test_nginx.py,
test_fronts.py): the proxy's process, started in the foreground with a generated configuration
in a directory of its own and stopped with the module, and what its access log and the stub's
request log gained during a run.

A front's access log has one line per request, its first five fields: the port of the listener
that took it, what tells its client connections apart, the method, the path and the status."""
import dataclasses
import http.client
import json
import pathlib
import subprocess
import time

import pytest

from servers import free_ports, set_parent_death_signal

LOGIN = "/zel/tarMesh/login"
EVENTS = "/zel/tarMesh/events"
PASSWORD = "pw-secret"
EVENT = ("node=router1", "severity=3")
EVENT_BODY = '{"node":"router1","severity":3}'
AUTHS = ["login", "token"]


def credentials(auth, generator):
    """The program's options that log in with PASSWORD, or that take a token from `generator`."""
    return ["-p", PASSWORD] if auth == "login" else ["-t", "anything", "-path", str(generator)]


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


class Front:
    """A reverse proxy as our child, in the foreground (it dies with the test
    process), its configuration, logs and pid file in `directory`: one listener
    per name in `listeners` on a free port, and a control listener that
    answers GET /ready with 204 once the proxy serves. Subclasses write the
    configuration and the command line."""

    name = "front"
    config_name = "front.conf"
    stdout_is_access_log = False  # the proxy writes its access log to standard output

    def __init__(self, directory, listeners, stub_log):
        self.directory = pathlib.Path(directory)
        self.listeners = list(listeners)
        self.stub_log = stub_log
        self.access_log = self.directory / "access.log"
        self.error_log = self.directory / "error.log"
        self.stdout = self.access_log if self.stdout_is_access_log else self.directory / "stdout.log"
        self.stderr = self.directory / "stderr.log"
        self.config_path = self.directory / self.config_name
        self.process = None
        self.control_port = None
        self.ports = {}

    def config(self):
        """The configuration's text, with `control_port` and `ports` chosen."""
        raise NotImplementedError

    def command(self):
        """The proxy's command line, reading `config_path`, in the foreground."""
        raise NotImplementedError

    def start(self, attempts=5):
        for _ in range(attempts):
            self.control_port, *ports = free_ports(1 + len(self.listeners))
            self.ports = dict(zip(self.listeners, ports))
            self.config_path.write_text(self.config())
            with open(self.stdout, "ab") as stdout, open(self.stderr, "wb") as stderr:
                self.process = subprocess.Popen(self.command(), stdin=subprocess.DEVNULL, stdout=stdout,
                                                stderr=stderr, preexec_fn=set_parent_death_signal)
            if self.wait_until_ready():
                return self
            self.stop()
            if "Address already in use" not in self.errors():
                break  # a free port taken in between is worth another try; nothing else is
        pytest.fail(f"{self.name} did not start:\n{self.errors()}")

    def errors(self):
        """What the proxy wrote to its error log and its standard error."""
        text = ""
        for path in (self.error_log, self.stderr):
            try:
                text += path.read_text()
            except OSError:
                pass
        return text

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

    def stop(self):
        if self.process is None or self.process.poll() is not None:
            return
        self.process.terminate()
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()

    def address(self, row):
        """The origin of the listener named for `row`, https when the row is `tls`."""
        return f"{'https' if row.tls else 'http'}://127.0.0.1:{self.ports[row.name]}"

    def mark(self):
        """Marks where the logs stand before a run. The stub creates an event
        for every event request it logs, so they give the next id."""
        lines, stub_end = complete_lines(self.stub_log)
        created = sum(1 for line in lines if json.loads(line)["path"] == EVENTS)
        return Mark(complete_lines(self.access_log)[1], stub_end, f"evt-{created + 1}")

    def requests(self, mark, row, expected, timeout=5):
        """The access log lines of the listener named for `row` since `mark`, at least `expected`
        of them unless `timeout` passes first (a proxy writes a line once the
        reply is out, so the last one may lag the run's end), as (connection,
        method, path, status, the line's further fields...), connections
        numbered from 1 in the order they appear."""
        port = str(self.ports[row.name])
        deadline = time.monotonic() + timeout
        while True:
            lines, _ = complete_lines(self.access_log, mark.access_log)
            mine = [line.split()[1:] for line in lines if line.split()[:1] == [port]]
            if len(mine) >= expected or time.monotonic() > deadline:
                break
            time.sleep(0.01)
        serials = {}
        return [(serials.setdefault(serial, len(serials) + 1), method, path, int(status), *rest)
                for serial, method, path, status, *rest in mine]

    def stub_requests(self, mark):
        """What the stub logged since `mark`."""
        return [json.loads(line) for line in complete_lines(self.stub_log, mark.stub_log)[0]]
