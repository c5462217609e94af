"""A running process shows no password or shared token in its command line, and the debug log shows no
value of -p or -t even where the options have ended (after "-v false") and such a value became a field.
src/run_test.cpp checks which arguments are handed over to be hidden and what the log shows over fakes;
only a real process shows what /proc then reads, and what the stub service receives."""
import subprocess
import time

import pytest

from output import fatal_text, log_lines
from servers import running_stub

PASSWORD = "stub-password"


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


def test_password_and_token_are_hidden_while_running(binary):
    args = [binary, "-u", "bob", "-p", "pass word!", "--t=shared;token", "-t", "second", "-s", "http://127.0.0.1:1/zel"]
    # A pipe that stays open keeps the program waiting for its JSON event,
    # long after it has parsed the command line.
    child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        seen = cmdline(child.pid)
        # Empty until the child has started the program; then the secrets show
        # for the first moments of the run.
        while not seen or any(b"pass word!" in a or b"shared;token" in a or a == b"second" for a in seen):
            assert time.monotonic() < deadline, seen
            time.sleep(0.01)
            seen = cmdline(child.pid)
        assert child.poll() is None, "the program should still be waiting for standard input"
        assert seen == [
            binary.encode(), b"-u", b"bob", b"-p", b"**********", b"--t=************", b"-t", b"******",
            b"-s", b"http://127.0.0.1:1/zel",
        ]
    finally:
        child.stdin.close()
        child.wait(timeout=30)
        child.stdout.close()
        child.stderr.close()


@pytest.fixture
def stub(tmp_path):
    """The stub service, fresh for each test: its first event's id is evt-1."""
    with running_stub(tmp_path / "requests.jsonl", password=PASSWORD) as running:
        yield running


def debug_run(base, fields_after_the_options, event_shown, event_id="evt-1"):
    """The debug lines of a run whose options end at "-v false" and whose login succeeds."""
    return [
        "[DEBUG] tarmesh-create-remote: getting args: args=" + fields_after_the_options,
        "[DEBUG] tarmesh-create-remote: logging in",
        f"[DEBUG] tarmesh-create-remote: prepare to login: url={base}/tarMesh/login username=vosk",
        "[DEBUG] tarmesh-create-remote: login successful: status=200",
        f"[DEBUG] tarmesh-create-remote: prepare to create event: url={base}/tarMesh/events event={event_shown}",
        "[DEBUG] tarmesh-create-remote: tarmesh status code: status=201",
        f"[DEBUG] tarmesh-create-remote: event created: status=201 event_id={event_id}",
    ]


# The arguments after "-v false", the debug log's "getting args" list and event, the body sent, and the
# secrets that must appear nowhere on standard error.
LATE_SECRETS = [
    (["-p", "late-1", "node=x"], '["false", "-p", "***", "node=x"]', "map[node:x]", '{"node":"x"}', ["late-1"]),
    (["-p=late-2"], '["false", "-p=***"]', '"map[-p:***]"', '{"-p":"late-2"}', ["late-2"]),
    (["--p=late-3"], '["false", "--p=***"]', '"map[--p:***]"', '{"--p":"late-3"}', ["late-3"]),
    (["-t=late-4"], '["false", "-t=***"]', '"map[-t:***]"', '{"-t":"late-4"}', ["late-4"]),
    (["--t=late-5"], '["false", "--t=***"]', '"map[--t:***]"', '{"--t":"late-5"}', ["late-5"]),
    (["-t", "late-6"], '["false", "-t", "***"]', "map[]", "{}", ["late-6"]),
    (["--p", "late-7"], '["false", "--p", "***"]', "map[]", "{}", ["late-7"]),
    # A separate value that holds "=" is a field of its own.
    (["-p", "a=late-8"], '["false", "-p", "***"]', '"map[a:***]"', '{"a":"late-8"}', ["late-8"]),
    # Typed as any field is; only the log masks it.
    (["-p=1234567"], '["false", "-p=***"]', '"map[-p:***]"', '{"-p":1234567}', ["1234567"]),
    (["-t", "f=7.25"], '["false", "-t", "***"]', '"map[f:***]"', '{"f":7.25}', ["7.25"]),
    # A later plain argument of the same name replaces the secret, and shows.
    (["-t", "a=late-9", "a=plain"], '["false", "-t", "***", "a=plain"]', "map[a:plain]", '{"a":"plain"}',
     ["late-9"]),
    # After "false" -s is no option either (and, without "=", no field): the service addressed is the first.
    (["-s", "http://127.0.0.1:1/zel", "-p", "late-10", "node=x"],
     '["false", "-s", "http://127.0.0.1:1/zel", "-p", "***", "node=x"]', "map[node:x]", '{"node":"x"}',
     ["late-10"]),
]


@pytest.mark.parametrize("late, listed, event_shown, body, secrets", LATE_SECRETS,
                         ids=[" ".join(row[0]) for row in LATE_SECRETS])
def test_secret_values_among_the_fields_are_masked_in_the_debug_log(run, stub, late, listed, event_shown, body,
                                                                    secrets):
    result = run("-s", stub.base, "-p", PASSWORD, "-d", "2", "-v", "false", *late)
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stderr) == debug_run(stub.base, listed, event_shown)
    for secret in [PASSWORD, *secrets]:
        assert secret.encode() not in result.stderr
    # The login used the password given before the options ended; the event went out whole.
    requests = stub.requests()
    assert [entry["path"] for entry in requests] == ["/zel/tarMesh/login", "/zel/tarMesh/events"]
    assert stub.events_since(0) == [body]


def test_a_password_after_the_options_is_not_used(run, stub):
    result = run("-d", "2", "-v", "false", "-s", stub.base, "-p", "late-secret", "node=x")
    assert result.returncode == 1
    assert log_lines(result.stderr) == [
        f'[DEBUG] tarmesh-create-remote: getting args: args=["false", "-s", "{stub.base}", "-p", "***", "node=x"]',
        "[DEBUG] tarmesh-create-remote: logging in",
        '[ERROR] tarmesh-create-remote: failed to login: error="no password specified"',
    ]
    assert b"late-secret" not in result.stderr
    assert stub.requests() == []


@pytest.mark.parametrize(
    "late, error",
    [
        (["-p=99999999999999999999"], 'integer conversion: parsing "***": value out of range'),
        (["-t", "f=1" + "0" * 400 + ".5"], 'float conversion: parsing "***": value out of range'),
        # A plain field's value shows as before.
        (["-p=1", "n=99999999999999999999"], 'integer conversion: parsing "99999999999999999999": value out of range'),
    ],
    ids=["integer", "float", "plain"],
)
def test_a_conversion_error_shows_a_secret_value_masked(run, stub, late, error):
    result = run("-s", stub.base, "-p", PASSWORD, "-v", "false", *late)
    assert (result.returncode, result.stdout) == (1, b"")
    assert fatal_text(result) == error
    assert stub.requests() == []


def test_a_secret_taken_as_another_options_value_is_masked_in_its_error(run):
    result = run("-d", "-p=late-secret", "node=x")
    assert result.returncode == 2
    first, usage = result.stderr.split(b"\n", 1)
    assert first == b'invalid value "-p=***" for flag -d: parse error'
    assert usage.startswith(b"Usage of ")
    assert b"late-secret" not in result.stderr


def test_the_json_route_ignores_the_arguments_and_logs_none(run, stub):
    result = run("-s", stub.base, "-p", PASSWORD, "-d", "2", "-v", "false", "-p=late-secret",
                 input=b'{"node":"x"}')
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stderr) == debug_run(stub.base, "", "map[node:x]")[1:]
    assert b"late-secret" not in result.stderr
    assert stub.events_since(0) == ['{"node":"x"}']
