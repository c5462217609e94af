"""The standalone build (scripts/standalone.sh): one static executable (test_static.py), shipped as
a tarball with the manual page, the completion, and the versions and licences of the libraries it
embeds, never as a Debian package. Skipped unless TM_BINARY is the program of such a build."""
import pathlib
import re
import subprocess
import tarfile

import pytest

from test_package import ROOT, glibc_needed, release_version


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
    (archive,) = out.glob(f"tarmesh-create-remote-{release_version()}-linux-*-standalone.tar.gz")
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
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True, capture_output=True,
                          text=True).stdout


def test_tarball_names_what_it_embeds_and_needs(tarball, version):
    """VERSIONS names the release, each Debian package whose code is linked in
    with its version, and what the machine must have; the README says which C
    library and trust roots the program needs; each embedded library's
    licence lies beside ours."""
    program = tarball / "bin/tarmesh-create-remote"
    versions = (tarball / "VERSIONS").read_text().splitlines()
    assert versions[0] == f"tarmesh-create-remote {release_version()}"
    static = "Requesting program interpreter" not in subprocess.run(
        ["readelf", "-l", str(program)], check=True, capture_output=True, text=True).stdout
    if static:
        # glibc's oldest kernel: 3.2 for x86_64 and aarch64 alike.
        assert versions[-1] == "Linux 3.2.0 or later needed at run time", versions[-1]
    else:
        assert versions[-1] == f"glibc {glibc_needed(program)} or later needed at run time"
    embedded = {}
    for line in versions[1:-1]:
        component, debian_version, package = re.fullmatch(r"(\S+) (\S+) \(from Debian's (\S+)\)", line).groups()
        assert package_version(package) == debian_version, line
        embedded[component] = debian_version
    expected = {"OpenSSL", "zlib", "c-ares", "libstdc++", "libgcc"} | ({"glibc"} if static else set())
    assert set(embedded) == expected, versions

    readme = (tarball / "README").read_text()
    assert f"tarmesh-create-remote {release_version()}" in readme
    for component, debian_version in embedded.items():
        assert f"{component} ({debian_version})" in " ".join(readme.split()), component
    if static:
        assert "No configuration file of OpenSSL's" in readme
    else:
        assert f"GNU C library {glibc_needed(program)} or later" in readme
    for trust in ["SSL_CERT_FILE", "SSL_CERT_DIR", "/etc/ssl/certs"]:
        assert trust in readme, trust

    # The top holds the program's tree and these files, and nothing else.
    licences = ["LICENSE.GCC-runtime", "LICENSE.OpenSSL", "LICENSE.c-ares", "LICENSE.zlib"]
    assert sorted(p.name for p in tarball.iterdir()) == sorted(
        ["LICENSE", *licences, *(["LICENSE.glibc"] if static else []), "README", "VERSIONS", "bin", "share"])
    assert (tarball / "LICENSE").read_text() == (ROOT / "LICENSE").read_text()
    for licence, package in [("OpenSSL", "libssl3"), ("zlib", "zlib1g"), ("c-ares", "libc-ares2"),
                             ("GCC-runtime", "libstdc++-12-dev")]:
        text = (tarball / f"LICENSE.{licence}").read_text()
        assert pathlib.Path(f"/usr/share/doc/{package}/copyright").read_text() in text, licence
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
