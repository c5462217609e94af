"""What surrounds the program, checked only here: the Debian package, the manual page and the shell
completions. The standalone build's tarball is checked in test_standalone.py, with the helpers here."""
import gzip
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def required_tool(name, package):
    """Skips the test when the tool is missing, except in CI, where it fails."""
    if shutil.which(name) is None:
        if os.environ.get("CI"):
            pytest.fail(f"{name} is missing (scripts/setup.sh test installs {package})")
        pytest.skip(f"no {name}")


def glibc_needed(binary):
    """The highest version of the C library's symbols that `binary` asks for."""
    listed = subprocess.run(["readelf", "--version-info", "--wide", str(binary)], check=True,
                            capture_output=True, text=True).stdout
    versions = {tuple(map(int, v.split("."))) for v in re.findall(r"Name: GLIBC_(\d+(?:\.\d+)+)", listed)}
    assert versions, listed
    return ".".join(map(str, max(versions)))


def hardening(binary):
    """hardening-check's verdict on `binary`: {feature: verdict}. Control-flow
    protection is not asked for: it needs every object linked to carry it, and
    Debian 12's C++ runtime and start files do not."""
    required_tool("hardening-check", "devscripts")
    checked = subprocess.run(["hardening-check", "--nocfprotection", str(binary)], capture_output=True,
                             text=True)
    verdicts = dict(line.strip().split(": ", 1) for line in checked.stdout.splitlines()[1:] if ": " in line)
    return checked.returncode, verdicts


@pytest.fixture(scope="module")
def build_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    if not (directory / "CMakeCache.txt").exists():
        pytest.skip(f"{directory} is not a CMake build directory")
    if "TM_STANDALONE:BOOL=ON" in (directory / "CMakeCache.txt").read_text():
        pytest.skip("the standalone build ships as a tarball (test_standalone.py)")
    return directory


@pytest.fixture(scope="module")
def package(build_dir, version, tmp_path_factory):
    """The Debian package, built by cpack from the build directory."""
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir, check=True, capture_output=True)
    (deb,) = out.glob(f"tarmesh-create-remote_{version}_*.deb")
    return deb


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    """The package's files, unpacked into a root of their own."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    return root


def test_package_installs_into_a_root_and_runs(package, unpacked, version):
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Package", "Version", "Section"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: tarmesh-create-remote\n" in fields
    assert f"Version: {version}\n" in fields
    assert "Section: net\n" in fields

    root = unpacked
    installed = root / "usr/bin/tarmesh-create-remote"
    shown = subprocess.run([str(installed), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n".encode(), b"")
    for path in ["usr/share/man/man1/tarmesh-create-remote.1.gz",
                 "usr/share/bash-completion/completions/tarmesh-create-remote",
                 "usr/share/zsh/vendor-completions/_tarmesh-create-remote",
                 "usr/share/fish/vendor_completions.d/tarmesh-create-remote.fish",
                 "usr/share/doc/tarmesh-create-remote/copyright",
                 "usr/share/doc/tarmesh-create-remote/changelog.gz",
                 "usr/share/doc/tarmesh-create-remote/README.md",
                 "usr/share/lintian/overrides/tarmesh-create-remote",
                 "usr/share/tarmesh-create-remote/issue_ticket.pl",
                 "usr/share/tarmesh-create-remote/stub_tarmesh.py"]:
        assert (root / path).is_file(), path
    assert os.access(root / "usr/share/tarmesh-create-remote/issue_ticket.pl", os.X_OK)

    # The copyright file carries the licence of LICENSE; the changelog's latest
    # entry is this version.
    copyright_text = (root / "usr/share/doc/tarmesh-create-remote/copyright").read_text()
    assert "Copyright: 2026 tarmesh-create-remote developers\nLicense: Expat\n" in copyright_text
    licence = (ROOT / "LICENSE").read_text()
    notice = licence[licence.index("Permission is hereby granted"):].rstrip("\n")
    assert "\n".join(" " + (line or ".") for line in notice.split("\n")) in copyright_text
    changelog = gzip.decompress((root / "usr/share/doc/tarmesh-create-remote/changelog.gz").read_bytes()).decode()
    assert changelog.startswith(f"tarmesh-create-remote ({version}) ")
    assert (root / "usr/share/doc/tarmesh-create-remote/README.md").read_bytes() == (ROOT / "README.md").read_bytes()
    # Every example is installed, none of them executable under /usr/share/doc.
    examples = root / "usr/share/doc/tarmesh-create-remote/examples"
    assert sorted(p.name for p in examples.iterdir()) == sorted(p.name for p in (ROOT / "examples").iterdir())
    assert not any(os.access(p, os.X_OK) for p in examples.iterdir())


def functions_resolved(macro):
    """The functions that a list of src/http/libraries.h names: the program
    resolves them itself once it has loaded their library."""
    header = (ROOT / "src/http/libraries.h").read_text()
    body = re.search(rf"#define {macro}\(X\)(.*?)\n\n", header, re.S)
    assert body, macro
    return re.findall(r"X\((\w+)\)", body.group(1))


def functions_linked(binary, prefix):
    """The functions starting with `prefix` that `binary` takes from a shared
    library it is linked with."""
    listed = subprocess.run(["nm", "-D", "--undefined-only", str(binary)], check=True, capture_output=True,
                            text=True).stdout
    return [name.split("@")[0] for name in re.findall(r"^\s+U (\S+)$", listed, re.M) if name.startswith(prefix)]


def symbols_since(package):
    """{function: the version of `package` that first exported it}, from its
    symbols file; None when the package is not installed for this machine."""
    symbols_file = next(pathlib.Path("/var/lib/dpkg/info").glob(f"{package}:*.symbols"), None)
    if symbols_file is None:
        return None
    return dict(re.findall(r"^ (\S+)@\S+ (\S+)", symbols_file.read_text(), re.M))


def owning_package(path):
    """The package that installed the library at `path`, which the loader may
    have found under /lib or /usr/lib (one directory since the /usr merge,
    while the package lists its files under one of the two)."""
    other = path.removeprefix("/usr") if path.startswith("/usr/") else "/usr" + path
    for candidate in [path, other, os.path.realpath(path)]:
        found = subprocess.run(["dpkg-query", "-S", candidate], capture_output=True, text=True)
        if found.returncode == 0:
            return found.stdout.split(":")[0]
    return None


def newer_or_same(version, than):
    return subprocess.run(["dpkg", "--compare-versions", version, "ge", than]).returncode == 0


def test_package_depends_on_what_the_program_loads(package, unpacked):
    depends = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"], check=True, capture_output=True,
                             text=True).stdout.strip()
    bounds = dict(re.fullmatch(r"(\S+) \(>= (\S+)\)", entry).groups() for entry in depends.split(", "))
    assert sorted(bounds) == ["libc-ares2", "libc6", "libssl3", "zlib1g"], depends
    program = unpacked / "usr/bin/tarmesh-create-remote"
    # The C library's bound covers every symbol version the program asks for.
    needed = glibc_needed(program)
    assert newer_or_same(bounds["libc6"], needed), (bounds["libc6"], needed)
    # The others cover the versions that the libraries' symbols files give for
    # the functions the program calls: those it resolves itself once it has
    # loaded libssl and zlib (the shared-library scan sees none of them), and
    # those it takes from c-ares, which it is linked with.
    uses = {"libssl3": functions_resolved("TM_OPENSSL_FUNCTIONS"), "zlib1g": functions_resolved("TM_ZLIB_FUNCTIONS"),
            "libc-ares2": functions_linked(program, "ares_")}
    for library, functions in uses.items():
        since = symbols_since(library)
        if since is None:
            continue
        for function in functions:
            assert function in since, (library, function)
            assert newer_or_same(bounds[library], since[function]), (library, function, since[function])


def test_package_depends_on_every_library_the_program_is_linked_with(package, unpacked):
    """Each shared library the program names (c-ares, the C library's parts)
    comes from a package it depends on."""
    depends = subprocess.run(["dpkg-deb", "-f", str(package), "Depends"], check=True, capture_output=True,
                             text=True).stdout.strip()
    named = {entry.split()[0] for entry in depends.split(", ")}
    program = unpacked / "usr/bin/tarmesh-create-remote"
    dynamic = subprocess.run(["readelf", "-d", str(program)], check=True, capture_output=True, text=True).stdout
    sonames = re.findall(r"\(NEEDED\)\s+Shared library: \[(\S+)\]", dynamic)
    assert "libc.so.6" in sonames, dynamic
    # Where the loader finds each: "name => path (address)", or the loader's own "path (address)".
    listed = subprocess.run(["ldd", str(program)], check=True, capture_output=True, text=True).stdout
    found = {os.path.basename(path): path for path in re.findall(r"^\s*(?:\S+ => )?(/\S+) \(", listed, re.M)}
    for soname in sonames:
        assert soname in found, (soname, listed)
        assert owning_package(found[soname]) in named, (soname, found[soname], depends)


def test_package_binary_is_hardened(unpacked):
    status, verdicts = hardening(unpacked / "usr/bin/tarmesh-create-remote")
    assert status == 0, verdicts
    for feature in ["Position Independent Executable", "Stack protected", "Fortify Source functions",
                    "Read-only relocations", "Immediate binding"]:
        assert verdicts[feature].startswith("yes"), (feature, verdicts)


# Informational tags that are no fault of the package: fragments of messages
# that the compiler splits across 8-byte immediates ("invalid characte" + "r")
# read as misspelt words.
LINTIAN_FALSE_ALARMS = {"spelling-error-in-binary"}


def test_package_is_lintian_clean(package):
    required_tool("lintian", "lintian")
    # Every tag fails, pedantic and informational ones included, except the
    # false alarms above; the package's overrides say why each of theirs holds.
    result = subprocess.run(["lintian", "--pedantic", "--info", "--fail-on", "error,warning",
                             "--tag-display-limit", "0", str(package)], capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines()
            if line[:2] in ("E:", "W:", "I:", "P:") and line.split()[2] not in LINTIAN_FALSE_ALARMS]
    assert (result.returncode, tags) == (0, []), result.stdout + result.stderr


def test_manual_page_renders_without_warnings():
    page = ROOT / "doc/tarmesh-create-remote.1"
    checked = subprocess.run(["groff", "-t", "-man", "-ww", "-z", str(page)], capture_output=True, text=True)
    assert (checked.returncode, checked.stderr) == (0, "")
    rendered = subprocess.run(["man", "--warnings=all", "-l", str(page)], capture_output=True, text=True,
                              env={**os.environ, "MANWIDTH": "80", "MANPAGER": "cat", "PAGER": "cat"})
    assert rendered.returncode == 0
    assert rendered.stderr == ""
    for section in ["NAME", "SYNOPSIS", "DESCRIPTION", "OPTIONS", "EVENT FIELDS", "STANDARD INPUT",
                    "EXIT STATUS", "ENVIRONMENT", "FILES", "EXAMPLES", "SECURITY"]:
        assert f"\n{section}\n" in rendered.stdout, section
    # Every option of the program is documented.
    for option in ["-s", "-u", "-p", "-t", "-path", "-v", "-d", "-q", "-version"]:
        assert f"\n       {option}" in rendered.stdout, option


# Completion scripts for each shell, and how to ask each for the completions of
# a command line whose last word is being completed (run in `directory`).
COMPLETION = ROOT / "completion"


def bash_completions(words, directory):
    script = f"""
cd {shlex.quote(str(directory))}
source {shlex.quote(str(COMPLETION / 'tarmesh-create-remote'))}
COMP_WORDS=(tarmesh-create-remote {' '.join(shlex.quote(w) for w in words)})
COMP_CWORD={len(words)}
_tarmesh_create_remote
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    return subprocess.run(["bash", "--norc", "-c", script], capture_output=True, text=True, check=True).stdout


# zsh completes through builtins that exist only inside its line editor; these
# stand-ins do what they do for the calls the script makes: compadd offers the
# words that start with $PREFIX, compset -P moves a matched prefix to $IPREFIX,
# _files offers the files that start with $PREFIX.
ZSH_HARNESS = r"""
compadd() {
  while [[ $1 == -* && $1 != -- ]]; do shift; done
  [[ $1 == -- ]] && shift
  local word
  for word in "$@"; do [[ $word == ${PREFIX}* ]] && print -r -- "$IPREFIX$word"; done
}
compset() {
  [[ $1 == -P && $PREFIX == ${~2}* ]] || return 1
  IPREFIX=${PREFIX%%=*}= PREFIX=${PREFIX#*=}
}
_files() {
  local file
  for file in ${PREFIX}*(N); do print -r -- "$IPREFIX$file"; done
}
cd $1
shift
words=(tarmesh-create-remote "$@")
CURRENT=$#words
PREFIX=${words[CURRENT]} IPREFIX=
source $COMPLETION_SCRIPT
"""


def zsh_completions(words, directory):
    return subprocess.run(["zsh", "-f", "-c", ZSH_HARNESS, "zsh", str(directory), *words], capture_output=True,
                          text=True, env={**os.environ, "COMPLETION_SCRIPT": str(COMPLETION / "_tarmesh-create-remote")}
                          ).stdout


def fish_completions(words, directory):
    script = "source $argv[1]; complete -C (string join ' ' -- tarmesh-create-remote $argv[2..-1])"
    result = subprocess.run(["fish", "--no-config", "-c", script, str(COMPLETION / "tarmesh-create-remote.fish"),
                             *words], capture_output=True, text=True, check=True, cwd=directory)
    # Each line is a word, then a tab and its description.
    return "\n".join(line.split("\t")[0] for line in result.stdout.splitlines())


SHELLS = {"bash": bash_completions, "zsh": zsh_completions, "fish": fish_completions}


@pytest.mark.parametrize("shell", SHELLS)
@pytest.mark.parametrize(
    "words, expected",
    [
        (["-pa"], ["-path"]),
        (["--pa"], ["--path"]),
        (["-v"], ["-v", "-version"]),
        (["-ver"], ["-version"]),
        (["-q=f"], ["-q=false"]),
        (["-v="], ["-v=false", "-v=true"]),
        (["-u", "-"], []),  # the value of -u is free text
        (["-s", "iss"], []),  # and so is that of -s: no file names
        (["-u", "x", "-pa"], ["-path"]),
        (["-path", "iss"], ["issue_ticket.pl"]),  # the generator is a file
        (["--path", "iss"], ["issue_ticket.pl"]),
        (["-path", "x", "-q=t"], ["-q=true"]),
        (["a=1", "-"], []),  # options end at the first event field
        (["a=1", "iss"], []),  # and fields are not file names
        (["-s", "x", "a=1", "-pa"], []),
        (["--", "-"], []),
    ],
)
def test_completion(shell, words, expected, tmp_path):
    if shutil.which(shell) is None:
        pytest.skip(f"no {shell}")
    (tmp_path / "issue_ticket.pl").write_text("")
    assert sorted(SHELLS[shell](words, tmp_path).split()) == sorted(expected)
