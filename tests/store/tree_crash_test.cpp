// A process killed with SIGKILL in the middle of a long run of adds leaves a
// tree in which every acknowledged key is found, with the file mapped and
// with pread/pwrite.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <functional>
#include <string>

#include "tests/store/tree_test_util.h"

using namespace treetest;

namespace {

std::string CrashKey(int i) {
  char k[96];
  snprintf(k, sizeof k, "<%08x.%d.Part%dof9@Poster%d.example.net>", unsigned(i) * 2654435761u, i, i % 9, i % 97);
  return k;
}

// Reads the child's reports until its pipe closes, kills it with SIGKILL
// at the first report `kill_now` asks it for, and checks that it died so.
void RunUntilKilled(pid_t pid, int fd, const std::function<bool(int)>& kill_now) {
  bool killed = false;
  for (int i; read(fd, &i, sizeof i) == sizeof i;) {
    if (kill_now(i) && !killed) {
      kill(pid, SIGKILL);
      killed = true;
    }
  }
  close(fd);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << status;
}

// Child: adds keys from `start` on and reports each finished add's index.
[[noreturn]] void Adder(const std::string& path, int start, int fd, bool mapped) {
  tree::SetMapping(mapped);
  if (TreeOpen(1, path) != 0) _exit(2);
  for (int i = start;; ++i) {
    long r = TreeAdd(1, CrashKey(i), i + 1);
    if (r != 0 && r != 1) _exit(3);
    if (write(fd, &i, sizeof i) != sizeof i) _exit(4);
  }
}

}  // namespace

static void KillRounds(const std::string& p, bool mapped) {
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  ASSERT_EQ(TreeClose(1), 0);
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
    int target = acked + 1500 + round * 700;
    ASSERT_NO_FATAL_FAILURE(RunUntilKilled(pid, fds[0], [&](int i) {
      acked = i + 1;
      return acked >= target;
    }));
    ASSERT_GE(acked, target);
    ASSERT_EQ(TreeOpen(1, p), 0);
    for (int k = 0; k < acked; ++k) ASSERT_EQ(TreeFind(1, CrashKey(k)), k + 1) << "round " << round << " key " << k;
    ASSERT_EQ(TreeClose(1), 0);
  }
}

TEST_F(TreeTest, KillDuringAddsLosesNoAcknowledgedKey) { KillRounds(Path("msg-tree.dat"), true); }

TEST_F(TreeTest, KillDuringUnmappedAddsLosesNoAcknowledgedKey) { KillRounds(Path("msg-tree.dat"), false); }

namespace {

int die_at_stage = 0;  // the held adder kills itself there in its second commit
int commits = 0;
void DieAtStage(int stage) {
  if (stage == die_at_stage && commits == 2) raise(SIGKILL);
}

// Child: adds keys from `start` on in held chunks of `chunk` keys; before
// each commit it reports -1, after it the index of the chunk's last key.
[[noreturn]] void HeldAdder(const std::string& path, int start, int chunk, int fd) {
  tree::commit_stage_hook = DieAtStage;
  if (TreeOpen(1, path) != 0) _exit(2);
  for (int i = start;; i += chunk) {
    TreeHold(1);
    for (int k = i; k < i + chunk; ++k)
      if (TreeAdd(1, CrashKey(k), k + 1) != 0) _exit(3);
    int mark = -1;
    if (write(fd, &mark, sizeof mark) != sizeof mark) _exit(4);
    ++commits;
    if (TreeCommit(1) != 0) _exit(5);
    int last = i + chunk - 1;
    if (write(fd, &last, sizeof last) != sizeof last) _exit(4);
  }
}

}  // namespace

// Killed while held changes are written (after the undo file, between runs
// of blocks, before the undo file is deleted) or between commits: the next
// open plays the undo file back, so each chunk is wholly in the tree or
// wholly absent, every committed key is found and the file is sound.
TEST_F(TreeTest, KillDuringHeldCommitLeavesWholeChunks) {
  const std::string p = Path("msg-tree.dat");
  ASSERT_EQ(TreeNew2(1, p, 16), 0);
  ASSERT_EQ(TreeClose(1), 0);
  constexpr int kChunk = 6000;
  int acked = 0;
  for (int round = 1; round <= 5; ++round) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    die_at_stage = round <= 3 ? round : 0;
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      close(fds[0]);
      HeldAdder(p, acked, kChunk, fds[1]);
    }
    close(fds[1]);
    // Round 4 is killed as its second commit starts, round 5 after it.
    int marks = 0;
    ASSERT_NO_FATAL_FAILURE(RunUntilKilled(pid, fds[0], [&](int i) {
      if (i >= 0) acked = i + 1;
      bool now = round == 4 ? i < 0 && marks + 1 == 2 : i >= 0 && marks == 2;
      if (i < 0) ++marks;
      // (and any round that ran past its stage, so a missed stage fails, not hangs)
      return (round >= 4 && now) || marks >= 4;
    }));
    if (round <= 3) {
      EXPECT_TRUE(std::filesystem::exists(tree::UndoPath(p))) << round;
    }
    ASSERT_EQ(TreeOpen(1, p), 0);
    EXPECT_FALSE(std::filesystem::exists(tree::UndoPath(p)));
    for (int k = 0; k < acked; ++k) ASSERT_EQ(TreeFind(1, CrashKey(k)), k + 1) << "round " << round << " key " << k;
    // The chunk being committed at the kill: all of it or none (none when
    // the undo file was still there).
    long first = TreeFind(1, CrashKey(acked));
    if (round <= 3) {
      EXPECT_EQ(first, 0) << round;
    }
    for (int k = acked; k < acked + kChunk; ++k) ASSERT_EQ(TreeFind(1, CrashKey(k)) > 0, first > 0) << k;
    if (first > 0) acked += kChunk;
    ASSERT_EQ(TreeClose(1), 0);
    ASSERT_TRUE(Clean(p)) << "round " << round;
  }
  EXPECT_GE(acked, 5 * kChunk);
}
