"""The command line as users meet it: help requests, the version, bad command lines. The parsing is
src/flag/flag_test.cpp's and src/client/config/config_test.cpp's; what a run makes of it,
src/run_test.cpp's."""
import os

import pytest

OPTIONS = (
    b"  -d int\n"
    b"    \tLog Level (default 4)\n"
    b"  -p string\n"
    b"    \tPassword for the remote user\n"
    b"  -path string\n"
    b'    \tPath for generate auth token script (default "/usr/local/zel/bin/issue_ticket.pl")\n'
    b"  -q\tDont output anything (default true)\n"
    b"  -s string\n"
    b"    \thttp://servername:portnumber/zel, API endpoint details are automatic."
    b' (default "http://localhost:8042/zel")\n'
    b"  -t string\n"
    b"    \tToken for auth\n"
    b"  -u string\n"
    b'    \tUsername for remote server (default "vosk")\n'
    b"  -v\tVerify the servers TLs connection (default true)\n"
    b"  -version\n"
    b"    \tPrint out the version\n"
)

# The longest single argument the kernel passes on (MAX_ARG_STRLEN, 128 KiB),
# its terminating NUL included.
MAX_ARGUMENT = 128 * 1024 - 1


def usage(argv0):
    return b"Usage of " + os.fsencode(argv0) + b":\n" + OPTIONS


def close_standard_descriptors():
    for fd in (0, 1, 2):
        os.close(fd)


@pytest.mark.parametrize(
    "args",
    [["-h"], ["--help"], ["-help=no"], ["--h"], ["-h=1", "-x"], ["-version", "-h"], ["-u", "x", "-help"]],
)
def test_help_request_shows_usage_and_succeeds(run, binary, args):
    result = run(*args)
    assert result.returncode == 0
    assert result.stdout == b""
    assert result.stderr == usage(binary)


@pytest.mark.parametrize("argv0", ["tarmesh-create-remote", "./some dir/prog", b"odd\t\xffname"])
def test_usage_names_the_program_as_invoked(run, argv0):
    result = run("-h", argv0=argv0)
    assert result.returncode == 0
    assert result.stderr == usage(argv0)


@pytest.mark.parametrize("args", [["-version"], ["--version"], ["-version=T"], ["-version", "a=1", "-x"]])
def test_version_is_printed_alone(run, version, args):
    result = run(*args)
    assert (result.returncode, result.stdout, result.stderr) == (0, f"{version}\n".encode(), b"")


def test_version_switched_off_goes_on_to_the_service(run, version):
    # Nothing listens on port 1, so the run fails once it reaches the network.
    result = run("-version=false", "-s", "http://127.0.0.1:1")
    assert result.returncode == 1
    assert version.encode() not in result.stdout


@pytest.mark.parametrize(
    "args, message",
    [
        (["---x"], b"bad flag syntax: ---x"),
        (["-=x"], b"bad flag syntax: -=x"),
        (["-H"], b"flag provided but not defined: -H"),
        (["--nope=1"], b"flag provided but not defined: -nope"),
        (["-version", "-x"], b"flag provided but not defined: -x"),
        (["-q=yes"], b'invalid boolean value "yes" for -q: parse error'),
        (["-t"], b"flag needs an argument: -t"),
        (["-d", "08"], b'invalid value "08" for flag -d: parse error'),
        (["-d", "9223372036854775808"], b'invalid value "9223372036854775808" for flag -d: value out of range'),
    ],
)
def test_bad_command_line_shows_message_and_usage(run, binary, args, message):
    result = run(*args)
    assert result.returncode == 2
    assert result.stdout == b""
    assert result.stderr == message + b"\n" + usage(binary)


def test_huge_bad_boolean_value_is_quoted_in_full(run, binary):
    # Control bytes, DEL, a quote, a backslash, bytes that are not UTF-8 and a
    # printable non-ASCII character, repeated to fill one whole argument.
    unit = b'\x01\x1b\t\xff\xfe\x7f"\\a\xc3\xa9'
    quoted_unit = b'\\x01\\x1b\\t\\xff\\xfe\\u007f\\"\\\\a\xc3\xa9'
    count = (MAX_ARGUMENT - len(b"-q=")) // len(unit)
    result = run(b"-q=" + unit * count)
    assert result.returncode == 2
    assert result.stdout == b""
    expected = b'invalid boolean value "' + quoted_unit * count + b'" for -q: parse error\n'
    assert result.stderr == expected + usage(binary)


@pytest.mark.parametrize("args, status", [(["-version"], 0), (["-x"], 2), (["-h"], 0)])
def test_closed_standard_descriptors_do_not_matter(run, args, status):
    result = run(*args, preexec_fn=close_standard_descriptors)
    assert result.returncode == status
    assert (result.stdout, result.stderr) == (b"", b"")
