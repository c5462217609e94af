"""The stub service's own promises (tools/stub_tarmesh.py, a tool for the tests and for users, not the
program): it stops when told to, whatever it is doing, and its TLS certificate lets the client verify it."""
import shutil
import signal
import socket
import subprocess
import threading
import urllib.parse

import pytest

from servers import stub_command


def start_stub(tmp_path, *options):
    command = stub_command(tmp_path / "requests.jsonl", *options, password="pw")
    stub = subprocess.Popen(command, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    first = stub.stdout.readline()
    assert first.startswith("listening on "), first + stub.stderr.read()
    address = urllib.parse.urlsplit(first.split()[-1])
    return stub, (address.hostname, address.port)


def idle(address, connections):
    pass


def half_sent_request(address, connections):
    # A handler thread waits for the rest of the headers when the signal lands.
    connection = socket.create_connection(address)
    connection.sendall(b"POST /zel/tarMesh/events HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n")
    connections.append(connection)


def half_sent_body(address, connections):
    connection = socket.create_connection(address)
    connection.sendall(b"POST /zel/tarMesh/events HTTP/1.1\r\nHost: x\r\nContent-Length: 10\r\n\r\n{")
    connections.append(connection)


def connections_arriving(address, connections):
    # The signal lands while new connections are being accepted and handed to
    # their threads, the moment a stop raised from a signal handler got lost in.
    def connect():
        for _ in range(200):
            try:
                connection = socket.create_connection(address, timeout=5)
            except OSError:
                return  # the stub has stopped listening
            connection.sendall(b"GET / HTTP/1.1\r\n")
            connections.append(connection)

    threading.Thread(target=connect, daemon=True).start()
    while len(connections) < 20:
        threading.Event().wait(0.01)


@pytest.mark.parametrize("signum", [signal.SIGTERM, signal.SIGINT], ids=["SIGTERM", "SIGINT"])
@pytest.mark.parametrize("activity", [idle, half_sent_request, half_sent_body, connections_arriving])
def test_stub_stops_on_signal_whatever_it_is_doing(tmp_path, signum, activity):
    stub, address = start_stub(tmp_path)
    connections = []
    try:
        activity(address, connections)
        stub.send_signal(signum)
        status = stub.wait(timeout=10)
        assert (status, stub.stderr.read()) == (0, "")
    finally:
        stub.kill()
        stub.wait()
        stub.stdout.close()
        stub.stderr.close()
        for connection in list(connections):
            connection.close()


def test_stub_certificate_verifies_through_the_trust_variables(run, tmp_path):
    certificate = tmp_path / "stub.pem"
    hashed = tmp_path / "trusted"
    stub, (_, port) = start_stub(tmp_path, "--tls", "--cert-out", str(certificate))
    try:
        # Written before the stub says it listens.
        assert certificate.read_bytes().startswith(b"-----BEGIN CERTIFICATE-----")
        hashed.mkdir()
        shutil.copy(certificate, hashed / "stub.pem")
        subprocess.run(["openssl", "rehash", str(hashed)], check=True, capture_output=True)
        empty = tmp_path / "empty"
        empty.mkdir()
        trust_stores = {
            "file": {"SSL_CERT_FILE": str(certificate), "SSL_CERT_DIR": str(empty)},
            "hashed directory": {"SSL_CERT_FILE": "", "SSL_CERT_DIR": str(hashed)},
        }
        created = 0
        for name in ("127.0.0.1", "localhost"):
            base = f"https://{name}:{port}/zel"
            for store, env in trust_stores.items():
                result = run("-s", base, "-p", "pw", "-v=true", "-q=false", "node=n1", env=env)
                created += 1
                assert (result.returncode, result.stdout, result.stderr) == (
                    0, f"evt-{created}\n".encode(), b""), (name, store)
            # The system's roots alone do not know it.
            result = run("-s", base, "-p", "pw", "-q=false", env={"SSL_CERT_FILE": "", "SSL_CERT_DIR": ""})
            assert result.returncode == 1
            assert b"certificate verify failed: self-signed certificate" in result.stderr, result.stderr
    finally:
        stub.send_signal(signal.SIGTERM)
        assert stub.wait(timeout=10) == 0
        stub.stdout.close()
        stub.stderr.close()
