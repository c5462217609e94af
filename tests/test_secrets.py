"""A running process shows no password or shared token in its command line. src/run_test.cpp checks
which arguments are handed over to be hidden; only a real process shows what /proc then reads."""
import subprocess
import time


def cmdline(pid):
    with open(f"/proc/{pid}/cmdline", "rb") as f:
        return f.read().split(b"\0")[:-1]


def test_password_and_token_are_hidden_while_running(binary):
    args = [binary, "-u", "bob", "-p", "pass word!", "--t=shared;token", "-t", "second", "-s", "http://127.0.0.1:1/zel"]
    # A pipe that stays open keeps the program waiting for its JSON event,
    # long after it has parsed the command line.
    child = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    try:
        deadline = time.monotonic() + 10
        seen = cmdline(child.pid)
        # Empty until the child has started the program; then the secrets show
        # for the first moments of the run.
        while not seen or any(b"pass word!" in a or b"shared;token" in a or a == b"second" for a in seen):
            assert time.monotonic() < deadline, seen
            time.sleep(0.01)
            seen = cmdline(child.pid)
        assert child.poll() is None, "the program should still be waiting for standard input"
        assert seen == [
            binary.encode(), b"-u", b"bob", b"-p", b"**********", b"--t=************", b"-t", b"******",
            b"-s", b"http://127.0.0.1:1/zel",
        ]
    finally:
        child.stdin.close()
        child.wait(timeout=30)
        child.stdout.close()
        child.stderr.close()
