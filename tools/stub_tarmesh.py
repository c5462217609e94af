#!/usr/bin/python3
"""A stand-in for the tarMesh event service, for trying the client by hand, the
end-to-end tests and the benchmark. Python standard library only.

    tools/stub_tarmesh.py --port 0 --password secret [--tls [--cert-out stub.pem]] [--log requests.jsonl]

It prints "listening on <base address>" as its first line on standard output
and serves until SIGTERM or SIGINT:

  POST <base>/tarMesh/login   form "username=...&password=..." (urlencoded);
                              200 and a session cookie (no Path) when they
                              match --user/--password, else 401.
  POST <base>/tarMesh/events  a JSON object; needs the session cookie or
                              "Authorization: Token <--token>". 201 with
                              {"id": "...", "success": 1}; 401 or 400 with
                              {"error": "..."} otherwise.

--tls serves HTTPS with a fresh self-signed certificate for localhost,
127.0.0.1 and ::1; --cert-out PATH writes that certificate (PEM) to PATH before the
"listening on" line, so the client can verify the stub: SSL_CERT_FILE=PATH, or
PATH in a directory hashed with `openssl rehash` as SSL_CERT_DIR.

--log FILE appends one JSON line per request (method, path, headers, body size
and, for small bodies, the body). Passwords and credentials are never written:
the login form's password reads "***", and so do the credentials of an
Authorization header.
"""
import argparse
import http.server
import itertools
import json
import os
import pathlib
import re
import secrets
import shutil
import signal
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import urllib.parse

HERE = pathlib.Path(__file__).resolve().parent
FALLBACK_TOKEN = "sample-token"
PASSWORD_VARIABLE = "STUB_TARMESH_PASSWORD"
PARSE_LIMIT = 1 << 20  # larger event bodies are only checked for their braces
SKIM_CHUNK = 1 << 20
WHITE_SPACE = b" \t\r\n"
LOGGED_BODY_LIMIT = 4096


def sample_token():
    """The token that the sample generator tools/issue_ticket.pl prints."""
    try:
        script = (HERE / "issue_ticket.pl").read_text()
    except OSError:
        return FALLBACK_TOKEN
    match = re.search(r'^print\s+"([^"\\]*)\\n";', script, re.MULTILINE)
    return match.group(1) if match else FALLBACK_TOKEN


class Service:
    """What the service remembers: the accepted credentials, the sessions it
    handed out and the events it created."""

    def __init__(self, user, password, token, log_path):
        self.user = user
        self.password = password
        self.token = token
        self.sessions = set()
        self.ids = itertools.count(1)
        self.lock = threading.Lock()
        self.log_file = open(log_path, "a", encoding="utf-8") if log_path else None

    def new_session(self):
        session = secrets.token_hex(16)
        with self.lock:
            self.sessions.add(session)
        return session

    def has_session(self, session):
        with self.lock:
            return session in self.sessions

    def new_id(self):
        with self.lock:
            return f"evt-{next(self.ids)}"

    def log(self, entry):
        if self.log_file is None:
            return
        line = json.dumps(entry, ensure_ascii=False) + "\n"
        with self.lock:
            self.log_file.write(line)
            self.log_file.flush()

    def close(self):
        if self.log_file is not None:
            self.log_file.close()


def redacted_headers(headers):
    shown = []
    for name, value in headers.items():
        if name.lower() in ("authorization", "proxy-authorization"):
            scheme = value.split(" ", 1)[0] if " " in value else ""
            value = f"{scheme} ***".strip()
        shown.append([name, value])
    return shown


def redacted_form(body):
    fields = urllib.parse.parse_qsl(body.decode("utf-8", "replace"), keep_blank_values=True)
    return "&".join(
        f"{urllib.parse.quote_plus(name)}={'***' if name == 'password' else urllib.parse.quote_plus(value)}"
        for name, value in fields
    )


def session_cookie(header):
    for part in (header or "").split(";"):
        name, _, value = part.strip().partition("=")
        if name == "session":
            yield value


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"  # keep-alive: every reply carries its length
    server_version = "stub-tarmesh/1"
    sys_version = ""

    def log_message(self, *args):  # the --log file is the record
        pass

    @property
    def service(self):
        return self.server.service

    def read_body(self):
        if "chunked" in self.headers.get("Transfer-Encoding", "").lower():
            chunks = []
            while True:
                size = int(self.rfile.readline().split(b";", 1)[0], 16)
                if size == 0:
                    while self.rfile.readline() not in (b"\r\n", b"\n", b""):
                        pass
                    return b"".join(chunks)
                chunks.append(self.rfile.read(size))
                self.rfile.readline()
        length = int(self.headers.get("Content-Length") or 0)
        if length > PARSE_LIMIT:
            return self.skim(length)
        return self.rfile.read(length) if length else b""

    def skim(self, length):
        """Reads a body too large to keep through one small buffer, noting only
        whether its first and last bytes other than white space are braces:
        fresh memory for tens of megabytes would cost more than the transfer."""
        buffer = bytearray(SKIM_CHUNK)
        view = memoryview(buffer)
        got, first, last = 0, None, None
        while got < length:
            count = self.rfile.readinto(view[: min(SKIM_CHUNK, length - got)])
            if not count:
                break  # the client went away; the body is short
            got += count
            start, end = 0, count - 1
            while start <= end and view[start] in WHITE_SPACE:
                start += 1
            while end >= start and view[end] in WHITE_SPACE:
                end -= 1
            if start <= end:
                first = view[start] if first is None else first
                last = view[end]
        return SkimmedBody(got, first == ord("{") and last == ord("}"))

    def reply(self, status, body, content_type="application/json", headers=()):
        data = body if isinstance(body, bytes) else json.dumps(body).encode()
        self.send_response(status)
        self.send_header("Content-Type", content_type)
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(data)))
        # Head and body in one write, as a service sends a small reply: a client
        # sees the reply complete and can keep the connection for its next request.
        self._headers_buffer.append(b"\r\n" + data)
        self.flush_headers()

    def do_POST(self):
        body = self.read_body()
        path = urllib.parse.urlsplit(self.path).path
        base = self.server.base
        entry = {"method": self.command, "path": self.path, "headers": redacted_headers(self.headers),
                 "body_size": len(body)}
        if path == base + "/tarMesh/login":
            entry["body"] = redacted_form(body)
            self.service.log(entry)
            self.login(body)
            return
        if len(body) <= LOGGED_BODY_LIMIT:
            entry["body"] = body.decode("utf-8", "replace")
        self.service.log(entry)
        if path == base + "/tarMesh/events":
            self.create_event(body)
        else:
            self.reply(404, {"error": "not found"})

    def do_GET(self):
        self.service.log({"method": self.command, "path": self.path,
                          "headers": redacted_headers(self.headers), "body_size": 0})
        self.reply(404 if self.command == "GET" else 405, {"error": "not found"})

    do_PUT = do_DELETE = do_PATCH = do_GET

    def login(self, body):
        content_type = self.headers.get("Content-Type", "").split(";", 1)[0].strip().lower()
        form = urllib.parse.parse_qs(body.decode("utf-8", "replace"), keep_blank_values=True)
        accepted = (content_type == "application/x-www-form-urlencoded"
                    and form.get("username") == [self.service.user]
                    and form.get("password") == [self.service.password])
        if not accepted:
            self.reply(401, b"login refused\n", "text/plain; charset=utf-8")
            return
        session = self.service.new_session()
        self.reply(200, b"logged in\n", "text/plain; charset=utf-8",
                   [("Set-Cookie", f"session={session}; HttpOnly")])

    def authorised(self):
        if self.headers.get("Authorization") == f"Token {self.service.token}":
            return True
        return any(self.service.has_session(value) for value in session_cookie(self.headers.get("Cookie")))

    def create_event(self, body):
        if not self.authorised():
            self.reply(401, {"error": "not authorised: log in or send a valid token"})
            return
        if not is_json_object(body):
            self.reply(400, {"error": "the event must be a JSON object"})
            return
        self.reply(201, {"id": self.service.new_id(), "success": 1})


class SkimmedBody:
    """A body too large to keep (the benchmark posts tens of megabytes): its
    size, and whether it stands in braces, which is all the stub checks of it."""

    def __init__(self, size, braced):
        self.size = size
        self.braced = braced

    def __len__(self):
        return self.size

    def decode(self, *args):
        # Read as a form, a body this large holds no fields: the login is refused.
        return ""


def is_json_object(body):
    if isinstance(body, SkimmedBody):
        return body.braced
    try:
        return isinstance(json.loads(body), dict)
    except RecursionError:
        # Nested deeper than Python's parser goes (the client allows 10000
        # levels); its braces are enough.
        text = body.strip()
        return text.startswith(b"{") and text.endswith(b"}")
    except ValueError:
        return False


class Server(http.server.ThreadingHTTPServer):
    daemon_threads = True
    allow_reuse_address = True
    request_queue_size = 128  # connections that arrive together wait, not retry a second later

    def __init__(self, address, service, base, tls_context):
        self.service = service
        self.base = base
        self.tls_context = tls_context
        family = socket.AF_INET6 if ":" in address[0] else socket.AF_INET
        self.address_family = family
        super().__init__(address, Handler)

    def finish_request(self, request, client_address):
        # Replies go out in several small writes (headers, body, TLS session
        # tickets); without this each one after the first waits for the
        # client's delayed acknowledgement.
        request.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        # The TLS handshake runs here, in the connection's own thread, so a
        # client that stalls it holds up nobody else.
        if self.tls_context is not None:
            try:
                request = self.tls_context.wrap_socket(request, server_side=True)
            except (ssl.SSLError, OSError):
                return
        super().finish_request(request, client_address)

    def handle_error(self, request, client_address):
        pass  # a client that goes away mid-request is no news


def self_signed_certificate(directory):
    """A fresh self-signed certificate for localhost, 127.0.0.1 and ::1 and its key,
    in `directory`: their paths."""
    key, cert = pathlib.Path(directory) / "stub.key", pathlib.Path(directory) / "stub.pem"
    subprocess.run(
        ["openssl", "req", "-x509", "-newkey", "rsa:2048", "-nodes", "-days", "30", "-keyout", str(key),
         "-out", str(cert), "-subj", "/CN=localhost",
         "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1",
         # A server's certificate, not a CA's (what "req -x509" makes by default):
         # some verifiers refuse a CA certificate as the server's own.
         "-addext", "basicConstraints=critical,CA:FALSE",
         "-addext", "keyUsage=critical,digitalSignature,keyEncipherment",
         "-addext", "extendedKeyUsage=serverAuth"],
        check=True, capture_output=True)
    return cert, key


def tls_context(cert, key):
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(cert, key)
    return context


def parse_args(argv):
    parser = argparse.ArgumentParser(description="A stub tarMesh event service on this machine.")
    parser.add_argument("--host", default="127.0.0.1", help="address to listen on (default 127.0.0.1)")
    parser.add_argument("--port", type=int, default=0, help="port; 0 picks a free one (default)")
    parser.add_argument("--base", default="/zel", help='path in front of "/tarMesh/..." (default /zel)')
    parser.add_argument("--user", default="vosk", help="the user name the login accepts (default vosk)")
    parser.add_argument("--password", default=os.environ.get(PASSWORD_VARIABLE),
                        help=f"the password the login accepts (default: ${PASSWORD_VARIABLE})")
    parser.add_argument("--token", default=sample_token(),
                        help='the token accepted as "Authorization: Token <token>" '
                             "(default: what tools/issue_ticket.pl prints)")
    parser.add_argument("--tls", action="store_true", help="serve HTTPS with a fresh self-signed certificate for localhost, 127.0.0.1 and ::1")
    parser.add_argument("--cert", help="serve HTTPS with this certificate (PEM) instead")
    parser.add_argument("--key", help="the private key of --cert (PEM)")
    parser.add_argument("--cert-out", metavar="PATH",
                        help="write the certificate served (PEM) to PATH before listening, to verify the stub "
                             "with SSL_CERT_FILE=PATH (or a hashed SSL_CERT_DIR)")
    parser.add_argument("--log", help="append one JSON line per request to this file")
    args = parser.parse_args(argv)
    if not args.password:
        parser.error(f"a password is needed: give --password or set {PASSWORD_VARIABLE}")
    if bool(args.cert) != bool(args.key):
        parser.error("--cert and --key go together")
    if args.cert_out and not (args.tls or args.cert):
        parser.error("--cert-out needs --tls or --cert")
    return args


STOP_SIGNALS = {signal.SIGTERM, signal.SIGINT}


def main(argv):
    args = parse_args(argv)
    service = Service(args.user, args.password, args.token, args.log)
    with tempfile.TemporaryDirectory(prefix="stub-tarmesh-") as directory:
        context = None
        if args.cert or args.tls:
            cert, key = (args.cert, args.key) if args.cert else self_signed_certificate(directory)
            context = tls_context(cert, key)
            if args.cert_out:
                shutil.copyfile(cert, args.cert_out)
        server = Server((args.host, args.port), service, args.base.rstrip("/"), context)
        scheme = "https" if context else "http"
        host = f"[{args.host}]" if ":" in args.host else args.host
        # The stop signals are blocked before any thread starts (threads inherit
        # the mask), and the main thread only waits for them: no handler runs in
        # the middle of request handling, where an exception raised from it
        # could be caught and the stub would serve on.
        signal.pthread_sigmask(signal.SIG_BLOCK, STOP_SIGNALS)
        serving = threading.Thread(target=server.serve_forever, kwargs={"poll_interval": 0.05})
        serving.start()
        try:
            print(f"listening on {scheme}://{host}:{server.server_address[1]}{args.base.rstrip('/')}", flush=True)
            signal.sigwait(STOP_SIGNALS)
        finally:
            server.shutdown()
            serving.join()
            server.server_close()
            service.close()
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
