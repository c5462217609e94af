"""The release's parts that need no double build: scripts/release.sh's refusals and its check of
the embedded Debian packages against the archive (with stand-ins for apt-cache and apt-get, so
that nothing depends on the archive moving), the list of what a program embeds
(packaging/embedded.cmake) and the SPDX bill of materials made from it (packaging/sbom.py). The
whole release, built twice and compared, is run by hand (README.md, "Releases"); the Debian
package's reproducibility is checked in test_package.py."""
import hashlib
import json
import os
import re
import shlex
import subprocess

import pytest

from test_package import ROOT, copy_of_the_tree, release_version

RELEASE = ROOT / "scripts" / "release.sh"
X86_64_PACKAGES = ["libssl-dev:amd64", "zlib1g-dev:amd64", "libc-ares-dev:amd64", "libc6-dev:amd64",
                   "libstdc++-12-dev:amd64", "libgcc-12-dev:amd64"]


@pytest.fixture
def repository(tmp_path):
    """A repository whose one commit is the tree as it is, changes included."""
    tree = copy_of_the_tree(tmp_path / "tarmesh-create-remote")
    git = ["git", "-c", "user.name=Release Test", "-c", "user.email=release@test.invalid"]
    subprocess.run([*git, "init", "-q"], cwd=tree, check=True)
    subprocess.run([*git, "add", "-A"], cwd=tree, check=True)
    subprocess.run([*git, "commit", "-q", "-m", "the tree"], cwd=tree, check=True)
    return tree, git


def make_unreleased(tree, git):
    changelog = tree / "debian/changelog"
    text = changelog.read_text()
    changelog.write_text(text.replace(") unstable;", ") UNRELEASED;", 1))
    subprocess.run([*git, "commit", "-q", "-am", "unreleased"], cwd=tree, check=True)


REFUSALS = [
    ("uncommitted", lambda tree, git: (tree / "notes.txt").write_text("draft\n"),
     "release: the tree has changes that are not committed (git status): a release is built from a commit\n"),
    ("unreleased", make_unreleased,
     f"release: debian/changelog: the entry of {release_version()} is UNRELEASED: give it its distribution"
     " (dch -r)\n"),
    ("tagged", lambda tree, git: subprocess.run([*git, "tag", f"v{release_version()}"], cwd=tree, check=True),
     f"release: v{release_version()} is tagged already: add a changelog entry with the next release number first"
     ' (README.md, "Releases")\n'),
]


@pytest.mark.parametrize("name, change, message", REFUSALS, ids=[case[0] for case in REFUSALS])
def test_release_refuses_before_it_touches_anything(repository, name, change, message, tmp_path):
    tree, git = repository
    change(tree, git)
    # The archive check comes after these: were it reached, the stand-ins would log it.
    log = tmp_path / "apt.log"
    stand_in = tmp_path / "apt"
    stand_in.write_text(f"#!/bin/sh\necho \"$*\" >>{log}\nexit 1\n")
    stand_in.chmod(0o755)
    result = subprocess.run([str(tree / "scripts/release.sh"), "--arch", "x86_64", "--out", str(tmp_path / "dist")],
                            capture_output=True, text=True, stdin=subprocess.DEVNULL,
                            env={**os.environ, "TM_APT_CACHE": str(stand_in), "TM_APT_GET": str(stand_in)})
    assert (result.returncode, result.stdout, result.stderr) == (1, "", message)
    assert not log.exists()
    assert not (tmp_path / "dist").exists()
    assert not (tree / "build-release").exists()


def apt_stand_ins(directory, policies):
    """apt-cache and apt-get stand-ins: `apt-cache policy P` answers as
    policies[P] = (installed, candidate) says, apt-get logs its arguments."""
    cases = "".join(f"  {package}) installed={shlex.quote(installed)}; candidate={shlex.quote(candidate)} ;;\n"
                    for package, (installed, candidate) in policies.items())
    apt_cache = directory / "apt-cache"
    apt_cache.write_text(f"""#!/bin/sh
[ "$1" = policy ] || exit 100
case $2 in
{cases}  *) exit 0 ;;
esac
printf '%s:\\n  Installed: %s\\n  Candidate: %s\\n  Version table:\\n' "$2" "$installed" "$candidate"
""")
    apt_get = directory / "apt-get"
    apt_get.write_text(f"#!/bin/sh\necho \"$*\" >>{directory / 'apt-get.log'}\n")
    for stand_in in (apt_cache, apt_get):
        stand_in.chmod(0o755)
    return {"TM_APT_CACHE": str(apt_cache), "TM_APT_GET": str(apt_get)}


NEWEST = {package: ("1.0-1", "1.0-1") for package in X86_64_PACKAGES}
CHECKS = [
    ("all-newest", {}, 0,
     f"release: embedded packages at the archive's newest version: {' '.join(X86_64_PACKAGES)}\n"),
    ("one-older", {"libssl-dev:amd64": ("3.0.22-1~deb12u2", "3.0.23-1~deb12u1")}, 1,
     "release: libssl-dev:amd64 3.0.22-1~deb12u2 is installed, but the archive serves 3.0.23-1~deb12u1\n"),
    ("two-older", {"zlib1g-dev:amd64": ("1:1.2.13.dfsg-1", "1:1.2.13.dfsg-1+deb12u1"),
                   "libc6-dev:amd64": ("2.36-9+deb12u14", "2.36-9+deb12u15")}, 1,
     "release: zlib1g-dev:amd64 1:1.2.13.dfsg-1 is installed, but the archive serves 1:1.2.13.dfsg-1+deb12u1\n"
     "release: libc6-dev:amd64 2.36-9+deb12u14 is installed, but the archive serves 2.36-9+deb12u15\n"),
    ("not-installed", {"libstdc++-12-dev:amd64": ("(none)", "12.2.0-14+deb12u1")}, 1,
     "release: libstdc++-12-dev:amd64 is not installed\n"),
]
FAILED = ("release: the libraries linked in must be the newest the archive serves: upgrade them (as root, or run"
          " this as root)\n")


@pytest.mark.parametrize("name, changed, status, message", CHECKS, ids=[case[0] for case in CHECKS])
def test_embedded_packages_must_be_the_archives_newest(tmp_path, name, changed, status, message):
    env = apt_stand_ins(tmp_path, {**NEWEST, **changed})
    result = subprocess.run([str(RELEASE), "check-embedded", "--arch", "x86_64"], capture_output=True, text=True,
                            env={**os.environ, **env}, stdin=subprocess.DEVNULL)
    upgraded = os.geteuid() == 0
    expected = message + (FAILED if status else "")
    if not upgraded:
        expected = ("release: not root: the embedded packages are checked against the package lists as they are,"
                    " not upgraded\n") + expected
    assert (result.returncode, result.stdout, result.stderr) == (status, "", expected)
    # As root, the package lists are read again and the packages upgraded first.
    calls = (tmp_path / "apt-get.log").read_text().splitlines() if upgraded else []
    assert calls == (["update -qq", f"install -y -qq --only-upgrade {' '.join(X86_64_PACKAGES)}"] if upgraded else [])


def test_release_knows_only_its_two_architectures():
    result = subprocess.run([str(RELEASE), "check-embedded", "--arch", "riscv64"], capture_output=True, text=True)
    assert (result.returncode, result.stderr) == (1, "release: no such architecture: riscv64 (x86_64, aarch64)\n")


def installed_version(package):
    return subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True, capture_output=True,
                          text=True).stdout


def embedded_components(program, tmp_path):
    out = tmp_path / "components.tsv"
    subprocess.run(["cmake", f"-DPROGRAM={program}", "-DCOMPILER=c++", f"-DOUTPUT={out}", "-P",
                    str(ROOT / "packaging/embedded.cmake")], check=True, capture_output=True)
    return out, [line.split("\t") for line in out.read_text().splitlines()]


def test_embedded_list_names_the_packages_of_the_runtime_linked_in(binary, tmp_path):
    """The program links the C++ runtime statically (and, when it has no
    program interpreter, the C library): the list names the package of each
    archive at its installed version, with its source and copyright file."""
    _, rows = embedded_components(binary, tmp_path)
    static = "Requesting program interpreter" not in subprocess.run(
        ["readelf", "-l", binary], check=True, capture_output=True, text=True).stdout
    assert [row[0] for row in rows] == ["glibc"] * static + ["libstdc++", "libgcc"]
    for row in rows:
        component, package, version, architecture, source, _, copyright_file, licence = row
        assert version == installed_version(package), package
        # A cross build's runtime comes from packages for all architectures.
        assert architecture == "all" or package.endswith(f":{architecture}"), package
        if component == "glibc":
            assert (source, licence) in [("glibc", "glibc"), ("cross-toolchain-base", "glibc")], row
        else:
            assert (source, licence) in [("gcc-12", "GCC-runtime"), ("gcc-12-cross", "GCC-runtime")], row
        assert os.path.isfile(copyright_file)


SPDX_ID = re.compile(r"SPDXRef-[A-Za-z0-9.-]+")
LICENCE_IDS = {"Apache-2.0", "Zlib", "MIT", "LGPL-2.1-or-later", "GPL-3.0-or-later", "GCC-exception-3.1"}


def spdx_problems(document):
    """What keeps `document` from being SPDX 2.3 JSON as this release writes
    it: the fields the format requires, well-formed identifiers that are all
    defined, every package described or linked, licence expressions of known
    identifiers."""
    problems = []
    for key, expected in [("spdxVersion", "SPDX-2.3"), ("dataLicense", "CC0-1.0"), ("SPDXID", "SPDXRef-DOCUMENT")]:
        if document.get(key) != expected:
            problems.append(f"{key} is {document.get(key)!r}")
    if not document.get("name"):
        problems.append("no name")
    if not re.fullmatch(r"https://\S+", document.get("documentNamespace", "")):
        problems.append("documentNamespace is no URI")
    info = document.get("creationInfo", {})
    if not re.fullmatch(r"\d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ", info.get("created", "")):
        problems.append(f"created is {info.get('created')!r}")
    if not info.get("creators") or not all(re.match(r"(Tool|Organization|Person): \S", c) for c in info["creators"]):
        problems.append(f"creators are {info.get('creators')!r}")
    ids = set()
    for package in document.get("packages", []):
        for key in ["name", "SPDXID", "versionInfo", "downloadLocation", "licenseConcluded", "licenseDeclared",
                    "copyrightText", "supplier"]:
            if not package.get(key):
                problems.append(f"{package.get('SPDXID')}: no {key}")
        if not SPDX_ID.fullmatch(package.get("SPDXID", "")) or package["SPDXID"] in ids:
            problems.append(f"{package.get('SPDXID')}: bad or repeated SPDXID")
        ids.add(package.get("SPDXID"))
        if package.get("filesAnalyzed") is not False:
            problems.append(f"{package['SPDXID']}: filesAnalyzed must be false without files")
        if not re.fullmatch(r"NOASSERTION|NONE|https://\S+", package.get("downloadLocation", "")):
            problems.append(f"{package['SPDXID']}: downloadLocation {package.get('downloadLocation')!r}")
        for key in ["licenseConcluded", "licenseDeclared"]:
            words = package.get(key, "").split()
            if words != ["NOASSERTION"] and not all(w in LICENCE_IDS or w in ("WITH", "AND", "OR") for w in words):
                problems.append(f"{package['SPDXID']}: {key} {package.get(key)!r}")
        if not re.fullmatch(r"(Organization|Person): \S.*", package.get("supplier", "")):
            problems.append(f"{package['SPDXID']}: supplier {package.get('supplier')!r}")
        for checksum in package.get("checksums", []):
            if checksum.get("algorithm") != "SHA256" or not re.fullmatch(r"[0-9a-f]{64}", checksum["checksumValue"]):
                problems.append(f"{package['SPDXID']}: checksum {checksum}")
        for reference in package.get("externalRefs", []):
            if (reference.get("referenceCategory"), reference.get("referenceType")) != ("PACKAGE-MANAGER", "purl") \
                    or not reference.get("referenceLocator", "").startswith("pkg:deb/debian/"):
                problems.append(f"{package['SPDXID']}: reference {reference}")
    related = set()
    for relationship in document.get("relationships", []):
        for key in ["spdxElementId", "relatedSpdxElement"]:
            if relationship.get(key) not in ids | {"SPDXRef-DOCUMENT"}:
                problems.append(f"relationship to an undefined {relationship.get(key)!r}")
        if relationship.get("relationshipType") not in {"DESCRIBES", "STATIC_LINK", "CONTAINS"}:
            problems.append(f"relationship type {relationship.get('relationshipType')!r}")
        related.add(relationship.get("relatedSpdxElement"))
    if ids - related:
        problems.append(f"neither described nor linked: {sorted(ids - related)}")
    return problems


STANDALONE_ROWS = [
    ["OpenSSL", "libssl-dev:arm64", "3.0.22-1~deb12u2", "arm64", "openssl", "3.0.22-1~deb12u2",
     "/usr/share/doc/libssl-dev/copyright", "OpenSSL"],
    ["zlib", "zlib1g-dev:arm64", "1:1.2.13.dfsg-1+deb12u1", "arm64", "zlib", "1:1.2.13.dfsg-1+deb12u1",
     "/usr/share/doc/zlib1g-dev/copyright", "zlib"],
    ["glibc", "libc6-dev-arm64-cross", "2.36-8cross1", "all", "cross-toolchain-base", "66",
     "/usr/share/doc/libc6-dev-arm64-cross/copyright", "glibc"],
]


def write_sbom(tmp_path, artifacts, name="sbom.json"):
    """The bill of materials of [(file name, content, rows)], written by packaging/sbom.py."""
    arguments = []
    for file_name, content, rows in artifacts:
        (tmp_path / file_name).write_bytes(content)
        listed = tmp_path / f"{file_name}.tsv"
        listed.write_text("".join("\t".join(row) + "\n" for row in rows))
        arguments.append(f"{tmp_path / file_name}={listed}")
    out = tmp_path / name
    subprocess.run(["python3", str(ROOT / "packaging/sbom.py"), "--version", "1.1.1+r7", "--epoch", "1799028004",
                    "--out", str(out), *arguments], check=True)
    return out


def test_sbom_is_spdx_and_names_every_embedded_package(binary, tmp_path):
    deb_list, deb_rows = embedded_components(binary, tmp_path)
    tarball = "tarmesh-create-remote-1.1.1+r7-linux-aarch64-standalone.tar.gz"
    deb = "tarmesh-create-remote_1.1.1+r7_amd64.deb"
    out = write_sbom(tmp_path, [(tarball, b"tarball bytes", STANDALONE_ROWS), (deb, b"package bytes", deb_rows)])
    document = json.loads(out.read_text())
    assert spdx_problems(document) == []
    assert document["name"] == "tarmesh-create-remote-1.1.1+r7"
    assert document["creationInfo"]["created"] == "2027-01-04T02:00:04Z"
    packages = {p["SPDXID"]: p for p in document["packages"]}
    artifacts = {p["packageFileName"]: p for p in packages.values() if "packageFileName" in p}
    assert sorted(artifacts) == sorted([tarball, deb])
    assert artifacts[tarball]["checksums"] == [{"algorithm": "SHA256",
                                                "checksumValue": hashlib.sha256(b"tarball bytes").hexdigest()}]
    assert {p["versionInfo"] for p in artifacts.values()} == {"1.1.1+r7"}
    linked = {}
    for relationship in document["relationships"]:
        if relationship["relationshipType"] == "STATIC_LINK":
            linked.setdefault(relationship["spdxElementId"], []).append(packages[relationship["relatedSpdxElement"]])
    openssl, zlib, glibc = linked[artifacts[tarball]["SPDXID"]]
    assert (openssl["name"], openssl["versionInfo"], openssl["licenseDeclared"]) == (
        "libssl-dev", "3.0.22-1~deb12u2", "Apache-2.0")
    assert openssl["downloadLocation"] == "https://snapshot.debian.org/package/openssl/3.0.22-1~deb12u2/"
    assert openssl["externalRefs"][0]["referenceLocator"].startswith(
        "pkg:deb/debian/libssl-dev@3.0.22-1~deb12u2?arch=arm64&distro=debian-")
    assert zlib["externalRefs"][0]["referenceLocator"].startswith(
        "pkg:deb/debian/zlib1g-dev@1%3A1.2.13.dfsg-1%2Bdeb12u1?arch=arm64")
    assert (glibc["name"], glibc["licenseDeclared"]) == ("libc6-dev-arm64-cross", "LGPL-2.1-or-later")
    assert glibc["sourceInfo"] == "built from the Debian source package cross-toolchain-base 66"
    runtime = linked[artifacts[deb]["SPDXID"]]
    assert [(p["name"], p["versionInfo"]) for p in runtime] == [(row[1].split(":")[0], row[2]) for row in deb_rows]
    assert {p["licenseDeclared"] for p in runtime} <= {"GPL-3.0-or-later WITH GCC-exception-3.1", "LGPL-2.1-or-later"}


def test_sbom_is_the_same_for_the_same_artifacts(tmp_path):
    written = {}
    for name, content in [("first", b"same"), ("second", b"same"), ("other", b"other")]:
        (tmp_path / name).mkdir()
        written[name] = write_sbom(tmp_path / name, [("a.tar.gz", content, STANDALONE_ROWS)])
    assert written["first"].read_bytes() == written["second"].read_bytes()
    namespaces = {name: json.loads(path.read_text())["documentNamespace"] for name, path in written.items()}
    assert namespaces["first"] != namespaces["other"]
