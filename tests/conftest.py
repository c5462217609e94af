"""Fixtures shared by the end-to-end tests: the program under test and how to run it."""
import os
import pathlib
import subprocess

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent


def binary_path():
    return os.environ.get("TM_BINARY", str(ROOT / "build" / "tarmesh-create-remote"))


def build_version(binary):
    """The version the build gave the program: $TM_VERSION (ctest sets it from
    the project's version), else the project version in the CMake cache of the
    build directory that holds `binary`."""
    if "TM_VERSION" in os.environ:
        return os.environ["TM_VERSION"]
    cache = pathlib.Path(binary).resolve().parent / "CMakeCache.txt"
    try:
        for line in cache.read_text().splitlines():
            if line.startswith("CMAKE_PROJECT_VERSION:"):
                return line.split("=", 1)[1]
    except OSError:
        pass
    pytest.fail(f"no version: set TM_VERSION or build with CMake ({cache})")


@pytest.fixture(scope="session")
def binary():
    path = binary_path()
    if not os.access(path, os.X_OK):
        pytest.fail(f"program not built: {path}")
    return path


@pytest.fixture(scope="session")
def version(binary):
    """The program's version, as the build set it."""
    return build_version(binary)


@pytest.fixture
def run(binary):
    """Runs the program with `args`; stdin defaults to /dev/null (a character
    device, so the event comes from the arguments). Returns CompletedProcess
    with bytes output."""

    def _run(*args, stdin=subprocess.DEVNULL, input=None, env=None, argv0=None, timeout=30, **kwargs):
        full_env = dict(os.environ)
        # Proxy variables must never matter; tests that check that set them.
        if env:
            full_env.update(env)
        if input is not None:
            stdin = None
        return subprocess.run(
            [argv0 or binary, *args],
            executable=binary,
            stdin=stdin,
            input=input,
            capture_output=True,
            env=full_env,
            timeout=timeout,
            **kwargs,
        )

    return _run


@pytest.fixture
def server():
    """An HTTP server on 127.0.0.1 answering as the test scripts it."""
    from servers import ScriptedServer

    s = ScriptedServer().start()
    yield s
    s.stop()


@pytest.fixture(scope="session")
def certificates(tmp_path_factory):
    """A test CA, a server certificate it signed for localhost/127.0.0.1, and a
    self-signed certificate for another name."""
    from servers import make_certificates

    return make_certificates(tmp_path_factory.mktemp("certs"))


@pytest.fixture
def tls_server(certificates):
    """An HTTPS server whose certificate the test CA signed."""
    from servers import ScriptedServer, tls_context

    s = ScriptedServer(tls_context(certificates["cert"], certificates["key"])).start()
    yield s
    s.stop()
