"""End to end: the program's memory bound against event replies of any size.
The reply decoder (client) skips the members that fill no field by scanning
them, keeping nothing; the reader's own unit tests pin the skipping itself.
Peaks are those of the program alone, from /usr/bin/time (a forked child's
ru_maxrss would start at this test process's size)."""
import functools
import gzip
import subprocess

import pytest

from output import event_failure, log_lines
from servers import Reply

MIB = 1 << 20
# What the run may use whatever the reply holds, besides the values it keeps.
BOUND_KIB = 32 * 1024
LONG = 64 * MIB


@pytest.fixture
def generator(tmp_path):
    script = tmp_path / "issue_ticket.pl"
    script.write_text("#!/bin/sh\necho tok-1\n")
    script.chmod(0o755)
    return str(script)


def run_measured(binary, args, tmp_path):
    """Runs the program under /usr/bin/time: (returncode, stdout, stderr, peak
    resident KiB of the program itself)."""
    peak = tmp_path / "peak"
    result = subprocess.run(["/usr/bin/time", "-f", "%M", "-o", str(peak), binary, *args],
                            stdin=subprocess.DEVNULL, capture_output=True, timeout=120)
    return result.returncode, result.stdout, result.stderr, int(peak.read_text().split()[-1])


# Values of LONG bytes or so that fill no field of the reply.
SKIPPED = {
    "string": lambda: b'"' + b"x" * LONG + b'"',
    "escaped-string": lambda: b'"' + b"\\u00e9\\n\xc3\xa9" * (LONG // 10) + b'"',
    "number": lambda: b"-1" + b"7" * LONG + b".5e+3",
    "long-array": lambda: b"[" + b"1234567," * (LONG // 8) + b"0]",
    "many-members": lambda: b"{" + b'"k":[true],' * (LONG // 11) + b'"z":null}',
    "deep-array": lambda: b"[" * 9999 + b'"' + b"y" * LONG + b'"' + b"]" * 9999,
}


@functools.cache
def body(kind, where, gzipped):
    """An event reply with one skipped value of `kind`: as an unknown member
    (before and after the fields), or as a field's value of the wrong kind; or
    with a long member name."""
    value = SKIPPED[kind]() if kind in SKIPPED else None
    if kind == "long-name":
        document = b'{"' + b"n" * LONG + b'":1,"id":"m-1","success":1}'
    elif where == "unknown-member":
        document = b'{"blob":' + value + b',"id":"m-1","success":1,"Other":' + value + b"}"
    else:
        document = b'{"success":1,"id":' + value + b"}"
    return gzip.compress(document, compresslevel=9) if gzipped else document


@pytest.mark.parametrize("gzipped", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("kind", [*SKIPPED, "long-name"])
def test_skipped_reply_members_keep_memory_bounded(binary, server, generator, tmp_path, kind, gzipped):
    server.route("/zel/tarMesh/events", Reply(201, headers=[("Content-Type", "application/json")],
                                               raw_body=body(kind, "unknown-member", gzipped)))
    args = ["-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false"]
    if gzipped:
        server.routes["/zel/tarMesh/events"].headers.append(("Content-Encoding", "gzip"))
    code, out, err, peak_kib = run_measured(binary, args, tmp_path)
    assert (code, out, err) == (0, b"m-1\n", b"")
    assert peak_kib <= BOUND_KIB, f"peak {peak_kib} KiB"


@pytest.mark.parametrize(
    "kind, error",
    [
        ("string", None),
        ("number", "json: cannot unmarshal number into field eventResponse.id of type string"),
        ("long-array", "json: cannot unmarshal array into field eventResponse.id of type string"),
        ("many-members", "json: cannot unmarshal object into field eventResponse.id of type string"),
    ],
)
def test_reply_fields_keep_memory_bounded(binary, server, generator, tmp_path, kind, error):
    server.route("/zel/tarMesh/events",
                 Reply(201, headers=[("Content-Encoding", "gzip")], raw_body=body(kind, "id", True)))
    args = ["-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false"]
    code, out, err, peak_kib = run_measured(binary, args, tmp_path)
    if error is None:
        # A long id is kept, once: its pieces gather without the copies a
        # growing string makes, and it is printed without a copy.
        assert (code, len(out), err) == (0, LONG + 1, b"")
        assert peak_kib <= BOUND_KIB + LONG // 1024, f"peak {peak_kib} KiB"
        return
    assert (code, out) == (1, b"")
    assert log_lines(err) == [event_failure(201, error)]
    assert peak_kib <= BOUND_KIB, f"peak {peak_kib} KiB"


def number_failure(status):
    return event_failure(status, "json: cannot unmarshal number into field eventResponse.success of type int64")


def kept_case(name):
    """A reply with a field of LONG bytes or so: (status, body, how much of it
    the run keeps, exit status, standard output, last log line). The error text
    has a quote and a character beyond ASCII, escaped in the reply and in the
    log line."""
    units = LONG // len("bad \"v\u00e9lue\" ".encode())
    if name == "error-text":
        return (400, b'{"error":"' + b'bad \\"v\\u00e9lue\\" ' * units + b'","success":0}', LONG, 1, b"",
                event_failure(400, 'bad "v\u00e9lue" ' * units))
    if name == "success-number-201":
        return 201, b'{"id":"m-1","success":' + b"1" * LONG + b"}", 0, 1, b"", number_failure(201)
    if name == "success-number-400":
        return 400, b'{"error":"e","success":-' + b"1" * LONG + b"}", 0, 1, b"", number_failure(400)
    return (201, b'{"id":"' + b"i" * LONG + b'","success":1}', LONG, 0, b"i" * LONG + b"\n",
            "[DEBUG] tarmesh-create-remote: event created: status=201 event_id=" + "i" * LONG)


@pytest.mark.parametrize("gzipped", [False, True], ids=["plain", "gzip"])
@pytest.mark.parametrize("case", ["error-text", "success-number-201", "success-number-400", "id"])
def test_kept_reply_values_cost_their_length_once(binary, server, generator, tmp_path, case, gzipped):
    status, document, kept, want_code, want_out, last_line = kept_case(case)
    headers = [("Content-Type", "application/json")]
    if gzipped:
        document = gzip.compress(document, compresslevel=6)
        headers.append(("Content-Encoding", "gzip"))
    server.route("/zel/tarMesh/events", Reply(status, headers=headers, raw_body=document))
    # At -d 2 the id is logged as well as printed.
    args = ["-s", server.url("/zel"), "-t", "shared", "-path", generator, "-q=false", "-d", "2"]
    code, out, err, peak_kib = run_measured(binary, args, tmp_path)
    assert (code, out == want_out) == (want_code, True)
    assert log_lines(err)[-1] == last_line
    # What any run may use, and the kept value once. The log line, the failure's
    # or the id's, goes out in pieces as it is made, so it adds no copy; a
    # number is neither kept nor quoted.
    assert peak_kib <= BOUND_KIB + kept // 1024, f"peak {peak_kib} KiB"


def test_generator_output_is_kept_up_to_a_megabyte(binary, server, tmp_path):
    """A generator that prints 256 MiB (and as much on its standard error) is
    read to its end, so it ends as usual, but no more than 1 MiB of it is kept
    and no request is sent."""
    script = tmp_path / "runaway.pl"
    script.write_text("#!/usr/bin/perl\nprint STDOUT 'x' x 4096 for 1 .. 65536; print STDERR 'e' x 4096 for 1 .. 65536;\n")
    script.chmod(0o755)
    args = ["-s", server.url("/zel"), "-t", "shared", "-path", str(script)]
    code, out, err, peak_kib = run_measured(binary, args, tmp_path)
    assert (code, out) == (1, b"")
    assert log_lines(err) == [event_failure(0, "standard output longer than 1048576 bytes")]
    assert server.requests == []
    assert peak_kib <= BOUND_KIB, f"peak {peak_kib} KiB"
