"""End to end: where the event comes from (the arguments, or JSON on standard input, by its file type)
and how assembly failures end the run with a fatal line before any network traffic. In the process
that choice is src/assembly_test.cpp's, the JSON reader's own cases src/json's."""
import os
import pty
import socket
import subprocess

import pytest

from output import fatal_text, log_lines
from servers import accepting_service

PASSWORD = "pw"
ARGS = ["node=router1", "severity=3"]
ARGS_BODY = b'{"node":"router1","severity":3}'
GETTING_ARGS = '[DEBUG] tarmesh-create-remote: getting args: args=["node=router1", "severity=3"]'


def submitted_body(server):
    """The body of the one event request the service received."""
    events = [r for r in server.requests if r.path == "/base/tarMesh/events"]
    assert len(events) == 1, server.paths()
    return events[0].body


def pipe_with(data, close=True):
    """The read end of a pipe holding `data`; the write end is closed unless
    `close` is false, in which case it is returned as well."""
    read_end, write_end = os.pipe()
    os.write(write_end, data)
    if close:
        os.close(write_end)
        return read_end
    return read_end, write_end


# --- the argument route: standard input is a character device ---


def test_dev_null_takes_the_arguments(run, server):
    result = run("-s", accepting_service(server), "-p", PASSWORD, "-d", "2", *ARGS, stdin=subprocess.DEVNULL)
    assert result.returncode == 0, result.stderr
    assert log_lines(result.stderr)[0] == GETTING_ARGS
    assert submitted_body(server) == ARGS_BODY


def test_dev_null_with_a_closed_port_logs_the_arguments_first(run):
    result = run("-s", "http://127.0.0.1:1", "-t", "x", "-path", "/nonexistent", "-d", "2", *ARGS)
    assert result.returncode == 1
    assert log_lines(result.stderr)[0] == GETTING_ARGS


def test_a_terminal_takes_the_arguments(run, server):
    controller, terminal = pty.openpty()
    try:
        result = run("-s", accepting_service(server), "-p", PASSWORD, *ARGS, stdin=terminal)
    finally:
        os.close(terminal)
        os.close(controller)
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == ARGS_BODY


def test_a_closed_standard_input_takes_the_arguments(run, server):
    # The child closes descriptor 0 just before the program starts.
    result = run("-s", accepting_service(server), "-p", PASSWORD, *ARGS, preexec_fn=lambda: os.close(0))
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == ARGS_BODY


def test_no_arguments_give_an_empty_event(run, server):
    result = run("-s", accepting_service(server), "-p", PASSWORD)
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == b"{}"


@pytest.mark.parametrize(
    "args, body",
    [
        (["a=1", "a=x", "flag", "note=", "=5", "url=a=b"], b'{"":5,"a":"x","url":"a=b"}'),
        (["i=007", "f=+7", "n=-0", "t=5.", "h=.5"], b'{"f":7,"h":0.5,"i":7,"n":-0,"t":"5."}'),
        (["big=9007199254740993", "plus=+9007199254740993"], b'{"big":9007199254740993,"plus":9007199254740992}'),
        ([b"nl=12\n", b"bad=\xff<\xc3\xa9"], b'{"bad":"\\ufffd\\u003c\xc3\xa9","nl":"12\\n"}'),
        (["tiny=." + "0" * 400 + "1"], b'{"tiny":0}'),
    ],
)
def test_arguments_are_typed_by_their_form(run, server, args, body):
    result = run("-s", accepting_service(server), "-p", PASSWORD, *args)
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == body


@pytest.mark.parametrize(
    "value, error",
    [
        ("9223372036854775808", 'integer conversion: parsing "9223372036854775808": value out of range'),
        ("-1" + "0" * 400, 'float conversion: parsing "-1' + "0" * 400 + '": value out of range'),
    ],
)
def test_an_out_of_range_argument_is_fatal(run, server, value, error):
    result = run("-s", accepting_service(server), "-p", PASSWORD, "-d", "5", "a=1", "n=" + value)
    assert result.returncode == 1
    assert fatal_text(result) == error
    assert server.requests == []


# --- the JSON route: any other standard input ---


def test_a_pipe_holds_the_event_and_the_arguments_are_ignored(run, server):
    stdin = pipe_with(b' {"b":[1,1.5],"a":"x<y","a":"z"} trailing text that is not JSON')
    try:
        result = run("-s", accepting_service(server), "-p", PASSWORD, "-d", "2", *ARGS, stdin=stdin)
    finally:
        os.close(stdin)
    assert result.returncode == 0, result.stderr
    assert not any("getting args" in line for line in log_lines(result.stderr))
    assert submitted_body(server) == b'{"a":"z","b":[1,1.5]}'


def test_a_pipe_left_open_after_the_object_does_not_block(binary, server):
    read_end, write_end = pipe_with(b'{"a":1}', close=False)
    try:
        process = subprocess.Popen(
            [binary, "-s", accepting_service(server), "-p", PASSWORD, "-q=false"],
            stdin=read_end,
            stdout=subprocess.PIPE,
            stderr=subprocess.PIPE,
        )
        os.close(read_end)
        # The write end stays open until the program has finished on its own.
        stdout, stderr = process.communicate(timeout=60)
    finally:
        os.close(write_end)
    assert (process.returncode, stdout) == (0, b"ev-7\n"), stderr
    assert submitted_body(server) == b'{"a":1}'


def test_an_event_nested_as_deep_as_allowed_is_sent_and_logged(run, server, tmp_path):
    # The top-level object is the first of the 10000 levels.
    document = b'{"a":' + b"[" * 9999 + b"]" * 9999 + b"}"
    path = tmp_path / "deep.json"
    path.write_bytes(document)
    with open(path, "rb") as stdin:
        result = run("-s", accepting_service(server), "-p", PASSWORD, "-d", "2", stdin=stdin)
    assert result.returncode == 0, result.stderr[-2000:]
    assert submitted_body(server) == document
    event = [line for line in log_lines(result.stderr) if "prepare to create event" in line]
    assert event and event[0].endswith(" event=map[a:" + "[" * 9999 + "]" * 9999 + "]")


def test_a_file_holds_the_event(run, server, tmp_path):
    path = tmp_path / "event.json"
    path.write_bytes(b"null")
    with open(path, "rb") as stdin:
        result = run("-s", accepting_service(server), "-p", PASSWORD, *ARGS, stdin=stdin)
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == b"null"


def test_a_socket_holds_the_event(run, server):
    ours, theirs = socket.socketpair()
    with ours, theirs:
        ours.sendall(b'{"via":"socket"}')
        ours.shutdown(socket.SHUT_WR)
        result = run("-s", accepting_service(server), "-p", PASSWORD, stdin=theirs.fileno())
    assert result.returncode == 0, result.stderr
    assert submitted_body(server) == b'{"via":"socket"}'


@pytest.mark.parametrize(
    "data, error",
    [
        (b"", "EOF"),
        (b" \t\r\n", "EOF"),
        (b'{"a":', "unexpected EOF"),
        (b'{"a" 1}', "invalid character '1' after object key"),
        (b'{"a":1,}', "invalid character '}' looking for beginning of object key string"),
        (b'{"a":01}', "invalid character '1' after object key:value pair"),
        (b'{"a":"\t"}', "invalid character '\\t' in string literal"),
        (b"+1", "invalid character '+' looking for beginning of value"),
        (b"[1]", "json: cannot unmarshal array into value of type object"),
        (b'{"a":1e400}', "json: cannot unmarshal number 1e400 into value of type float64"),
        (b"[" * 10001, "invalid character '[' exceeded max depth"),
    ],
)
def test_bad_input_is_fatal(run, server, data, error):
    stdin = pipe_with(data)
    try:
        result = run("-s", accepting_service(server), "-p", PASSWORD, "-d", "2", *ARGS, stdin=stdin)
    finally:
        os.close(stdin)
    assert result.returncode == 1
    assert fatal_text(result) == error
    assert result.stdout == b""
    assert server.requests == []


def test_a_directory_is_fatal(run, server, tmp_path):
    fd = os.open(tmp_path, os.O_RDONLY | os.O_DIRECTORY)
    try:
        result = run("-s", accepting_service(server), "-p", PASSWORD, *ARGS, stdin=fd)
    finally:
        os.close(fd)
    assert result.returncode == 1
    assert fatal_text(result) == "read /dev/stdin: is a directory"
    assert server.requests == []
