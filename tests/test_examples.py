"""The examples in examples/ and the manual page's crontab line, run as written against the stub
service: the token wrapper, the crontab entry, the systemd service and timer, the monitoring hook and
the setup check. Only this suite runs them."""
import json
import os
import pathlib
import pwd
import re
import shlex
import shutil
import subprocess
import urllib.parse

import pytest

from servers import ROOT, Reply, free_port, running_stub, token_generator

EXAMPLES = ROOT / "examples"
GENERATOR = ROOT / "tools" / "issue_ticket.pl"
PASSWORD = "stub-password"
# Where the examples expect the operator to have copied the wrapper.
INSTALLED_WRAPPER = "/usr/local/bin/tarmesh-token-event"
USER = pwd.getpwuid(os.getuid()).pw_name  # what id -un says in the scripts' messages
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
def test_script_parses_as_posix_sh(script):
    checked = subprocess.run(["/bin/sh", "-n", str(EXAMPLES / script)], capture_output=True, text=True)
    assert (checked.returncode, checked.stderr) == (0, "")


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


def crontab_settings(text):
    """A crontab's variable settings as cron reads them: NAME=value, blanks
    around "=" dropped, one pair of quotes around the value taken off."""
    settings = {}
    for line in text.splitlines():
        match = re.match(r"^\s*([A-Za-z_]+)\s*=\s*(.*?)\s*$", line)
        if match and not line.lstrip().startswith("#"):
            name, value = match.groups()
            if len(value) >= 2 and value[0] == value[-1] and value[0] in "'\"":
                value = value[1:-1]
            settings[name] = value
    return settings


# What cron gives a command: no environment but these and the crontab's settings.
CRON_PATH = "/usr/bin:/bin"


def installed_prefix(directory, binary, scripts=("tarmesh-token-event",)):
    """A stand-in for /usr/local/bin: the program and the wrappers side by
    side, in a directory that is not on cron's PATH. Returns it."""
    prefix = pathlib.Path(directory) / "usr-local-bin"
    prefix.mkdir()
    (prefix / "tarmesh-create-remote").symlink_to(pathlib.Path(binary).resolve())
    for script in scripts:
        shutil.copy(EXAMPLES / script, prefix / script)
    return prefix


def run_as_cron(command, settings, home):
    """Runs `command` as cron does: /bin/sh -c under env -i, with cron's PATH,
    HOME and the crontab's settings, standard input an empty pipe."""
    variables = {"PATH": CRON_PATH, "HOME": str(home), "SHELL": "/bin/sh", "LOGNAME": "cron", **settings}
    return run_example(["/usr/bin/env", "-i", *[f"{key}={value}" for key, value in variables.items()],
                        "/bin/sh", "-c", command], env=None)


def program_installed_for_cron():
    """Whether this machine has the program where the wrappers look for it
    outside PATH: then a test of "not found" cannot be made here."""
    return any(os.path.exists(f"{place}/tarmesh-create-remote") for place in ("/usr/local/bin", "/usr/bin", "/bin"))


def test_crontab_sets_the_wrappers_settings_and_leaves_the_server_to_fill_in():
    settings = crontab_settings((EXAMPLES / "crontab").read_text())
    assert settings == {"TARMESH_SERVER": "", "TARMESH_USER": "vosk", "TARMESH_TOKEN_FILE": "/etc/zel/shared-token",
                        "TARMESH_GENERATOR": "/usr/local/zel/bin/issue_ticket.pl"}
    wrapper = (EXAMPLES / "tarmesh-token-event").read_text()
    for name in settings:
        assert f"${{{name}:-" in wrapper, name


@pytest.fixture
def cron_setup(binary, stub, token_file, tmp_path):
    """The crontab's entry and settings, pointed at the stub and this test's
    files, with the program and the wrapper installed side by side off
    cron's PATH; and cron's HOME, where the entry's log goes."""
    text = (EXAMPLES / "crontab").read_text()
    (command,) = crontab_entries(text)
    assert command.startswith(INSTALLED_WRAPPER + " ")
    prefix = installed_prefix(tmp_path, binary)
    command = command.replace(INSTALLED_WRAPPER, shlex.quote(str(prefix / "tarmesh-token-event")), 1)
    settings = crontab_settings(text)
    settings.update(TARMESH_TOKEN_FILE=str(token_file), TARMESH_GENERATOR=str(GENERATOR))
    home = tmp_path / "home"
    home.mkdir()
    return command, settings, home


def test_crontab_entry_runs_as_cron_runs_it(stub, cron_setup):
    command, settings, home = cron_setup
    before = len(stub.requests())
    result = run_as_cron(command, {**settings, "TARMESH_SERVER": stub.base}, home)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert (home / "tarmesh-token-event.log").read_bytes() == b""
    (body,) = stub.events_since(before)
    event = json.loads(body)
    assert event["check"] == "disk" and isinstance(event["free"], int)


def test_crontab_entry_as_shipped_refuses_to_run_and_says_why_in_its_log(stub, cron_setup):
    command, settings, home = cron_setup
    before = len(stub.requests())
    result = run_as_cron(command, settings, home)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")
    assert (home / "tarmesh-token-event.log").read_text() == (
        "tarmesh-token-event: TARMESH_SERVER is not set: set it to the service's base address, such as "
        "https://events.example.net/zel (in the crontab, in the unit's Environment= or in the environment)\n")
    assert stub.requests()[before:] == []


def test_crontab_entry_logs_the_programs_errors(stub, cron_setup):
    command, settings, home = cron_setup
    settings["TARMESH_SERVER"] = stub.base + "l"  # a typo in the path: every post gives 404
    result = run_as_cron(command, settings, home)
    assert (result.returncode, result.stdout, result.stderr) == (1, b"", b"")
    logged = (home / "tarmesh-token-event.log").read_text()
    assert re.fullmatch(r"\S+Z \[ERROR\] tarmesh-create-remote: failed to create event: statusCode=0 "
                        r'error="failed to create event status code 404 "\n', logged), logged


HOOK_ARGUMENTS = ["router1", "disk", "2", "free 7%"]


@pytest.mark.parametrize("script, arguments", [("tarmesh-token-event", ["check=disk"]),
                                               ("tarmesh-monitoring-hook", HOOK_ARGUMENTS)])
def test_wrapper_names_where_it_looked_for_the_program(stub, token_file, tmp_path, script, arguments):
    if program_installed_for_cron():
        pytest.skip("tarmesh-create-remote is installed on this machine")
    if script == "tarmesh-monitoring-hook" and shutil.which("jq", path=CRON_PATH) is None:
        pytest.skip("no jq")
    alone = tmp_path / "bin"
    alone.mkdir()
    shutil.copy(EXAMPLES / script, alone / script)
    settings = {"TARMESH_SERVER": stub.base, "TARMESH_TOKEN_FILE": str(token_file)}
    result = run_as_cron(shlex.join([str(alone / script), *arguments]), settings, tmp_path)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        f"{script}: tarmesh-create-remote is not found on PATH ({CRON_PATH}), in {alone}, /usr/local/bin or "
        "/usr/bin: install it, or set TARMESH_PROGRAM to its path\n")


@pytest.mark.parametrize("script, arguments, where", [
    ("tarmesh-token-event", ["check=disk"], "in the crontab, in the unit's Environment= or in the environment"),
    ("tarmesh-monitoring-hook", HOOK_ARGUMENTS, "in the hook's environment"),
], ids=["token-event", "monitoring-hook"])
def test_wrapper_refuses_to_run_without_a_server(stub, example_env, script, arguments, where):
    env = {key: value for key, value in example_env.items() if key != "TARMESH_SERVER"}
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / script), *arguments], env)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        f"{script}: TARMESH_SERVER is not set: set it to the service's base address, such as "
        f"https://events.example.net/zel ({where})\n")
    assert stub.requests()[before:] == []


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
    settings = [value.partition("=")[::2] for key, value in unit_settings(EXAMPLES / "tarmesh-heartbeat.service")
                ["Service"] if key == "Environment"]
    # The address is the operator's to fill in: as shipped, the wrapper refuses to run.
    assert settings == [("TARMESH_SERVER", ""), ("TARMESH_USER", "vosk")]
    env.update(settings)
    env["TARMESH_SERVER"] = stub.base  # the stub stands in for the service
    exec_start = service["ExecStart"]
    assert "$" not in exec_start and "%" not in exec_start, "no systemd expansion in the command"
    command = shlex.split(exec_start)
    assert command[0] == INSTALLED_WRAPPER
    command[0] = str(EXAMPLES / "tarmesh-token-event")
    before = len(stub.requests())
    result = run_example(command, env, stdin=subprocess.DEVNULL)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert stub.events_since(before) == ['{"check":"heartbeat"}']


def exposure(unit):
    """systemd-analyze's overall exposure score of a unit file, read offline."""
    analysed = subprocess.run(["systemd-analyze", "security", "--offline=yes", f"./{unit.name}"], cwd=unit.parent,
                              capture_output=True, text=True)
    match = re.search(rf"Overall exposure level for {re.escape(unit.name)}: (\d+\.\d+) ", analysed.stdout)
    assert match, analysed.stdout + analysed.stderr
    return float(match.group(1))


def test_systemd_service_is_sandboxed(tmp_path):
    if shutil.which("systemd-analyze") is None:
        pytest.skip("no systemd-analyze")
    service = EXAMPLES / "tarmesh-heartbeat.service"
    assert exposure(service) <= 2.5
    # The sandbox keeps what the client needs: Internet sockets, running the
    # generator, reading the system.
    settings = dict(unit_settings(service)["Service"])
    assert set(settings["RestrictAddressFamilies"].split()) >= {"AF_INET", "AF_INET6"}
    assert "PrivateNetwork" not in settings and "NoExecPaths" not in settings
    assert settings["ProtectSystem"] == "strict"
    # The score tells a sandbox from none: the unit without its sandboxing
    # settings scores far worse.
    bare = tmp_path / service.name
    bare.write_text(service.read_text().split("\nProtectSystem=")[0] + "\n")
    assert exposure(bare) > 5


def test_monitoring_hook_takes_the_token_from_the_units_credential(stub, example_env, token_file, tmp_path):
    if shutil.which("jq") is None:
        pytest.skip("no jq")
    credentials = tmp_path / "credentials"
    credentials.mkdir(mode=0o700)
    shutil.copy(token_file, credentials / "shared-token")
    env = {key: value for key, value in example_env.items() if key != "TARMESH_TOKEN_FILE"}
    env["CREDENTIALS_DIRECTORY"] = str(credentials)
    before = len(stub.requests())
    result = run_example([str(EXAMPLES / "tarmesh-monitoring-hook"), *HOOK_ARGUMENTS], env)
    assert (result.returncode, result.stdout, result.stderr) == (0, b"", b"")
    assert stub.events_since(before) == ['{"check":"disk","node":"router1","output":"free 7%","state":"2"}']
    # Without the credential the hook names the file it wanted.
    (credentials / "shared-token").unlink()
    result = run_example([str(EXAMPLES / "tarmesh-monitoring-hook"), *HOOK_ARGUMENTS], env)
    assert (result.returncode, result.stdout) == (1, b"")
    assert result.stderr.decode() == (
        f"tarmesh-monitoring-hook: the token file {credentials}/shared-token is missing: write the shared token into "
        f"it (one line, mode 0600, owned by {USER}), or set TARMESH_TOKEN_FILE\n")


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


# The rows of the setup check that recur: formats of the test's context (the
# program, the address, the files in use).
PROGRAM_OK = "ok       program: {program}, version {version}"
ANSWERS = "ok       server: {server} answers (plain http: the password or token travels unencrypted)"
EVENTS_OK = "ok       events: {server}/tarMesh/events refuses a made-up token (401)"
TOKEN_OK = "ok       shared token: {token} (mode 600)"
GENERATOR_OK = ["ok       token generator: {generator} prints a token for user vosk",
                "skipped  whether the service takes that token: only a real event shows it (--send)"]
PASSWORD_OK = "ok       password: {password} (mode 600)"
SERVICE_OK = [PROGRAM_OK, ANSWERS, EVENTS_OK]

# name, how the environment changes (a function of the test's context), the
# exit status, and the rows printed (the count of problems follows them).
SETUP_CASES = [
    ("token-mode-fine", lambda c: {}, 0, [*SERVICE_OK, TOKEN_OK, *GENERATOR_OK]),
    ("login-mode-fine", lambda c: {"TARMESH_PASSWORD_FILE": str(c["password"])}, 0, [
        *SERVICE_OK, PASSWORD_OK,
        "ok       login: user vosk logs in at {server} (and the body null posted after it was refused: no event)"]),
    ("wrong-path", lambda c: {"TARMESH_SERVER": c["stub"] + "l"}, 1, [
        PROGRAM_OK, ANSWERS,
        'PROBLEM  events: {server}/tarMesh/events does not exist (404): every event would fail with "status code 404"',
        "         next: check the path in front of /tarMesh in TARMESH_SERVER",
        TOKEN_OK, *GENERATOR_OK]),
    ("wrong-path-login-mode", lambda c: {"TARMESH_SERVER": c["stub"] + "l",
                                         "TARMESH_PASSWORD_FILE": str(c["password"])}, 1, [
        PROGRAM_OK, ANSWERS,
        'PROBLEM  events: {server}/tarMesh/events does not exist (404): every event would fail with "status code 404"',
        "         next: check the path in front of /tarMesh in TARMESH_SERVER",
        PASSWORD_OK, "skipped  login: not tried while the service's address does not answer as it should"]),
    ("service-fails", lambda c: {"TARMESH_SERVER": c["broken"]}, 1, [
        PROGRAM_OK, ANSWERS,
        "PROBLEM  events: {server}/tarMesh/events fails with status 500: invalid character '<' looking for beginning "
        "of value",
        "         next: the service, or a proxy in front of it, is broken: see its log",
        TOKEN_OK, *GENERATOR_OK]),
    ("wrong-password", lambda c: {"TARMESH_PASSWORD_FILE": str(c["wrong-password"])}, 1, [
        *SERVICE_OK, "ok       password: {dir}/wrong-password (mode 600)",
        "PROBLEM  login: {server} refuses user vosk with the password of {dir}/wrong-password (401)",
        "         next: check TARMESH_USER and the password: every run would fail with "
        '"failed with response code 401"']),
    ("wrong-user", lambda c: {"TARMESH_PASSWORD_FILE": str(c["password"]), "TARMESH_USER": "ops"}, 1, [
        *SERVICE_OK, PASSWORD_OK,
        "PROBLEM  login: {server} refuses user ops with the password of {password} (401)",
        "         next: check TARMESH_USER and the password: every run would fail with "
        '"failed with response code 401"']),
    ("server-unset", lambda c: {"TARMESH_SERVER": ""}, 1, [
        PROGRAM_OK, "PROBLEM  server: TARMESH_SERVER is not set",
        "         next: set it to the service's base address, such as https://events.example.net/zel",
        TOKEN_OK, *GENERATOR_OK]),
    ("program-missing", lambda c: {"TARMESH_PROGRAM": "no-such-tarmesh-program"}, 1, [
        "PROBLEM  program: no-such-tarmesh-program (TARMESH_PROGRAM) is not found (PATH={path})",
        "         next: set TARMESH_PROGRAM to the program's path, or leave it unset"]),
    ("program-not-installed", lambda c: {"PATH": CRON_PATH}, 1, [
        f"PROBLEM  program: tarmesh-create-remote is not found on PATH ({CRON_PATH}), in {EXAMPLES}, /usr/local/bin or "
        "/usr/bin",
        "         next: install the package (or the standalone program into /usr/local/bin), or set TARMESH_PROGRAM "
        "to the program's path"]),
    ("unreachable", lambda c: {"TARMESH_SERVER": f"http://127.0.0.1:{free_port()}/zel"}, 1, [
        PROGRAM_OK,
        'PROBLEM  server: {server} cannot be reached: Post "{server}/tarMesh/events": connect 127.0.0.1:{port}: '
        "connection refused",
        "         next: check the address (scheme, host, port, path) and that the service runs; see DIAGNOSTICS in "
        "tarmesh-create-remote(1)",
        TOKEN_OK, *GENERATOR_OK]),
    ("no-scheme", lambda c: {"TARMESH_SERVER": "events.example.net/zel"}, 1, [
        PROGRAM_OK, "PROBLEM  server: events.example.net/zel does not begin with http:// or https://",
        "         next: set the base address in full, e.g. https://events.example.net/zel", TOKEN_OK, *GENERATOR_OK]),
    ("trailing-slash", lambda c: {"TARMESH_SERVER": c["stub"] + "/"}, 1, [
        PROGRAM_OK, "PROBLEM  server: {server} ends in /, so every request would go to a path with //",
        "         next: drop the trailing slash", TOKEN_OK, *GENERATOR_OK]),
    ("untrusted", lambda c: {"TARMESH_SERVER": c["tls"]}, 1, [
        PROGRAM_OK,
        'PROBLEM  server: the certificate of {server} is not trusted: Post "{server}/tarMesh/events": TLS handshake: '
        "certificate verify failed: unable to get local issuer certificate",
        "         next: add the CA that signed it to the system (/usr/local/share/ca-certificates, then "
        "update-ca-certificates), or point SSL_CERT_FILE at it",
        "         next: check that the host name in the address is one the certificate names",
        "         next: -v=false accepts any certificate: the connection stays encrypted, but nothing proves who is at "
        "the other end",
        TOKEN_OK, *GENERATOR_OK]),
    ("trusted", lambda c: {"TARMESH_SERVER": c["tls"], "SSL_CERT_FILE": str(c["ca"])}, 0, [
        PROGRAM_OK, "ok       server: {server} answers, and its certificate is trusted", EVENTS_OK, TOKEN_OK,
        *GENERATOR_OK]),
    ("trust-store-unusable", lambda c: {"TARMESH_SERVER": c["tls"], "SSL_CERT_FILE": "/nonexistent.pem",
                                          "SSL_CERT_DIR": "/nonexistent"}, 1, [
        PROGRAM_OK,
        'PROBLEM  server: the trust store cannot be read: Post "{server}/tarMesh/events": TLS trust store unusable: no '
        'trusted root certificate found; tried file "/nonexistent.pem" (no such file or directory), directory '
        '"/nonexistent" (no such file or directory)',

        "         next: install the system's root certificates (apt-get install ca-certificates), or let SSL_CERT_FILE "
        "name a readable file of PEM certificates, or SSL_CERT_DIR a hashed directory",
        TOKEN_OK, *GENERATOR_OK]),
    ("token-missing", lambda c: {"TARMESH_TOKEN_FILE": str(c["dir"] / "absent")}, 1, [
        *SERVICE_OK, "PROBLEM  shared token: {dir}/absent is missing",
        "         next: write it (one line), owned by the user that runs the program, mode 0600"]),
    ("token-empty", lambda c: {"TARMESH_TOKEN_FILE": str(c["empty"])}, 1, [
        *SERVICE_OK, "PROBLEM  shared token: {dir}/empty-token is empty", "         next: write the secret into it"]),
    ("token-readable-by-others", lambda c: {"TARMESH_TOKEN_FILE": str(c["open"])}, 1, [
        *SERVICE_OK, "PROBLEM  shared token: {dir}/open-token is readable by other users (mode 644)",
        "         next: chmod 600 '{dir}/open-token'", *GENERATOR_OK]),
    ("generator-missing", lambda c: {"TARMESH_GENERATOR": str(c["dir"] / "absent")}, 1, [
        *SERVICE_OK, TOKEN_OK,
        "PROBLEM  token generator: {dir}/absent is missing (the program reports: cannot find issue_ticket.pl in: "
        "{dir}/absent)",
        "         next: install it, or set TARMESH_GENERATOR (the program's -path)"]),
    # A bare name: there in the current directory, as the program wants, but
    # not on PATH, through which the program runs it.
    ("generator-bare-name", lambda c: {"TARMESH_GENERATOR": pathlib.Path(c["bare"]).name}, 1, [
        *SERVICE_OK, TOKEN_OK,
        "PROBLEM  token generator: my-generator is a bare name, and PATH ({path}) does not hold it (the program "
        'reports: exec: "my-generator": executable file not found in $PATH)',
        "         next: give TARMESH_GENERATOR as an absolute path"]),
    ("generator-fails", lambda c: {"TARMESH_GENERATOR": c["failing"]}, 1, [
        *SERVICE_OK, TOKEN_OK,
        "PROBLEM  token generator: {generator} failed (the program reports: exit status 3); its standard error: "
        "the key server is down",
        "         next: run it by hand with the shared token and the user name and read its messages (the program "
        "discards them)"]),
    ("generator-prints-nothing", lambda c: {"TARMESH_GENERATOR": c["silent"]}, 1, [
        *SERVICE_OK, TOKEN_OK,
        'PROBLEM  token generator: {generator} printed no token (the program would send an empty one, and the '
        'service answer "status code 401")',
        "         next: run it by hand with the shared token and the user name"]),
]


@pytest.fixture
def broken_service(server):
    """A service that answers everything with 500 and an HTML page."""
    server.handler = lambda request: Reply(500, b"<html><body>Internal Server Error</body></html>\n",
                                           [("Content-Type", "text/html")])
    return server


@pytest.fixture
def setup_context(stub, tls_stub, certificates, broken_service, tmp_path):
    """What the setup check's cases refer to: the services and this test's files."""
    files = {}
    for name, content, mode in [("empty-token", "\n", 0o600), ("open-token", "shared\n", 0o644),
                                ("password", PASSWORD + "\n", 0o600), ("wrong-password", "guessed\n", 0o600)]:
        files[name] = tmp_path / name
        files[name].write_text(content)
        files[name].chmod(mode)
    return {"stub": stub.base, "tls": tls_stub.base, "broken": broken_service.url("/zel"),
            "ca": certificates["ca_cert"], "dir": tmp_path, "empty": files["empty-token"], "open": files["open-token"],
            "password": files["password"], "wrong-password": files["wrong-password"],
            "bare": token_generator(tmp_path, "echo sample-token-0001", "my-generator"),
            "failing": token_generator(tmp_path, "echo 'the key server is down' >&2\nexit 3", "failing-generator"),
            "silent": token_generator(tmp_path, "exit 0", "silent-generator")}


def run_setup_check(env, cwd, *arguments):
    return subprocess.run([str(EXAMPLES / "tarmesh-check-setup"), *arguments], env=env, cwd=cwd,
                          stdin=subprocess.DEVNULL, capture_output=True, text=True, timeout=60)


@pytest.mark.parametrize("name, change, status, rows", SETUP_CASES, ids=[case[0] for case in SETUP_CASES])
def test_setup_check_says_what_is_wrong(stub, tls_stub, broken_service, setup_context, binary, version, example_env,
                                        token_file, tmp_path, name, change, status, rows):
    if name == "program-not-installed" and program_installed_for_cron():
        pytest.skip("tarmesh-create-remote is installed on this machine")
    env = {**example_env, **change(setup_context)}
    server = env["TARMESH_SERVER"]
    fields = {"program": f"{pathlib.Path(binary).resolve().parent}/tarmesh-create-remote", "version": version,
              "server": server, "port": urllib.parse.urlsplit(server).port if "://" in server else None,
              "token": env["TARMESH_TOKEN_FILE"], "generator": env["TARMESH_GENERATOR"], "dir": tmp_path,
              "password": env.get("TARMESH_PASSWORD_FILE"), "path": env["PATH"]}
    problems = sum(row.startswith("PROBLEM") for row in rows)
    expected = [row.format(**fields) for row in rows] + [f"{problems} problem(s) found" if status else
                                                         "no problem found"]
    before = {s: len(s.requests()) for s in (stub, tls_stub)}
    broken_before = len(broken_service.requests)
    result = run_setup_check(env, tmp_path)
    assert (result.returncode, result.stdout.splitlines(), result.stderr) == (status, expected, "")
    # A dry check: no event could be created (the only event posted is the
    # body null, with a made-up token unless it follows a login), and no
    # secret appears in any request.
    seen = [entry for s in (stub, tls_stub) for entry in s.requests()[before[s]:]]
    seen += [{"path": r.path, "body": r.body.decode(), "headers": r.headers}
             for r in broken_service.requests[broken_before:]]
    assert all(entry["path"].endswith(("/tarMesh/events", "/tarMesh/login")) for entry in seen), seen
    assert all(entry["body"] == "null" for entry in seen if entry["path"].endswith("/events")), seen
    assert all("shared" not in json.dumps(entry) for entry in seen), seen
    for request in broken_service.requests[broken_before:]:
        assert request.header("Authorization") == "Token made-up-by-tarmesh-check-setup"


# The generator's cases whose row quotes the program: the program, given
# the same generator, stops with that very text.
QUOTED_CASES = ["generator-missing", "generator-bare-name", "generator-fails"]


@pytest.mark.parametrize("name", QUOTED_CASES)
def test_setup_check_quotes_the_program(run, stub, setup_context, example_env, token_file, tmp_path, name):
    (change,) = [case[1] for case in SETUP_CASES if case[0] == name]
    env = {**example_env, **change(setup_context)}
    checked = run_setup_check(env, tmp_path).stdout
    (quoted,) = re.findall(r"\(the program reports: (.*?)\)(?:;|$)", checked, re.MULTILINE)
    ran = run("-s", stub.base, "-t", "shared", "-path", env["TARMESH_GENERATOR"], env=env, cwd=tmp_path)
    assert ran.returncode == 1
    (said,) = re.findall(r' error="(.*)"$', ran.stderr.decode().rstrip("\n"))
    assert said.replace('\\"', '"') == quoted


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
    # Before it, the dry check's probes: the body null, refused.
    assert stub.events_since(before) == [*["null"] * (2 if mode == "login" else 1), '{"check":"setup"}']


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
