"""End to end: the HTTP transport as the service sees it and as the user reads its failures
(redirects, credentials across hosts, compression, TLS, proxy variables, the time limit). The same
transport is tested in the process by src/http/http_test.cpp; only this suite runs the built binary."""
import base64
import concurrent.futures
import pathlib
import subprocess
import time

import pytest

from output import event_failure, log_lines, login_failure
from servers import (ROOT, Reply, ScriptedServer, free_port, json_reply, running_stub, serve_tarmesh, tls_context,
                     token_generator)
from transport_servers import recording_server

LOGIN = "/zel/tarMesh/login"
EVENTS = "/zel/tarMesh/events"
PASSWORD = "pw-secret"
# What a failure adds to its cause once bytes of the request went out.
SENT = "; the request was sent, so the service may have created the event"


def cookies(request):
    return sorted((request.header("Cookie") or "").split("; "))


@pytest.fixture
def generator(tmp_path):
    return token_generator(tmp_path, "echo tok-1")


@pytest.fixture
def self_signed_server(certificates):
    """An HTTPS server with a self-signed certificate for elsewhere.invalid."""
    s = ScriptedServer(tls_context(certificates["self_cert"], certificates["self_key"])).start()
    yield s
    s.stop()


# --- redirects ---


@pytest.mark.parametrize(
    "status, method, resent",
    [(301, "GET", False), (302, "GET", False), (303, "GET", False), (307, "POST", True), (308, "POST", True)],
)
def test_event_redirect_follows_the_status_table(run, server, status, method, resent):
    moved = "/zel/tarMesh/moved?from=events"
    base = serve_tarmesh(server, event=Reply(status, headers=[("Location", moved), ("Set-Cookie", "hop=1")]))
    server.route("/zel/tarMesh/moved", json_reply(201, '{"id":"moved-1"}'))
    result = run("-s", base, "-p", PASSWORD, "-q=false", "node=router1")
    assert (result.returncode, result.stdout) == (0, b"moved-1\n"), result.stderr
    assert server.paths() == [LOGIN, EVENTS, moved]
    event, again = server.requests[1:]
    assert again.method == method
    assert again.body == (event.body if resent else b"")
    assert again.header("Content-Length") == (str(len(event.body)) if resent else None)
    assert again.header("Content-Type") == "application/json"
    assert cookies(again) == ["hop=1", "session=abc123"]
    assert again.header("Referer") == server.url(EVENTS)
    assert event.header("Referer") is None


@pytest.mark.parametrize(
    "redirects, stdout, lines",
    [
        (9, b"end\n", []),
        (10, b"", [event_failure(0, 'Post "/zel/r10": stopped after 10 redirects')]),
    ],
)
def test_at_most_ten_requests_per_send(run, server, generator, redirects, stdout, lines):
    def hop(request):
        n = int(request.path.rsplit("/r", 1)[1])
        if n == redirects:
            return json_reply(201, '{"id":"end"}')
        return Reply(302, headers=[("Location", f"/zel/r{n + 1}")])

    server.route(EVENTS, Reply(302, headers=[("Location", "/zel/r1")]))
    server.handler = hop
    result = run("-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false")
    assert (result.stdout, log_lines(result.stderr)) == (stdout, lines)
    assert len(server.requests) == 10


@pytest.mark.parametrize("host, carried", [("127.0.0.1", True), ("localhost", False)])
def test_authorization_stays_with_the_first_host(run, server, generator, host, carried):
    server.route(EVENTS, Reply(307, headers=[("Location", server.url("/zel/tarMesh/moved", host=host))]))
    server.route("/zel/tarMesh/moved", json_reply(201, '{"id":"m-1"}'))
    result = run("-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false", "node=router1")
    assert result.stdout == b"m-1\n", result.stderr
    event, moved = server.requests
    assert event.header("Authorization") == "Token tok-1"
    assert moved.header("Authorization") == ("Token tok-1" if carried else None)
    assert moved.body == event.body
    assert moved.header("Referer") == server.url(EVENTS)


@pytest.mark.parametrize(
    "auth, authorizations",
    [
        (["-p", PASSWORD], ["basic", "basic"]),
        (["-t", "shared"], ["Token tok-1"]),  # a header of its own wins over the address's user
    ],
)
def test_user_information_in_the_base_address(run, server, generator, auth, authorizations):
    serve_tarmesh(server)
    port = server.port
    base = f"http://vosk:pa%20ss@127.0.0.1:{port}/zel"
    result = run("-s", base, *auth, "-path", generator, "-d", "2", "node=router1")
    assert result.returncode == 0, result.stderr
    basic = "Basic " + base64.b64encode(b"vosk:pa ss").decode()
    assert [r.header("Authorization") for r in server.requests] == [
        basic if a == "basic" else a for a in authorizations
    ]
    # "*" is one of the characters that make the logger quote a value.
    shown = f'url="http://vosk:***@127.0.0.1:{port}/zel/tarMesh/events"'
    assert any(shown in line for line in log_lines(result.stderr)), result.stderr
    assert b"pa ss" not in result.stderr and b"pa%20ss" not in result.stderr


# --- failures of the send operation ---


def test_send_failures_name_the_hop_and_the_cause(run):
    port = free_port()
    cases = [
        ("localhost:8042/zel", 'Post "localhost:8042/zel/tarMesh/login": unsupported protocol scheme "localhost"'),
        ("zel", 'Post "zel/tarMesh/login": unsupported protocol scheme ""'),
        ("http:///zel", 'Post "http:///zel/tarMesh/login": no Host in request URL'),
        (f"http://127.0.0.1:{port}/zel",
         f'Post "http://127.0.0.1:{port}/zel/tarMesh/login": connect 127.0.0.1:{port}: connection refused'),
        (f"http://vosk:{PASSWORD}@127.0.0.1:{port}/zel",
         f'Post "http://vosk:***@127.0.0.1:{port}/zel/tarMesh/login": connect 127.0.0.1:{port}: connection refused'),
        # Unknown names, in ASCII or not, are looked up as written.
        ("http://nosuch.invalid/zel", 'Post "http://nosuch.invalid/zel/tarMesh/login": lookup nosuch.invalid: no such host'),
        ("http://exämple.invalid/zel",
         'Post "http://ex%C3%A4mple.invalid/zel/tarMesh/login": lookup exämple.invalid: no such host'),
    ]
    for base, error in cases:
        result = run("-s", base, "-p", PASSWORD)
        assert result.returncode == 1
        assert log_lines(result.stderr) == [login_failure(error)], base


def test_time_limit_covers_the_headers_and_the_body(run, server, generator):
    # Two runs side by side, so the test waits for the limit only once.
    server.route("/late/tarMesh/events", Reply(201, b'{"id":"late"}', delay=16))
    server.route("/slow/tarMesh/events", Reply(201, b'{"id":"slow","success":1}', trickle=1.0))
    with concurrent.futures.ThreadPoolExecutor(2) as pool:
        start = time.monotonic()
        late, slow = [
            pool.submit(run, "-s", server.url(base), "-t", "shared", "-path", generator, "-q=false")
            for base in ("/late", "/slow")
        ]
        late, slow = late.result(), slow.result()
        elapsed = time.monotonic() - start
    late_error = (f'Post "{server.url("/late/tarMesh/events")}": '
                  "deadline exceeded (client time limit exceeded while awaiting headers)" + SENT)
    assert (late.returncode, late.stdout, log_lines(late.stderr)) == (1, b"", [event_failure(0, late_error)])
    slow_error = "deadline exceeded (client time limit or cancellation while reading body)"
    assert (slow.returncode, slow.stdout, log_lines(slow.stderr)) == (1, b"", [event_failure(201, slow_error)])
    assert elapsed >= 14.5  # the limit is the send's 15 seconds, not something shorter


@pytest.mark.parametrize(
    "login, event, returncode, lines",
    [
        (Reply(200, b"<html>", headers=[("Set-Cookie", "session=abc123")], content_length=""), None, 0, []),
        # An empty length is no length: the event reply's body runs to the close.
        (None, json_reply(201, '{"id":"x"}', headers=[("Connection", "close")]), 0, []),
    ],
    ids=["login", "event"],
)
def test_empty_content_length(run, server, login, event, returncode, lines):
    if event is not None:
        event.content_length = ""
    base = serve_tarmesh(server, login=login, event=event)
    result = run("-s", base, "-p", PASSWORD)
    assert result.returncode == returncode
    assert log_lines(result.stderr) == [line.replace("{events}", server.url(EVENTS)) for line in lines]
    assert server.requests[1].header("Cookie") == "session=abc123"


# --- what goes on the wire ---


def test_gzip_replies_are_decoded(run, server):
    base = serve_tarmesh(
        server,
        login=Reply(200, b"<html>welcome</html>", headers=[("Set-Cookie", "session=abc123")], gzip=True),
        event=Reply(201, b'{"id":"gz-1","success":1}', headers=[("Content-Type", "application/json")], gzip=True),
    )
    result = run("-s", base, "-p", PASSWORD, "-q=false")
    assert (result.returncode, result.stdout) == (0, b"gz-1\n"), result.stderr
    assert [r.header("Accept-Encoding") for r in server.requests] == ["gzip", "gzip"]


def test_request_headers_are_the_transports_own(run, server, version):
    base = serve_tarmesh(server)
    result = run("-s", base, "-p", PASSWORD)
    assert result.returncode == 0, result.stderr
    for request in server.requests:
        names = request.header_names()
        assert request.header("User-Agent") == f"tarmesh-create-remote/{version}"
        assert request.header("Host") == f"127.0.0.1:{server.port}"
        assert "accept" not in names and "expect" not in names


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
def test_proxy_variables_are_ignored(run, request, certificates, tls):
    target = request.getfixturevalue("tls_server" if tls else "server")
    proxy = ScriptedServer().start()
    try:
        base = serve_tarmesh(target)
        env = {name: proxy.url() for name in
               ("http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY")}
        env.update(no_proxy="", NO_PROXY="", SSL_CERT_DIR=str(certificates["ca_dir"]))
        result = run("-s", base, "-p", PASSWORD, "-q=false", env=env)
        assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr
        assert target.paths() == [LOGIN, EVENTS]
        assert proxy.requests == []
    finally:
        proxy.stop()


# --- TLS ---


def test_self_signed_certificate_is_accepted_only_without_verification(run, self_signed_server):
    base = serve_tarmesh(self_signed_server)
    accepted = run("-s", base, "-p", PASSWORD, "-v=false", "-q=false")
    assert (accepted.returncode, accepted.stdout) == (0, b"ev-1\n"), accepted.stderr
    refused = run("-s", base, "-p", PASSWORD, "-q=false")
    error = f'Post "{base}/tarMesh/login": TLS handshake: certificate verify failed: self-signed certificate'
    assert (refused.returncode, refused.stdout) == (1, b"")
    assert log_lines(refused.stderr) == [login_failure(error)]
    assert self_signed_server.paths() == [LOGIN, EVENTS]  # nothing more arrived


@pytest.mark.parametrize(
    "server_name, trust, cause",
    [
        ("tls_server", {"SSL_CERT_DIR": "ca_dir"}, None),
        ("tls_server", {"SSL_CERT_FILE": "ca_cert"}, None),
        ("tls_server", {"SSL_CERT_FILE": "system_bundle_and_ca"}, None),
        ("tls_server", {}, "unable to get local issuer certificate"),
        ("self_signed_server", {"SSL_CERT_FILE": "self_cert"}, "IP address mismatch"),
    ],
    ids=["ca-directory", "ca-file", "ca-in-system-bundle", "system-roots", "other-host-name"],
)
def test_verification_uses_the_trust_store(run, request, tmp_path, certificates, server_name, trust, cause):
    server = request.getfixturevalue(server_name)
    base = serve_tarmesh(server)
    # The system's bundle (about 150 certificates) with the test CA after them.
    bundle = tmp_path / "bundle.pem"
    system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
    bundle.write_bytes((system.read_bytes() if system.exists() else b"") + certificates["ca_cert"].read_bytes())
    files = dict(certificates, system_bundle_and_ca=bundle)
    env = {"SSL_CERT_DIR": "", "SSL_CERT_FILE": ""}
    env.update({name: str(files[key]) for name, key in trust.items()})
    result = run("-s", base, "-p", PASSWORD, "-q=false", env=env)
    if cause is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")
        return
    error = f'Post "{base}/tarMesh/login": TLS handshake: certificate verify failed: {cause}'
    assert log_lines(result.stderr) == [login_failure(error)]
    assert server.requests == []


def test_http2_capable_server_gets_http11(run, certificates):
    server = recording_server(certificates["cert"], certificates["key"], alpn=["h2", "http/1.1"])
    try:
        base = serve_tarmesh(server)
        result = run("-s", base, "-p", PASSWORD, "-q=false", env={"SSL_CERT_DIR": str(certificates["ca_dir"])})
        assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr
        assert server.protocols == [("HTTP/1.1", None), ("HTTP/1.1", None)]
    finally:
        server.stop()


# --- the stub service ---


@pytest.mark.parametrize("tls", [False, True], ids=["http", "https"])
@pytest.mark.parametrize("auth", ["login", "token"])
def test_stub_service_creates_events(run, tmp_path, tls, auth):
    log = tmp_path / "requests.jsonl"
    with running_stub(log, *(["--tls"] if tls else []), password=PASSWORD) as stub:
        credentials = (["-p", PASSWORD] if auth == "login"
                       else ["-t", "shared", "-path", str(ROOT / "tools" / "issue_ticket.pl")])
        result = run("-s", stub.base, *credentials, "-v=false", "-q=false", "node=router1", "severity=3")
        assert (result.returncode, result.stdout, result.stderr) == (0, b"evt-1\n", b"")
    logged = stub.requests()
    paths = [LOGIN, EVENTS] if auth == "login" else [EVENTS]
    assert [entry["path"] for entry in logged] == paths
    assert logged[-1]["body"] == '{"node":"router1","severity":3}'
    assert PASSWORD not in log.read_text()


def test_stub_service_takes_events_too_large_to_parse(run, tmp_path):
    # Above a mebibyte the stub only checks the braces, reading through a small buffer.
    document = b'{"blob":"' + b"x" * (3 << 20) + b'"}'
    (tmp_path / "event.json").write_bytes(document)
    log = tmp_path / "requests.jsonl"
    with running_stub(log, password=PASSWORD) as stub, open(tmp_path / "event.json", "rb") as stdin:
        result = run("-s", stub.base, "-p", PASSWORD, "-q=false", stdin=stdin)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"evt-1\n", b"")
    logged = stub.requests()
    assert logged[-1]["body_size"] == len(document)


# --- reply bodies: gzip, memory, only the first JSON value ---


def run_measured(binary, args, tmp_path):
    """Runs the program under /usr/bin/time and returns (returncode, stdout,
    stderr, peak resident KiB of the program alone)."""
    peak = tmp_path / "peak"
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(peak), binary, *args],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr, int(peak.read_text().split()[-1])


def gzip_member(data):
    import gzip

    return gzip.compress(data, compresslevel=1)


GZIP = [("Content-Type", "application/json"), ("Content-Encoding", "gzip")]


@pytest.mark.parametrize(
    "headers, body, stdout, error",
    [
        # several members decode as one stream
        (GZIP, gzip_member(b'{"id":"mul') + gzip_member(b'ti","succ') + gzip_member(b'ess":1}'), b"multi\n", None),
        # cut inside the object, and a block of a type that does not exist
        (GZIP, gzip_member(b'{"id":"gz-1","success":1}')[:16], b"", "truncated gzip body"),
        (GZIP, gzip_member(b"")[:10] + b"\x07", b"", "corrupt gzip body: invalid block type"),
        (GZIP, b'{"id":"not-gzip"}', b"", "corrupt gzip body: incorrect header check"),
        # whatever follows the first value is never read, not even decompressed
        (GZIP, gzip_member(b'{"id":"gz-2"}') + b"trailing", b"gz-2\n", None),
        ([("Content-Encoding", "GZip")], gzip_member(b'{"id":"gz-3"}'), b"gz-3\n", None),
        # an empty gzip body is an empty body
        (GZIP, b"", b"", "EOF"),
        # other encodings reach the decoder as the bytes they are
        ([("Content-Encoding", "br")], b'{"id":"br-1"}', b"br-1\n", None),
        ([("Content-Encoding", "deflate")], b'{"id":"deflate-1"}', b"deflate-1\n", None),
        ([("Content-Encoding", "x-gzip")], gzip_member(b'{"id":"x"}'), b"",
         "invalid character '\\x1f' looking for beginning of value"),
    ],
    ids=["members", "truncated", "corrupt", "not-gzip", "trailing-garbage", "letter-case", "empty", "br", "deflate",
         "x-gzip"],
)
def test_gzip_replies_decode_exactly(run, server, generator, headers, body, stdout, error):
    server.route(EVENTS, Reply(201, headers=headers, raw_body=body))
    result = run("-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false")
    assert result.stdout == stdout, result.stderr
    if error is None:
        assert result.stderr == b""
    else:
        assert log_lines(result.stderr) == [event_failure(201, error)]


def test_huge_replies_stay_within_a_memory_bound(binary, server, generator, tmp_path):
    # 256 MiB of white space around a small object, in a reply of about 250 KiB:
    # 128 members of a mebibyte each on either side.
    blank = gzip_member(b" " * (1 << 20)) * 128
    inflating = blank + gzip_member(b'{"id":"deep","success":1}') + blank
    # 100 MB after the object, all sent at once: only the first value is read.
    plain = b'{"id":"plain"}' + b" " * (100 << 20)
    server.route("/gz/tarMesh/events", Reply(201, headers=GZIP, raw_body=inflating))
    server.route("/plain/tarMesh/events", Reply(201, raw_body=plain, one_write=True))
    for base, stdout in (("/gz", b"deep\n"), ("/plain", b"plain\n")):
        code, out, err, peak_kib = run_measured(
            binary, ["-s", server.url(base), "-t", "shared", "-path", generator, "-q=false"], tmp_path)
        assert (code, out, err) == (0, stdout, b"")
        assert peak_kib <= 32 * 1024, f"{base}: peak {peak_kib} KiB"


# --- cookies ---


def test_only_valid_set_cookie_lines_become_cookies(run, server):
    login = Reply(200, headers=[
        ("Set-Cookie", "=; Path=/"),                 # empty name: ignored whole
        ("Set-Cookie", "nameless; Path=/"),          # no "=": ignored whole
        ("Set-Cookie", " = value; Path=/"),          # a blank name is empty too
        ("Set-Cookie", "session=abc123; Path=/zel; HttpOnly"),
        ("Set-Cookie", "gone=1; Max-Age=0"),         # expires at once
        ("Set-Cookie", "old=1; Expires=Wed, 09 Jun 2001 10:18:14 GMT"),
        ("Set-Cookie", "elsewhere=1; Domain=example.com"),  # not this host's domain
        ("Set-Cookie", "tls=1; Secure"),             # only over https
    ])
    base = serve_tarmesh(server, login=login)
    result = run("-s", base, "-p", PASSWORD, "-q=false")
    assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr
    assert server.requests[1].header("Cookie") == "session=abc123"


# --- connections ---


@pytest.mark.parametrize(
    "login, reused",
    [
        (Reply(200, headers=[("Set-Cookie", "session=abc123")]), True),  # empty body
        (Reply(200, b"<html>welcome</html>", headers=[("Set-Cookie", "session=abc123")], one_write=True), True),
        (Reply(200, headers=[("Set-Cookie", "session=abc123"), ("Connection", "close")]), False),
        # a body still on its way when the headers are in is never waited for
        (Reply(200, b"<html>welcome</html>", headers=[("Set-Cookie", "session=abc123")], delay=0, trickle=0.05),
         False),
    ],
    ids=["empty-body", "complete-body", "connection-close", "body-pending"],
)
def test_event_reuses_the_login_connection_when_it_can(run, server, login, reused):
    base = serve_tarmesh(server, login=login)
    result = run("-s", base, "-p", PASSWORD, "-q=false")
    assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr
    login_request, event = server.requests
    assert (event.peer == login_request.peer) == reused
    assert event.header("Cookie") == "session=abc123"


# --- limits ---


@pytest.mark.parametrize(
    "headers, cause",
    [
        ([("X-Big", "b" * (200 << 10))],
         "reply header fields too large: more than 262144 bytes in all or 102400 bytes in one line" + SENT),
        ([(f"X-Many-{i}", "m" * 8000) for i in range(40)],
         "reply header fields too large: more than 262144 bytes in all or 102400 bytes in one line" + SENT),
    ],
    ids=["one-line", "many-lines"],
)
def test_oversized_reply_heads_fail_clearly(run, server, generator, headers, cause):
    server.route(EVENTS, Reply(201, b'{"id":"x"}', headers=headers))
    result = run("-s", server.url("/zel"), "-t", "shared", "-path", generator)
    error = f'Post "{server.url(EVENTS)}": {cause}'
    assert log_lines(result.stderr) == [event_failure(0, error)]


@pytest.mark.parametrize("size, refusal", [
    (900 << 10, None),
    # Output the generator may print, but a request head it makes is over 1 MiB.
    ((1 << 20) - 16, "request header fields too large"),
    # More output than is kept of a generator's: refused before any request is made.
    (2 << 20, "standard output longer than 1048576 bytes"),
], ids=["900KiB", "1MiB", "2MiB"])
def test_large_tokens_are_sent_or_refused_before_sending(run, server, tmp_path, monkeypatch, size, refusal):
    import http.client

    monkeypatch.setattr(http.client, "_MAXLINE", 4 << 20)  # the test server reads header lines this long
    script = token_generator(tmp_path, f"yes t | tr -d '\\n' | head -c {size}")
    serve_tarmesh(server)
    result = run("-s", server.url("/zel"), "-t", "shared", "-path", script, "-q=false")
    if refusal is None:
        assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr[:300]
        assert server.requests[0].header("Authorization") == "Token " + "t" * size
        return
    assert server.requests == []
    lines = log_lines(result.stderr)
    assert len(lines) == 1 and refusal in lines[0], lines
    assert "out of memory" not in lines[0]


# --- the environment ---


def test_tls_key_log_variable_writes_nothing(run, tls_server, certificates, tmp_path):
    keys = tmp_path / "keys.log"
    seen = tmp_path / "seen"
    # The generator still gets the whole environment.
    script = token_generator(tmp_path, f'printf "%s" "$SSLKEYLOGFILE" > {seen}\necho tok-1')
    base = serve_tarmesh(tls_server)
    env = {"SSLKEYLOGFILE": str(keys), "SSL_CERT_DIR": str(certificates["ca_dir"])}
    for auth in (["-p", PASSWORD], ["-t", "shared", "-path", script]):
        result = run("-s", base, *auth, "-q=false", env=env)
        assert (result.returncode, result.stdout) == (0, b"ev-1\n"), result.stderr
    assert not keys.exists()
    assert seen.read_text() == str(keys)


@pytest.mark.parametrize("verify", ["-v=true", "-v=false"])
def test_openssl_configuration_variables_change_nothing(run, tls_server, certificates, tmp_path, verify):
    # A configuration that would leave no cipher to agree on, were it read.
    config = tmp_path / "openssl.cnf"
    config.write_text("openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = tls\n"
                      "[tls]\nCipherString = eNULL\nCiphersuites = TLS_AES_128_CCM_8_SHA256\n")
    base = serve_tarmesh(tls_server)
    env = {"OPENSSL_CONF": str(config), "SSL_CERT_DIR": str(certificates["ca_dir"])}
    result = run("-s", base, "-p", PASSWORD, "-q=false", verify, env=env)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")
