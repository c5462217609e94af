"""End to end, through a real handshake: which server certificates the program accepts (the host
name or address against the subject alternative names, wildcards, the validity period, the chain up
to a trusted root), that with -v=false it accepts every one of them, and a server that requires a
client certificate. Where the trusted roots come from is test_trust.py's.

Only "localhost" and 127.0.0.1 reach the test servers here, so the wildcard rows are the patterns
that must not cover those two."""
import os
import ssl

import pytest

from output import event_failure, log_lines
from servers import CA_EXTENSIONS, ScriptedServer, issue_certificate, json_reply, tls_context, token_generator

VERIFY_FAILED = "TLS handshake: certificate verify failed: "
CLIENT_CERTIFICATE_REQUIRED = ("TLS handshake failed: the server requires a client certificate, "
                               "which this program does not send")
SERVER = "/CN=tarmesh test server"  # not a host name: the subject never stands in for one

# How the server's certificate is issued: its issuer, its days of validity
# (-1: expired), and which issuer the server sends along with it.
ISSUED = {
    "root": ("root", 3650, None),
    "root, expired": ("root", -1, None),
    "intermediate": ("intermediate", 3650, None),
    "intermediate, sent": ("intermediate", 3650, "intermediate"),
    "untrusted root, sent": ("untrusted root", 3650, "untrusted root"),
}

# name, the host of the URL, the certificate's subject, its subjectAltName (None:
# none), how it is issued, and the end of the verification failure (None: accepted).
CERTIFICATES = [
    ("name", "localhost", SERVER, "DNS:localhost,IP:127.0.0.1", "root", None),
    ("address", "127.0.0.1", SERVER, "DNS:localhost,IP:127.0.0.1", "root", None),
    ("other-name", "localhost", SERVER, "DNS:elsewhere.test", "root", "hostname mismatch"),
    # A star stands for exactly one label at the left of at least two more.
    ("wildcard-above-the-name", "localhost", SERVER, "DNS:*.localhost", "root", "hostname mismatch"),
    ("wildcard-alone", "localhost", SERVER, "DNS:*", "root", "hostname mismatch"),
    # An address is matched by address entries only, never by a name pattern.
    ("wildcard-for-an-address", "127.0.0.1", SERVER, "DNS:*.0.0.1", "root", "IP address mismatch"),
    ("wildcard-over-two-labels", "127.0.0.1", SERVER, "DNS:*.0.1", "root", "IP address mismatch"),
    ("wildcard-in-the-last-label", "127.0.0.1", SERVER, "DNS:127.0.0.*", "root", "IP address mismatch"),
    ("address-as-name-entry", "127.0.0.1", SERVER, "DNS:127.0.0.1", "root", "IP address mismatch"),
    ("name-with-address-entry", "localhost", SERVER, "IP:127.0.0.1", "root", "hostname mismatch"),
    ("name-only-in-subject", "localhost", "/CN=localhost", None, "root", "hostname mismatch"),
    ("address-only-in-subject", "127.0.0.1", "/CN=127.0.0.1", None, "root", "IP address mismatch"),
    ("expired", "localhost", SERVER, "DNS:localhost,IP:127.0.0.1", "root, expired", "certificate has expired"),
    ("intermediate-not-sent", "localhost", SERVER, "DNS:localhost,IP:127.0.0.1", "intermediate",
     "unable to get local issuer certificate"),
    ("intermediate-sent", "localhost", SERVER, "DNS:localhost,IP:127.0.0.1", "intermediate, sent", None),
    ("untrusted-root", "localhost", SERVER, "DNS:localhost,IP:127.0.0.1", "untrusted root, sent",
     "self-signed certificate in certificate chain"),
]


@pytest.fixture(scope="module")
def generator(tmp_path_factory):
    return token_generator(tmp_path_factory.mktemp("generator"), "echo tok-1")


@pytest.fixture(scope="module")
def issued(tmp_path_factory):
    """The trusted root's file and, per row of CERTIFICATES, the files the
    server loads: (its certificate followed by what it sends along, its key)."""
    directory = tmp_path_factory.mktemp("pki")
    authorities = {"root": issue_certificate(directory, "root", "/CN=tarmesh test root", CA_EXTENSIONS),
                   "untrusted root": issue_certificate(directory, "untrusted", "/CN=tarmesh untrusted root",
                                                       CA_EXTENSIONS)}
    authorities["intermediate"] = issue_certificate(directory, "intermediate", "/CN=tarmesh test intermediate",
                                                    CA_EXTENSIONS, issuer=authorities["root"])
    servers = {}
    for name, _, subject, alternative_names, how, _ in CERTIFICATES:
        issuer, days, sent = ISSUED[how]
        extensions = "basicConstraints=CA:FALSE\n" + (f"subjectAltName={alternative_names}\n"
                                                      if alternative_names else "")
        leaf = issue_certificate(directory, name, subject, extensions, authorities[issuer], days)
        chain = directory / f"{name}-chain.pem"
        chain.write_bytes(leaf["cert"].read_bytes() + (authorities[sent]["cert"].read_bytes() if sent else b""))
        servers[name] = (chain, leaf["key"])
    return authorities["root"]["cert"], servers


def run_event(run, server, host, generator, root, *options):
    """Posts one event (token mode) to `server` by `host`, trusting `root`
    alone; returns (result, the event's URL)."""
    server.route("/zel/tarMesh/events", json_reply(201, '{"id":"ok-1"}'))
    env = {"SSL_CERT_FILE": str(root), "SSL_CERT_DIR": ""}
    result = run("-s", server.url("/zel", host=host), "-t", "shared", "-path", generator, "-q=false", *options,
                 env=env)
    return result, server.url("/zel/tarMesh/events", host=host)


@pytest.mark.parametrize("verify", ["-v=true", "-v=false"])
@pytest.mark.parametrize("name, host, cause", [(row[0], row[1], row[5]) for row in CERTIFICATES],
                         ids=[row[0] for row in CERTIFICATES])
def test_server_certificates(run, issued, generator, name, host, cause, verify):
    root, servers = issued
    server = ScriptedServer(tls_context(*servers[name])).start()
    try:
        result, url = run_event(run, server, host, generator, root, verify)
    finally:
        server.stop()
    if cause is None or verify == "-v=false":
        assert (result.returncode, result.stdout, result.stderr, len(server.requests)) == (0, b"ok-1\n", b"", 1)
        return
    error = f'Post "{url}": {VERIFY_FAILED}{cause}'
    assert (result.returncode, result.stdout, log_lines(result.stderr), server.requests) == (
        1, b"", [event_failure(0, error)], [])


@pytest.mark.parametrize("verify", ["-v=true", "-v=false"])
@pytest.mark.parametrize("version", [ssl.TLSVersion.TLSv1_3, ssl.TLSVersion.TLSv1_2], ids=["tls1.3", "tls1.2"])
def test_server_that_requires_a_client_certificate(run, certificates, generator, version, verify):
    context = tls_context(certificates["cert"], certificates["key"])
    context.minimum_version = context.maximum_version = version
    context.verify_mode = ssl.CERT_REQUIRED
    context.load_verify_locations(os.fspath(certificates["ca_cert"]))
    server = ScriptedServer(context).start()
    try:
        result, url = run_event(run, server, "127.0.0.1", generator, certificates["ca_cert"], verify)
    finally:
        server.stop()
    error = f'Post "{url}": {CLIENT_CERTIFICATE_REQUIRED}'
    assert (result.returncode, result.stdout, log_lines(result.stderr), server.requests) == (
        1, b"", [event_failure(0, error)], [])
