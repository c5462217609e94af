/* The floor of a whole run: the login and the event request of
 * `tarmesh-create-remote -p PASSWORD node=router1 severity=3` on raw sockets,
 * one connection per exchange as the program makes them, with no parsing
 * beyond what the exchanges need (the session cookie, the reply's length).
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

static char reply[65536];

static void fail(const char* what) {
  fprintf(stderr, "raw_run: %s\n", what);
  exit(1);
}

/* Sends one request on a fresh connection and reads the whole reply (headers
 * and a Content-Length body) into `reply`; returns the status. */
static int exchange(int port, const char* request, size_t length) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) fail("socket");
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  struct sockaddr_in address = {.sin_family = AF_INET, .sin_port = htons((unsigned short)port)};
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, (struct sockaddr*)&address, sizeof address) != 0) fail("connect");
  if (write(fd, request, length) != (ssize_t)length) fail("write");
  size_t got = 0;
  size_t want = 0;
  for (;;) {
    ssize_t n = read(fd, reply + got, sizeof reply - 1 - got);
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
  close(fd);
  return atoi(reply + 9);
}

int main(int argc, char** argv) {
  if (argc != 4) fail("usage: raw_run PORT BASE_PATH PASSWORD");
  const int port = atoi(argv[1]);
  char body[512];
  char request[2048];
  int body_length = snprintf(body, sizeof body, "password=%s&username=vosk", argv[3]);
  int length = snprintf(request, sizeof request,
                        "POST %s/tarMesh/login HTTP/1.1\r\nHost: 127.0.0.1:%d\r\n"
                        "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: %d\r\n\r\n%s",
                        argv[2], port, body_length, body);
  if (exchange(port, request, (size_t)length) != 200) fail("login refused");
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
  if (exchange(port, request, (size_t)length) != 201) fail("event refused");
  const char* id = strstr(reply, "\"id\": \"");
  if (id == NULL) fail("no id");
  id += 7;
  printf("%.*s\n", (int)strcspn(id, "\""), id);
  return 0;
}
