"""What surrounds the program, checked only here: the Debian package (built by dpkg-buildpackage
from a copy of the tree, as a release builds it), the manual page and the shell completions. The
standalone build's tarball is checked in test_standalone.py, with the helpers here."""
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


def release_version():
    """The release's version: the top entry of debian/changelog (the program's
    own version, what -version prints, is the part before "+r")."""
    return subprocess.run(["dpkg-parsechangelog", "-l", str(ROOT / "debian/changelog"), "-S", "Version"],
                          check=True, capture_output=True, text=True).stdout.strip()


def source_date_epoch():
    """What the release takes for SOURCE_DATE_EPOCH: the last commit's time."""
    return subprocess.run(["git", "log", "-1", "--format=%ct"], cwd=ROOT, check=True, capture_output=True,
                          text=True).stdout.strip()


def copy_of_the_tree(directory):
    """The files git knows of (committed or not, but not ignored) copied into
    `directory`, as a clean clone would hold them with the changes at hand."""
    listed = subprocess.run(["git", "ls-files", "-co", "--exclude-standard", "-z"], cwd=ROOT, check=True,
                            capture_output=True).stdout
    directory.mkdir(parents=True)
    packed = subprocess.run(["tar", "--null", "-T", "-", "-cf", "-"], cwd=ROOT, input=listed, check=True,
                            capture_output=True).stdout
    subprocess.run(["tar", "-xf", "-", "-C", str(directory)], input=packed, check=True)
    return directory


def debian_build(parent):
    """The source package (dpkg-source -b) and the binary one (dpkg-buildpackage
    -us -uc -b, as a release builds it) of a copy of the tree in parent/; the
    files land in parent/."""
    for tool, package in [("dpkg-buildpackage", "dpkg-dev"), ("dh", "debhelper")]:
        required_tool(tool, package)
    source = copy_of_the_tree(parent / "tarmesh-create-remote")
    env = {**os.environ, "SOURCE_DATE_EPOCH": source_date_epoch(),
           "DEB_BUILD_OPTIONS": f"parallel={len(os.sched_getaffinity(0))}"}
    for command in (["dpkg-source", "-b", "tarmesh-create-remote"], ["dpkg-buildpackage", "-us", "-uc", "-b"]):
        built = subprocess.run(command, cwd=source if command[0] == "dpkg-buildpackage" else parent, env=env,
                               capture_output=True, text=True)
        assert built.returncode == 0, built.stdout[-4000:] + built.stderr[-4000:]
    return parent


@pytest.fixture(scope="module")
def build_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    if not (directory / "CMakeCache.txt").exists():
        pytest.skip(f"{directory} is not a CMake build directory")
    if "TM_STANDALONE:BOOL=ON" in (directory / "CMakeCache.txt").read_text():
        pytest.skip("the standalone build ships as a tarball (test_standalone.py)")
    return directory


@pytest.fixture(scope="module")
def debian_dir(build_dir, tmp_path_factory):
    """The packages dpkg-source and dpkg-buildpackage make of the tree."""
    return debian_build(tmp_path_factory.mktemp("debian"))


@pytest.fixture(scope="module")
def package(debian_dir):
    (deb,) = debian_dir.glob(f"tarmesh-create-remote_{release_version()}_*.deb")
    return deb


@pytest.fixture(scope="module")
def unpacked(package, tmp_path_factory):
    """The package's files, unpacked into a root of their own."""
    root = tmp_path_factory.mktemp("root")
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    return root


def listing(package):
    """{path: mode} of the package's members, as dpkg-deb -c lists them."""
    listed = subprocess.run(["dpkg-deb", "-c", str(package)], check=True, capture_output=True, text=True).stdout
    return {fields[5].removeprefix("./").rstrip("/"): fields[0]
            for fields in (line.split(None, 5) for line in listed.splitlines())}


DOC = "usr/share/doc/tarmesh-create-remote"


def test_package_installs_into_a_root_and_runs(package, unpacked, version):
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Package", "Version", "Section"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: tarmesh-create-remote\n" in fields
    assert f"Version: {release_version()}\n" in fields
    assert release_version().startswith(f"{version}+r")
    assert "Section: net\n" in fields

    root = unpacked
    installed = root / "usr/bin/tarmesh-create-remote"
    shown = subprocess.run([str(installed), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n".encode(), b"")
    members = listing(package)
    for path, mode in [("usr/bin/tarmesh-create-remote", "-rwxr-xr-x"),
                       ("usr/share/man/man1/tarmesh-create-remote.1.gz", "-rw-r--r--"),
                       ("usr/share/bash-completion/completions/tarmesh-create-remote", "-rw-r--r--"),
                       ("usr/share/zsh/vendor-completions/_tarmesh-create-remote", "-rw-r--r--"),
                       ("usr/share/fish/vendor_completions.d/tarmesh-create-remote.fish", "-rw-r--r--"),
                       (f"{DOC}/copyright", "-rw-r--r--"),
                       (f"{DOC}/changelog.gz", "-rw-r--r--"),
                       (f"{DOC}/README", "-rw-r--r--"),
                       ("usr/share/lintian/overrides/tarmesh-create-remote", "-rw-r--r--"),
                       ("usr/share/tarmesh-create-remote/issue_ticket.pl", "-rwxr-xr-x"),
                       ("usr/share/tarmesh-create-remote/stub_tarmesh.py", "-rwxr-xr-x")]:
        assert members.get(path) == mode, (path, members.get(path))

    # The copyright file carries the licence of LICENSE; the changelog is
    # debian/changelog, its latest entry this release.
    copyright_text = (root / DOC / "copyright").read_text()
    assert copyright_text == (ROOT / "debian/copyright").read_text()
    assert "Copyright: 2026 tarmesh-create-remote developers\nLicense: Expat\n" in copyright_text
    licence = (ROOT / "LICENSE").read_text()
    notice = licence[licence.index("Permission is hereby granted"):].rstrip("\n")
    assert "\n".join(" " + (line or ".") for line in notice.split("\n")) in copyright_text
    changelog = gzip.decompress((root / DOC / "changelog.gz").read_bytes()).decode()
    assert changelog == (ROOT / "debian/changelog").read_text()
    assert changelog.startswith(f"tarmesh-create-remote ({release_version()}) ")


def test_package_examples_meant_to_be_run_are_executable(package):
    """Every example is installed; those executable in the tree (the scripts)
    are executable in the package, the others are not."""
    members = listing(package)
    installed = {path.rsplit("/", 1)[1]: mode for path, mode in members.items()
                 if path.startswith(f"{DOC}/examples/")}
    expected = {path.name: "-rwxr-xr-x" if os.access(path, os.X_OK) else "-rw-r--r--"
                for path in (ROOT / "examples").iterdir()}
    assert installed == expected
    assert sorted(name for name, mode in installed.items() if "x" in mode) == [
        "tarmesh-check-setup", "tarmesh-monitoring-hook", "tarmesh-token-event"]


def test_package_readme_speaks_of_the_installed_program(unpacked):
    """The README in the documentation folder is written for the installed
    program: no scripts of the source tree, no build folder, the examples and
    tools at their installed places."""
    readme = (unpacked / DOC / "README").read_text()
    assert readme != (ROOT / "README.md").read_text()
    assert readme.startswith(f"tarmesh-create-remote {release_version()}\n")
    for source_only in ["scripts/", "build/", "build-standalone", "cmake ", "tools/", "doc/tarmesh-create-remote.1"]:
        assert source_only not in readme, source_only
    for installed in ["man tarmesh-create-remote", "/usr/share/doc/tarmesh-create-remote/examples/tarmesh-check-setup",
                      "/usr/share/tarmesh-create-remote/stub_tarmesh.py"]:
        assert installed in readme, installed
    for path in re.findall(r"/usr/share/\S+", readme):
        assert (unpacked / path.strip("/.,)")).exists(), path
    for example in (ROOT / "examples").iterdir():
        assert example.name in readme, example.name


def shell_search_path(shell):
    """The folders the shell looks for completions in, started as a user's
    login shell starts it."""
    required_tool(shell, shell)
    command = {"zsh": ["zsh", "-c", "print -l $fpath"],
               "fish": ["fish", "-c", "printf '%s\\n' $fish_complete_path"]}[shell]
    env = {key: value for key, value in os.environ.items() if key not in ("FPATH", "XDG_DATA_DIRS")}
    return subprocess.run(command, check=True, capture_output=True, text=True, env=env).stdout.splitlines()


def test_package_completions_are_where_the_shells_look(package):
    members = listing(package)
    for shell, name in [("zsh", "_tarmesh-create-remote"), ("fish", "tarmesh-create-remote.fish")]:
        folders = [path.rsplit("/", 1)[0] for path in members if path.endswith("/" + name)]
        assert len(folders) == 1, (shell, folders)
        assert "/" + folders[0] in shell_search_path(shell), (shell, folders)


def test_completions_installed_under_usr_local_are_where_the_shells_look(build_dir, tmp_path):
    """A local install (cmake --install --prefix /usr/local): zsh reads
    /usr/local/share/zsh/site-functions, fish the vendor_completions.d of each
    folder of $XDG_DATA_DIRS, /usr/local/share among them by default."""
    subprocess.run(["cmake", "--install", str(build_dir), "--prefix", "/usr/local"], check=True,
                   capture_output=True, env={**os.environ, "DESTDIR": str(tmp_path)})
    zsh = tmp_path / "usr/local/share/zsh/site-functions/_tarmesh-create-remote"
    assert zsh.is_file()
    assert "/usr/local/share/zsh/site-functions" in shell_search_path("zsh")
    fish = tmp_path / "usr/local/share/fish/vendor_completions.d/tarmesh-create-remote.fish"
    assert fish.is_file()
    required_tool("fish", "fish")
    listed = subprocess.run(["fish", "-c", "printf '%s\\n' $fish_complete_path"], check=True, capture_output=True,
                            text=True, env={**os.environ, "XDG_DATA_DIRS": "/usr/local/share:/usr/share"}).stdout
    assert "/usr/local/share/fish/vendor_completions.d" in listed.splitlines()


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
    entries = dict(re.fullmatch(r"(\S+)(?: \(>= (\S+)\))?", entry).groups() for entry in depends.split(", "))
    # ca-certificates fills the trust store an https run reads by default: a
    # dependency, so that a system installed without recommended packages has it.
    assert sorted(entries) == ["ca-certificates", "libc-ares2", "libc6", "libssl3", "zlib1g"], depends
    assert entries.pop("ca-certificates") is None
    bounds = entries
    assert None not in bounds.values(), depends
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


def lintian_tags(path):
    """Every tag lintian gives `path` (a .changes, .deb or .dsc): pedantic,
    informational and experimental ones included. The package's overrides say
    why each of theirs holds."""
    required_tool("lintian", "lintian")
    result = subprocess.run(["lintian", "--display-level", ">=pedantic", "--display-experimental",
                             "--fail-on", "error,warning", "--tag-display-limit", "0", str(path)],
                            capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines() if re.match(r"[EWIPX]: ", line)]
    return result.returncode, tags, result.stdout + result.stderr


def test_package_is_lintian_clean(debian_dir):
    (changes,) = debian_dir.glob("*.changes")
    status, tags, output = lintian_tags(changes)
    assert (status, tags) == (0, []), output


def test_source_package_is_lintian_clean(debian_dir):
    (dsc,) = debian_dir.glob("*.dsc")
    status, tags, output = lintian_tags(dsc)
    assert (status, tags) == (0, []), output


def test_package_is_reproducible(package, tmp_path):
    """Built again from a copy in a folder of another name and depth, with the
    same SOURCE_DATE_EPOCH, the package is the same to the byte."""
    again = debian_build(tmp_path / "another" / "folder")
    (deb,) = again.glob(package.name)
    assert deb.read_bytes() == package.read_bytes()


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
