"""End to end: how the program reads the framing of a reply (RFC 9112: the status line, field
lines, Content-Length, the chunked coding, a body read to the close) and which framings it
refuses, row by row over the event reply; and a login reply followed in the same write by bytes
nobody asked for, which keep that connection from carrying the event.

A raw server (raw_server.py) writes each reply byte for byte and then ends the connection in order,
so that a body read to the close ends where the row's bytes end."""
import pytest

from output import event_failure, log_lines
from raw_server import PASSWORD, FaultServer, all_at_once, run_against, tls_context
from servers import token_generator

# Said of every failure after the request went out and before a usable reply head.
SENT = "; the request was sent, so the service may have created the event"

BODY = b'{"id":"ok-1"}'  # 13 bytes
CHUNKED = b"Transfer-Encoding: chunked"
# BODY in two chunks of 6 and 7 bytes, and the same split 2 and 11: each row
# changes one line of it.
TWO_CHUNKS = b'6\r\n{"id":\r\n7\r\n"ok-1"}\r\n0\r\n\r\n'
SMALL_FIRST = b'2\r\n{"\r\nb\r\nid":"ok-1"}\r\n0\r\n\r\n'


def reply(*fields, body=BODY, status=b"HTTP/1.1 201 Created"):
    """A reply: the status line, the field lines as given, a blank line, the body."""
    return status + b"\r\n" + b"".join(field + b"\r\n" for field in fields) + b"\r\n" + body


# name, reply bytes, exit status, standard output, and the log entry's status
# code and cause (None, None: no entry). A status code of 0 is a failure before
# a usable head: the entry names the request and says it was sent.
REPLIES = [
    ("content-length", reply(b"Content-Length: 13"), 0, b"ok-1\n", None, None),
    ("content-length-list-same", reply(b"Content-Length: 13, 13"), 0, b"ok-1\n", None, None),
    ("content-length-twice-same", reply(b"Content-Length: 13", b"Content-Length: 13"), 0, b"ok-1\n", None, None),
    ("content-length-list-differs", reply(b"Content-Length: 13, 5"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "13, 5"'),
    ("content-length-twice-differs", reply(b"Content-Length: 13", b"Content-Length: 5"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "13, 5"'),
    ("content-length-plus-sign", reply(b"Content-Length: +13"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "+13"'),
    ("content-length-trailing-letter", reply(b"Content-Length: 5x"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "5x"'),
    ("content-length-two-numbers", reply(b"Content-Length: 5 8"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "5 8"'),
    ("content-length-digits-apart", reply(b"Content-Length: 4 2"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "4 2"'),
    ("content-length-hex", reply(b"Content-Length: 0xd"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "0xd"'),
    ("content-length-beyond-64-bits", reply(b"Content-Length: 18446744073709551616"), 1, b"", 0,
     'malformed HTTP response: bad Content-Length "18446744073709551616"'),
    # No length: the body is what comes before the close.
    ("content-length-empty", reply(b"Content-Length:"), 0, b"ok-1\n", None, None),
    # An obs-fold is one space, inside any field and inside Content-Length ("13, 13").
    ("obs-fold", reply(b"X-Note: first", b"  second", b"Content-Length: 13"), 0, b"ok-1\n", None, None),
    ("obs-fold-in-content-length", reply(b"Content-Length: 13,", b" 13"), 0, b"ok-1\n", None, None),
    # A line that starts with white space right after the status line is
    # dropped unread: were it a field, the two lengths would disagree.
    ("space-before-first-field", reply(b" Content-Length: 5", b"Content-Length: 13"), 0, b"ok-1\n", None, None),
    ("field-without-colon", reply(b"X-No-Colon", b"Content-Length: 13"), 1, b"", 0,
     'malformed HTTP response: bad header line "X-No-Colon"'),
    ("status-two-spaces", reply(b"Content-Length: 13", status=b"HTTP/1.1  201 Created"), 1, b"", 0,
     'malformed HTTP response: bad status line "HTTP/1.1  201 Created"'),
    ("status-lower-case-name", reply(b"Content-Length: 13", status=b"http/1.1 201 Created"), 1, b"", 0,
     'malformed HTTP response: bad status line "http/1.1 201 Created"'),
    ("status-mixed-case-name", reply(b"Content-Length: 13", status=b"Http/1.1 201 Created"), 1, b"", 0,
     'malformed HTTP response: bad status line "Http/1.1 201 Created"'),
    ("status-http-2", reply(b"Content-Length: 13", status=b"HTTP/2.0 201 Created"), 1, b"", 0,
     'malformed HTTP response: unsupported HTTP version "HTTP/2.0"'),
    ("http-1.0-to-the-close", reply(b"Content-Type: application/json", status=b"HTTP/1.0 201 Created"), 0,
     b"ok-1\n", None, None),
    # A later 1.x reads as 1.1: chunked framing applies.
    ("http-1.2-as-1.1", reply(CHUNKED, body=TWO_CHUNKS, status=b"HTTP/1.2 201 Created"), 0, b"ok-1\n", None, None),
    ("bare-line-feeds", b"HTTP/1.1 201 Created\nContent-Type: application/json\nContent-Length: 13\n\n" + BODY, 0,
     b"ok-1\n", None, None),
    ("chunked", reply(CHUNKED, body=TWO_CHUNKS), 0, b"ok-1\n", None, None),
    # Extensions: a name alone, token and quoted values, a quoted ";" and quoted pairs.
    ("chunk-extensions", reply(CHUNKED, body=b'6;flag;name=token\r\n{"id":\r\n7;q="a \\"b\\"; c"\r\n"ok-1"}\r\n'
                                             b"0;last=1\r\n\r\n"), 0, b"ok-1\n", None, None),
    ("chunk-trailers", reply(CHUNKED, body=b'd\r\n{"id":"ok-1"}\r\n0\r\nX-Checksum: 1234\r\nX-Done: yes\r\n\r\n'), 0,
     b"ok-1\n", None, None),
    ("chunk-data-without-line-end", reply(CHUNKED, body=b'6\r\n{"id":JUNK\r\n7\r\n"ok-1"}\r\n0\r\n\r\n'), 1, b"",
     201, "malformed chunked encoding: no line end after chunk data"),
    ("chunk-size-hex-prefix", reply(CHUNKED, body=b"0x" + TWO_CHUNKS), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "0x6"'),
    ("chunk-size-trailing-letter", reply(CHUNKED, body=TWO_CHUNKS.replace(b"6", b"6z", 1)), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "6z"'),
    ("chunk-size-trailing-space", reply(CHUNKED, body=b'd \r\n{"id":"ok-1"}\r\n0\r\n\r\n'), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "d "'),
    ("chunk-size-two-words", reply(CHUNKED, body=SMALL_FIRST.replace(b"2", b"2 x", 1)), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "2 x"'),
    ("chunk-extension-empty", reply(CHUNKED, body=SMALL_FIRST.replace(b"2", b"2;", 1)), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "2;"'),
    ("chunk-extension-open-quote", reply(CHUNKED, body=SMALL_FIRST.replace(b"2", b'2;name="open', 1)), 1, b"", 201,
     'malformed chunked encoding: bad chunk size line "2;name=\\"open"'),
    # Chunked is not the last coding: the body is read to the close, as it is.
    ("chunked-then-identity", reply(b"Transfer-Encoding: chunked, identity"), 0, b"ok-1\n", None, None),
    ("chunked-then-identity-chunk-framed",
     reply(b"Transfer-Encoding: chunked, identity", body=b'd\r\n{"id":"ok-1"}\r\n0\r\n\r\n'), 1, b"", 201,
     "invalid character 'd' looking for beginning of value"),
]
# The framing is one code path over TLS and without: a few rows show it.
OVER_TLS_TOO = ["content-length-list-differs", "content-length-empty", "status-two-spaces", "http-1.0-to-the-close",
                "chunk-extensions", "chunk-data-without-line-end"]
CASES = [(False, row) for row in REPLIES] + [(True, row) for row in REPLIES if row[0] in OVER_TLS_TOO]


def log_entry(url, status, cause):
    """The log entries of a run whose event reply failed with `cause` (none when it did not)."""
    if cause is None:
        return []
    if status == 0:
        return [event_failure(0, f'Post "{url}": {cause}{SENT}')]
    return [event_failure(status, cause)]


def runs_at_once(binary, certificates, cases, server_for, args):
    """Runs the program with `args` against server_for(case) for all cases at
    once; returns {case: (result, event URL, events, connections)}."""

    def work(case):
        server = server_for(case).start()
        url = server.url() + "/tarMesh/events"
        result, _, events, connections = run_against(binary, server, certificates, args=args)
        return result, url, events, connections

    return dict(zip(cases, all_at_once(cases, work)))


@pytest.fixture(scope="module")
def framing_runs(binary, certificates, tmp_path_factory):
    generator = token_generator(tmp_path_factory.mktemp("generator"), "echo tok-1")
    return runs_at_once(
        binary, certificates, CASES,
        lambda case: FaultServer(None, None, context=tls_context(certificates) if case[0] else None, event=case[1][1]),
        ("-t", "shared", "-path", generator))


@pytest.mark.parametrize("case", CASES, ids=[f"{'https' if tls else 'http'}-{row[0]}" for tls, row in CASES])
def test_event_reply_framing(framing_runs, case):
    _, (_, _, returncode, stdout, status, cause) = case
    result, url, events, connections = framing_runs[case]
    assert (result.returncode, result.stdout, log_lines(result.stderr), events, connections) == (
        returncode, stdout, log_entry(url, status, cause), 1, 1)


LOGIN_HEAD = b"HTTP/1.1 200 OK\r\nSet-Cookie: session=abc123\r\n"
LOGINS = [
    ("content-length-0", LOGIN_HEAD + b"Content-Length: 0\r\n\r\n"),
    ("content-length-0-twice", LOGIN_HEAD + b"Content-Length: 0\r\nContent-Length: 0\r\n\r\n"),
    ("chunked-empty", LOGIN_HEAD + b"Transfer-Encoding: chunked\r\n\r\n0\r\n\r\n"),
    ("chunked-5-bytes", LOGIN_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n"),
    ("chunked-trailers", LOGIN_HEAD + b"Transfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\nX-Trailer: 1\r\n\r\n"),
]
# What follows the login reply in its write, and the connections the run then
# takes: bytes nobody asked for mean the connection is out of step, and the
# server ends it. Were the event sent there anyway, the stray reply would
# answer it ("stray-1") or the close would fail it.
STRAYS = [
    ("none", b"", 1),
    ("stray-201", b'HTTP/1.1 201 Created\r\nContent-Type: application/json\r\nContent-Length: 16\r\n\r\n'
                  b'{"id":"stray-1"}', 2),
    ("stray-408", b"HTTP/1.1 408 Request Timeout\r\nConnection: close\r\n\r\n", 2),
]
STRAY_CASES = [(tls, login, stray) for tls in (False, True) for login in LOGINS for stray in STRAYS]


@pytest.fixture(scope="module")
def stray_runs(binary, certificates):
    return runs_at_once(
        binary, certificates, STRAY_CASES,
        lambda case: FaultServer(None, None, context=tls_context(certificates) if case[0] else None,
                                 login=case[1][1], stray=case[2][1]),
        ("-u", "vosk", "-p", PASSWORD))


@pytest.mark.parametrize("case", STRAY_CASES, ids=[f"{'https' if tls else 'http'}-{login[0]}-{stray[0]}"
                                                 for tls, login, stray in STRAY_CASES])
def test_bytes_behind_the_login_reply_keep_its_connection_from_the_event(stray_runs, case):
    _, _, (_, _, connections) = case
    result, _, events, accepted = stray_runs[case]
    assert (result.returncode, result.stdout, result.stderr, events, accepted) == (0, b"ev-2\n", b"", 1, connections)
