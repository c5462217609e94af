"""The standalone build (scripts/standalone.sh): one executable that needs only the C
library, shipped as a tarball with the manual page and the completion, never as a
Debian package. Skipped unless TM_BINARY is the program of such a build."""
import pathlib
import shutil
import subprocess
import tarfile

import pytest


@pytest.fixture(scope="module")
def standalone_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    cache = directory / "CMakeCache.txt"
    if not cache.exists() or "TM_BUNDLED_CURL:BOOL=ON" not in cache.read_text():
        pytest.skip(f"{directory} is not a standalone build")
    return directory


def test_needs_nothing_but_the_c_library(binary, standalone_dir):
    listed = subprocess.run(["ldd", binary], check=True, capture_output=True, text=True).stdout
    needed = sorted(line.split()[0] for line in listed.splitlines() if line.strip())
    # Not even libm: the two functions of it in use are linked in.
    assert [name for name in needed if not name.startswith("linux-vdso.so")] == [
        "/lib64/ld-linux-x86-64.so.2", "libc.so.6"]


def test_takes_debians_hardening(binary, standalone_dir):
    """Position-independent, full RELRO with immediate binding, stack protector,
    checked string functions. Control-flow protection is not asked for: Debian's
    own binaries (and the static archives linked in) do not have it either."""
    header = subprocess.run(["readelf", "-h", binary], check=True, capture_output=True, text=True).stdout
    assert "DYN (Position-Independent Executable file)" in header
    if shutil.which("hardening-check") is None:
        pytest.skip("hardening-check (devscripts) is not installed")
    checked = subprocess.run(["hardening-check", "--nocfprotection", binary], capture_output=True, text=True)
    assert checked.returncode == 0, checked.stdout + checked.stderr


def test_tarball_holds_program_manual_and_completion(standalone_dir, tmp_path):
    subprocess.run(["cpack", "-G", "TGZ", "-B", str(tmp_path)], cwd=standalone_dir, check=True,
                   capture_output=True)
    (archive,) = tmp_path.glob("tarmesh-create-remote-1.1.1-linux-*-standalone.tar.gz")
    with tarfile.open(archive) as tar:
        names = set(tar.getnames())
        top = archive.name.removesuffix(".tar.gz")
        for path in ["bin/tarmesh-create-remote", "share/man/man1/tarmesh-create-remote.1.gz",
                     "share/bash-completion/completions/tarmesh-create-remote"]:
            assert f"{top}/{path}" in names, path
        program = tar.getmember(f"{top}/bin/tarmesh-create-remote")
        assert program.mode & 0o111
        tar.extract(program, tmp_path / "unpacked")
    unpacked = tmp_path / "unpacked" / top / "bin/tarmesh-create-remote"
    version = subprocess.run([str(unpacked), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (version.returncode, version.stdout, version.stderr) == (0, b"1.1.1\n", b"")


def test_no_debian_package_of_the_standalone_program(standalone_dir, tmp_path):
    built = subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path)], cwd=standalone_dir,
                           capture_output=True, text=True)
    assert built.returncode != 0
    assert "ships as an archive" in built.stdout + built.stderr
    assert not list(tmp_path.glob("*.deb"))


def test_tls_library_error_texts_read_in_full(run, server):
    """The standalone build loads OpenSSL's error texts only when one is asked
    for; the message is the same as with the shared library."""
    result = run("-s", server.url("/zel").replace("http://", "https://"), "-p", "secret", "node=x")
    assert result.returncode == 1
    assert (b'TLS handshake failed: error:0A00010B:SSL routines::wrong version number"'
            in result.stderr), result.stderr
