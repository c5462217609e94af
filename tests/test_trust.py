"""End to end, through a real handshake: where verification finds its trusted roots (SSL_CERT_FILE,
then SSL_CERT_DIR's hashed directories; with neither set, the system's bundle or folders as each
distribution lays them out), a trust file that gives none, and the error naming every source tried.
Reading the sources without a handshake is src/http/trust_test.cpp's."""
import os
import pathlib
import shutil
import subprocess
import time

import pytest

from output import log_lines, login_failure
from servers import CA_EXTENSIONS, ScriptedServer, _openssl, issue_certificate, serve_tarmesh, tls_context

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
    assert log_lines(result.stderr) == [login_failure(error)]
    assert tls_server.requests == []  # nothing was sent


# --- names that OpenSSL finds equal, encoded otherwise ---


@pytest.fixture(scope="module")
def re_encoded_root(tmp_path_factory):
    """A server certificate whose issuer is "tarmesh loose root" as a PrintableString, and the same
    root (the same key) whose subject is "Tarmesh  Loose Root" as a UTF8String: one name to OpenSSL,
    which compares names in lower case with blanks run together, but not the same bytes."""
    directory = tmp_path_factory.mktemp("loose")
    key = directory / "root.key"
    _openssl("genpkey", "-algorithm", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-out", key)
    config = directory / "printable.cnf"
    config.write_text("[req]\ndistinguished_name = dn\nprompt = no\nstring_mask = nombstr\n"
                      "[dn]\nCN = tarmesh loose root\n[ext]\n" + CA_EXTENSIONS)
    printable, utf8 = directory / "printable.pem", directory / "utf8.pem"
    _openssl("req", "-x509", "-new", "-key", key, "-config", config, "-extensions", "ext", "-days", "3650",
             "-out", printable)
    _openssl("req", "-x509", "-new", "-key", key, "-subj", "/CN=Tarmesh  Loose Root", "-days", "3650",
             "-addext", "basicConstraints=critical,CA:TRUE", "-addext", "keyUsage=critical,keyCertSign",
             "-out", utf8)
    leaf = issue_certificate(directory, "leaf", "/CN=localhost", "subjectAltName=IP:127.0.0.1\n",
                             issuer={"cert": printable, "key": key})
    return {"root": utf8, "leaf": leaf}


def test_a_root_encoded_otherwise_than_the_issuer_name_verifies(run, tmp_path, re_encoded_root):
    server = ScriptedServer(tls_context(re_encoded_root["leaf"]["cert"], re_encoded_root["leaf"]["key"])).start()
    try:
        base = serve_tarmesh(server)
        bundle = tmp_path / "bundle.pem"
        system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
        bundle.write_bytes((system.read_bytes() if system.exists() else b"") + re_encoded_root["root"].read_bytes())
        empty = tmp_path / "empty"
        empty.mkdir()
        result = run("-s", base, "-p", PASSWORD, "-q=false", env={"SSL_CERT_FILE": str(bundle),
                                                                   "SSL_CERT_DIR": str(empty)})
        assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")
    finally:
        server.stop()


# --- the system's roots, as each distribution lays them out ---

# Where a layout puts the test CA, by path under /: "bundle" is the system's bundle (when this
# machine has one) with the CA after it, "ca" the CA alone, "hashed" the CA in that folder under its
# subject hash, "-> target" a symbolic link.
LAYOUTS = {
    "debian": {"etc/ssl/certs/ca-certificates.crt": "bundle", "etc/ssl/certs": "hashed"},
    "debian-without-hash-links": {"etc/ssl/certs/ca-certificates.crt": "bundle"},
    "debian-hash-links-alone": {"etc/ssl/certs": "hashed"},
    "rhel": {"etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem": "bundle",
             "etc/pki/tls/certs/ca-bundle.crt": "-> ../../ca-trust/extracted/pem/tls-ca-bundle.pem"},
    "suse": {"etc/ssl/ca-bundle.pem": "bundle"},
    "alpine": {"etc/ssl/cert.pem": "ca"},
    "arch": {"etc/ca-certificates/extracted/tls-ca-bundle.pem": "bundle",
             "etc/ssl/certs/ca-certificates.crt": "-> ../../ca-certificates/extracted/tls-ca-bundle.pem"},
    "none": {},
}
# The folders of /etc that the system's search reads: each is an empty one but for the layout's files.
SYSTEM_FOLDERS = ["ssl", "pki", "ca-certificates"]
SYSTEM_SOURCES = [("file", "/etc/ssl/certs/ca-certificates.crt"), ("file", "/etc/pki/tls/certs/ca-bundle.crt"),
                  ("file", "/etc/ssl/ca-bundle.pem"), ("file", "/etc/pki/tls/cacert.pem"),
                  ("file", "/etc/pki/ca-trust/extracted/pem/tls-ca-bundle.pem"), ("file", "/etc/ssl/cert.pem"),
                  ("file", "/etc/ca-certificates/extracted/tls-ca-bundle.pem"),
                  ("directory", "/etc/ssl/certs"), ("directory", "/etc/pki/tls/certs")]

# In a mount namespace of its own: /etc as this machine's under a layer in memory, the system's
# folders emptied in that layer and the layout copied in; nothing reaches the machine's /etc.
IN_LAYOUT = r"""set -e
mkdir -p "$1"
mount -t tmpfs tmpfs "$1"
mkdir "$1/upper" "$1/work"
mount -t overlay overlay -o "lowerdir=/etc,upperdir=$1/upper,workdir=$1/work" /etc
mountpoint -q /etc
for folder in $3; do
  mkdir -p "/etc/$folder"
  mount -t tmpfs tmpfs "/etc/$folder"
done
cp -a "$2/etc/." /etc/
shift 3
exec "$@"
"""


@pytest.fixture(scope="module")
def layers(tmp_path_factory):
    """Skips unless this process may give a run a mount namespace with /etc under a layer."""
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a mount namespace needs root and unshare (util-linux)")
    scratch = tmp_path_factory.mktemp("probe")
    (scratch / "etc").mkdir()
    probe = subprocess.run(["unshare", "--mount", "--", "sh", "-c", IN_LAYOUT, "sh", str(scratch / "layer"),
                            str(scratch), " ".join(SYSTEM_FOLDERS), "true"], capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace with a layer over /etc: {probe.stderr.decode(errors='replace').strip()}")


def make_layout(directory, layout, ca):
    """The files of `layout` under `directory`, with the test CA `ca` where the layout keeps it."""
    system = pathlib.Path("/etc/ssl/certs/ca-certificates.crt")
    (directory / "etc").mkdir(parents=True)
    for name, kind in layout.items():
        path = directory / name
        path.parent.mkdir(parents=True, exist_ok=True)
        if kind.startswith("-> "):
            path.symlink_to(kind[3:])
        elif kind == "hashed":
            path.mkdir(exist_ok=True)
            shutil.copy(ca, path / "tarmesh-test-ca.pem")
            subject_hash = subprocess.run(["openssl", "x509", "-noout", "-hash", "-in", str(ca)], check=True,
                                          capture_output=True, text=True).stdout.strip()
            (path / f"{subject_hash}.0").symlink_to("tarmesh-test-ca.pem")
        else:
            path.write_bytes((system.read_bytes() if kind == "bundle" and system.exists() else b"")
                             + ca.read_bytes())


def run_in_layout(binary, tmp_path, layout, ca, base):
    directory = tmp_path / "layout"
    make_layout(directory, layout, ca)
    env = {name: value for name, value in os.environ.items() if name not in ("SSL_CERT_FILE", "SSL_CERT_DIR")}
    command = ["unshare", "--mount", "--", "sh", "-c", IN_LAYOUT, "sh", str(tmp_path / "layer"), str(directory),
               " ".join(SYSTEM_FOLDERS), binary, "-s", base, "-p", PASSWORD, "-q=false"]
    return subprocess.run(command, stdin=subprocess.DEVNULL, capture_output=True, env=env, timeout=30)


@pytest.mark.parametrize("layout", [name for name in LAYOUTS if name != "none"])
def test_the_systems_roots_serve_where_each_distribution_keeps_them(binary, tmp_path, tls_server, certificates,
                                                                     layers, layout):
    base = serve_tarmesh(tls_server)
    result = run_in_layout(binary, tmp_path, LAYOUTS[layout], certificates["ca_cert"], base)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")


@pytest.fixture(scope="module")
def chained(tmp_path_factory):
    """A root, and a server certificate signed by an intermediate that the server sends with it."""
    directory = tmp_path_factory.mktemp("chained")
    root = issue_certificate(directory, "root", "/CN=tarmesh chained root", CA_EXTENSIONS)
    intermediate = issue_certificate(directory, "intermediate", "/CN=tarmesh chained intermediate",
                                     CA_EXTENSIONS, issuer=root)
    leaf = issue_certificate(directory, "leaf", "/CN=localhost", "subjectAltName=IP:127.0.0.1\n", issuer=intermediate)
    chain = directory / "chain.pem"
    chain.write_bytes(leaf["cert"].read_bytes() + intermediate["cert"].read_bytes())
    return {"root": root["cert"], "chain": chain, "key": leaf["key"]}


@pytest.mark.parametrize("layout", ["debian", "debian-without-hash-links", "rhel"])
def test_an_intermediate_leads_to_the_systems_root(binary, tmp_path, chained, layers, layout):
    # The intermediate is in no folder nor bundle; its root is looked up in the bundle, read whole
    # only then, when the folders (if any) do not hold it.
    server = ScriptedServer(tls_context(chained["chain"], chained["key"])).start()
    try:
        base = serve_tarmesh(server)
        result = run_in_layout(binary, tmp_path, LAYOUTS[layout], chained["root"], base)
        assert (result.returncode, result.stdout, result.stderr) == (0, b"ev-1\n", b"")
    finally:
        server.stop()


def test_no_system_roots_name_every_path_tried(binary, tmp_path, tls_server, certificates, layers):
    base = serve_tarmesh(tls_server)
    result = run_in_layout(binary, tmp_path, LAYOUTS["none"], certificates["ca_cert"], base)
    named = ", ".join(f'{kind} "{path}" ({MISSING})' for kind, path in SYSTEM_SOURCES)
    error = f'Post "{base}/tarMesh/login": TLS trust store unusable: no trusted root certificate found; tried {named}'
    assert (result.returncode, result.stdout) == (1, b"")
    assert log_lines(result.stderr) == [login_failure(error)]
    assert tls_server.requests == []
