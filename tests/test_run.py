"""End to end: one run of the built program against a scripted service, from the command line to the
printed id, the log lines and the exit status. The sequence over fakes is src/run_test.cpp's, the
service client's requests and replies src/client/client_test.cpp's."""

import pytest

from output import event_failure, log_lines, login_failure
from servers import Reply, free_port, json_reply, serve_tarmesh, token_generator

LOGIN_PATH = "/zel/tarMesh/login"
EVENTS_PATH = "/zel/tarMesh/events"
PASSWORD = "hunter2-secret"


@pytest.fixture
def generator(tmp_path):
    """A token generator that prints tok-<shared token>-<user> and a line feed."""
    return token_generator(tmp_path, "printf 'tok-%s-%s\\n' \"$1\" \"$2\"")


# --- outcomes of a run ---


def test_default_run_prints_nothing(run, server):
    base = serve_tarmesh(server)
    result = run("-s", base, "-p", PASSWORD, "node=router1", "severity=3")
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert server.paths() == [LOGIN_PATH, EVENTS_PATH]


@pytest.mark.parametrize(
    "reply_body, stdout",
    [
        ('{"id":"ev-1","success":1}', b"ev-1\n"),
        ('{"id":""}', b"\n"),
        ('null', b"\n"),
        ('{"ID":"X1","Success":2,"other":[1,{"id":3}]} trailing', b"X1\n"),
    ],
)
def test_not_quiet_prints_the_id(run, server, reply_body, stdout):
    base = serve_tarmesh(server, event=json_reply(201, reply_body))
    result = run("-s", base, "-p", PASSWORD, "-q=false", "node=router1")
    assert (result.returncode, result.stdout, result.stderr) == (0, stdout, b"")


def test_failed_login_stops_the_run(run, server):
    base = serve_tarmesh(server, login=Reply(401, b"denied"))
    result = run("-s", base, "-p", PASSWORD, "-q=false", "node=router1")
    assert result.returncode == 1
    assert result.stdout == b""
    assert log_lines(result.stderr) == [login_failure("failed with response code 401")]
    assert server.paths() == [LOGIN_PATH]


def test_empty_password_sends_nothing(run, server):
    base = serve_tarmesh(server)
    result = run("-s", base, "node=router1")
    assert result.returncode == 1
    assert log_lines(result.stderr) == [login_failure("no password specified")]
    assert server.requests == []


@pytest.mark.parametrize(
    "status, body, logged, error",
    [
        (400, '{"error":"100% wrong: node missing"}', 400, "100% wrong: node missing"),
        # An error is written as its text, empty here (error=); only an empty text value shows as "".
        (400, "{}", 400, ""),
        (201, '{"id":42}', 201, "json: cannot unmarshal number into field eventResponse.id of type string"),
        (201, "", 201, "EOF"),
        (200, '{"id":"1"}', 0, "failed to create event status code 200 "),
        (404, '{"error":"no such thing"}', 0, "failed to create event status code 404 "),
        (500, "<html><body>Internal Server Error</body></html>", 500,
         "invalid character '<' looking for beginning of value"),
    ],
)
def test_rejected_submission_logs_the_status_code(run, server, status, body, logged, error):
    base = serve_tarmesh(server, event=Reply(status, body.encode()))
    result = run("-s", base, "-p", PASSWORD, "-q=false", "node=router1")
    assert result.returncode == 1
    assert result.stdout == b""
    assert log_lines(result.stderr) == [event_failure(logged, error)]


def test_refused_connection_logs_status_code_zero(run, generator):
    port = free_port()
    result = run("-s", f"http://127.0.0.1:{port}/zel", "-t", "shared", "-path", generator, "node=router1")
    assert result.returncode == 1
    assert result.stdout == b""
    [line] = log_lines(result.stderr)
    # The entry up to the cause, which names the refusal in the system's words.
    prefix = event_failure(0, f'Post "http://127.0.0.1:{port}/zel/tarMesh/events": ').removesuffix('"')
    assert line.startswith(prefix), line
    assert line.endswith('"'), line


def test_generator_failure_logs_status_code_zero_and_sends_nothing(run, server):
    base = serve_tarmesh(server)
    result = run("-s", base, "-t", "shared", "-path", "/nonexistent/issue_ticket.pl", "node=router1")
    assert result.returncode == 1
    assert log_lines(result.stderr) == [
        event_failure(0, "cannot find issue_ticket.pl in: /nonexistent/issue_ticket.pl")
    ]
    assert server.requests == []


def test_token_with_carriage_return_is_refused_before_sending(run, server, tmp_path):
    base = serve_tarmesh(server)
    script = token_generator(tmp_path, "printf 'SECRET-TOKEN\\r\\n'")
    result = run("-s", base, "-t", "shared", "-path", script, "node=router1")
    assert result.returncode == 1
    assert log_lines(result.stderr) == [
        event_failure(0, f'Post "{base}/tarMesh/events": invalid header field value for "Authorization"')
    ]
    assert server.requests == []


@pytest.mark.parametrize(
    "login, event",
    [
        (Reply(403), None),
        (None, json_reply(400, '{"error":"bad"}')),
    ],
    ids=["login", "submission"],
)
def test_level_6_silences_failures_but_still_fails(run, server, login, event):
    base = serve_tarmesh(server, login=login, event=event)
    result = run("-s", base, "-p", PASSWORD, "-d", "6", "-q=false", "node=router1")
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")


# --- progress entries and authentication choice ---


def test_debug_level_shows_every_step_in_order(run, server):
    base = serve_tarmesh(server)
    result = run("-s", base, "-p", PASSWORD, "-d", "2", "node=router1", "severity=3")
    assert result.returncode == 0
    url = server.url("/zel")
    assert log_lines(result.stderr) == [
        '[DEBUG] tarmesh-create-remote: getting args: args=["node=router1", "severity=3"]',
        "[DEBUG] tarmesh-create-remote: logging in",
        f"[DEBUG] tarmesh-create-remote: prepare to login: url={url}/tarMesh/login username=vosk",
        "[DEBUG] tarmesh-create-remote: login successful: status=200",
        f"[DEBUG] tarmesh-create-remote: prepare to create event: url={url}/tarMesh/events "
        'event="map[node:router1 severity:3]"',
        "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
        "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=ev-1",
    ]
    assert PASSWORD.encode() not in result.stderr


def test_shared_token_skips_the_login(run, server, generator):
    base = serve_tarmesh(server)
    result = run("-s", base, "-t", "shared secret", "-u", "alice", "-path", generator, "-d", "2", "node=router1")
    assert result.returncode == 0
    assert server.paths() == [EVENTS_PATH]
    [event] = server.requests
    assert event.header("Authorization") == "Token tok-shared secret-alice"
    assert event.header("Cookie") is None
    url = server.url("/zel")
    assert log_lines(result.stderr) == [
        '[DEBUG] tarmesh-create-remote: getting args: args=["node=router1"]',
        f'[DEBUG] tarmesh-create-remote: prepare to create event: url={url}/tarMesh/events event=map[node:router1]',
        "[DEBUG] tarmesh-create-remote: setting header auth token",
        "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
        "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=ev-1",
    ]
    assert b"tok-" not in result.stderr
    assert b"shared secret" not in result.stderr


def test_empty_shared_token_logs_in(run, server, generator):
    base = serve_tarmesh(server)
    result = run("-s", base, "-t=", "-path", generator, "-p", PASSWORD, "node=router1")
    assert result.returncode == 0
    assert server.paths() == [LOGIN_PATH, EVENTS_PATH]
    assert server.requests[1].header("Authorization") is None


# --- what the service receives ---


@pytest.mark.parametrize(
    "user, password, body",
    [
        ("vosk", "pw", b"password=pw&username=vosk"),
        ("a b+c", "p&=%/\u00e9", b"password=p%26%3D%25%2F%C3%A9&username=a+b%2Bc"),
        ("", "pw", b"password=pw&username="),
    ],
)
def test_login_form_bytes(run, server, user, password, body):
    base = serve_tarmesh(server)
    result = run("-s", base, "-u", user, "-p", password, "node=router1")
    assert result.returncode == 0, result.stderr
    login = server.requests[0]
    assert (login.method, login.path, login.body) == ("POST", LOGIN_PATH, body)
    assert login.header("Content-Type") == "application/x-www-form-urlencoded"


@pytest.mark.parametrize(
    "args, body",
    [
        (["node=router1", "severity=3"], b'{"node":"router1","severity":3}'),
        (["severity=3", "node=router1", "load=0.5"], b'{"load":0.5,"node":"router1","severity":3}'),
        ([], b"{}"),
    ],
)
def test_event_body_bytes(run, server, args, body):
    base = serve_tarmesh(server)
    result = run("-s", base, "-p", PASSWORD, *args)
    assert result.returncode == 0, result.stderr
    event = server.requests[1]
    assert (event.method, event.path, event.body) == ("POST", EVENTS_PATH, body)
    assert event.header("Content-Type") == "application/json"
    assert event.header("Authorization") is None


def test_base_address_with_trailing_slash_doubles_the_slash(run, server):
    server.route("/zel//tarMesh/login", Reply(200))
    server.route("/zel//tarMesh/events", json_reply(201, '{"id":"x"}'))
    result = run("-s", server.url("/zel/"), "-p", PASSWORD, "-q=false")
    assert (result.returncode, result.stdout) == (0, b"x\n")
    assert server.paths() == ["/zel//tarMesh/login", "/zel//tarMesh/events"]


def test_login_cookie_reaches_the_event_request(run, server):
    base = serve_tarmesh(server)
    result = run("-s", base, "-p", PASSWORD, "node=router1")
    assert result.returncode == 0, result.stderr
    assert server.requests[0].header("Cookie") is None
    assert server.requests[1].header("Cookie") == "session=abc123"


def test_cookie_of_a_login_redirect_reaches_the_event_request(run, server):
    serve_tarmesh(
        server,
        login=Reply(302, headers=[("Set-Cookie", "session=via-redirect"), ("Location", "/zel/tarMesh/home")]),
    )
    server.route("/zel/tarMesh/home", Reply(200, b"welcome"))
    result = run("-s", server.url("/zel"), "-p", PASSWORD, "node=router1")
    assert result.returncode == 0, result.stderr
    assert server.paths() == [LOGIN_PATH, "/zel/tarMesh/home", EVENTS_PATH]
    assert server.requests[2].header("Cookie") == "session=via-redirect"
