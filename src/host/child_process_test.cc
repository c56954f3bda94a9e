/*
 * Runs real shell and cat processes through ChildProcess and checks their exit status, collected
 * output, killing and process group, then checks how SetEnv edits a list of entries. The process
 * tests spawn a child, wait with a generous limit and compare afterwards, so a passing run does
 * not depend on timing.
 */
#include "host/child_process.h"

#include <signal.h>
#include <unistd.h>

#include <sstream>

#include "gtest/gtest.h"

namespace host {
namespace {

constexpr auto kWait = std::chrono::seconds(20);  // only bounds a broken run

TEST(ChildProcessTest, CollectsBothOutputsAndTheExitStatus) {
  SpawnOptions options;
  options.args = {"-c", "printf 'out'; printf \"$GREETING\" >&2; exit 3"};
  auto child = ChildProcess::Spawn("/bin/sh", {"GREETING=hello"}, options);
  ASSERT_TRUE(child.ok()) << child.status().message();
  // The exit status and the output arrive on different helper threads, so a finished child does
  // not mean its text is complete. Hence the two waits for the end before the texts are compared.
  EXPECT_EQ((*child)->Wait(kWait), 3);
  ASSERT_TRUE((*child)->Stdout().WaitForEnd(kWait));
  ASSERT_TRUE((*child)->Stderr().WaitForEnd(kWait));
  EXPECT_EQ((*child)->Stdout().Text(), "out");
  EXPECT_EQ((*child)->Stderr().Text(), "hello");
}

TEST(ChildProcessTest, KillEndsAChildThatDoesNotExit) {
  SpawnOptions options;
  // With exec the shell becomes sleep under the same pid, so the kill hits sleep itself and leaves
  // no grandchild holding the pipes open.
  options.args = {"-c", "exec sleep 60"};
  auto child = ChildProcess::Spawn("/bin/sh", {}, options);
  ASSERT_TRUE(child.ok());
  EXPECT_TRUE((*child)->Running());
  EXPECT_EQ((*child)->Kill(), 128 + SIGKILL);
  EXPECT_FALSE((*child)->Running());
}

// The process group the child runs in: the parent's, or its own.
TEST(ChildProcessTest, ChildLeadsItsOwnProcessGroupWhenAsked) {
  for (const bool own : {false, true}) {
    SpawnOptions options;
    options.own_process_group = own;
    // /proc/self resolves to the process that opens it, so cat prints the entry of the child
    // itself.
    options.args = {"/proc/self/stat"};
    auto child = ChildProcess::Spawn("/bin/cat", {}, options);
    ASSERT_TRUE(child.ok()) << child.status().message();
    ASSERT_TRUE((*child)->Stdout().WaitForEnd(kWait));
    // "PID (COMM) STATE PPID PGRP ..."
    const std::string stat = (*child)->Stdout().Text();
    // The command name may itself contain spaces or parentheses, so parsing starts after the last
    // ')'; adding 2 skips it and the following space.
    std::istringstream rest(stat.substr(stat.rfind(')') + 2));
    std::string state;
    pid_t ppid = 0, pgrp = 0;
    rest >> state >> ppid >> pgrp;
    EXPECT_EQ(pgrp, own ? (*child)->pid() : ::getpgrp()) << "own: " << own << " " << stat;
    EXPECT_EQ((*child)->Wait(kWait), 0);
  }
}

TEST(SetEnvTest, ReplacesAndRemovesEntriesByExactName) {
  std::vector<std::string> env = {"A=1", "AB=2", "A=3", "B="};
  SetEnv(&env, "A", "9");
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "B=", "A=9"}));
  SetEnv(&env, "B", std::nullopt);
  EXPECT_EQ(env, (std::vector<std::string>{"AB=2", "A=9"}));
}

}  // namespace
}  // namespace host
