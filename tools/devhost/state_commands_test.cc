/*
 * Runs the state subcommands against a real file in a fresh temporary directory and checks the
 * printed text, the stored state and the backup. StateDir writes a state with serial 4; its Run
 * and Read each open the file through a new StateFile, so nothing is carried from one command to
 * the next except what is on disk. The serial therefore tells whether a command wrote: it stays 4
 * after a read or a refusal and grows by one with each change.
 */
#include "state_commands.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

namespace devhost {
namespace {

using ::testing::ElementsAre;

// A state file with a space, a chart that depends on it, and a data source.
struct StateDir {
  std::string path;
  std::string out;
  std::string err;
  // The callbacks hold `this`, so a StateDir has to stay where it was built: in a copy they would
  // still append to the strings of the first object.
  Ui ui{[this](std::string_view t) { out += t; }, [this](std::string_view t) { err += t; }, false};

  StateDir() {
    // mkdtemp replaces the six X characters in place, so `dir` holds the real directory name
    // afterwards.
    std::string dir = ::testing::TempDir() + "devhost-statecmd-XXXXXX";
    EXPECT_NE(mkdtemp(dir.data()), nullptr);
    path = dir + "/state.json";
    State s;
    s.serial = 4;
    auto add = [&](const std::string& address, const std::string& type, const std::string& id,
                   std::vector<std::string> deps) {
      StateResource r{type, std::move(deps), {}};
      r.instance.ID = id;
      r.instance.Attributes = base::StringMap{{"id", id}, {"name", "N" + id}};
      s.resources.emplace(address, std::move(r));
    };
    add("ostrelo_space.main", "ostrelo_space", "12", {});
    add("ostrelo_space_chart.cpu", "ostrelo_space_chart", "12/3", {"ostrelo_space.main"});
    add("data.ostrelo_metric.cpu", "ostrelo_metric", "cpu", {});
    // Write stores the serial as given; only the commands raise it. No file exists yet, so this
    // first write makes no backup.
    StateFile f(path);
    EXPECT_TRUE(f.Write(s).ok());
  }
  // Clears only `out`, so each check sees the text of the latest command. The StateFile ends with
  // the call and gives up its lock, which lets the next command take it.
  base::Status Run(std::vector<std::string> args) {
    out.clear();
    StateFile f(path);
    return RunStateCommand(args, f, ui);
  }
  State Read() {
    StateFile f(path);
    auto s = f.Read();
    EXPECT_TRUE(s.ok()) << s.status().message();
    // The empty state lets the caller go on after the failure recorded above instead of reading a
    // missing value.
    return s.ok() ? *s : State{};
  }
};

TEST(StateCommands, ListAndShowChangeNothing) {
  StateDir d;
  ASSERT_TRUE(d.Run({"list"}).ok());
  // The addresses come out in byte order: "ostrelo_space.main" precedes "ostrelo_space_chart.cpu"
  // because '.' sorts before '_'.
  EXPECT_EQ(d.out, "data.ostrelo_metric.cpu\nostrelo_space.main\nostrelo_space_chart.cpu\n");
  ASSERT_TRUE(d.Run({"show", "ostrelo_space_chart.cpu"}).ok());
  EXPECT_EQ(d.out, "ostrelo_space_chart.cpu:\n  id = 12/3\n  name = N12/3\n");
  EXPECT_EQ(d.Read().serial, 4);
  // A backup is made only when something is written, so its absence shows that neither command
  // wrote.
  EXPECT_FALSE(std::filesystem::exists(d.path + ".backup"));
}

TEST(StateCommands, RemoveForgetsAndMoveRenamesWithABackup) {
  StateDir d;
  ASSERT_TRUE(d.Run({"mv", "ostrelo_space.main", "ostrelo_space.production"}).ok());
  EXPECT_EQ(d.out, "Moved ostrelo_space.main to ostrelo_space.production in " + d.path + ".\n");
  State s = d.Read();
  // One move is one write: 4 becomes 5.
  EXPECT_EQ(s.serial, 5);
  EXPECT_EQ(s.Find("ostrelo_space.main"), nullptr);
  ASSERT_NE(s.Find("ostrelo_space.production"), nullptr);
  EXPECT_EQ(s.Find("ostrelo_space.production")->instance.ID, "12");
  // What depended on the old address depends on the new one.
  EXPECT_THAT(s.Find("ostrelo_space_chart.cpu")->depends_on,
              ElementsAre("ostrelo_space.production"));
  // The file as it was before is kept.
  StateFile backup(d.path + ".backup");
  // Has to be read before the `rm` below, which runs with its own StateFile and so replaces the
  // backup with the state left by the move.
  auto before = backup.Read();
  ASSERT_TRUE(before.ok());
  EXPECT_NE(before->Find("ostrelo_space.main"), nullptr);

  ASSERT_TRUE(d.Run({"rm", "ostrelo_space_chart.cpu"}).ok());
  EXPECT_EQ(d.out, "Removed ostrelo_space_chart.cpu (ID: 12/3) from " + d.path +
                       ". The object itself still exists; devhost no longer manages it.\n");
  s = d.Read();
  EXPECT_EQ(s.Find("ostrelo_space_chart.cpu"), nullptr);
  // The renamed space and the data source remain.
  EXPECT_EQ(s.resources.size(), 2u);
}

TEST(StateCommands, RefusalsLeaveTheFileAsItWas) {
  StateDir d;
  struct Case {
    std::vector<std::string> args;
    std::string message;
  };
  // The third case breaks two rules, as its target is taken and also has another type; the
  // expected message shows that the taken address is reported first. The data source case keeps
  // the type and is refused only because it would turn into a managed resource. The last one fails
  // on the form of the address.
  const Case cases[] = {
      {{"show", "ostrelo_space.nope"},
       d.path + " holds no ostrelo_space.nope (\"devhost state list\" shows what it holds)"},
      {{"rm", "ostrelo_alert.x"},
       d.path + " holds no ostrelo_alert.x (\"devhost state list\" shows what it holds)"},
      {{"mv", "ostrelo_space.main", "ostrelo_space_chart.cpu"},
       d.path + " holds ostrelo_space_chart.cpu already: remove it first (\"devhost state rm "
                "ostrelo_space_chart.cpu\") or choose another name"},
      {{"mv", "ostrelo_space.main", "ostrelo_alert.main"},
       "cannot move ostrelo_space.main to ostrelo_alert.main: an object keeps its type "
       "(ostrelo_space); only the name can change"},
      {{"mv", "data.ostrelo_metric.cpu", "ostrelo_metric.cpu"},
       "cannot move data.ostrelo_metric.cpu to ostrelo_metric.cpu: an object keeps its type "
       "(ostrelo_metric); only the name can change"},
      {{"mv", "ostrelo_space.main", "main"},
       "invalid address \"main\": expected TYPE.NAME (as in ostrelo_space.main) or "
       "data.TYPE.NAME"},
  };
  for (const Case& c : cases) {
    base::Status st = d.Run(c.args);
    // Has to stop the test here, because the message of a successful status would say nothing
    // about the refusal.
    ASSERT_FALSE(st.ok()) << testing::PrintToString(c.args);
    EXPECT_EQ(st.message(), c.message);
    EXPECT_EQ(d.Read().serial, 4) << testing::PrintToString(c.args);
  }
}

}  // namespace
}  // namespace devhost
