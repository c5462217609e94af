"""End to end, through a real handshake: where verification finds its trusted roots (SSL_CERT_FILE,
then SSL_CERT_DIR's hashed directories), a trust file that gives none, and the error naming every
source tried. Reading the sources without a handshake is src/http/trust_test.cpp's."""
import os
import subprocess
import time

import pytest

from output import ERROR_PREFIX as PREFIX, error_value, log_lines
from servers import serve_tarmesh

PASSWORD = "pw-secret"
# Well inside the 15-second limit of a send: a trust file never makes a run wait.
QUICK = 5.0
# Root reads any file; without these capabilities it reads only what its mode allows.
WITHOUT_DAC_OVERRIDE = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", "--"]


@pytest.fixture
def sources(tmp_path, certificates):
    """Paths by name: trust files and directories, good and bad."""
    paths = {
        "ca": certificates["ca_cert"],
        "ca_dir": certificates["ca_dir"],
        "other_root": certificates["self_cert"],  # a root, but not the server's
        "missing": tmp_path / "missing.pem",
        "missing_dir": tmp_path / "no-such-dir",
        "empty": tmp_path / "empty.pem",
        "empty_dir": tmp_path / "empty-dir",
        "directory": tmp_path / "a-directory",
        "fifo": tmp_path / "fifo",  # nobody ever writes it
        "zero": "/dev/zero",
        "huge": tmp_path / "huge.pem",
        "unreadable": tmp_path / "unreadable.pem",
    }
    paths["empty"].write_bytes(b"")
    paths["empty_dir"].mkdir()
    paths["directory"].mkdir()
    os.mkfifo(paths["fifo"])
    with open(paths["huge"], "wb") as huge:
        huge.truncate((16 << 20) + 1)  # sparse: one byte over the limit, nothing written
    paths["unreadable"].write_bytes(certificates["ca_cert"].read_bytes())
    paths["unreadable"].chmod(0)
    return {name: str(path) for name, path in paths.items()}


NO_HASHED_NAME = "no certificate named by its subject hash"
MISSING = "no such file or directory"


@pytest.mark.parametrize(
    "file, directory, tried",
    [
        ("ca", "missing_dir", None),
        ("missing", "ca_dir", None),
        ("fifo", "ca_dir", None),
        ("directory", "ca_dir", None),
        ("empty", "ca_dir", None),
        ("other_root", "ca_dir", None),  # the file's roots and the directory's together
        ("missing", "missing_dir", [("file", "missing", MISSING), ("directory", "missing_dir", MISSING)]),
        ("fifo", "missing_dir", [("file", "fifo", "not a regular file"), ("directory", "missing_dir", MISSING)]),
        ("zero", "missing_dir", [("file", "zero", "not a regular file"), ("directory", "missing_dir", MISSING)]),
        ("directory", "missing_dir",
         [("file", "directory", "is a directory"), ("directory", "missing_dir", MISSING)]),
        ("empty", "empty_dir", [("file", "empty", "empty"), ("directory", "empty_dir", NO_HASHED_NAME)]),
        ("huge", "empty_dir", [("file", "huge", "larger than 16 MiB"), ("directory", "empty_dir", NO_HASHED_NAME)]),
        ("unreadable", "empty_dir",
         [("file", "unreadable", "permission denied"), ("directory", "empty_dir", NO_HASHED_NAME)]),
        (None, "empty_dir", [("directory", "empty_dir", NO_HASHED_NAME)]),
    ],
    ids=["good-file", "missing-file-good-dir", "fifo-good-dir", "directory-as-file-good-dir", "empty-file-good-dir",
         "other-root-file-good-dir", "missing-file-missing-dir", "fifo-missing-dir", "dev-zero-missing-dir",
         "directory-as-file-missing-dir", "empty-file-empty-dir", "huge-file-empty-dir",
         "unreadable-file-empty-dir", "no-file-empty-dir"],
)
def test_trust_sources(binary, tls_server, sources, file, directory, tried):
    base = serve_tarmesh(tls_server)
    env = dict(os.environ, SSL_CERT_FILE=sources[file] if file else "", SSL_CERT_DIR=sources[directory])
    command = [binary, "-s", base, "-p", PASSWORD, "-q=false"]
    if os.geteuid() == 0:
        command = WITHOUT_DAC_OVERRIDE + command
    started = time.monotonic()
    result = subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)
    elapsed = time.monotonic() - started
    assert elapsed < QUICK
    if tried is None:
        assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")
        assert len(tls_server.requests) == 2
        return
    named = ", ".join(f'{kind} "{sources[name]}" ({why})' for kind, name, why in tried)
    error = f'Post "{base}/tarMesh/login": TLS trust store unusable: no trusted root certificate found; tried {named}'
    assert (result.returncode, result.stdout) == (1, b"")
    assert log_lines(result.stderr) == [PREFIX + "failed to login: " + error_value(error)]
    assert tls_server.requests == []  # nothing was sent
