"""The standalone build (scripts/standalone.sh): one static executable (test_static.py), shipped as
a tarball with the manual page, the completion, and the versions and licences of the libraries it
embeds, never as a Debian package. Skipped unless TM_BINARY is the program of such a build."""
import pathlib
import platform
import re
import subprocess
import tarfile

import pytest

from test_package import ROOT


@pytest.fixture(scope="module")
def standalone_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    cache = directory / "CMakeCache.txt"
    if not cache.exists() or "TM_STANDALONE:BOOL=ON" not in cache.read_text():
        pytest.skip(f"{directory} is not a standalone build")
    return directory


@pytest.fixture(scope="module")
def tarball(standalone_dir, version, tmp_path_factory):
    """The release tarball, built by cpack, unpacked: its top directory."""
    out = tmp_path_factory.mktemp("tarball")
    subprocess.run(["cpack", "-G", "TGZ", "-B", str(out)], cwd=standalone_dir, check=True, capture_output=True)
    (archive,) = out.glob(f"tarmesh-create-remote-{version}-linux-*-standalone.tar.gz")
    with tarfile.open(archive) as tar:
        tar.extractall(out / "unpacked")
    top = out / "unpacked" / archive.name.removesuffix(".tar.gz")
    assert top.is_dir()
    return top


def test_tarball_holds_program_manual_and_completion(tarball, version):
    for path in ["bin/tarmesh-create-remote", "share/man/man1/tarmesh-create-remote.1.gz",
                 "share/bash-completion/completions/tarmesh-create-remote"]:
        assert (tarball / path).is_file(), path
    program = tarball / "bin/tarmesh-create-remote"
    assert program.stat().st_mode & 0o111
    shown = subprocess.run([str(program), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n".encode(), b"")


def package_version(package):
    """The version of `package` of this machine's architecture, the one the x86_64 build links."""
    architecture = subprocess.run(["dpkg", "--print-architecture"], check=True, capture_output=True,
                                  text=True).stdout.strip()
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", f"{package}:{architecture}"], check=True,
                          capture_output=True, text=True).stdout


def oldest_linux(program):
    """The oldest Linux the program's C library starts on, from its ABI note."""
    notes = subprocess.run(["readelf", "--notes", str(program)], check=True, capture_output=True, text=True).stdout
    return re.search(r"OS: Linux, ABI: (\d+\.\d+\.\d+)", notes).group(1)


def test_tarball_names_what_it_embeds_and_needs(tarball, version):
    """VERSIONS names the Debian versions of the libraries linked in and the oldest Linux the
    program starts on; the README says what the program needs of the machine (that Linux, no C
    library) and which trust roots it reads; each embedded library's licence lies beside ours."""
    linux = oldest_linux(tarball / "bin/tarmesh-create-remote")
    assert linux == "3.2.0"
    versions = (tarball / "VERSIONS").read_text().splitlines()
    assert versions[0] == f"tarmesh-create-remote {version}"
    assert versions[-1] == f"Linux {linux} or later needed at run time, no shared library"
    embedded = dict(line.split(" ")[:2] for line in versions[1:-1])
    assert embedded == {"OpenSSL": package_version("libssl-dev"), "zlib": package_version("zlib1g-dev"),
                        "c-ares": package_version("libc-ares-dev")}

    readme = (tarball / "README").read_text()
    assert f"tarmesh-create-remote {version}" in readme
    for component, debian_version in embedded.items():
        assert f"{component} ({debian_version})" in " ".join(readme.split()), component
    assert (f"Linux {linux} or later on {platform.machine()}, with any C library or none: the program is "
            "statically linked and loads no shared library. It reads no configuration file of OpenSSL's "
            "(OPENSSL_CONF and the system's openssl.cnf change nothing).") in " ".join(readme.split())
    for trust in ["SSL_CERT_FILE", "SSL_CERT_DIR", "/etc/ssl/certs"]:
        assert trust in readme, trust

    # The top holds the program's tree and these files, and nothing else.
    assert sorted(p.name for p in tarball.iterdir()) == [
        "LICENSE", "LICENSE.OpenSSL", "LICENSE.c-ares", "LICENSE.zlib", "README", "VERSIONS", "bin", "share"]
    assert (tarball / "LICENSE").read_text() == (ROOT / "LICENSE").read_text()
    for component, package in [("OpenSSL", "libssl3"), ("zlib", "zlib1g"), ("c-ares", "libc-ares2")]:
        licence = (tarball / f"LICENSE.{component}").read_text()
        assert pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text() in licence, component
    # OpenSSL's copyright file refers to the Apache licence, which comes whole.
    assert "Apache License\n                           Version 2.0" in (tarball / "LICENSE.OpenSSL").read_text()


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
