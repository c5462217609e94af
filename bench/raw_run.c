/* The floor of a whole run: the login and the event request of
 * `tarmesh-create-remote -p PASSWORD node=router1 severity=3` on one
 * connection, as the program keeps it for both, with no parsing beyond what
 * the exchanges need (the session cookie, the reply's length).
 * Built as is, it speaks plain http on a raw socket. Built with -DRAW_RUN_TLS
 * and OpenSSL linked in, it speaks https instead: TLS 1.2 or later, the peer
 * verified against the hashed directory SSL_CERT_DIR names and its address
 * checked, OpenSSL set up as the program sets it up (no error texts loaded, no
 * clean-up at exit, the system's configuration read as the default build reads
 * it, or, with -DRAW_RUN_NO_CONFIG, none, as the standalone build does).
 *   raw_run PORT BASE_PATH PASSWORD     (the stub on 127.0.0.1; prints the id)
 * Exits 1 on any failure. */
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#ifdef RAW_RUN_TLS
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#endif

static char reply[65536];

static void fail(const char* what) {
  fprintf(stderr, "raw_run: %s\n", what);
  exit(1);
}

#ifdef RAW_RUN_TLS
static SSL* ssl;
static void start(int fd) {
#ifdef RAW_RUN_NO_CONFIG
  const uint64_t config = OPENSSL_INIT_NO_LOAD_CONFIG;
#else
  const uint64_t config = OPENSSL_INIT_LOAD_CONFIG;
#endif
  if (OPENSSL_init_ssl(config | OPENSSL_INIT_NO_ATEXIT | OPENSSL_INIT_NO_LOAD_CRYPTO_STRINGS |
                           OPENSSL_INIT_NO_LOAD_SSL_STRINGS,
                       NULL) != 1)
    fail("init");
  SSL_CTX* context = SSL_CTX_new(TLS_client_method());
  if (context == NULL) fail("context");
  SSL_CTX_set_min_proto_version(context, TLS1_2_VERSION);
  SSL_CTX_set_verify(context, SSL_VERIFY_PEER, NULL);
  const char* dir = getenv("SSL_CERT_DIR");
  if (dir == NULL || SSL_CTX_load_verify_dir(context, dir) != 1) fail("trust");
  ssl = SSL_new(context);
  X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), "127.0.0.1");
  SSL_set_fd(ssl, fd);
  if (SSL_connect(ssl) != 1) fail("handshake");
}
static int put(int fd, const char* bytes, size_t length) {
  (void)fd;
  return SSL_write(ssl, bytes, (int)length) == (int)length;
}
static long get(int fd, char* bytes, size_t capacity) {
  (void)fd;
  return SSL_read(ssl, bytes, (int)capacity);
}
#else
static void start(int fd) { (void)fd; }
static int put(int fd, const char* bytes, size_t length) {
  return write(fd, bytes, length) == (ssize_t)length;
}
static long get(int fd, char* bytes, size_t capacity) { return (long)read(fd, bytes, capacity); }
#endif

/* Sends one request and reads the whole reply (headers and a Content-Length
 * body) into `reply`; returns the status. */
static int exchange(int fd, const char* request, size_t length) {
  if (!put(fd, request, length)) fail("write");
  size_t got = 0;
  size_t want = 0;
  for (;;) {
    long n = get(fd, reply + got, sizeof reply - 1 - got);
    if (n <= 0) fail("read");
    got += (size_t)n;
    reply[got] = '\0';
    const char* end = strstr(reply, "\r\n\r\n");
    if (end == NULL) continue;
    if (want == 0) {
      const char* field = strstr(reply, "Content-Length: ");
      if (field == NULL || field > end) fail("no Content-Length");
      want = (size_t)(end + 4 - reply) + strtoul(field + 16, NULL, 10);
    }
    if (got >= want) break;
  }
  return atoi(reply + 9);
}

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: raw_run PORT BASE_PATH PASSWORD");
  const int port = atoi(argv[1]);
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) fail("connect");
  start(fd);

  char body[512];
  char request[2048];
  int body_length = snprintf(body, sizeof body, "password=%s&username=vosk", argv[3]);
  int length = snprintf(request, sizeof request,
                        "POST %s/tarMesh/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s",
                        argv[2], port, body_length, body);
  if (exchange(fd, request, (size_t)length) != 200) fail("login refused");
  const char* cookie = strstr(reply, "Set-Cookie: ");
  if (cookie == NULL) fail("no cookie");
  cookie += 12;
  char session[256];
  size_t session_length = strcspn(cookie, ";\r");
  if (session_length >= sizeof session) fail("cookie too long");
  memcpy(session, cookie, session_length);
  session[session_length] = '\0';

  body_length = snprintf(body, sizeof body, "{\"node\":\"router1\",\"severity\":3}");
  length = snprintf(request, sizeof request,
                    "POST %s/tarMesh/events HTTP/1.1\r\nHost: 127.0.0.1:%d\r\nCookie: %s\r\n"
                    "Accept-Encoding: gzip\r\nContent-Type: application/json\r\nContent-Length: %d\r\n\r\n%s",
                    argv[2], port, session, body_length, body);
  if (exchange(fd, request, (size_t)length) != 201) fail("event refused");
  const char* id = strstr(reply, "\"id\": \"");
  if (id == NULL) fail("no id");
  id += 7;
  printf("%.*s\n", (int)strcspn(id, "\""), id);
  return 0;
}
