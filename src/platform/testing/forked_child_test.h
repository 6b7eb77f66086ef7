// A test helper that runs a piece of a test in a forked child: for what only a child of fork
// sees (inherited memory, locks and descriptors without the parent's other threads).
#pragma once

#include <sys/wait.h>
#include <unistd.h>

namespace velkoro::platform::testing {

// Forks a child that exits with `body()`'s status and returns that status (-1 when the fork
// failed or the child did not exit normally). The child leaves with _exit, so nothing of the
// test framework runs twice there; an alarm ends a child that hangs, so a hang fails the test.
template <class Body>
int run_in_forked_child(Body body) {
  const pid_t pid = ::fork();
  if (pid < 0) return -1;
  if (pid == 0) {
    ::alarm(60);
    ::_exit(body());
  }
  int status = 0;
  if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status)) return -1;
  return WEXITSTATUS(status);
}

}  // namespace velkoro::platform::testing
