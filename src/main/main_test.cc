// Runs the built plugin executable the way a user or the host would and
// checks what it prints and how it exits.
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <thread>
#include <vector>

#include "serving/plugin_cookie.h"

namespace {

// The exit status stays -1 when the program could not be started. Otherwise it is the exit code,
// or 128 plus the signal number for a killed child, such as 137 for signal 9.
struct Outcome {
  int exit_status = -1;
  std::string out;
  std::string err;
};

// Reads until the end of the stream, which comes only when every write end of the pipe is closed,
// then closes the descriptor it was given.
std::string Drain(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) != 0;) {
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    s.append(buf, n);
  }
  close(fd);
  return s;
}

// Runs the plugin with exactly `env` as its environment.
Outcome RunPlugin(const std::vector<std::string>& env) {
  int out[2], err[2];
  EXPECT_EQ(pipe(out), 0);
  EXPECT_EQ(pipe(err), 0);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  posix_spawn_file_actions_addclose(&actions, out[0]);
  posix_spawn_file_actions_addclose(&actions, err[0]);
  std::vector<char*> envp;
  // The pointers refer to the caller's strings, which must live until the spawn call returns. The
  // list must end with a null pointer.
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(VD_PLUGIN_EXE), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, VD_PLUGIN_EXE, &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write ends must go before draining, or Drain would wait forever for an end of
  // stream that its own process holds back.
  close(out[1]);
  close(err[1]);
  Outcome o;
  EXPECT_EQ(rc, 0) << "cannot start " << VD_PLUGIN_EXE;
  // Both pipes are drained at once so a chatty child cannot block.
  std::thread reader([&] { o.out = Drain(out[0]); });
  o.err = Drain(err[0]);
  // The thread writes into the result by reference, so it must finish before the result is
  // returned.
  reader.join();
  // Without a child the pid is still -1, and waitpid would then wait for any child of this
  // process.
  if (rc == 0) {
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    o.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  }
  return o;
}

TEST(PluginExecutableTest, RefusesToRunWithoutTheHostsCookie) {
  const std::string key(serving::kPluginCookieKey);
  const std::string value(serving::kPluginCookieValue);
  std::string upper = value;
  for (char& c : upper) c = static_cast<char>(toupper(c));
  // Near misses of the cookie: absent, empty, upper-cased, with a line feed or blank added, cut
  // short, or under a lower-case name.
  const std::vector<std::vector<std::string>> envs = {
      {},
      {"PATH=/usr/bin:/bin"},
      {key + "="},
      {key + "=" + upper},
      {key + "=" + value + "\n"},
      {key + "= " + value},
      {key + "=" + value.substr(0, 63)},
      {"vd_plugin_magic_cookie=" + value},
  };
  for (const auto& env : envs) {
    const Outcome o = RunPlugin(env);
    const std::string label = env.empty() ? "(empty environment)" : env.back();
    EXPECT_EQ(o.exit_status, 1) << label;
    EXPECT_EQ(o.out, "") << label;
    // The three lines with their line feeds: 70 + 67 + 31.
    EXPECT_EQ(o.err.size(), 168u) << label;
    EXPECT_EQ(o.err,
              "This binary is a plugin. These are not meant to be executed directly.\n"
              "Please execute the program that consumes these plugins, which will\n"
              "load any plugins automatically\n")
        << label;
  }
}

TEST(PluginExecutableTest, AcceptsTheCookieWithoutTheRefusal) {
  const Outcome o = RunPlugin(
      {std::string(serving::kPluginCookieKey) + "=" + std::string(serving::kPluginCookieValue)});
  // Other messages are allowed on the error stream; only the refusal must be absent.
  EXPECT_EQ(o.err.find("This binary is a plugin."), std::string::npos) << o.err;
  // Without a port range there is no listener and so no handshake line.
  EXPECT_EQ(o.out, "");
}

}  // namespace
