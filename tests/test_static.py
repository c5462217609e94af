"""The standalone programs are static and position-independent (cmake/standalone.cmake): no program
interpreter, no shared library, nothing of glibc's name service switch or of its loader reached, and
no OpenSSL configuration read. Each test runs for the x86_64 program (TM_BINARY, when it is a
standalone build's) and for the aarch64 one (TM_BINARY_AARCH64, which scripts/test.sh sets; run
through qemu-aarch64-static, which shares this machine's loopback); a program not built is skipped.

The runs in an empty root (a directory holding the program and a few files of /etc, and no C
library at all: what a machine with another C library, or an older glibc, offers it) and under a
host's hostile openssl.cnf need root."""
import collections
import ctypes
import errno
import os
import pathlib
import platform
import re
import shutil
import ssl
import struct
import subprocess
import tarfile
import warnings

import pytest

from conftest import binary_path
from output import log_lines, login_failure
from servers import ScriptedServer, _openssl, accepting_service, running_stub
from test_package import release_version

PASSWORD = "pw-static"
EMULATOR = "qemu-aarch64-static"

# The architecture's name in readelf's header, the oldest Linux its glibc starts on (the ABI note),
# its objdump, and the instruction that probes the stack (stack clash protection) when a frame is
# larger than a page: aarch64 probes only frames beyond its 64 KiB guard, which ours never reach.
Architecture = collections.namedtuple("Architecture", "machine linux objdump probe")
ARCHITECTURES = {
    "x86_64": Architecture("Advanced Micro Devices X86-64", "3.2.0", "objdump",
                           re.compile(r"\bor[q]?\s+\$0x0,(?:0x[0-9a-f]+)?\(%rsp\)")),
    "aarch64": Architecture("AArch64", "3.7.0", "aarch64-linux-gnu-objdump", None),
}

Program = collections.namedtuple("Program", "arch path command")


def standalone_x86_64():
    path = pathlib.Path(binary_path()).resolve()
    cache = path.parent / "CMakeCache.txt"
    if not cache.exists() or "TM_STANDALONE:BOOL=ON" not in cache.read_text():
        pytest.skip(f"{path} is not a standalone build's program")
    return Program("x86_64", path, [str(path)])


def standalone_aarch64():
    if "TM_BINARY_AARCH64" not in os.environ:
        pytest.skip("no aarch64 program (TM_BINARY_AARCH64)")
    path = pathlib.Path(os.environ["TM_BINARY_AARCH64"]).resolve()
    emulator = shutil.which(EMULATOR)
    assert emulator, f"{EMULATOR} is needed to run {path} (scripts/setup.sh cross)"
    return Program("aarch64", path, [emulator, str(path)])


@pytest.fixture(scope="module", params=["x86_64", "aarch64"])
def program(request):
    return standalone_x86_64() if request.param == "x86_64" else standalone_aarch64()


def run(program, *args, env=None, prefix=(), timeout=60):
    """Runs `program` with `args` (after `prefix`, a command that runs it), standard input on
    /dev/null and nothing in its environment but `env`."""
    return subprocess.run([*prefix, *program.command, *args], stdin=subprocess.DEVNULL, capture_output=True,
                          env=env or {}, timeout=timeout)


def readelf(path, *options):
    return subprocess.run(["readelf", "--wide", *options, str(path)], check=True, capture_output=True,
                          text=True).stdout


def test_no_interpreter_and_no_shared_library(program):
    """What lets it start on any Linux whatever its C library: no program interpreter, no library
    named; position-independent, with its relocations read-only and bound at start-up."""
    arch = ARCHITECTURES[program.arch]
    header = readelf(program.path, "--file-header")
    assert f"Machine:                           {arch.machine}" in header
    assert "DYN (Position-Independent Executable file)" in header
    segments = readelf(program.path, "--program-headers")
    assert "INTERP" not in segments and "interpreter" not in segments
    assert re.search(r"^\s+GNU_RELRO\s", segments, re.MULTILINE), segments
    dynamic = readelf(program.path, "--dynamic")
    assert "(NEEDED)" not in dynamic
    assert re.search(r"\(FLAGS_1\)\s+Flags: NOW PIE", dynamic), dynamic
    assert re.search(r"\(FLAGS\)\s+BIND_NOW", dynamic), dynamic
    assert f"OS: Linux, ABI: {arch.linux}" in readelf(program.path, "--notes")
    shown = run(program, "-version")
    assert (shown.returncode, shown.stdout, shown.stderr) == (0, f"{version_of(program)}\n".encode(), b"")


def version_of(program):
    from conftest import build_version

    return build_version(str(program.path))


def symbols(path):
    listed = subprocess.run(["nm", "--defined-only", str(path)], check=True, capture_output=True, text=True).stdout
    return {line.split()[-1] for line in listed.splitlines() if len(line.split()) == 3}


def test_nothing_of_the_name_service_switch_or_iconv(program):
    """glibc's name service functions are cut (src/http/static_cuts.cpp), so none of its switch is
    linked in, nor its conversions' iconv_open; OpenSSL's dynamic loading goes to the cut's failing
    functions. glibc's own loader stays, for its character set conversions' modules, which only a
    locale other than C could ask for."""
    linked = symbols(program.path)
    assert not sorted(name for name in linked if name.startswith(("__nss_", "_nss_", "__idna", "nscd"))), (
        "the name service switch is linked in")
    for name in ["iconv_open", "getpwnam", "getpwuid", "getgrnam", "getgrgid", "gethostbyname_r",
                 "gethostbyaddr", "getservbyname_r", "setlocale"]:
        assert name not in linked, name
    for name in ["__wrap_dlopen", "__wrap_dlsym", "getaddrinfo", "getnameinfo", "getservbyname"]:
        assert name in linked, name


def test_hardened(program):
    """The hardening every build takes (cmake/modules.cmake) holds in the static program: stack
    protector and fortified calls in our own functions, and the stack probed past a page on x86_64.
    (hardening-check judges a program by the functions it imports: a static one imports none.)"""
    arch = ARCHITECTURES[program.arch]
    if shutil.which(arch.objdump) is None:
        pytest.skip(f"{arch.objdump} is not installed")
    listing = subprocess.run([arch.objdump, "-d", "--no-show-raw-insn", "-C", str(program.path)], check=True,
                             capture_output=True, text=True).stdout
    calls, probed, function = collections.defaultdict(set), set(), None
    for line in listing.splitlines():
        start = re.match(r"[0-9a-f]+ <(.*)>:$", line)
        if start:
            function = start.group(1)
        elif function and function.startswith("tarmesh::"):
            called = re.search(r"\b(?:call|jmp|bl|b)\s+[0-9a-f]+ <([^>+]+)>", line)
            if called:
                calls[called.group(1)].add(function)
            if arch.probe and arch.probe.search(line):
                probed.add(function)
    assert len(calls["__stack_chk_fail"]) > 50, "stack protector"
    assert [name for name in calls if re.fullmatch(r"__\w+_chk", name) and name != "__stack_chk_fail"], "fortify"
    if arch.probe:
        assert "tarmesh::json::ReadRecord(tarmesh::io::Source&, tarmesh::value::Record&)" in probed, probed


@pytest.fixture(scope="module")
def stubs(tmp_path_factory, certificates):
    """The stub over http and over https (the test CA's certificate for 127.0.0.1)."""
    directory = tmp_path_factory.mktemp("stubs")
    with running_stub(directory / "http.jsonl", password=PASSWORD) as http, \
            running_stub(directory / "https.jsonl", "--cert", str(certificates["cert"]), "--key",
                         str(certificates["key"]), password=PASSWORD) as https:
        yield {"http": http, "https": https}


def posted(stub, args):
    """The events `stub` was sent since it had `args` requests."""
    return [entry["body"] for entry in stub.requests()[args:] if entry["path"].endswith("/tarMesh/events")]


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_login_and_event_against_the_stub(program, stubs, certificates, scheme):
    stub = stubs[scheme]
    before = len(stub.requests())
    result = run(program, "-s", stub.base, "-p", PASSWORD, "-q=false", f"node={program.arch}", "severity=3",
                 env={"SSL_CERT_DIR": str(certificates["ca_dir"])})
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(rb"evt-\d+\n", result.stdout), result.stdout
    assert posted(stub, before) == [f'{{"node":"{program.arch}","severity":3}}']


@pytest.fixture
def empty_root(program, tmp_path, certificates):
    """A root holding the program, /etc/hosts (a name for the stub), /etc/resolv.conf and the test CA
    in /trusted, and nothing else: no C library, no loader, no /usr, no locale. The aarch64 program
    needs its emulator beside it, a static program too. Skips unless this runs as root."""
    if os.geteuid() != 0:
        pytest.skip("chroot needs root")
    root = tmp_path / "root"
    (root / "etc").mkdir(parents=True)
    (root / "trusted").mkdir()
    shutil.copy(program.path, root / "tarmesh-create-remote")
    command = ["/tarmesh-create-remote"]
    if program.arch == "aarch64":
        shutil.copy(program.command[0], root / EMULATOR)
        command = [f"/{EMULATOR}", *command]
    (root / "etc/hosts").write_text("127.0.0.1 localhost\n127.0.0.1 stub.tarmesh.test\n")
    (root / "etc/resolv.conf").write_text("nameserver 127.0.0.1\n")
    for entry in certificates["ca_dir"].iterdir():
        shutil.copy(entry.resolve(), root / "trusted" / entry.name)
    return root, Program(program.arch, program.path, command)


# What the x86_64 program may open, stat or run in the empty root, besides itself: its own path
# (glibc's start-up reads it, for the origin its loader would give), c-ares' own reading of the
# lookup order and its files, the trust directory, the local time zone (of the log's time stamps).
# Nothing of a C library's shared objects, name service, conversion modules or locale, nor
# OpenSSL's configuration.
OPENED_IN_THE_ROOT = re.compile(r"/proc/self/exe"
                                r"|/etc/(resolv\.conf|nsswitch\.conf|host\.conf|svc\.conf|hosts|localtime)"
                                r"|/dev/urandom|/trusted(/[0-9a-f]{8}\.\d+)?")
# The variables of a locale and of glibc's conversions: the program sets no locale, so none matters.
LOCALE_ENV = {"LC_ALL": "de_DE.UTF-8", "LANG": "de_DE.UTF-8", "LANGUAGE": "de", "GCONV_PATH": "/gconv",
              "LOCPATH": "/locale"}


@pytest.mark.parametrize("scheme, host", [("http", "stub.tarmesh.test"), ("https", "127.0.0.1")])
def test_runs_in_an_empty_root(program, empty_root, stubs, tmp_path, scheme, host):
    """A login and an event from a root with no C library at all: the name from the root's
    /etc/hosts over http (c-ares reads it), the address over https (the roots from /trusted). The
    x86_64 program's every file access is watched (strace): none reaches for a shared library, the
    name service, a conversion module or a locale."""
    root, inside = empty_root
    assert sorted(str(path.relative_to(root)) for path in root.rglob("*") if not path.is_dir()) == sorted(
        ["tarmesh-create-remote", "etc/hosts", "etc/resolv.conf",
         *[f"trusted/{entry.name}" for entry in (root / "trusted").iterdir()],
         *([EMULATOR] if program.arch == "aarch64" else [])])
    stub = stubs[scheme]
    before = len(stub.requests())
    base = stub.base.replace("127.0.0.1", host)
    env = {"SSL_CERT_DIR": "/trusted", **LOCALE_ENV}
    traced = program.arch == "x86_64" and shutil.which("strace") is not None
    trace = tmp_path / "trace"
    prefix = (["strace", "-f", "-qq", "-e", "trace=%file", "-o", str(trace)] if traced else []) + [
        shutil.which("chroot"), str(root)]
    result = run(inside, "-s", base, "-p", PASSWORD, "-q=false", "node=rooted", env=env, prefix=prefix)
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(rb"evt-\d+\n", result.stdout), result.stdout
    assert posted(stub, before) == ['{"node":"rooted"}']
    if not traced:
        return
    lines = trace.read_text().splitlines()
    started = next(n for n, line in enumerate(lines) if 'execve("/tarmesh-create-remote"' in line)
    paths = {re.search(r'"([^"]*)"', line).group(1) for line in lines[started + 1:] if '"' in line}
    assert sorted(path for path in paths if path and not OPENED_IN_THE_ROOT.fullmatch(path)) == []


def as_linux_3_2():
    """Run in the child before exec: from then on every system call that Linux gained after 3.2
    (numbered from 312, kcmp, on x86_64) fails with ENOSYS, as on that kernel, and uname says
    2.6.x (the UNAME26 personality), so that what checks the kernel's version takes the old
    ways too (OpenSSL then seeds from /dev/urandom, once /dev/random is readable)."""
    libc = ctypes.CDLL(None, use_errno=True)
    load, equal, at_least, give = 0x20, 0x15, 0x35, 0x06  # BPF_LD|W|ABS, BPF_JMP|JEQ|K, JGE|K, BPF_RET|K
    enosys, allow = 0x00050000 | errno.ENOSYS, 0x7FFF0000  # SECCOMP_RET_ERRNO | ENOSYS, SECCOMP_RET_ALLOW
    program = b"".join(struct.pack("HBBI", *instruction) for instruction in [
        (load, 0, 0, 4), (equal, 1, 0, 0xC000003E), (give, 0, 0, enosys),  # AUDIT_ARCH_X86_64 only
        (load, 0, 0, 0), (at_least, 0, 1, 312), (give, 0, 0, enosys),
        (give, 0, 0, allow)])
    instructions = ctypes.create_string_buffer(program)

    class Filter(ctypes.Structure):
        _fields_ = [("len", ctypes.c_ushort), ("filter", ctypes.c_void_p)]

    uname26, no_new_privs, set_seccomp, mode_filter = 0x0020000, 38, 22, 2
    if (libc.personality(uname26) == -1 or libc.prctl(no_new_privs, 1, 0, 0, 0) != 0
            or libc.prctl(set_seccomp, mode_filter, ctypes.byref(Filter(len(program) // 8,
                                                                         ctypes.addressof(instructions))), 0, 0)):
        os._exit(99)


@pytest.mark.parametrize("scheme", ["http", "https"])
def test_starts_on_linux_3_2(stubs, certificates, scheme):
    """The x86_64 program asks nothing of Linux beyond 3.2, its ABI note's version (the aarch64
    one's, 3.7, is the first Linux on aarch64): a login and an event with every newer system
    call failing (close_range, getrandom, rseq, clone3, statx, ...) and an old kernel's uname."""
    program = standalone_x86_64()
    if platform.machine() != "x86_64":
        pytest.skip("the filter is written for x86_64's system call numbers")
    stub = stubs[scheme]
    before = len(stub.requests())
    result = subprocess.run([str(program.path), "-s", stub.base, "-p", PASSWORD, "-q=false", "node=old"],
                            stdin=subprocess.DEVNULL, capture_output=True, preexec_fn=as_linux_3_2,
                            close_fds=False, env={"SSL_CERT_DIR": str(certificates["ca_dir"])}, timeout=60)
    assert (result.returncode, result.stderr) == (0, b"")
    assert re.fullmatch(rb"evt-\d+\n", result.stdout), result.stdout
    assert posted(stub, before) == ['{"node":"old"}']


# Host configuration files that a static program must not read: each would, read by OpenSSL, break
# it or weaken the checks (the control column: what `openssl s_client`, which reads the file, shows).
HOSTILE_CONFIGURATIONS = [
    ("provider-module", "openssl_conf = init\n[init]\nproviders = providers\n"
     "[providers]\nhostile = hostile\ndefault = default\n"
     "[hostile]\nmodule = /nonexistent/hostile.so\nactivate = 1\n[default]\nactivate = 1\n"),
    ("weak-settings", "openssl_conf = init\n[init]\nssl_conf = ssl\n[ssl]\nsystem_default = weak\n"
     "[weak]\nMinProtocol = TLSv1\nCipherString = NULL:@SECLEVEL=0\n"),
    ("missing-include", ".include /etc/crypto-policies/back-ends/opensslcnf.config\n"
     "openssl_conf = init\n[init]\n"),
    ("engine", "openssl_conf = init\n[init]\nengines = engines\n[engines]\nhostile = hostile\n"
     "[hostile]\ndynamic_path = /nonexistent/hostile-engine.so\ninit = 1\n"),
    ("garbage", "openssl_conf = init\n[init\nproviders = = =\n\x00\xff\n"),
]


@pytest.fixture(scope="module")
def tls_servers(tmp_path_factory, certificates):
    """Servers of the service: "good" (the test CA's certificate for 127.0.0.1); "weak-key" (a
    1024-bit RSA key the test CA signed: refused at OpenSSL's default security level, accepted at
    level 0); "old-protocol" (TLS 1.0 and 1.1 only)."""
    directory = tmp_path_factory.mktemp("weak")
    weak = {"key": directory / "weak.key", "cert": directory / "weak.pem"}
    _openssl("req", "-newkey", "rsa:1024", "-nodes", "-keyout", weak["key"], "-out", directory / "weak.csr",
             "-subj", "/CN=tarmesh weak server")
    (directory / "weak.ext").write_text("subjectAltName=IP:127.0.0.1\n")
    _openssl("x509", "-req", "-in", directory / "weak.csr", "-CA", certificates["ca_cert"], "-CAkey",
             certificates["ca_key"], "-set_serial", "7", "-days", "30", "-extfile", directory / "weak.ext",
             "-out", weak["cert"])

    def context(cert, key, old=False):
        made = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        made.set_ciphers("DEFAULT:@SECLEVEL=0")
        if old:
            with warnings.catch_warnings():  # what the server is for: Python calls these versions deprecated
                warnings.simplefilter("ignore", DeprecationWarning)
                made.minimum_version, made.maximum_version = ssl.TLSVersion.MINIMUM_SUPPORTED, ssl.TLSVersion.TLSv1_1
        made.load_cert_chain(cert, key)
        return made

    servers = {"good": ScriptedServer(context(certificates["cert"], certificates["key"])).start(),
               "weak-key": ScriptedServer(context(weak["cert"], weak["key"])).start(),
               "old-protocol": ScriptedServer(context(certificates["cert"], certificates["key"], old=True)).start()}
    bases = {name: accepting_service(server) for name, server in servers.items()}
    yield {name: (server, bases[name]) for name, server in servers.items()}
    for server in servers.values():
        server.stop()


def configuration_path(path):
    """The configuration file OpenSSL linked into the program would read: openssl.cnf in the
    directory compiled into Debian's OpenSSL, which the openssl command (of the same build as the
    archives) names, and which the program carries."""
    said = subprocess.run(["openssl", "version", "-d"], check=True, capture_output=True, text=True).stdout
    directory = re.fullmatch(r'OPENSSLDIR: "([^"]+)"\n', said).group(1)
    assert f"{directory}\0".encode() in path.read_bytes(), directory
    return pathlib.Path(directory) / "openssl.cnf"


def under(configuration, target):
    """A command prefix: the rest runs in a mount namespace of its own where `target` shows
    `configuration` (a file mounted over it; through it when it is a link)."""
    return ["unshare", "--mount", "--", "sh", "-c", 'mount --bind "$0" "$1" && shift 2 && exec "$@"',
            str(configuration), str(target), "sh"]


@pytest.fixture(scope="module")
def namespaces(program):
    if os.geteuid() != 0 or shutil.which("unshare") is None:
        pytest.skip("a mount namespace needs root and unshare (util-linux)")
    probe = subprocess.run(["unshare", "--mount", "--", "sh", "-c", "mount --bind /etc/hostname /etc/hostname"],
                           capture_output=True)
    if probe.returncode != 0:
        pytest.skip(f"no mount namespace: {probe.stderr.decode(errors='replace').strip()}")


def https_run(program, base, certificates, prefix=()):
    result = run(program, "-s", base.replace("http://", "https://"), "-p", PASSWORD, "-q=false", "node=x",
                 env={"SSL_CERT_FILE": str(certificates["ca_cert"]), "SSL_CERT_DIR": "", "PATH": os.defpath},
                 prefix=prefix)
    return result.returncode, result.stdout, log_lines(result.stderr)


def control(server, certificates, prefix):
    """Whether `openssl s_client`, which reads the configuration, completes a verified handshake."""
    port = server.url().split(":")[2].split("/")[0]
    return subprocess.run([*prefix, "openssl", "s_client", "-connect", f"127.0.0.1:{port}", "-CAfile",
                           str(certificates["ca_cert"]), "-verify_return_error", "-brief"],
                          stdin=subprocess.DEVNULL, capture_output=True).returncode == 0


@pytest.mark.parametrize("name, text", HOSTILE_CONFIGURATIONS, ids=[row[0] for row in HOSTILE_CONFIGURATIONS])
def test_the_hosts_openssl_configuration_changes_nothing(program, namespaces, tls_servers, certificates,
                                                        tmp_path, name, text):
    """OpenSSL's configuration file at the place compiled in (Debian's /usr/lib/ssl/openssl.cnf,
    which OPENSSL_CONF would override but the program hides it) is never read: whatever it holds,
    the good server is reached, the weak key and the old protocol are refused, word for word as
    without it."""
    hostile = tmp_path / "openssl.cnf"
    hostile.write_bytes(text.encode("latin-1"))
    target = configuration_path(program.path)
    prefix = under(hostile, target)
    url = {server: base.replace("http://", "https://") + "/tarMesh/login"
           for server, (_, base) in tls_servers.items()}
    expected = {
        "good": (0, b"ev-7\n", []),
        "weak-key": (1, b"", [login_failure(
            f'Post "{url["weak-key"]}": TLS handshake: certificate verify failed: EE certificate key too weak')]),
        "old-protocol": (1, b"", [login_failure(
            f'Post "{url["old-protocol"]}": TLS handshake failed: '
            "error:0A00042E:SSL routines::tlsv1 alert protocol version")]),
    }
    for server, (_, base) in tls_servers.items():
        assert https_run(program, base, certificates) == expected[server], server
        assert https_run(program, base, certificates, prefix) == expected[server], (name, server)
    # The file did reach OpenSSL where it looks: with it, s_client breaks, or accepts the weak key.
    if name == "provider-module":
        assert (control(tls_servers["good"][0], certificates, ()),
                control(tls_servers["good"][0], certificates, prefix)) == (True, False)
    if name == "weak-settings":
        assert (control(tls_servers["weak-key"][0], certificates, ()),
                control(tls_servers["weak-key"][0], certificates, prefix)) == (False, True)


DEBIAN_ARCHITECTURES = {"x86_64": "amd64", "aarch64": "arm64"}


def test_tarball_of_each_architecture(program, tmp_path):
    """Each build directory makes its own tarball, named for its architecture: the program in it
    is that architecture's, static and stripped, and VERSIONS names the Debian versions of that
    architecture's archives and its oldest Linux."""
    release = release_version()
    subprocess.run(["cpack", "-G", "TGZ", "-B", str(tmp_path)], cwd=program.path.parent, check=True,
                   capture_output=True)
    name = f"tarmesh-create-remote-{release}-linux-{program.arch}-standalone"
    with tarfile.open(tmp_path / f"{name}.tar.gz") as tar:
        tar.extractall(tmp_path / "unpacked")
    top = tmp_path / "unpacked" / name
    packed = top / "bin/tarmesh-create-remote"
    header = readelf(packed, "--file-header", "--program-headers", "--dynamic", "--symbols")
    assert f"Machine:                           {ARCHITECTURES[program.arch].machine}" in header
    assert "INTERP" not in header and "(NEEDED)" not in header
    assert ".symtab" not in readelf(packed, "--section-headers"), "not stripped"
    versions = (top / "VERSIONS").read_text().splitlines()
    assert versions[0] == f"tarmesh-create-remote {release}"
    assert versions[-1] == f"Linux {ARCHITECTURES[program.arch].linux} or later needed at run time"
    # Each embedded package is that architecture's own, the C library and the C++ runtime too:
    # Debian's arm64 packages take the archive's fixes, the cross compiler's copies lag behind.
    architecture = DEBIAN_ARCHITECTURES[program.arch]
    embedded = {}
    for line in versions[1:-1]:
        component, debian_version, package = re.fullmatch(r"(\S+) (\S+) \(from Debian's (\S+)\)", line).groups()
        assert package.endswith(f":{architecture}"), line
        assert subprocess.run(["dpkg-query", "-W", "-f=${Version}", package], check=True, capture_output=True,
                              text=True).stdout == debian_version, line
        embedded[component] = debian_version
    assert set(embedded) == {"OpenSSL", "zlib", "c-ares", "glibc", "libstdc++", "libgcc"}, versions
