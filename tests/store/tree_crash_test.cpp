// A process killed with SIGKILL in the middle of a long run of adds leaves a
// tree in which every acknowledged key is found, with the file mapped and
// with pread/pwrite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

std::string CrashKey(int i) {
  char k[96];
  snprintf(k, sizeof k, "<%08x.%d.Part%dof9@Poster%d.example.net>", unsigned(i) * 2654435761u, i, i % 9,
           i % 97);
  return k;
}

// Child: adds keys from `start` on and reports each finished add's index.
[[noreturn]] void Adder(const std::string& path, int start, int fd, bool mapped) {
  tree::SetMapping(mapped);
  tree_nr = 1;
  if (TreeOpen(path) != 0) _exit(2);
  for (int i = start;; ++i) {
    long r = TreeAdd(CrashKey(i), i + 1);
    if (r != 0 && r != 1) _exit(3);
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

}  // namespace

void KillRounds(const std::string& p, bool mapped) {
  ASSERT_EQ(TreeNew2(p, 16), 0);
  ASSERT_EQ(TreeClose(), 0);
  int acked = 0;  // keys 0..acked-1 are acknowledged
  for (int round = 1; round <= 6; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      Adder(p, acked, fds[1], mapped);
    }
    close(fds[1]);
    int target = acked + 1500 + round * 700, i = 0;
    bool killed = false;
    while (read(fds[0], &i, sizeof i) == sizeof i) {
      acked = i + 1;
      if (!killed && acked >= target) {
        kill(pid, SIGKILL);
        killed = true;
      }
    }
    close(fds[0]);
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
    ASSERT_GE(acked, target);
    tree_nr = 1;
    ASSERT_EQ(TreeOpen(p), 0);
    for (int k = 0; k < acked; ++k) ASSERT_EQ(TreeFind(CrashKey(k)), k + 1) << "round " << round << " key " << k;
    ASSERT_EQ(TreeClose(), 0);
  }
}

TEST_F(TreeTest, KillDuringAddsLosesNoAcknowledgedKey) { KillRounds(Path("msg-tree.dat"), true); }

TEST_F(TreeTest, KillDuringUnmappedAddsLosesNoAcknowledgedKey) { KillRounds(Path("msg-tree.dat"), false); }
