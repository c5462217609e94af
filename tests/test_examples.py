"""The examples in examples/ and the manual page's crontab line, run as written against the stub
service: the token wrapper, the crontab entry, the systemd service and timer, the monitoring hook and
the setup check. Only this suite runs them."""
import json
import os
import pathlib
import re
import shlex
import shutil
import subprocess

import pytest

from servers import ROOT, free_port, running_stub, token_generator

EXAMPLES = ROOT / "examples"
GENERATOR = ROOT / "tools" / "issue_ticket.pl"
PASSWORD = "stub-password"
# Where the examples expect the operator to have copied the wrapper.
INSTALLED_WRAPPER = "/usr/local/bin/tarmesh-token-event"
SCRIPTS = ["tarmesh-token-event", "tarmesh-monitoring-hook", "tarmesh-check-setup"]


@pytest.fixture(scope="module")
def stub(tmp_path_factory):
    with running_stub(tmp_path_factory.mktemp("stub") / "requests.jsonl", password=PASSWORD) as running:
        yield running


@pytest.fixture(scope="module")
def tls_stub(tmp_path_factory, certificates):
    """The stub over https with a certificate that the test CA signed."""
    log = tmp_path_factory.mktemp("tls-stub") / "requests.jsonl"
    with running_stub(log, "--cert", str(certificates["cert"]), "--key", str(certificates["key"]),
                      password=PASSWORD) as running:
        yield running


@pytest.fixture
def token_file(tmp_path):
    path = tmp_path / "shared-token"
    path.write_text("shared-token-of-the-site\n")
    path.chmod(0o600)
    return path


@pytest.fixture
def example_env(binary, stub, token_file):
    """The environment an operator would give the examples, pointed at the
    stub: the program found on PATH, the sample generator, the token file."""
    env = {key: value for key, value in os.environ.items()
           if not key.startswith("TARMESH_") and key not in ("CREDENTIALS_DIRECTORY", "SSL_CERT_FILE", "SSL_CERT_DIR")}
    env.update({
        "PATH": f"{pathlib.Path(binary).resolve().parent}:{env.get('PATH', '/usr/bin:/bin')}",
        "TARMESH_SERVER": stub.base,
        "TARMESH_GENERATOR": str(GENERATOR),
        "TARMESH_TOKEN_FILE": str(token_file),
    })
    return env


def run_example(command, env, stdin=b"", timeout=30):
    """Runs a command as cron would: standard input an empty pipe, unless told."""
    kwargs = {"input": stdin} if isinstance(stdin, bytes) else {"stdin": stdin}
    return subprocess.run(command, env=env, capture_output=True, timeout=timeout, **kwargs)


@pytest.mark.parametrize("script", SCRIPTS)
def test_script_is_shellcheck_clean(script):
    if shutil.which("shellcheck") is None:
        pytest.skip("no shellcheck")
    checked = subprocess.run(["shellcheck", "-s", "sh", str(EXAMPLES / script)], capture_output=True, text=True)
    assert (checked.returncode, checked.stdout) == (0, "")


@pytest.mark.parametrize("script", SCRIPTS)
def test_script_is_executable(script):
    assert os.access(EXAMPLES / script, os.X_OK)


def test_token_wrapper_creates_the_event_from_its_arguments(stub, example_env):
    before = len(stub.requests())
    # Standard input is an empty pipe, as in cron: the wrapper still takes the
    # fields from its arguments.
    result = run_example([str(EXAMPLES / "tarmesh-token-event"), "-q=false", "check=disk", "free=12.5"], example_env)
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(rb"evt-\d+\n", result.stdout)
    assert stub.events_since(before) == ['{"check":"disk","free":12.5}']
    # Token mode: no login.
    assert [entry["path"] for entry in stub.requests()[before:]] == ["/zel/tarMesh/events"]


@pytest.mark.parametrize("content, message", [
    (None, b"is missing"),
    ("", b"is empty"),
    (" \n\t\n", b"is empty"),
], ids=["missing", "empty", "blanks"])
def test_token_wrapper_stops_with_a_clear_message(stub, example_env, token_file, content, message):
    if content is None:
        token_file.unlink()
    else:
        token_file.write_text(content)
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / "tarmesh-token-event"), "check=disk"], example_env)
    assert result.returncode == 1
    assert result.stdout == b""
    assert result.stderr.startswith(b"tarmesh-token-event: the token file " + str(token_file).encode())
    assert message in result.stderr
    assert stub.requests()[before:] == []


def crontab_entries(text):
    """The command lines of a crontab's entries (comments, blank lines and
    variable settings left out), each checked to be one crontab line."""
    commands = []
    for line in text.splitlines():
        if not line.strip() or line.lstrip().startswith("#") or re.match(r"^\s*[A-Za-z_]+\s*=", line):
            continue
        assert not line.rstrip().endswith("\\"), f"crontab has no line continuation: {line}"
        assert not re.search(r"(?<!\\)%", line), f"an unescaped % ends cron's command: {line}"
        fields = line.split(None, 5)
        assert len(fields) == 6, line
        for field in fields[:5]:
            assert re.fullmatch(r"[0-9*/,-]+", field), line
        commands.append(fields[5])
    return commands


def test_crontab_entry_runs_as_cron_runs_it(stub, example_env):
    (command,) = crontab_entries((EXAMPLES / "crontab").read_text())
    assert command.startswith(INSTALLED_WRAPPER + " ")
    command = command.replace(INSTALLED_WRAPPER, shlex.quote(str(EXAMPLES / "tarmesh-token-event")), 1)
    before = len(stub.requests())
    result = run_example(["/bin/sh", "-c", command], example_env)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    (body,) = stub.events_since(before)
    event = json.loads(body)
    assert event["check"] == "disk" and isinstance(event["free"], int)


def manual_page_crontab_line():
    source = (ROOT / "doc" / "tarmesh-create-remote.1").read_text()
    lines = [line for line in source.splitlines() if line.startswith("*/")]
    assert len(lines) == 1, lines
    return lines[0].replace("\\-", "-").replace("\\e", "\\")


def test_manual_page_crontab_line_runs_as_cron_runs_it(stub, example_env, token_file):
    (command,) = crontab_entries(manual_page_crontab_line())
    assert command.endswith("</dev/null")
    # The page's address and token file are the stub's here; the sample
    # generator stands in for the default one.
    command = (command.replace("https://events.example.net/zel", stub.base)
               .replace("/etc/zel/shared-token", str(token_file))
               .replace("tarmesh-create-remote ", f"tarmesh-create-remote -path {GENERATOR} ", 1))
    before = len(stub.requests())
    result = run_example(["/bin/sh", "-c", command], example_env)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert stub.events_since(before) == ['{"check":"disk","free":12.5}']


def unit_settings(path):
    """A unit file's settings: section -> list of (key, value), in order."""
    sections, current = {}, None
    for line in path.read_text().splitlines():
        if not line.strip() or line.startswith(("#", ";")):
            continue
        if line.startswith("["):
            current = sections.setdefault(line.strip("[]"), [])
            continue
        key, _, value = line.partition("=")
        current.append((key.strip(), value.strip()))
    return sections


def test_systemd_units_pass_verification(tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("no systemd-analyze")
    # Verification wants the command to exist: the wrapper as shipped here
    # stands where the operator copies it.
    for name in ["tarmesh-heartbeat.service", "tarmesh-heartbeat.timer"]:
        text = (EXAMPLES / name).read_text().replace(INSTALLED_WRAPPER, str(EXAMPLES / "tarmesh-token-event"))
        (tmp_path / name).write_text(text)
    checked = subprocess.run(["systemd-analyze", "verify", "--man=no", "./tarmesh-heartbeat.service",
                              "./tarmesh-heartbeat.timer"], cwd=tmp_path, capture_output=True, text=True)
    ours = [line for line in (checked.stdout + checked.stderr).splitlines() if "tarmesh-heartbeat" in line]
    assert (checked.returncode, ours) == (0, []), checked.stdout + checked.stderr


def test_systemd_service_runs_its_command_with_the_credential(stub, example_env, token_file, tmp_path):
    service = dict(unit_settings(EXAMPLES / "tarmesh-heartbeat.service")["Service"])
    assert service["StandardInput"] == "null"
    assert service["Type"] == "oneshot"
    name, _, source = service["LoadCredential"].partition(":")
    assert source == "/etc/zel/shared-token"
    assert unit_settings(EXAMPLES / "tarmesh-heartbeat.timer")["Install"] == [("WantedBy", "timers.target")]

    # What systemd does: the credential copied into a directory of its own,
    # named in $CREDENTIALS_DIRECTORY; the unit's Environment= set; standard
    # input on /dev/null.
    credentials = tmp_path / "credentials"
    credentials.mkdir(mode=0o700)
    shutil.copy(token_file, credentials / name)
    env = {key: value for key, value in example_env.items() if key != "TARMESH_TOKEN_FILE"}
    env["CREDENTIALS_DIRECTORY"] = str(credentials)
    key, _, value = service["Environment"].partition("=")
    assert (key, value) == ("TARMESH_SERVER", "https://events.example.net/zel")
    env[key] = stub.base  # the stub stands in for the service
    exec_start = service["ExecStart"]
    assert "$" not in exec_start and "%" not in exec_start, "no systemd expansion in the command"
    command = shlex.split(exec_start)
    assert command[0] == INSTALLED_WRAPPER
    command[0] = str(EXAMPLES / "tarmesh-token-event")
    before = len(stub.requests())
    result = run_example(command, env, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert stub.events_since(before) == ['{"check":"heartbeat"}']


def test_monitoring_hook_keeps_every_value_text(stub, example_env):
    if shutil.which("jq") is None:
        pytest.skip("no jq")
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / "tarmesh-monitoring-hook"), "007", "disk", "2",
                          'ver=1.10 "CRITICAL" - free 7%'], example_env)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert stub.events_since(before) == [
        '{"check":"disk","node":"007","output":"ver=1.10 \\"CRITICAL\\" - free 7%","state":"2"}']


def test_monitoring_hook_wants_its_four_arguments(stub, example_env):
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / "tarmesh-monitoring-hook"), "router1", "disk"], example_env)
    assert result.returncode == 1
    assert b"usage: tarmesh-monitoring-hook HOST CHECK STATE OUTPUT" in result.stderr
    assert stub.requests()[before:] == []


# name, how the environment changes (a function of the test's context), the
# exit status, and what the output must hold.
SETUP_CASES = [
    ("all-fine", lambda c: {}, 0, ["ok       server: http://", "ok       shared token:",
                                   "ok       token generator:", "no problem found"]),
    ("program-missing", lambda c: {"TARMESH_PROGRAM": "no-such-tarmesh-program"}, 1,
     ["PROBLEM  program: no-such-tarmesh-program is not found"]),
    ("unreachable", lambda c: {"TARMESH_SERVER": f"http://127.0.0.1:{free_port()}/zel"}, 1,
     ["cannot be reached", "connection refused"]),
    ("no-scheme", lambda c: {"TARMESH_SERVER": "events.example.net/zel"}, 1,
     ["does not begin with http:// or https://"]),
    ("untrusted", lambda c: {"TARMESH_SERVER": c["tls"].base}, 1,
     ["is not trusted", "certificate verify failed", "SSL_CERT_FILE"]),
    ("trusted", lambda c: {"TARMESH_SERVER": c["tls"].base, "SSL_CERT_FILE": str(c["ca"])}, 0,
     ["its certificate is trusted", "no problem found"]),
    ("trust-store-unusable", lambda c: {"TARMESH_SERVER": c["tls"].base, "SSL_CERT_FILE": "/nonexistent.pem",
                                          "SSL_CERT_DIR": "/nonexistent"}, 1,
     ["the trust store cannot be read", "TLS trust store unusable"]),
    ("token-missing", lambda c: {"TARMESH_TOKEN_FILE": str(c["dir"] / "absent")}, 1, ["shared token:", "is missing"]),
    ("token-empty", lambda c: {"TARMESH_TOKEN_FILE": str(c["empty"])}, 1, ["is empty"]),
    ("token-readable-by-others", lambda c: {"TARMESH_TOKEN_FILE": str(c["open"])}, 1,
     ["readable by other users (mode 644)", "chmod 600"]),
    ("generator-missing", lambda c: {"TARMESH_GENERATOR": str(c["dir"] / "absent")}, 1,
     ["token generator:", "is missing"]),
    ("generator-fails",
     lambda c: {"TARMESH_GENERATOR": token_generator(c["dir"], "echo 'the key server is down' >&2\nexit 3",
                                                     "failing-generator")}, 1,
     ['exited with status 3 (the program reports "exit status 3"): the key server is down']),
    ("login-mode", lambda c: {"TARMESH_PASSWORD_FILE": str(c["password"])}, 0,
     ["ok       password:", "login mode: user vosk", "no problem found"]),
]


@pytest.mark.parametrize("name, change, status, expected", SETUP_CASES, ids=[case[0] for case in SETUP_CASES])
def test_setup_check_says_what_is_wrong(stub, tls_stub, certificates, example_env, tmp_path, name, change,
                                        status, expected):
    empty = tmp_path / "empty-token"
    empty.write_text("\n")
    empty.chmod(0o600)
    readable = tmp_path / "open-token"
    readable.write_text("shared\n")
    readable.chmod(0o644)
    password = tmp_path / "password"
    password.write_text(PASSWORD + "\n")
    password.chmod(0o600)
    context = {"tls": tls_stub, "ca": certificates["ca_cert"], "dir": tmp_path, "empty": empty, "open": readable,
               "password": password}
    env = {**example_env, **change(context)}
    before = {s: len(s.requests()) for s in (stub, tls_stub)}
    result = run_example([str(EXAMPLES / "tarmesh-check-setup")], env, stdin=subprocess.DEVNULL)
    output = result.stdout.decode()
    assert result.returncode == status, output + result.stderr.decode()
    for text in expected:
        assert text in output, output
    # A dry check: no event, and no credentials sent anywhere.
    for s in (stub, tls_stub):
        seen = s.requests()[before[s]:]
        assert all("/.setup-check/" in entry["path"] for entry in seen), seen
        assert all("shared" not in json.dumps(entry) and PASSWORD not in json.dumps(entry) for entry in seen)


@pytest.mark.parametrize("mode", ["token", "login"])
def test_setup_check_sends_one_event_when_asked(stub, example_env, tmp_path, mode):
    env = dict(example_env)
    if mode == "login":
        password = tmp_path / "password"
        password.write_text(PASSWORD + "\n")
        password.chmod(0o600)
        env["TARMESH_PASSWORD_FILE"] = str(password)
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / "tarmesh-check-setup"), "--send"], env, stdin=subprocess.DEVNULL)
    output = result.stdout.decode()
    assert result.returncode == 0, output + result.stderr.decode()
    assert re.search(r"^ok       test event created: evt-\d+$", output, re.MULTILINE), output
    assert stub.events_since(before) == ['{"check":"setup"}']


def test_manual_page_explains_every_failure_and_lists_the_examples():
    rendered = subprocess.run(["man", "-l", str(ROOT / "doc" / "tarmesh-create-remote.1")], capture_output=True,
                              text=True, env={**os.environ, "MANWIDTH": "200", "MANPAGER": "cat", "PAGER": "cat"})
    assert rendered.returncode == 0
    text = rendered.stdout
    diagnostics = text[text.index("\nDIAGNOSTICS\n"):text.index("\nENVIRONMENT\n")]
    for group in ["Command line", "Standard input", "Token generator", "Login", "Submission", "Network and TLS",
                  "Time limit"]:
        assert f"\n   {group}" in diagnostics, group
    for message in ["EOF", "invalid character 'o' in literal null (expecting 'u')", "no password specified",
                    "exit status N", "failed with response code 401", "certificate verify failed",
                    "TLS trust store unusable", "deadline exceeded (client time limit exceeded while awaiting headers)"]:
        assert message in diagnostics, message
    examples = text[text.index("\nEXAMPLES\n"):text.index("\nSECURITY\n")]
    for path in EXAMPLES.iterdir():
        assert path.name in examples, path.name
