"""What surrounds the program: the Debian package, the manual page and the bash completion."""
import os
import pathlib
import shutil
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


@pytest.fixture(scope="module")
def build_dir(binary):
    directory = pathlib.Path(binary).resolve().parent
    if not (directory / "CMakeCache.txt").exists():
        pytest.skip(f"{directory} is not a CMake build directory")
    return directory


def test_package_installs_into_a_root_and_runs(build_dir, version, tmp_path):
    subprocess.run(["cpack", "-G", "DEB", "-B", str(tmp_path / "out")], cwd=build_dir, check=True,
                   capture_output=True)
    (package,) = (tmp_path / "out").glob(f"tarmesh-create-remote_{version}_*.deb")
    fields = subprocess.run(["dpkg-deb", "-f", str(package), "Package", "Version", "Depends"],
                            check=True, capture_output=True, text=True).stdout
    assert "Package: tarmesh-create-remote\n" in fields
    assert f"Version: {version}\n" in fields
    assert "libcurl4" in fields

    root = tmp_path / "root"
    subprocess.run(["dpkg-deb", "-x", str(package), str(root)], check=True)
    installed = root / "usr/bin/tarmesh-create-remote"
    shown = subprocess.run([str(installed), "-version"], capture_output=True, stdin=subprocess.DEVNULL)
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version}\n".encode(), b"")
    for path in ["usr/share/man/man1/tarmesh-create-remote.1.gz",
                 "usr/share/bash-completion/completions/tarmesh-create-remote",
                 "usr/share/tarmesh-create-remote/issue_ticket.pl",
                 "usr/share/tarmesh-create-remote/stub_tarmesh.py"]:
        assert (root / path).is_file(), path
    assert os.access(root / "usr/share/tarmesh-create-remote/issue_ticket.pl", os.X_OK)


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


@pytest.mark.parametrize(
    "words, expected",
    [
        (["-pa"], ["-path"]),
        (["--pa"], ["--path"]),
        (["-v"], ["-v", "-version"]),
        (["-q=f"], ["-q=false"]),
        (["-u", "-"], []),  # the value of -u is free text
        (["a=1", "-"], []),  # options end at the first event field
        (["--", "-"], []),
    ],
)
def test_bash_completion(words, expected):
    if shutil.which("bash") is None:
        pytest.skip("no bash")
    script = f"""
source {ROOT / 'completion/tarmesh-create-remote'}
COMP_WORDS=(tarmesh-create-remote {' '.join(repr(w) for w in words)})
COMP_CWORD={len(words)}
_tarmesh_create_remote
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    assert sorted(result.stdout.split()) == sorted(expected)


def test_bash_completion_offers_files_after_path(tmp_path):
    (tmp_path / "issue_ticket.pl").write_text("")
    script = f"""
cd {tmp_path}
source {ROOT / 'completion/tarmesh-create-remote'}
COMP_WORDS=(tarmesh-create-remote -path iss)
COMP_CWORD=2
_tarmesh_create_remote
printf '%s\\n' "${{COMPREPLY[@]}}"
"""
    result = subprocess.run(["bash", "-c", script], capture_output=True, text=True, check=True)
    assert result.stdout.split() == ["issue_ticket.pl"]
