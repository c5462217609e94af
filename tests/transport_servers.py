"""Additions to the scripted servers for the transport tests: a server that also
records the HTTP version of each request and the application protocol that its
TLS connection agreed on."""
from servers import ScriptedServer, _Handler, tls_context


class _RecordingHandler(_Handler):
    def _serve(self):
        selected = getattr(self.connection, "selected_alpn_protocol", None)
        owner = self.server.owner
        with owner.lock:
            owner.protocols.append((self.request_version, selected() if selected else None))
        super()._serve()

    do_GET = do_POST = do_PUT = do_HEAD = _serve


def recording_server(cert=None, key=None, alpn=None):
    """A started ScriptedServer (HTTPS when `cert` is given) whose `protocols`
    lists (HTTP version, ALPN protocol or None) per request."""
    server = ScriptedServer(tls_context(cert, key, alpn) if cert else None)
    server.protocols = []
    server.httpd.RequestHandlerClass = _RecordingHandler
    return server.start()
