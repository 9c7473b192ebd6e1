// Keeps the benchmark harness under bench/ from rotting: a tiny run of every
// scenario with Mirrovel and the tools every Debian has (cp, find), and
// checks of the tree generator, the mutator and the timer it is built on.
// The scenarios that need root, a loop device or FUSE run where the machine
// has them and must say why they were skipped where it has not; either way
// no mount or loop device outlives the script. Nothing here looks at how
// fast anything was.

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/fixture.h"

namespace {

using testsupport::ReadFile;
using testsupport::ReadLines;
using testsupport::ReadTree;
using testsupport::TempDir;
using Tree = std::map<std::string, std::string>;

const std::string kScript = std::string(MIRROVEL_SOURCE_DIR) + "/bench/run.sh";

std::string Quote(const std::string& s) { return "'" + s + "'"; }

int Shell(const std::string& command) {
  const int status = std::system(command.c_str());
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int CountFiles(const Tree& tree) {
  int n = 0;
  for (const auto& [path, content] : tree) n += content != "<dir>";
  return n;
}

int CountDirs(const Tree& tree) { return static_cast<int>(tree.size()) - CountFiles(tree); }

bool HasCommand(const std::string& name) { return Shell("command -v " + name + " >/dev/null 2>&1") == 0; }

// What the scenarios beyond the plain ones need, as the script checks it.
bool CanDropCaches() { return geteuid() == 0 && access("/proc/sys/vm/drop_caches", W_OK) == 0; }
bool CanLoopMount() {
  return geteuid() == 0 && access("/dev/loop-control", F_OK) == 0 && HasCommand("losetup") &&
         (HasCommand("mkfs.btrfs") || HasCommand("mkfs.xfs"));
}
bool CanFuse() { return HasCommand("bindfs") && access("/dev/fuse", R_OK | W_OK) == 0; }

// Mount points at or below `dir` that the system still lists.
std::vector<std::string> MountsUnder(const std::string& dir) {
  std::vector<std::string> found;
  for (const auto& line : ReadLines("/proc/self/mounts")) {
    std::istringstream in(line);
    std::string device, point;
    in >> device >> point;
    if (point.rfind(dir, 0) == 0) found.push_back(point);
  }
  return found;
}

// Loop devices still bound to the script's image file.
std::string LoopsOf(const std::string& image) {
  TempDir out;
  Shell("losetup -j " + Quote(image) + " >" + Quote(out / "loops.txt") + " 2>/dev/null");
  return ReadFile(out / "loops.txt");
}

// One CSV record; fields may be quoted and then hold commas.
std::vector<std::string> SplitCsv(const std::string& line) {
  std::vector<std::string> fields(1);
  bool quoted = false;
  for (char c : line) {
    if (c == '"') quoted = !quoted;
    else if (c == ',' && !quoted) fields.emplace_back();
    else fields.back() += c;
  }
  return fields;
}

// The CSV as scenario -> tool -> fields, each row checked for its width.
using Rows = std::map<std::string, std::map<std::string, std::vector<std::string>>>;
Rows ReadCsvRows(const std::string& file) {
  Rows rows;
  const auto csv = ReadLines(file);
  EXPECT_FALSE(csv.empty());
  if (csv.empty()) return rows;
  const auto header = SplitCsv(csv[0]);
  EXPECT_EQ(header.size(), 11u) << csv[0];
  for (size_t i = 1; i < csv.size(); ++i) {
    const auto f = SplitCsv(csv[i]);
    EXPECT_EQ(f.size(), header.size()) << csv[i];
    if (f.size() != header.size()) continue;
    EXPECT_EQ(rows[f[0]].count(f[2]), 0u) << "duplicate row " << csv[i];
    rows[f[0]][f[2]] = f;
  }
  return rows;
}

// The helper tools, built once per test process by the script itself.
class BenchTools : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new TempDir();
    built_ = Shell("bash " + Quote(kScript) + " --tools-only --dir " + Quote(dir_->path())) == 0;
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(built_) << "bench/run.sh --tools-only failed"; }
  static std::string Tool(const std::string& name) { return dir_->path() + "/bin/" + name; }
  static std::string Gen(const std::string& args) { return Quote(Tool("gen_tree")) + " " + args + " >/dev/null"; }

  static TempDir* dir_;
  static bool built_;
};
TempDir* BenchTools::dir_ = nullptr;
bool BenchTools::built_ = false;

TEST_F(BenchTools, GeneratorMakesTheAskedShapeAndSizes) {
  struct Case {
    const char* args;
    int files;
    int dirs;  // below the root
    size_t deepest;  // most "/" in a relative path
  };
  const Case cases[] = {
      {"tree %s --files 50 --dirs 7 --levels 2 --max-size 100", 50, 6, 2},
      {"tree %s --files 40 --dirs 40 --levels 3 --max-size 100", 40, 39, 3},
      {"flat %s --files 30 --max-size 100", 30, 0, 0},
      {"chain %s --depth 5 --files 2 --max-size 100", 12, 5, 5},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args);
    TempDir out;
    const std::string root = out / "t";
    char command[256];
    std::snprintf(command, sizeof command, c.args, Quote(root).c_str());
    ASSERT_EQ(Shell(Gen(command)), 0);
    const Tree tree = ReadTree(root);
    EXPECT_EQ(CountFiles(tree), c.files);
    EXPECT_EQ(CountDirs(tree), c.dirs);
    size_t deepest = 0;
    bool emptySeen = false, largeSeen = false;
    for (const auto& [path, content] : tree) {
      deepest = std::max<size_t>(deepest, static_cast<size_t>(std::count(path.begin(), path.end(), '/')));
      if (content == "<dir>") continue;
      EXPECT_LE(content.size(), 100u) << path;
      emptySeen |= content.size() < 20;
      largeSeen |= content.size() > 80;
    }
    EXPECT_EQ(deepest, c.deepest);
    EXPECT_TRUE(emptySeen && largeSeen) << "sizes should spread over 0..max-size";
  }
}

TEST_F(BenchTools, GeneratorAndMutatorAreDeterministic) {
  TempDir out;
  ASSERT_EQ(Shell(Gen("tree " + Quote(out / "a") + " --files 300 --dirs 12 --seed 4")), 0);
  ASSERT_EQ(Shell(Gen("tree " + Quote(out / "b") + " --files 300 --dirs 12 --seed 4")), 0);
  ASSERT_EQ(Shell(Gen("tree " + Quote(out / "c") + " --files 300 --dirs 12 --seed 5")), 0);
  const Tree a = ReadTree(out / "a");
  EXPECT_EQ(a, ReadTree(out / "b"));
  EXPECT_NE(a, ReadTree(out / "c"));
  // Same last-write times too: a tool that compares times sees equal trees.
  struct stat sa, sb;
  for (const auto& [path, content] : a) {
    if (content == "<dir>") continue;
    ASSERT_EQ(stat((out / ("a/" + path)).c_str(), &sa), 0);
    ASSERT_EQ(stat((out / ("b/" + path)).c_str(), &sb), 0);
    EXPECT_EQ(sa.st_mtime, sb.st_mtime) << path;
  }

  for (const char* side : {"a", "b"}) {
    ASSERT_EQ(Shell(Gen("mutate " + Quote(out / side) + " --edit 3 --delete 3 --create 3 --seed 9")), 0);
  }
  EXPECT_EQ(ReadTree(out / "a"), ReadTree(out / "b"));
  EXPECT_NE(ReadTree(out / "a"), a);
}

TEST_F(BenchTools, MutatorChangesExactlyItsShareAndSparesBookkeeping) {
  TempDir out;
  const std::string root = out / "t";
  ASSERT_EQ(Shell(Gen("tree " + Quote(root) + " --files 200 --dirs 5 --seed 2")), 0);
  const Tree before = ReadTree(root);
  // Bookkeeping and hidden files are neither counted nor touched.
  testsupport::WriteFile(root + "/!MIRROVE.INI", "[state]\n");
  testsupport::WriteFile(root + "/d000/!mirrove.log", "log\n");
  testsupport::WriteFile(root + "/.hidden", "dot\n");
  ASSERT_EQ(Shell(Gen("mutate " + Quote(root) + " --edit 10 --delete 5 --create 5 --seed 3")), 0);
  const Tree after = ReadTree(root);

  int edited = 0, deleted = 0, created = 0;
  for (const auto& [path, content] : before) {
    const auto it = after.find(path);
    if (it == after.end()) ++deleted;
    else if (it->second != content) {
      ++edited;
      EXPECT_NE(it->second.size(), content.size()) << path << ": an edit must change the size";
    }
  }
  for (const auto& [path, content] : after) created += before.count(path) == 0;
  EXPECT_EQ(edited, 20);
  EXPECT_EQ(deleted, 10);
  EXPECT_EQ(created, 10);
  EXPECT_EQ(ReadFile(root + "/!MIRROVE.INI"), "[state]\n");
  EXPECT_EQ(ReadFile(root + "/d000/!mirrove.log"), "log\n");
  EXPECT_EQ(ReadFile(root + "/.hidden"), "dot\n");
}

TEST_F(BenchTools, TimerPassesOnExitCodesAndCountsDescendantsMemory) {
  TempDir out;
  const std::string result = out / "result.txt";
  const std::string logFile = out / "log.txt";
  struct Case {
    const char* command;
    int code;
  };
  const Case cases[] = {
      {"true", 0},
      {"sh -c 'exit 3'", 3},
      {"sh -c 'kill -TERM $$'", 128 + 15},
      {"/nonexistent/program", 127},
      {"sh -c 'echo to-out; echo to-err >&2'", 0},
      // sort has to hold the one 64 MB line; it runs as a grandchild.
      {"sh -c 'head -c 64000000 /dev/zero | sort >/dev/null'", 0},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(Shell(Quote(Tool("runtime")) + " -o " + Quote(result) + " -l " + Quote(logFile) + " -- " + c.command),
              c.code)
        << c.command;
  }
  const auto lines = ReadLines(result);
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) {
    std::istringstream in(lines[i]);
    double wall = -1;
    long rss = -1;
    int code = -1;
    in >> wall >> rss >> code;
    EXPECT_TRUE(in) << lines[i];
    EXPECT_GE(wall, 0.0) << lines[i];
    EXPECT_GT(rss, 0) << lines[i];
    EXPECT_EQ(code, cases[i].code) << cases[i].command;
  }
  double bigWall = 0;
  long bigRss = 0;
  std::istringstream(lines.back()) >> bigWall >> bigRss;
  EXPECT_GE(bigRss, 60000) << "the peak must cover the grandchild";
  const std::string logText = ReadFile(logFile);
  EXPECT_NE(logText.find("to-out"), std::string::npos);
  EXPECT_NE(logText.find("to-err"), std::string::npos);
}

// The whole harness at its smoke size: every scenario gets its rows, and
// Mirrovel's trees end as a correct two-way sync would leave them.
TEST(BenchSmoke, EveryScenarioRunsAndMirrovelsTreesAgree) {
  TempDir out;
  const std::string work = out / "w";
  const int seed = 5;  // the script mutates left with seed + 100, right with seed + 200
  const int rc = Shell("bash " + Quote(kScript) + " --smoke --keep --seed " + std::to_string(seed) + " --dir " +
                       Quote(work) + " --mirrovel " + Quote(MIRROVEL_EXE) + " >" + Quote(out / "table.md") +
                       " 2>" + Quote(out / "progress.txt"));
  ASSERT_EQ(rc, 0) << ReadFile(out / "progress.txt");

  const std::vector<std::string> scenarios = {"a", "b", "c", "d", "e", "f1", "f2", "g1", "g2", "i1", "i2", "j"};
  const std::set<std::string> firstSyncs = {"a", "f1", "i1"};
  const std::set<std::string> withParallelFind = {"g1", "g2", "j"};
  // Where this machine has what a scenario needs, it must have run.
  const std::map<std::string, bool> runnable = {{"g1", CanDropCaches()}, {"g2", CanDropCaches()},
                                                {"i1", CanLoopMount()},  {"i2", CanLoopMount()},
                                                {"j", CanFuse()}};

  // The CSV: one row per scenario and tool, Mirrovel's all successful.
  const auto csv = ReadLines(work + "/results.csv");
  ASSERT_FALSE(csv.empty());
  const auto header = SplitCsv(csv[0]);
  ASSERT_EQ(header.size(), 11u) << csv[0];
  std::map<std::string, std::map<std::string, std::vector<std::string>>> rows;  // scenario -> tool -> fields
  for (size_t i = 1; i < csv.size(); ++i) {
    const auto f = SplitCsv(csv[i]);
    ASSERT_EQ(f.size(), header.size()) << csv[i];
    EXPECT_EQ(rows[f[0]].count(f[2]), 0u) << "duplicate row " << csv[i];
    rows[f[0]][f[2]] = f;
  }
  for (const auto& s : scenarios) {
    SCOPED_TRACE("scenario " + s);
    std::set<std::string> tools = {"mirrovel", "cp", "find"};
    if (firstSyncs.count(s)) tools.insert("cp+sync");
    if (withParallelFind.count(s)) tools.insert("find16");
    std::set<std::string> got;
    for (const auto& [tool, f] : rows[s]) got.insert(tool);
    EXPECT_EQ(got, tools);
    const bool mustRun = !runnable.count(s) || runnable.at(s);
    std::set<std::string> reasons;
    for (const auto& tool : tools) {
      const auto& f = rows[s][tool];
      if (f.empty()) continue;
      if (!mustRun && f[3].rfind("skipped: ", 0) == 0) {
        // A skipped row says why, and has no measurement.
        EXPECT_GT(f[3].size(), std::string("skipped: ").size()) << tool;
        EXPECT_EQ(f[4], "0") << tool;
        EXPECT_EQ(f[5], "") << tool;
        reasons.insert(f[3]);
        continue;
      }
      EXPECT_EQ(f[3], "ok") << tool;
      EXPECT_EQ(f[4], "1") << tool;  // one timed run at the smoke size
      EXPECT_GT(std::atof(f[5].c_str()), 0.0) << tool;
      EXPECT_GT(std::atol(f[7].c_str()), 0) << tool;
      EXPECT_EQ(f[10], tool == "find" || tool == "find16" ? "-" : "yes") << tool;
      if (tool == "mirrovel") {
        EXPECT_EQ(f[9], "1.00");
      }
      if (tool == (firstSyncs.count(s) ? "cp+sync" : "find")) {
        EXPECT_EQ(f[8], "1.00") << "the floor itself";
      }
    }
    EXPECT_LE(reasons.size(), 1u) << "a scenario is skipped for all its tools alike";
    if (!reasons.empty()) {
      EXPECT_EQ(rows[s].size(), tools.size());
    }
  }
  if (CanDropCaches()) {
    EXPECT_EQ(rows["g1"]["mirrovel"][3], "ok");
  } else {
    EXPECT_EQ(rows["g1"]["mirrovel"][3], "skipped: needs root to drop caches");
  }

  // Nothing the script mounted or bound stays behind.
  EXPECT_EQ(MountsUnder(work), std::vector<std::string>{});
  EXPECT_EQ(LoopsOf(work + "/reflink.img"), "");

  // A ratio pairs the two tools' runs of the same round: here one round,
  // so it is the quotient of the two recorded times.
  std::map<std::string, std::map<std::string, double>> wall;  // scenario -> tool -> time of round 1
  for (const auto& line : ReadLines(work + "/raw.txt")) {
    std::istringstream in(line);
    std::string scen, tool;
    double t = 0;
    long rss = 0, code = 0, round = 0;
    ASSERT_TRUE(in >> scen >> tool >> t >> rss >> code >> round) << line;
    EXPECT_EQ(round, 1) << line;
    wall[scen][tool] = t;
  }
  for (const auto& s : scenarios) {
    const std::string floor = firstSyncs.count(s) ? "cp+sync" : "find";
    const auto& f = rows[s]["mirrovel"];
    if (f.empty() || wall[s][floor] <= 0) continue;
    char expected[32];
    std::snprintf(expected, sizeof expected, "%.2f", wall[s]["mirrovel"] / wall[s][floor]);
    EXPECT_EQ(f[8], expected) << "scenario " << s;
  }

  // The Markdown table has the same rows.
  const auto table = ReadLines(out / "table.md");
  for (const auto& s : scenarios) {
    int n = 0;
    for (const auto& line : table) n += line.rfind("| " + s + ": ", 0) == 0;
    EXPECT_EQ(n, static_cast<int>(rows[s].size())) << "scenario " + s;
  }

  // No-change runs leave the data as generated, on both sides.
  const std::string mine = work + "/run/mirrovel";
  for (const char* family : {"flat-d", "flat-e", "deep"}) {
    SCOPED_TRACE(family);
    const Tree source = ReadTree(work + "/src/" + family);
    EXPECT_GT(CountFiles(source), 0);
    EXPECT_EQ(ReadTree(mine + "/" + family + "/L"), source);
    EXPECT_EQ(ReadTree(mine + "/" + family + "/R"), source);
  }
  // So do the runs through the FUSE mount, as its backing directory shows.
  if (rows["j"]["mirrovel"][3] == "ok") {
    const Tree source = ReadTree(work + "/src/tree");
    EXPECT_EQ(ReadTree(work + "/fuse-back/mirrovel/fuse/L"), source);
    EXPECT_EQ(ReadTree(work + "/fuse-back/mirrovel/fuse/R"), source);
  }

  // After c (and g2, which repeats it from the same snapshot): the left edits
  // reached the right, the right deletions the left, and an edit beats a
  // deletion of the same file. The expected tree is made from the same
  // mutations on copies of the source.
  const std::string src = work + "/src/tree";
  const std::string gen = Quote(work + "/bin/gen_tree");
  ASSERT_EQ(Shell("cp -a " + Quote(src) + " " + Quote(out / "el") + " && cp -a " + Quote(src) + " " +
                  Quote(out / "er")),
            0);
  ASSERT_EQ(Shell(gen + " mutate " + Quote(out / "el") + " --edit 1 --seed " + std::to_string(seed + 100) +
                  " >/dev/null && " + gen + " mutate " + Quote(out / "er") + " --delete 1 --seed " +
                  std::to_string(seed + 200) + " >/dev/null"),
            0);
  const Tree source = ReadTree(src), left = ReadTree(out / "el"), right = ReadTree(out / "er");
  Tree expected;
  for (const auto& [path, content] : source) {
    const bool edited = left.at(path) != content;
    if (edited) expected[path] = left.at(path);
    else if (right.count(path)) expected[path] = content;
  }
  ASSERT_NE(expected, source);
  EXPECT_EQ(ReadTree(mine + "/tree/L"), expected);
  EXPECT_EQ(ReadTree(mine + "/tree/R"), expected);
}

// --huge adds the large trees, first sync and no change, each with its
// memory target; at the smoke size they are small enough to check whole.
TEST(BenchSmoke, HugeAddsTheLargeTreesWithTheirMemoryTargets) {
  TempDir out;
  const std::string work = out / "w";
  const int rc = Shell("bash " + Quote(kScript) + " --smoke --huge --scenarios b --tools mirrovel,cp+sync,find --keep" +
                       " --dir " + Quote(work) + " --mirrovel " + Quote(MIRROVEL_EXE) + " >" + Quote(out / "table.md") +
                       " 2>" + Quote(out / "progress.txt"));
  ASSERT_EQ(rc, 0) << ReadFile(out / "progress.txt");

  Rows rows = ReadCsvRows(work + "/results.csv");
  std::set<std::string> scenarios;
  for (const auto& [scen, tools] : rows) scenarios.insert(scen);
  EXPECT_EQ(scenarios, (std::set<std::string>{"b", "h1", "h2", "m1", "m2"}));

  const auto table = ReadLines(out / "table.md");
  struct Case {
    const char* scenario;
    bool first;
    const char* family;
    int files;
    int dirs;  // below the root
  };
  const Case cases[] = {
      {"h1", true, "huge", 500, 19},
      {"h2", false, "huge", 500, 19},
      {"m1", true, "mid", 300, 9},
      {"m2", false, "mid", 300, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    std::set<std::string> tools = {"mirrovel", "find"};
    if (c.first) tools.insert("cp+sync");
    std::set<std::string> got;
    for (const auto& [tool, f] : rows[c.scenario]) got.insert(tool);
    EXPECT_EQ(got, tools);
    for (const auto& [tool, f] : rows[c.scenario]) {
      EXPECT_EQ(f[3], "ok") << tool;
      EXPECT_EQ(f[4], "1") << tool;
      EXPECT_GT(std::atol(f[7].c_str()), 0) << tool;
      EXPECT_EQ(f[10], tool == "find" ? "-" : "yes") << tool;
    }
    // The memory target shows Mirrovel's peak from the same runs.
    const long peak = std::atol(rows[c.scenario]["mirrovel"][7].c_str());
    char shown[64];
    std::snprintf(shown, sizeof shown, "%.1f MiB", peak / 1024.0);
    const std::string prefix = std::string("| ") + c.scenario + " | peak memory | ≤ 40 MiB | " + shown + " | ";
    const std::string verdict = peak <= 40 * 1024 ? "met |" : "missed |";
    EXPECT_EQ(std::count(table.begin(), table.end(), prefix + verdict), 1) << prefix;

    const Tree source = ReadTree(work + "/src/" + c.family);
    EXPECT_EQ(CountFiles(source), c.files);
    EXPECT_EQ(CountDirs(source), c.dirs);
    EXPECT_EQ(ReadTree(work + "/run/mirrovel/" + c.family + "/L"), source);
    EXPECT_EQ(ReadTree(work + "/run/mirrovel/" + c.family + "/R"), source);
  }
}

// A benchmark stopped while its file system is mounted still unmounts it
// and lets go of the loop device.
TEST(BenchSmoke, AStopLeavesNoMountBehind) {
  struct Case {
    const char* scenario;
    const char* mount;
    bool (*possible)();
  };
  const Case cases[] = {{"i1", "mnt-reflink", CanLoopMount}, {"j", "mnt-fuse", CanFuse}};
  int ran = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.scenario);
    if (!c.possible()) continue;
    ++ran;
    TempDir out;
    const std::string work = out / "w";
    const std::string point = work + "/" + c.mount;
    // Waits until the mount shows, then stops the script as a user's kill
    // would; "mounted" tells that the stop came while it was there.
    const std::string script = "bash " + Quote(kScript) + " --small --reps 1 --no-setup --tools mirrovel,find" +
                               " --scenarios " + c.scenario + " --dir " + Quote(work) + " --mirrovel " +
                               Quote(MIRROVEL_EXE) + " >/dev/null 2>" + Quote(out / "progress.txt") +
                               " & pid=$!; n=0; while [ $n -lt 2400 ] && kill -0 $pid 2>/dev/null; do" +
                               " if grep -q ' " + point + " ' /proc/self/mounts; then echo mounted; break; fi;" +
                               " n=$((n + 1)); sleep 0.05; done; kill -TERM $pid; wait $pid";
    const int rc = Shell("{ " + script + "; } >" + Quote(out / "seen.txt"));
    ASSERT_EQ(ReadFile(out / "seen.txt"), "mounted\n") << ReadFile(out / "progress.txt");
    EXPECT_EQ(rc, 128 + SIGTERM);
    EXPECT_EQ(MountsUnder(work), std::vector<std::string>{});
    EXPECT_EQ(LoopsOf(work + "/reflink.img"), "");
  }
  if (ran == 0) GTEST_SKIP() << "neither a loop device nor FUSE here";
}

}  // namespace
