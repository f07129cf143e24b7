// Making room when every slot is taken: the connection that has waited longest for its client
// goes, skipping one whose request has arrived unread; when all the oldest have bytes unread the
// caller is told to wait (kBusy), and with `any` the oldest goes even then; a trusted one never.
#include "app/server/connection_slots.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace corvane::app {
namespace {

// One connection: the server's end (handed to the slots) and the client's.
struct Pair {
  int server = -1, client = -1;
};
Pair Open() {
  int fds[2];
  EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds), 0);
  return {fds[0], fds[1]};
}
// True once the server's end was shut: the client reads the end of the stream.
bool Shut(const Pair& p) {
  pollfd q{p.client, POLLIN, 0};
  if (::poll(&q, 1, 0) != 1) return false;
  char c;
  return ::recv(p.client, &c, 1, MSG_PEEK | MSG_DONTWAIT) == 0;
}

TEST(ConnectionSlots, RoomIsMadeFromTheOldestThatWaitsForItsClient) {
  struct Case {
    const char* name;
    std::vector<bool> unread;   // of the three admitted, oldest first: a request arrived unread
    std::vector<bool> trusted;  // its request passed the guard
    bool any;
    ConnectionSlots::Admission want;
    int closed;  // which of the three was shut to make room (-1: none)
  };
  using A = ConnectionSlots::Admission;
  const std::vector<Case> cases = {
      {"all idle: the oldest", {false, false, false}, {false, false, false}, false, A::kAdmitted, 0},
      {"the oldest has a request unread: the next", {true, false, false}, {false, false, false},
       false, A::kAdmitted, 1},
      {"every one has a request unread: wait", {true, true, true}, {false, false, false}, false,
       A::kBusy, -1},
      {"every one has a request unread, any: the oldest anyway", {true, true, true},
       {false, false, false}, true, A::kAdmitted, 0},
      {"the oldest trusted: the next", {false, false, false}, {true, false, false}, false,
       A::kAdmitted, 1},
      {"all trusted: refused", {false, false, false}, {true, true, true}, true, A::kRefused, -1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ConnectionSlots slots;
    slots.SetMax(3);
    std::vector<Pair> conns;
    for (int i = 0; i < 3; ++i) {
      conns.push_back(Open());
      ASSERT_EQ(slots.Admit(conns[i].server, false), A::kAdmitted);
      if (c.trusted[i]) {
        slots.MarkTrusted(conns[i].server);
      }
      if (c.unread[i]) {
        ASSERT_EQ(::send(conns[i].client, "GET /", 5, 0), 5);
      }
    }
    Pair late = Open();
    EXPECT_EQ(slots.Admit(late.server, c.any), c.want);
    for (int i = 0; i < 3; ++i) {
      EXPECT_EQ(Shut(conns[i]), i == c.closed) << i;
    }
    if (c.want == A::kAdmitted) {
      slots.Release(late.server);
    } else {
      ::close(late.server);
    }
    ::close(late.client);
    for (auto& p : conns) {
      slots.Release(p.server);
      ::close(p.client);
    }
    slots.WaitUntilEmpty(std::chrono::milliseconds(0));
  }
}

}  // namespace
}  // namespace corvane::app
