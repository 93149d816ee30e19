/* A misbehaving client of the suite's report server, for the flood and
 * hostile-message tests. The server is the one of RANVIK_SERVER
 * ("tcp://127.0.0.1:PORT"); modes that name a test use RANVIK_UUID.
 *
 *   report-flood-client idle N SECONDS     N connections that send nothing
 *                                          (reopened when closed)
 *   report-flood-client big N SECONDS      N connections, each announcing a
 *                                          16 MiB frame and sending it
 *   report-flood-client big-named N        N connections of the test, each
 *                                          sending one 16 MiB frame
 *   report-flood-client reports N SIZE     N reports of SIZE bytes of details
 *   report-flood-client hostile            messages with members of the
 *                                          wrong type, then one good report
 *
 * With FLOOD_STOP_FILE set, the connection-holding modes also stop as soon
 * as that file exists.
 *
 * Exits 0 when it did what it was asked (a server that closes a connection
 * is not an error), 2 on bad usage or when the server cannot be reached. */
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

int port = 0;
std::string uuid;

int
open_connection (bool blocking)
{
  int fd = socket (AF_INET, SOCK_STREAM | SOCK_CLOEXEC | (blocking ? 0 : SOCK_NONBLOCK), 0);
  if (fd < 0)
    return -1;
  sockaddr_in addr = {};
  addr.sin_family = AF_INET;
  addr.sin_port = htons (static_cast<uint16_t> (port));
  addr.sin_addr.s_addr = htonl (INADDR_LOOPBACK);
  if (connect (fd, reinterpret_cast<sockaddr *> (&addr), sizeof addr) != 0
      && errno != EINPROGRESS) {
    close (fd);
    return -1;
  }
  return fd;
}

/* Writes everything unless the peer goes away. */
bool
send_all (int fd, const void *data, size_t size)
{
  auto *p = static_cast<const char *> (data);
  while (size > 0) {
    ssize_t n = send (fd, p, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR)
      continue;
    if (n <= 0)
      return false;
    p += n;
    size -= static_cast<size_t> (n);
  }
  return true;
}

bool
send_frame (int fd, const std::string &text)
{
  uint32_t length = htonl (static_cast<uint32_t> (text.size ()));
  return send_all (fd, &length, 4) && send_all (fd, text.data (), text.size ());
}

std::string
quoted (const std::string &text)
{
  std::string s = "\"";
  for (char c : text) {
    if (c == '"' || c == '\\')
      s += '\\';
    s += c;
  }
  return s + "\"";
}

std::string
start_frame ()
{
  return "{\"uuid\":" + quoted (uuid) + ",\"started\":true}";
}

std::string
report (const std::string &issue, const std::string &level, const std::string &details)
{
  return "{\"type\":\"report\",\"issue-id\":" + quoted (issue)
      + ",\"summary\":\"a report of the flood client\",\"level\":" + quoted (level)
      + ",\"detected-on\":\"flood\",\"details\":" + quoted (details) + "}";
}

/* A connection of the test, with its first frame sent. */
int
named_connection ()
{
  int fd = open_connection (true);
  if (fd < 0 || !send_frame (fd, start_frame ())) {
    fprintf (stderr, "report-flood-client: cannot reach 127.0.0.1:%d\n", port);
    exit (2);
  }
  return fd;
}

/* Whether the server closed @fd (or reset it). */
bool
closed_by_peer (int fd)
{
  char c;
  ssize_t n = recv (fd, &c, 1, MSG_DONTWAIT);
  return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
}

/* Keeps @n connections open for @seconds (reopening those the server
 * closes); @feed (slot, fd, fresh) sends on each, without blocking, what
 * the mode sends. */
template <typename Feed>
void
hold (int n, double seconds, Feed feed)
{
  std::vector<int> fds (n, -1);
  auto end = std::chrono::steady_clock::now () + std::chrono::duration<double> (seconds);
  const char *stop = getenv ("FLOOD_STOP_FILE");
  auto reopen_at = std::chrono::steady_clock::now ();
  while (std::chrono::steady_clock::now () < end && !(stop && access (stop, F_OK) == 0)) {
    /* Closed connections come back once a second. */
    bool reopen = std::chrono::steady_clock::now () >= reopen_at;
    if (reopen)
      reopen_at += std::chrono::seconds (1);
    for (size_t slot = 0; slot < fds.size (); slot++) {
      int &fd = fds[slot];
      if (fd >= 0 && closed_by_peer (fd)) {
        close (fd);
        fd = -1;
      }
      bool fresh = false;
      if (fd < 0 && reopen)
        fresh = (fd = open_connection (false)) >= 0;
      if (fd >= 0)
        feed (slot, fd, fresh);
    }
    std::this_thread::sleep_for (std::chrono::milliseconds (50));
  }
  for (int fd : fds)
    if (fd >= 0)
      close (fd);
}

void
hostile ()
{
  int fd = named_connection ();
  const char *const messages[] = {
    "{\"type\":18}",
    "{\"type\":null}",
    "{\"type\":[\"report\"]}",
    "{\"type\":{\"report\":true}}",
    "{\"type\":true}",
    "{\"type\":\"report\",\"issue-id\":7,\"level\":\"critical\"}",
    "{\"type\":\"report\",\"issue-id\":\"a::b\",\"level\":[\"critical\"]}",
    "{\"type\":\"report\",\"issue-id\":\"a::b\",\"level\":\"critical\",\"details\":{}}",
    "{\"type\":\"report\",\"issue-id\":null,\"level\":\"critical\"}",
    "{\"type\":\"position\",\"position\":\"soon\"}",
    "{\"type\":\"position\",\"position\":[1]}",
    "{\"type\":\"position\",\"position\":1.5}",
    "{\"type\":\"skip-test\",\"details\":42}",
    "{\"type\":\"skip-test\",\"details\":null}",
    "{\"type\":\"report\",\"issue-id\":\"a::b\",\"level\":\"crit",
    "[\"report\"]",
  };
  for (const char *m : messages)
    send_frame (fd, m);
  /* Nested far deeper than the JSON reader's stack would take. */
  send_frame (fd, std::string (200000, '[') + std::string (200000, ']'));
  /* The connection still works: this one counts. */
  send_frame (fd, report ("flood::still-heard", "critical", "after the hostile messages"));
  close (fd);

  /* A first frame that does not name a test properly. */
  for (const std::string &first : { std::string ("{\"uuid\":5}"), std::string ("{\"uuid\":null}"),
           std::string ("{\"uuid\":[\"x\"]}"), std::string (60000, '[') }) {
    int other = open_connection (true);
    if (other >= 0) {
      send_frame (other, first);
      close (other);
    }
  }
}

} // namespace

int
main (int argc, char **argv)
{
  signal (SIGPIPE, SIG_IGN);
  const char *server = getenv ("RANVIK_SERVER");
  const char *id = getenv ("RANVIK_UUID");
  if (!server || sscanf (server, "tcp://127.0.0.1:%d", &port) != 1 || argc < 2) {
    fprintf (stderr, "usage: RANVIK_SERVER=tcp://127.0.0.1:PORT %s MODE ARGS...\n", argv[0]);
    return 2;
  }
  uuid = id ? id : "";
  std::string mode = argv[1];
  auto arg = [&] (int i) { return i < argc ? atof (argv[i]) : 0.0; };

  if (mode == "idle") {
    hold (static_cast<int> (arg (2)), arg (3), [] (size_t, int, bool) {});
  } else if (mode == "big") {
    /* Each connection announces 16 MiB and sends as much as it is let. */
    static std::vector<char> junk (64 * 1024, 'x');
    std::vector<bool> announced (static_cast<size_t> (arg (2)), false);
    hold (static_cast<int> (arg (2)), arg (3), [&] (size_t slot, int fd, bool fresh) {
      if (fresh)
        announced[slot] = false;
      if (!announced[slot]) {
        uint32_t length = htonl (16u * 1024 * 1024);
        if (send (fd, &length, 4, MSG_NOSIGNAL | MSG_DONTWAIT) == 4)
          announced[slot] = true;
        return;
      }
      for (int i = 0; i < 16; i++)
        if (send (fd, junk.data (), junk.size (), MSG_NOSIGNAL | MSG_DONTWAIT) <= 0)
          break;
    });
  } else if (mode == "big-named") {
    /* The server closes connections of one test beyond the first few: those
     * end early. */
    static const std::string junk (64 * 1024, 'x');
    std::vector<std::thread> threads;
    for (int i = 0; i < static_cast<int> (arg (2)); i++)
      threads.emplace_back ([] {
        int fd = open_connection (true);
        if (fd < 0 || !send_frame (fd, start_frame ()))
          return;
        uint32_t length = htonl (16u * 1024 * 1024);
        bool sent = send_all (fd, &length, 4);
        for (int k = 0; sent && k < 256; k++)
          sent = send_all (fd, junk.data (), junk.size ());
        if (sent)
          send_frame (fd, report ("flood::after-big", "warning", "after a 16 MiB frame"));
        close (fd);
      });
    for (auto &t : threads)
      t.join ();
  } else if (mode == "reports") {
    int fd = named_connection ();
    /* One frame, its details numbered in place. */
    std::string frame = report ("flood::big-report", "warning",
        std::string (static_cast<size_t> (arg (3)), 'd'));
    const size_t at = frame.find ("\"details\":\"") + strlen ("\"details\":\"");
    for (int i = 0; i < static_cast<int> (arg (2)); i++) {
      std::string number = std::to_string (i);
      frame.replace (at, number.size (), number);
      if (!send_frame (fd, frame))
        break;
    }
    close (fd);
  } else if (mode == "hostile") {
    hostile ();
  } else {
    fprintf (stderr, "report-flood-client: unknown mode %s\n", mode.c_str ());
    return 2;
  }
  return 0;
}
