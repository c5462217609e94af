"""What surrounds the program: the Debian package, the manual page and the shell completions."""
import gzip
import os
import pathlib
import shlex
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def build_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    if not (directory / "CMakeCache.txt").exists():
        pytest.skip(f"{directory} is not a CMake build directory")
    if "TM_BUNDLED_CURL:BOOL=ON" in (directory / "CMakeCache.txt").read_text():
        pytest.skip("the standalone build ships as a tarball (test_standalone.py)")
    return directory


@pytest.fixture(scope="module")
def package(build_dir, version, tmp_path_factory):
    """The Debian package, built by cpack from the build directory."""
    out = tmp_path_factory.mktemp("package")
    subprocess.run(["cpack", "-G", "DEB", "-B", str(out)], cwd=build_dir, check=True, capture_output=True)
    (deb,) = out.glob(f"tarmesh-create-remote_{version}_*.deb")
    return deb


def test_package_installs_into_a_root_and_runs(package, version, tmp_path):
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Package", "Version", "Section", "Depends"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: tarmesh-create-remote\n" in fields
    assert f"Version: {version}\n" in fields
    assert "Section: net\n" in fields
    assert "libcurl4" in fields

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    installed = root / "usr/bin/tarmesh-create-remote"
    shown = subprocess.run([str(installed), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n".encode(), b"")
    for path in ["usr/share/man/man1/tarmesh-create-remote.1.gz",
                 "usr/share/bash-completion/completions/tarmesh-create-remote",
                 "usr/share/zsh/vendor-completions/_tarmesh-create-remote",
                 "usr/share/fish/vendor_completions.d/tarmesh-create-remote.fish",
                 "usr/share/doc/tarmesh-create-remote/copyright",
                 "usr/share/doc/tarmesh-create-remote/changelog.gz",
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


def test_package_is_lintian_clean(package):
    if shutil.which("lintian") is None:
        if os.environ.get("CI"):
            pytest.fail("lintian is missing (scripts/setup.sh installs it)")
        pytest.skip("no lintian")
    # Errors and warnings fail; informational tags are shown but allowed.
    result = subprocess.run(["lintian", "--fail-on", "error,warning", "--info", "--tag-display-limit", "0",
                             str(package)], capture_output=True, text=True)
    tags = [line for line in result.stdout.splitlines() if line[:2] in ("E:", "W:")]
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
