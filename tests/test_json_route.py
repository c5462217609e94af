"""End to end: the JSON route sends the same bytes whether standard input is a regular file or a
pipe, and a large event goes out again whole when a redirect keeps the body. The reader and the
producer themselves are tested in the process, in src/json/."""
import subprocess
import sys

import pytest

from servers import ROOT, Reply, accepting_service, json_reply

CORPUS = sorted((ROOT / "src" / "json" / "testdata").glob("y_*.json"))
PASSWORD = "pw"


def event_requests(server):
    return [r for r in server.requests if "/tarMesh/events" in r.path or r.path.startswith("/moved")]


def generated_document(count):
    """A float- and escape-heavy document from the benchmark's generator."""
    return subprocess.run(
        [sys.executable, str(ROOT / "bench" / "gen_floats.py"), str(count)], capture_output=True, check=True
    ).stdout


def send(run, server, stdin=subprocess.DEVNULL, input=None):
    """Runs the program once and returns the event body the service received."""
    before = len(event_requests(server))
    result = run("-s", accepting_service(server), "-p", PASSWORD, stdin=stdin, input=input)
    assert result.returncode == 0, result.stderr
    events = event_requests(server)
    assert len(events) == before + 1
    body = events[-1].body
    assert events[-1].header("Content-Length") == str(len(body))
    return body


@pytest.mark.parametrize("path", CORPUS, ids=[p.name for p in CORPUS])
def test_a_file_and_a_pipe_send_the_same_body(run, server, path):
    with open(path, "rb") as f:
        from_file = send(run, server, stdin=f)
    from_pipe = send(run, server, input=path.read_bytes())
    assert from_file == from_pipe


def test_a_generated_document_sends_the_same_body_from_a_file_and_a_pipe(run, server, tmp_path):
    document = generated_document(2000)
    path = tmp_path / "event.json"
    path.write_bytes(document)
    with open(path, "rb") as f:
        from_file = send(run, server, stdin=f)
    assert from_file == send(run, server, input=document)
    assert len(from_file) > 500_000


@pytest.mark.parametrize("skip", [1, 4096, 5000])
def test_a_file_is_read_from_where_its_offset_stands(run, server, tmp_path, skip):
    document = b'{"text":"a<b","n":1.50,"list":[1e400]}'.replace(b"1e400", b"1e300")
    path = tmp_path / "event.json"
    path.write_bytes(b"x" * skip + document)
    with open(path, "rb") as f:
        f.seek(skip)
        assert send(run, server, stdin=f) == b'{"list":[1e+300],"n":1.5,"text":"a\\u003cb"}'


@pytest.mark.parametrize(
    "content, error",
    [
        (b"", "EOF"),
        (b"   \n", "EOF"),
        (b'{"a":', "unexpected EOF"),
        (b'{"a":1,}', "invalid character '}' looking for beginning of object key string"),
        (b"[1]", "json: cannot unmarshal array into value of type object"),
        (b'{"a":1e400}', "json: cannot unmarshal number 1e400 into value of type float64"),
    ],
)
def test_a_file_fails_as_a_pipe_does(run, tmp_path, content, error):
    path = tmp_path / "event.json"
    path.write_bytes(content)
    with open(path, "rb") as f:
        from_file = run("-s", "http://127.0.0.1:1/x", "-p", PASSWORD, stdin=f)
    from_pipe = run("-s", "http://127.0.0.1:1/x", "-p", PASSWORD, input=content)
    for result in (from_file, from_pipe):
        assert result.returncode == 1
        assert result.stderr.decode().rstrip("\n").endswith(" " + error), result.stderr
    assert from_file.stdout == from_pipe.stdout == b""


@pytest.mark.parametrize("status", [307, 308])
def test_a_redirect_that_keeps_the_body_sends_the_large_event_again(run, server, tmp_path, status):
    document = generated_document(12000)  # several megabytes
    path = tmp_path / "event.json"
    path.write_bytes(document)
    reference = send(run, server, input=document)
    server.requests.clear()
    server.route("/base/tarMesh/events", Reply(status, headers=[("Location", server.url("/moved/events"))]))
    server.route("/moved/events", json_reply(201, '{"id":"ev-8"}'))
    with open(path, "rb") as f:
        result = run("-s", server.url("/base"), "-p", PASSWORD, "-q=false", stdin=f)
    assert result.returncode == 0, result.stderr
    assert result.stdout == b"ev-8\n"
    events = event_requests(server)
    assert [r.path for r in events] == ["/base/tarMesh/events", "/moved/events"]
    assert events[0].body == events[1].body == reference
    assert len(reference) > 4_000_000
