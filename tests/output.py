"""Reading what the program writes on standard error: log lines, fatal lines and the form of an error
entry. The logger that writes them is tested in src/log/log_test.cpp."""
import re

# A log line starts with the local time, milliseconds and the UTC offset.
TIMESTAMP = re.compile(r"\d{4}-\d{2}-\d{2}T\d{2}:\d{2}:\d{2}\.\d{3}(?:Z|[+-]\d{4}) ")
# A fatal line: local date and time, the error's text, one line feed.
FATAL = re.compile(rb"\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} (.*)\n", re.DOTALL)
# What an error entry of the log says after its timestamp, before its message.
ERROR_PREFIX = "[ERROR] tarmesh-create-remote: "


def log_lines(stderr):
    """The log lines of standard error, each with its leading timestamp checked and removed."""
    lines = []
    for line in stderr.decode().splitlines():
        match = TIMESTAMP.match(line)
        assert match, f"no timestamp: {line!r}"
        lines.append(line[match.end():])
    return lines


def fatal_text(result):
    """The text of the single fatal line on standard error, checking its form."""
    match = FATAL.fullmatch(result.stderr)
    assert match, result.stderr
    return match.group(1).decode()


def error_value(text):
    """An error as a log entry writes it: bare when every character lies in '-'..'~' (so the empty text
    too), otherwise in double quotes with inner quotes escaped (backslashes stay)."""
    if all("-" <= c <= "~" for c in text):
        return "error=" + text
    return 'error="' + text.replace('"', '\\"') + '"'


def login_failure(error):
    """The log entry, after its timestamp, of a run whose login failed with the error text `error`."""
    return ERROR_PREFIX + "failed to login: " + error_value(error)


def event_failure(status, error):
    """The log entry, after its timestamp, of a run whose event was not created, with the status code
    `status` it logs and the error text `error`."""
    return ERROR_PREFIX + f"failed to create event: statusCode={status} " + error_value(error)
