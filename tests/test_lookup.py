"""End to end: name lookup under the system's resolver configuration. Each run gets a mount namespace
of its own whose /etc/resolv.conf names a fake name server on 127.5.5.5:53 (UDP and TCP) that the test
starts: one that never answers ends the send at its deadline, and the resolver's environment variables
change nothing. The resolver itself is tested against a fake server in src/http/resolve_test.cpp."""
import os
import shutil
import socket
import subprocess
import threading
import time

import pytest

from output import log_lines, login_failure
from servers import free_port

PASSWORD = "pw-secret"
SERVER = "127.5.5.5"
TIMEOUT_TEXT = "deadline exceeded (client time limit exceeded while awaiting headers)"

pytestmark = [
    pytest.mark.skipif(os.geteuid() != 0, reason="a mount namespace and port 53 need root"),
    pytest.mark.skipif(shutil.which("unshare") is None, reason="unshare (util-linux) is not installed"),
]


class NameServer:
    """A name server on 127.5.5.5:53, UDP and TCP. It answers A questions for the names in `names`
    (name -> IPv4 address), NOERROR without an address for their other types and NXDOMAIN for other
    names; with silent=True it answers nothing. It notes each question's name and stops when told,
    or by itself after a minute."""

    def __init__(self, names=None, silent=False, lifetime=60):
        self.names = names or {}
        self.silent = silent
        self.questions = []
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.udp = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.tcp = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        self.tcp.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            self.udp.bind((SERVER, 53))
            self.tcp.bind((SERVER, 53))
        except OSError as error:
            self.udp.close()
            self.tcp.close()
            pytest.skip(f"cannot serve on {SERVER}:53: {error}")
        self.tcp.listen(8)
        self.until = time.monotonic() + lifetime
        self.threads = [threading.Thread(target=self._serve_udp, daemon=True),
                        threading.Thread(target=self._serve_tcp, daemon=True)]

    def start(self):
        for thread in self.threads:
            thread.start()
        return self

    def stop(self):
        self.done.set()
        for thread in self.threads:
            thread.join()
        self.udp.close()
        self.tcp.close()

    def _running(self):
        return not self.done.is_set() and time.monotonic() < self.until

    def _serve_udp(self):
        self.udp.settimeout(0.05)
        while self._running():
            try:
                query, peer = self.udp.recvfrom(512)
            except socket.timeout:
                continue
            reply = self._reply(query)
            if reply:
                self.udp.sendto(reply, peer)

    def _serve_tcp(self):
        self.tcp.settimeout(0.05)
        connections = []
        while self._running():
            try:
                connection, _ = self.tcp.accept()
                connection.settimeout(0.05)
                connections.append([connection, b""])
            except socket.timeout:
                pass
            for entry in connections:
                try:
                    data = entry[0].recv(4096)
                except socket.timeout:
                    continue
                except OSError:
                    data = b""
                entry[1] += data
                # Each message over TCP comes after its length in two bytes.
                while len(entry[1]) >= 2 and len(entry[1]) >= 2 + int.from_bytes(entry[1][:2], "big"):
                    length = int.from_bytes(entry[1][:2], "big")
                    reply = self._reply(entry[1][2:2 + length])
                    entry[1] = entry[1][2 + length:]
                    if reply:
                        entry[0].sendall(len(reply).to_bytes(2, "big") + reply)
        for connection, _ in connections:
            connection.close()

    def _reply(self, query):
        """The answer to `query` (b"" for none): its header's identifier, the question, the records."""
        at, labels = 12, []
        while at < len(query) and query[at] != 0:
            labels.append(query[at + 1:at + 1 + query[at]])
            at += 1 + query[at]
        if at + 5 > len(query):
            return b""
        name = b".".join(labels).decode("latin-1")
        with self.lock:
            self.questions.append(name)
        if self.silent:
            return b""
        qtype = int.from_bytes(query[at + 1:at + 3], "big")
        address = self.names.get(name)
        records = b""
        if address is not None and qtype == 1:
            # The name as a pointer to the question's, A, IN, a minute to live, four bytes.
            records = b"\xc0\x0c\x00\x01\x00\x01\x00\x00\x00\x3c\x00\x04" + socket.inet_aton(address)
        rcode = 0 if address is not None else 3  # NXDOMAIN
        flags = bytes([0x80 | (query[2] & 0x01), 0x80 | rcode])  # QR and RD as asked; RA
        counts = b"\x00\x01" + (b"\x00\x01" if records else b"\x00\x00") + b"\x00\x00\x00\x00"
        return query[:2] + flags + counts + query[12:at + 5] + records


def run_in_namespace(binary, tmp_path, resolv_conf, *args, env=None, timeout=30):
    """Runs the program with `args` in a mount namespace of its own in which /etc/resolv.conf
    holds `resolv_conf`. Returns the CompletedProcess (None when it was still running after
    `timeout` seconds and was killed) and the seconds it ran."""
    conf = tmp_path / "resolv.conf"
    conf.write_text(resolv_conf)
    full_env = dict(os.environ)
    full_env.update(env or {})
    command = ["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$0" /etc/resolv.conf && exec "$@"',
               str(conf), binary, *args]
    start = time.monotonic()
    try:
        result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=full_env,
                                timeout=timeout)
    except subprocess.TimeoutExpired:
        result = None
    return result, time.monotonic() - start


@pytest.fixture(scope="module")
def namespaces():
    """Skips when this machine cannot give a process a mount namespace with a file mounted over another."""
    probe = subprocess.run(["unshare", "--mount", "--", "sh", "-c", "mount --bind /etc/hostname /etc/hostname"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace: {probe.stderr.decode(errors='replace').strip()}")


def test_a_name_server_that_never_answers_ends_at_the_send_deadline(binary, tmp_path, namespaces):
    host = "tm-silent.lookup.invalid"
    server = NameServer(silent=True).start()
    try:
        # Tries of half a minute, twice, in the C library's words; and, from the environment, one
        # short try in both its words and c-ares' (milliseconds), which would end the lookup at once
        # as "no such host" were the variable read.
        result, elapsed = run_in_namespace(
            binary, tmp_path, f"nameserver {SERVER}\noptions timeout:30 attempts:2\n",
            "-s", f"http://{host}:8042/zel", "-p", PASSWORD,
            env={"RES_OPTIONS": "timeout:1 attempts:1 retrans:100 retry:1"})
    finally:
        server.stop()
    assert host in server.questions  # the program asked the server named in the namespace's resolv.conf
    assert result is not None, f"still running after {elapsed:.0f} s"
    error = f'Post "http://{host}:8042/zel/tarMesh/login": {TIMEOUT_TEXT}'
    assert (result.returncode, result.stdout, log_lines(result.stderr)) == (
        1, b"", [login_failure(error)])
    assert 15 <= elapsed <= 17, elapsed


@pytest.mark.parametrize(
    "host, variable, value, resolves",
    [
        # The name the server knows: the server and the namespace work.
        ("tm-target.lab.example", None, None, True),
        # A search domain that would complete the name.
        ("tm-target", "LOCALDOMAIN", "lab.example", False),
        # An alias file that would name the known name.
        ("tmalias", "HOSTALIASES", "tmalias tm-target.lab.example\n", False),
    ],
    ids=["known", "LOCALDOMAIN", "HOSTALIASES"],
)
def test_resolver_variables_change_nothing(binary, tmp_path, namespaces, host, variable, value, resolves):
    env = {}
    if variable == "HOSTALIASES":
        path = tmp_path / "aliases"
        path.write_text(value)
        value = str(path)
    if variable is not None:
        env[variable] = value
    port = free_port()
    server = NameServer({"tm-target.lab.example": "127.0.0.1"}).start()
    try:
        result, _ = run_in_namespace(binary, tmp_path, f"nameserver {SERVER}\n",
                                     "-s", f"http://{host}:{port}/zel", "-p", PASSWORD, env=env)
    finally:
        server.stop()
    assert result is not None
    cause = f"connect {host}:{port}: connection refused" if resolves else f"lookup {host}: no such host"
    error = f'Post "http://{host}:{port}/zel/tarMesh/login": {cause}'
    assert (result.returncode, log_lines(result.stderr)) == (1, [login_failure(error)])
