// The real program on a real X server: the test starts its own Xvfb, runs
// mirrovel on it, reads what the windows show from the screen backend's
// dump (MIRROVEL_SCREEN_DUMP), clicks and types with xdotool, and keeps
// screenshots under the build directory's artifacts/ for people to look at.
//
// Timeouts below only guard against a hang; no result depends on speed.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/fixture.h"

extern char** environ;

using namespace testsupport;

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto kPatience = std::chrono::seconds(60);

std::vector<std::string> BaseEnvironment() {
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    const std::string s = *e;
    if (s.rfind("MIRROVEL_", 0) == 0 || s.rfind("DISPLAY=", 0) == 0 || s.rfind("WAYLAND_DISPLAY=", 0) == 0 ||
        s.rfind("LSAN_OPTIONS=", 0) == 0) {
      continue;
    }
    env.push_back(s);
  }
  return env;
}

// Starts a program; its output goes to the given files (or /dev/null).
pid_t Spawn(const std::vector<std::string>& args, const std::vector<std::string>& env, const std::string& out = "",
            int keepFd = -1) {
  std::vector<std::string> a = args, e = env;
  std::vector<char*> argv, envp;
  for (auto& s : a) argv.push_back(s.data());
  argv.push_back(nullptr);
  for (auto& s : e) envp.push_back(s.data());
  envp.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  const std::string target = out.empty() ? "/dev/null" : out;
  posix_spawn_file_actions_addopen(&actions, 1, target.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  posix_spawn_file_actions_adddup2(&actions, 1, 2);
  (void)keepFd;  // inherited: it is not close-on-exec
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  return rc == 0 ? pid : -1;
}

// Waits for a child; -1 if it did not end within the patience.
int WaitExit(pid_t pid, std::chrono::seconds patience = kPatience) {
  const auto until = Clock::now() + patience;
  for (;;) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (r < 0) return -1;
    if (Clock::now() > until) return -1;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

// Runs a tool to its end; its output.
std::optional<std::string> RunTool(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  char path[] = "/tmp/mvtool.XXXXXX";
  const int fd = mkstemp(path);
  if (fd < 0) return std::nullopt;
  close(fd);
  const pid_t pid = Spawn(args, env, path);
  std::optional<std::string> result;
  if (pid > 0 && WaitExit(pid) == 0) result = ReadFile(path);
  unlink(path);
  return result;
}

// An Xvfb of our own, on the first free display from :90 up.
class XServer {
 public:
  XServer() {
    for (int n = 90; n < 120 && display_.empty(); ++n) {
      if (Exists("/tmp/.X" + std::to_string(n) + "-lock") || Exists("/tmp/.X11-unix/X" + std::to_string(n))) continue;
      TryStart(n);
    }
  }
  ~XServer() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      WaitExit(pid_);
    }
  }
  const std::string& display() const { return display_; }
  const std::string& failure() const { return failure_; }

 private:
  void TryStart(int n) {
    int fds[2];
    if (pipe(fds) != 0) return;
    const std::string name = ":" + std::to_string(n);
    // -displayfd: the server writes its number there once it accepts clients.
    const pid_t pid = Spawn({"Xvfb", name, "-nolisten", "tcp", "-screen", "0", "1024x768x24", "-displayfd",
                             std::to_string(fds[1])},
                            BaseEnvironment(), "", fds[1]);
    close(fds[1]);
    if (pid < 0) {
      failure_ = "Xvfb cannot be run (is the xvfb package installed?)";
      close(fds[0]);
      return;
    }
    std::string got;
    const auto until = Clock::now() + std::chrono::seconds(30);
    while (got.find('\n') == std::string::npos && Clock::now() < until) {
      pollfd p{fds[0], POLLIN, 0};
      if (poll(&p, 1, 200) > 0) {
        char buf[32];
        const ssize_t r = read(fds[0], buf, sizeof buf);
        if (r <= 0) break;
        got.append(buf, static_cast<size_t>(r));
      }
    }
    close(fds[0]);
    if (got.find('\n') == std::string::npos) {
      kill(pid, SIGTERM);
      WaitExit(pid);
      failure_ = "Xvfb " + name + " did not start";
      return;
    }
    pid_ = pid;
    display_ = name;
  }

  pid_t pid_ = -1;
  std::string display_;
  std::string failure_ = "no free display number";
};

// What the screen backend says it shows.
struct Shown {
  struct Window {
    unsigned hwnd = 0;
    std::string kind;
    unsigned long xid = 0;
    int x = 0, y = 0, w = 0, h = 0;
    bool shown = false, enabled = false;
    unsigned long long draws = 0;
    std::string title;
  };
  struct Control {
    unsigned hwnd = 0, top = 0, parent = 0;
    int id = 0;
    std::string kind;
    int x = 0, y = 0, w = 0, h = 0;
    std::string flags, text;
    bool Has(char f) const { return flags.find(f) != std::string::npos; }
  };
  std::vector<Window> windows;
  std::vector<Control> controls;
  std::map<unsigned, std::vector<std::string>> painted;
  struct Bar {
    int min = 0, max = 0, pos = 0;
    bool visible = false;
  };
  std::map<std::pair<unsigned, std::string>, Bar> bars;  // (window, "vert" or "horz")
  std::string cursor;

  const Window* Titled(const std::string& title) const {
    for (const Window& w : windows) {
      if (w.title == title && w.shown && w.draws > 0) return &w;
    }
    return nullptr;
  }
  const Control* Item(const Window* w, int id) const {
    if (!w) return nullptr;
    for (const Control& c : controls) {
      if (c.top == w->hwnd && c.id == id) return &c;
    }
    return nullptr;
  }
  std::string Text(const Window* w, int id) const {
    const Control* c = Item(w, id);
    return c ? c->text : "<none>";
  }
  const Control* Kind(const Window* w, const std::string& kind) const {
    if (!w) return nullptr;
    for (const Control& c : controls) {
      if (c.top == w->hwnd && c.kind == kind) return &c;
    }
    return nullptr;
  }
};

std::string Unescape(const std::string& s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      const char c = s[++i];
      out += c == 'n' ? '\n' : c == 't' ? '\t' : c;
    } else {
      out += s[i];
    }
  }
  return out;
}

Shown ReadShown(const std::string& path) {
  Shown shown;
  for (const std::string& line : ReadLines(path)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string part;
    while (std::getline(ss, part, '\t')) f.push_back(part);
    if (!line.empty() && line.back() == '\t') f.push_back("");
    if (f.empty()) continue;
    if (f[0] == "cursor" && f.size() >= 2) {
      shown.cursor = f[1];
    } else if (f[0] == "window" && f.size() >= 12) {
      Shown::Window w;
      w.hwnd = static_cast<unsigned>(std::stoul(f[1]));
      w.kind = f[2];
      w.xid = std::stoul(f[3]);
      w.x = std::stoi(f[4]), w.y = std::stoi(f[5]), w.w = std::stoi(f[6]), w.h = std::stoi(f[7]);
      w.shown = f[8] == "1", w.enabled = f[9] == "1";
      w.draws = std::stoull(f[10]);
      w.title = Unescape(f[11]);
      shown.windows.push_back(w);
    } else if (f[0] == "control" && f.size() >= 12) {
      Shown::Control c;
      c.hwnd = static_cast<unsigned>(std::stoul(f[1]));
      c.top = static_cast<unsigned>(std::stoul(f[2]));
      c.parent = static_cast<unsigned>(std::stoul(f[3]));
      c.id = std::stoi(f[4]);
      c.kind = f[5];
      c.x = std::stoi(f[6]), c.y = std::stoi(f[7]), c.w = std::stoi(f[8]), c.h = std::stoi(f[9]);
      c.flags = f[10];
      c.text = Unescape(f[11]);
      shown.controls.push_back(c);
    } else if (f[0] == "scroll" && f.size() >= 7) {
      shown.bars[{static_cast<unsigned>(std::stoul(f[1])), f[2]}] = {std::stoi(f[3]), std::stoi(f[4]),
                                                                    std::stoi(f[5]), f[6] == "1"};
    } else if (f[0] == "painted" && f.size() >= 5) {
      shown.painted[static_cast<unsigned>(std::stoul(f[1]))].push_back(Unescape(f[4]));
    }
  }
  return shown;
}

// One run of the program on the test's display.
class ScreenRun {
 public:
  // `path`: a PATH for the program instead of the test's own; `args`: its
  // command line.
  ScreenRun(const XServer& x, const std::string& home, const std::string& scratch, const std::string& path = "",
            const std::vector<std::string>& args = {})
      : x_(x), scratch_(scratch) {
    dump_ = scratch + "/screen.txt";
    out_ = scratch + "/out.txt";
    WriteFile(scratch + "/lsan.supp", "leak:libfontconfig.so\n");
    std::vector<std::string> env = BaseEnvironment();
    if (!path.empty()) {
      for (std::string& e : env) {
        if (e.rfind("PATH=", 0) == 0) e = "PATH=" + path;
      }
    }
    env.push_back("DISPLAY=" + x.display());
    env.push_back("MIRROVEL_HOME=" + home);
    env.push_back("MIRROVEL_SCREEN_DUMP=" + dump_);
    // Fontconfig keeps its font cache to the end of the process; that is no
    // leak of ours.
    env.push_back("LSAN_OPTIONS=suppressions=" + scratch + "/lsan.supp");
    std::vector<std::string> argv = {MIRROVEL_EXE};
    argv.insert(argv.end(), args.begin(), args.end());
    pid_ = Spawn(argv, env, out_);
  }
  ~ScreenRun() {
    if (pid_ > 0 && !ended_) {
      kill(pid_, SIGCONT);
      kill(pid_, SIGKILL);
      WaitExit(pid_);
    }
  }
  bool started() const { return pid_ > 0; }

  // Polls the dump until `ready` holds; the last state read either way.
  Shown WaitFor(const std::function<bool(const Shown&)>& ready, const std::string& what) {
    const auto until = Clock::now() + kPatience;
    Shown s;
    while (Clock::now() < until) {
      s = ReadShown(dump_);
      if (ready(s)) return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    ADD_FAILURE() << "timed out waiting for " << what << "; program output:\n" << ReadFile(out_);
    return s;
  }

  int Exit() {
    const int code = WaitExit(pid_);
    ended_ = code >= 0;
    return code;
  }
  void Pause() { kill(pid_, SIGSTOP); }
  void Resume() { kill(pid_, SIGCONT); }
  std::string Output() const { return ReadFile(out_); }

  std::vector<std::string> Env() const {
    std::vector<std::string> env = BaseEnvironment();
    env.push_back("DISPLAY=" + x_.display());
    return env;
  }
  void Xdo(const std::vector<std::string>& args) {
    std::vector<std::string> a = {"xdotool"};
    a.insert(a.end(), args.begin(), args.end());
    ASSERT_TRUE(RunTool(a, Env())) << "xdotool failed";
  }
  // A click in the middle of a control.
  void Click(const Shown::Window* w, const Shown::Control* c) {
    ASSERT_TRUE(w && c);
    Xdo({"mousemove", "--window", std::to_string(w->xid), std::to_string(c->x + c->w / 2),
         std::to_string(c->y + c->h / 2), "click", "1"});
  }
  // Keys go where the pointer is (Xvfb has no window manager to focus).
  void Keys(const Shown::Window* w, const std::vector<std::string>& keys) {
    ASSERT_TRUE(w);
    std::vector<std::string> a = {"mousemove", "--window", std::to_string(w->xid), "5", "5", "key"};
    a.insert(a.end(), keys.begin(), keys.end());
    Xdo(a);
  }
  // The X window found by its title, as a user's tools would find it.
  std::vector<unsigned long> Search(const std::string& title) {
    std::vector<unsigned long> ids;
    if (auto out = RunTool({"xdotool", "search", "--name", "^" + title + "$"}, Env())) {
      std::stringstream ss(*out);
      unsigned long id = 0;
      while (ss >> id) ids.push_back(id);
    }
    return ids;
  }
  // The WM_CLASS property of an X window as xprop prints it, such as
  // `"name", "Class"`; empty when it cannot be read.
  std::string WmClass(unsigned long xid) {
    const std::optional<std::string> out = RunTool({"xprop", "-id", std::to_string(xid), "WM_CLASS"}, Env());
    if (!out) return "";
    const size_t eq = out->find(" = ");
    if (eq == std::string::npos) return "";
    std::string value = out->substr(eq + 3);
    while (!value.empty() && value.back() == '\n') value.pop_back();
    return value;
  }
  void Screenshot(const Shown::Window* w, const std::string& name) {
    const std::string dir = std::string(MIRROVEL_EXE).substr(0, std::string(MIRROVEL_EXE).rfind('/')) + "/artifacts";
    mkdir(dir.c_str(), 0755);
    const std::string target = w ? std::to_string(w->xid) : std::string("root");
    if (!RunTool({"import", "-window", target, dir + "/" + name}, Env())) {
      std::printf("note: no screenshot %s (is imagemagick installed?)\n", name.c_str());
    }
  }

 private:
  const XServer& x_;
  std::string scratch_, dump_, out_;
  pid_t pid_ = -1;
  bool ended_ = false;
};

class ScreenTest : public ::testing::Test {
 protected:
  void SetUp() override {
#ifndef MIRROVEL_HAVE_SCREEN
    GTEST_SKIP() << "built without the screen backend (FLTK was not found)";
#endif
    x_ = std::make_unique<XServer>();
    if (x_->display().empty()) GTEST_SKIP() << "no X server for this test: " << x_->failure();
    home_ = t_ / "home";
    MakeDirs(home_);
  }

  void Config(const std::string& general) {
    WriteConfig(home_, "[General]\n" + general + "\n[default]\n" + (t_ / "a") + "=" + (t_ / "b") + ", S\n");
  }

  TempDir t_;
  std::unique_ptr<XServer> x_;
  std::string home_;
};

const std::string kStatusTitle = "Mirrovel 1.1a";

TEST_F(ScreenTest, AbortClickedAndConfirmedStopsTheRunWithCodeOne) {
  for (int d = 0; d < 60; ++d) {
    MakeDirs(t_ / ("a/d" + std::to_string(d)));
    for (int f = 0; f < 100; ++f) WriteFile(t_ / ("a/d" + std::to_string(d) + "/f" + std::to_string(f)), "x");
  }
  Config("FinishWait=0\n");
  ScreenRun run(*x_, home_, t_.path());
  ASSERT_TRUE(run.started());

  // The dialog is up and the run is under way: hold the program still, so
  // that the click lands while it works.
  Shown s = run.WaitFor(
      [](const Shown& v) {
        const Shown::Window* w = v.Titled(kStatusTitle);
        return w && !v.Text(w, 103).empty() && v.Text(w, 103) != "Mirrovel waiting for quit...";
      },
      "the status dialog during the run");
  run.Pause();
  const Shown::Window* status = s.Titled(kStatusTitle);
  ASSERT_NE(status, nullptr);
  EXPECT_EQ(run.Search(kStatusTitle), std::vector<unsigned long>{status->xid});
  // The instance name is what a desktop entry's StartupWMClass=mirrovel
  // matches; FLTK capitalises the class.
  EXPECT_EQ(run.WmClass(status->xid), "\"mirrovel\", \"Mirrovel\"");
  EXPECT_EQ(s.Text(status, 101), "Current Status:");
  EXPECT_EQ(s.Text(status, 105).rfind(t_ / "a", 0), 0u) << s.Text(status, 105);
  EXPECT_EQ(s.Text(status, 106).rfind(t_ / "b", 0), 0u) << s.Text(status, 106);
  EXPECT_EQ(s.Text(status, 112), "default");
  EXPECT_EQ(s.Text(status, 3), "&Abort");
  // The template's geometry: the dialog 220 x 205 units, the buttons in a row
  // inside their panel, nothing outside the dialog.
  for (const Shown::Control& c : s.controls) {
    if (c.top != status->hwnd) continue;
    EXPECT_GE(c.x, 0) << c.id;
    EXPECT_LE(c.x + c.w, status->w) << c.id;
    EXPECT_LE(c.y + c.h, status->h) << c.id;
  }
  const Shown::Control* info = s.Item(status, 100);
  const Shown::Control* abort = s.Item(status, 3);
  const Shown::Control* panel = s.Item(status, 404);
  ASSERT_TRUE(info && abort && panel);
  EXPECT_EQ(info->y, abort->y);
  EXPECT_GT(abort->x, info->x + info->w);
  EXPECT_GT(abort->y, panel->y);
  EXPECT_LT(abort->y + abort->h, panel->y + panel->h);
  run.Screenshot(status, "status_dialog_running.png");

  run.Click(status, abort);
  run.Resume();
  s = run.WaitFor([](const Shown& v) { return v.Titled("Mirrovel User Interruption") != nullptr; },
                  "the abort question");
  const Shown::Window* question = s.Titled("Mirrovel User Interruption");
  status = s.Titled(kStatusTitle);
  ASSERT_TRUE(question && status);
  EXPECT_EQ(s.Text(status, 103), "User abort");
  EXPECT_FALSE(status->enabled) << "the question blocks its owner";
  const Shown::Control* text = s.Kind(question, "static");
  ASSERT_NE(text, nullptr);
  EXPECT_EQ(text->text, "Are you sure you want to abort?");
  EXPECT_EQ(run.WmClass(question->xid), "\"mirrovel\", \"Mirrovel\"") << "a message box is Mirrovel's too";
  run.Screenshot(nullptr, "abort_question.png");
  const Shown::Control* yes = s.Item(question, 6);
  ASSERT_NE(yes, nullptr);
  EXPECT_EQ(yes->text, "&Yes");
  run.Click(question, yes);

  s = run.WaitFor([](const Shown& v) { return v.Titled("Mirrovel Abort") != nullptr; }, "the aborted message");
  const Shown::Window* aborted = s.Titled("Mirrovel Abort");
  ASSERT_NE(aborted, nullptr);
  EXPECT_EQ(s.Text(s.Titled(kStatusTitle), 103), "Abortion in progress");
  EXPECT_EQ(s.Kind(aborted, "static")->text,
            "The Replication process was aborted.\nIt might possibly have NOT been COMPLETED.");
  run.Screenshot(nullptr, "aborted_message.png");
  run.Keys(aborted, {"Return"});

  EXPECT_EQ(run.Exit(), 1) << run.Output();
  EXPECT_LT(ReadTree(t_ / "b").size(), ReadTree(t_ / "a").size());
}

// A side found emptied is asked about on the screen: a Yes/No box whose
// default button, with the focus, is No. Enter leaves the pair (a failure
// of the run, code 4); the next run asks again, and Yes deletes.
TEST_F(ScreenTest, EmptiedSideIsAskedAboutWithNoAsTheDefault) {
  MakeDirs(t_ / "a");
  WriteFile(t_ / "a/f.txt", "f");
  WriteFile(t_ / "a/g.txt", "g");
  Config("FinishWait=0\n");
  ASSERT_EQ(RunMirrovel(home_).exitCode, 0);
  ASSERT_TRUE(RemoveTree(t_ / "b/f.txt"));
  ASSERT_TRUE(RemoveTree(t_ / "b/g.txt"));
  const std::string caption = "Mirrovel Emptied Directory";
  const auto asked = [&](const Shown& v) {
    const Shown::Window* w = v.Titled(caption);
    return w && v.Item(w, 7) && v.Item(w, 7)->Has('F');
  };

  {
    ScreenRun run(*x_, home_, t_.path());
    ASSERT_TRUE(run.started());
    const Shown s = run.WaitFor(asked, "the question about the emptied side");
    const Shown::Window* question = s.Titled(caption);
    ASSERT_NE(question, nullptr);
    const Shown::Control* text = s.Kind(question, "static");
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->text.find(t_ / "a"), std::string::npos) << text->text;
    EXPECT_NE(text->text.find(t_ / "b"), std::string::npos) << text->text;
    EXPECT_NE(text->text.find(" 2 entries "), std::string::npos) << text->text;
    const Shown::Control* yes = s.Item(question, 6);
    const Shown::Control* no = s.Item(question, 7);
    ASSERT_TRUE(yes && no);
    EXPECT_EQ(yes->text, "&Yes");
    EXPECT_EQ(no->text, "&No");
    EXPECT_TRUE(no->Has('D')) << "No is the default button";
    EXPECT_FALSE(yes->Has('D'));
    run.Screenshot(question, "emptied_side_question.png");
    run.Keys(question, {"Return"});
    EXPECT_EQ(run.Exit(), 4) << run.Output();
  }
  EXPECT_EQ(ReadTree(t_ / "a"), (std::map<std::string, std::string>{{"f.txt", "f"}, {"g.txt", "g"}}));

  {
    // A scratch of its own: the first run's screen dump is not this one's.
    MakeDirs(t_ / "again");
    ScreenRun run(*x_, home_, t_ / "again");
    ASSERT_TRUE(run.started());
    const Shown s = run.WaitFor(asked, "the question again");
    const Shown::Window* question = s.Titled(caption);
    run.Click(question, s.Item(question, 6));
    EXPECT_EQ(run.Exit(), 0) << run.Output();
  }
  EXPECT_TRUE(ReadTree(t_ / "a").empty());
}

// A run whose plan deletes more than MaxDeletePercent allows asks the same
// way: No, the default, leaves the pair; Yes deletes without a second
// question from the emptied-side guard.
TEST_F(ScreenTest, ManyDeletionsAreAskedAboutWithNoAsTheDefault) {
  MakeDirs(t_ / "a/sub");
  WriteFile(t_ / "a/top.txt", "top");
  for (int i = 0; i < 4; ++i) WriteFile(t_ / ("a/sub/f" + std::to_string(i) + ".txt"), "f");
  Config("FinishWait=0\nMaxDeletePercent=50\n");
  ASSERT_EQ(RunMirrovel(home_).exitCode, 0);
  ASSERT_TRUE(RemoveTree(t_ / "b/sub"));
  const std::string caption = "Mirrovel Many Deletions";
  const auto asked = [&](const Shown& v) {
    const Shown::Window* w = v.Titled(caption);
    return w && v.Item(w, 7) && v.Item(w, 7)->Has('F');
  };
  {
    ScreenRun run(*x_, home_, t_.path());
    ASSERT_TRUE(run.started());
    const Shown s = run.WaitFor(asked, "the question about the deletions");
    const Shown::Window* question = s.Titled(caption);
    ASSERT_NE(question, nullptr);
    const Shown::Control* text = s.Kind(question, "static");
    ASSERT_NE(text, nullptr);
    EXPECT_NE(text->text.find("delete 4 of the 5 files recorded in " + (t_ / "a")), std::string::npos) << text->text;
    const Shown::Control* no = s.Item(question, 7);
    ASSERT_NE(no, nullptr);
    EXPECT_TRUE(no->Has('D')) << "No is the default button";
    run.Keys(question, {"Return"});
    EXPECT_EQ(run.Exit(), 4) << run.Output();
  }
  EXPECT_EQ(ReadTree(t_ / "a").size(), 6u) << "the directory and its files stay";
  {
    MakeDirs(t_ / "again");
    ScreenRun run(*x_, home_, t_ / "again");
    ASSERT_TRUE(run.started());
    const Shown s = run.WaitFor(asked, "the question again");
    const Shown::Window* question = s.Titled(caption);
    run.Click(question, s.Item(question, 6));
    EXPECT_EQ(run.Exit(), 0) << run.Output();
  }
  EXPECT_EQ(ReadTree(t_ / "a"), (std::map<std::string, std::string>{{"top.txt", "top"}}));
}

TEST_F(ScreenTest, ReportWindowListsTheRunAndSavesItOnce) {
  MakeDirs(t_ / "a");
  for (const char* name : {"one.txt", "two.txt", "three.txt"}) WriteFile(t_ / ("a/" + std::string(name)), name);
  Config("FinishWait=0\nReport=1\n");
  ScreenRun run(*x_, home_, t_.path());
  ASSERT_TRUE(run.started());

  const std::string title = "Mirrovel 1.1a - Replication Report";
  Shown s = run.WaitFor(
      [&](const Shown& v) {
        const Shown::Window* w = v.Titled(title);
        const Shown::Control* pane = v.Item(w, 3);
        return pane && v.painted.count(pane->hwnd) && v.painted.at(pane->hwnd).size() == 4;
      },
      "the report window");
  const Shown::Window* report = s.Titled(title);
  ASSERT_NE(report, nullptr);
  EXPECT_EQ(run.Search(title), std::vector<unsigned long>{report->xid});
  const std::vector<std::string> lines = s.painted.at(s.Item(report, 3)->hwnd);
  std::vector<std::string> texts;
  for (const std::string& l : lines) texts.push_back(l.size() > 21 ? l.substr(21) : l);
  const std::vector<std::string> expected = {
      "Created directory: " + (t_ / "b") + ".",
      "Copied " + (t_ / "a/one.txt") + " to " + (t_ / "b/one.txt") + ".",
      "Copied " + (t_ / "a/three.txt") + " to " + (t_ / "b/three.txt") + ".",
      "Copied " + (t_ / "a/two.txt") + " to " + (t_ / "b/two.txt") + ".",
  };
  EXPECT_EQ(texts, expected);
  // Four short lines fit: neither bar is shown.
  const unsigned pane = s.Item(report, 3)->hwnd;
  for (const char* bar : {"vert", "horz"}) {
    const Shown::Bar& b = s.bars[std::make_pair(pane, std::string(bar))];
    EXPECT_EQ(b.max, 0) << bar;
    EXPECT_FALSE(b.visible) << bar;
  }
  const Shown::Control* save = s.Item(report, 1);
  const Shown::Control* close = s.Item(report, 2);
  ASSERT_TRUE(save && close);
  EXPECT_TRUE(save->Has('E') && save->Has('D'));
  EXPECT_FALSE(close->Has('D'));
  EXPECT_EQ(save->y, close->y);
  EXPECT_GT(close->x, save->x + save->w);
  EXPECT_FALSE(s.Item(s.Titled(kStatusTitle), 3)->Has('E')) << "Quit Now waits for the report";
  EXPECT_FALSE(Exists(home_ + "/MIRROVEL.LOG"));
  run.Screenshot(report, "report_window.png");

  run.Click(report, save);
  const Shown saved = run.WaitFor(
      [&](const Shown& v) {
        const Shown::Control* c = v.Item(v.Titled(title), 1);
        return c && !c->Has('E');
      },
      "Save to be done with");
  EXPECT_TRUE(saved.Item(saved.Titled(title), 2)->Has('D')) << "Close is the default button now";
  EXPECT_EQ(ReadLines(home_ + "/MIRROVEL.LOG"), lines);

  // A second click on the disabled Save does nothing; Tab cannot bring it
  // back; Enter closes.
  run.Click(report, save);
  run.Keys(report, {"Tab", "Return"});
  EXPECT_EQ(run.Exit(), 0) << run.Output();
  EXPECT_EQ(ReadLines(home_ + "/MIRROVEL.LOG"), lines);
}

// A dry run on the screen shows its plan in the report window, though
// Report is off: the lines without stamps, Save disabled from the start
// (a plan is no run to keep), Close the default. Nothing reaches the disk.
TEST_F(ScreenTest, DryRunShowsThePlanInTheReportWindow) {
  MakeDirs(t_ / "a");
  for (const char* name : {"one.txt", "two.txt"}) WriteFile(t_ / ("a/" + std::string(name)), name);
  Config("FinishWait=0\nAlwaysWriteLog=1\n");
  ScreenRun run(*x_, home_, t_.path(), "", {"--dry-run"});
  ASSERT_TRUE(run.started());
  const std::string title = "Mirrovel 1.1a - Replication Report";
  const Shown s = run.WaitFor(
      [&](const Shown& v) {
        const Shown::Control* pane = v.Item(v.Titled(title), 3);
        return pane && v.painted.count(pane->hwnd) && v.painted.at(pane->hwnd).size() == 3;
      },
      "the report window with the plan");
  const Shown::Window* report = s.Titled(title);
  ASSERT_NE(report, nullptr);
  const std::vector<std::string> expected = {
      "Created directory: " + (t_ / "b") + ".",
      "Copied " + (t_ / "a/one.txt") + " to " + (t_ / "b/one.txt") + ".",
      "Copied " + (t_ / "a/two.txt") + " to " + (t_ / "b/two.txt") + ".",
  };
  EXPECT_EQ(s.painted.at(s.Item(report, 3)->hwnd), expected);
  const Shown::Control* save = s.Item(report, 1);
  const Shown::Control* close = s.Item(report, 2);
  ASSERT_TRUE(save && close);
  EXPECT_FALSE(save->Has('E')) << "Save is disabled";
  EXPECT_TRUE(close->Has('D')) << "Close is the default button";
  run.Click(report, save);
  run.Keys(report, {"Return"});
  EXPECT_EQ(run.Exit(), 0) << run.Output();
  EXPECT_NE(run.Output().find("Dry run: 2 files copied, 0 deleted, 0 renamed; 0 conflicts, 0 failures."),
            std::string::npos)
      << run.Output();
  EXPECT_FALSE(Exists(t_ / "b"));
  EXPECT_FALSE(Exists(home_ + "/MIRROVEL.LOG"));
}

TEST_F(ScreenTest, ReportLongerThanItsPaneScrollsByBarAndKeys) {
  MakeDirs(t_ / "a");
  for (int i = 0; i < 60; ++i) WriteFile(t_ / ("a/f" + std::to_string(100 + i)), "x");
  Config("FinishWait=0\nReport=1\n");
  ScreenRun run(*x_, home_, t_.path());
  ASSERT_TRUE(run.started());
  const std::string title = "Mirrovel 1.1a - Replication Report";
  auto pane = [&](const Shown& v) { return v.Item(v.Titled(title), 3); };
  auto lines = [&](const Shown& v) -> std::vector<std::string> {
    const Shown::Control* p = pane(v);
    return p && v.painted.count(p->hwnd) ? v.painted.at(p->hwnd) : std::vector<std::string>{};
  };
  auto bar = [&](const Shown& v) {
    const Shown::Control* p = pane(v);
    return p ? v.bars.at(std::make_pair(p->hwnd, std::string("vert"))) : Shown::Bar{};
  };
  Shown s = run.WaitFor([&](const Shown& v) { return bar(v).visible && !lines(v).empty(); }, "a report with a bar");
  const Shown::Bar first = bar(s);
  ASSERT_GT(first.max, 0);
  EXPECT_EQ(first.pos, 0);
  EXPECT_FALSE(s.bars.at(std::make_pair(pane(s)->hwnd, std::string("horz"))).visible);
  const int total = 61;  // the directory and 60 files
  const int perPage = total - first.max;
  // The lines drawn: those of the page and the one cut by its lower edge.
  EXPECT_EQ(static_cast<int>(lines(s).size()), perPage + 1);
  EXPECT_NE(lines(s)[0].find("Created directory"), std::string::npos);
  const std::string secondLine = lines(s)[1];

  // The bar's lower arrow: one line down.
  const Shown::Window* report = s.Titled(title);
  const Shown::Control* p = pane(s);
  ASSERT_TRUE(report && p);
  run.Xdo({"mousemove", "--window", std::to_string(report->xid), std::to_string(p->x + p->w - 8),
           std::to_string(p->y + p->h - 8), "click", "1"});
  s = run.WaitFor([&](const Shown& v) { return bar(v).pos == 1; }, "one line down");
  EXPECT_EQ(lines(s).at(1), secondLine) << "the line above the page is drawn too";
  run.Screenshot(s.Titled(title), "report_window_scrolled.png");

  // End: the last page, its last line the report's last.
  run.Keys(s.Titled(title), {"End"});
  s = run.WaitFor([&](const Shown& v) { return bar(v).pos == first.max; }, "End");
  EXPECT_NE(lines(s).back().find("f159"), std::string::npos) << lines(s).back();
  run.Keys(s.Titled(title), {"Home"});
  s = run.WaitFor([&](const Shown& v) { return bar(v).pos == 0; }, "Home");

  // Dragging the thumb scrolls while it moves.
  report = s.Titled(title);
  p = pane(s);
  const std::string xid = std::to_string(report->xid);
  // xdotool's pauses keep its pointer warp from overtaking its own button
  // press inside the server; they order the input, nothing is timed.
  run.Xdo({"mousemove", "--window", xid, std::to_string(p->x + p->w - 8), std::to_string(p->y + 16 + 8), "mousedown",
           "1", "sleep", "0.1", "mousemove", "--window", xid, std::to_string(p->x + p->w - 8),
           std::to_string(p->y + p->h / 2), "sleep", "0.1", "mouseup", "1"});
  s = run.WaitFor([&](const Shown& v) { return bar(v).pos > 0; }, "the thumb's drag");
  EXPECT_LT(bar(s).pos, first.max);
  run.Keys(s.Titled(title), {"Tab", "Return"});  // Close is the default after Tab
  EXPECT_EQ(run.Exit(), 0) << run.Output();
  EXPECT_FALSE(Exists(home_ + "/MIRROVEL.LOG"));
}

TEST_F(ScreenTest, AboutBoxAndQuitNowFromTheKeyboard) {
  MakeDirs(t_ / "a");
  WriteFile(t_ / "a/f.txt", "f");
  Config("FinishWait=255\n");
  // A stand-in for the desktop's viewer that notes its arguments, one a line.
  const std::string bin = t_ / "bin";
  MakeDirs(bin);
  WriteFile(bin + "/xdg-open", "#!/bin/sh\nfor a in \"$@\"; do echo \"$a\"; done > \"$0.args.tmp\"\nmv \"$0.args.tmp\" \"$0.args\"\n");
  chmod((bin + "/xdg-open").c_str(), 0755);
  const char* path = std::getenv("PATH");
  ScreenRun run(*x_, home_, t_.path(), bin + ":" + (path ? path : "/usr/bin:/bin"));
  ASSERT_TRUE(run.started());

  Shown s = run.WaitFor(
      [](const Shown& v) {
        const Shown::Window* w = v.Titled(kStatusTitle);
        return w && v.Text(w, 103) == "Mirrovel waiting for quit...";
      },
      "the end of the run");
  const Shown::Window* status = s.Titled(kStatusTitle);
  EXPECT_EQ(s.Text(status, 3), "&Quit Now");
  EXPECT_TRUE(s.Item(status, 3)->Has('F')) << "Quit Now has the focus";
  EXPECT_EQ(s.Text(status, 108), "1");
  run.Screenshot(status, "status_dialog_finished.png");

  // H is Help's: the viewer gets the help page as its one argument.
  run.Keys(status, {"h"});
  const auto until = Clock::now() + kPatience;
  while (!Exists(bin + "/xdg-open.args") && Clock::now() < until) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  const std::vector<std::string> args = ReadLines(bin + "/xdg-open.args");
  ASSERT_EQ(args.size(), 1u);
  EXPECT_NE(args[0].find("mirrovel-help.html"), std::string::npos) << args[0];
  EXPECT_TRUE(Exists(args[0])) << args[0];

  // I is Info's mnemonic.
  run.Keys(status, {"i"});
  s = run.WaitFor([](const Shown& v) { return v.Titled("About Mirrovel") != nullptr; }, "the about box");
  const Shown::Window* about = s.Titled("About Mirrovel");
  ASSERT_NE(about, nullptr);
  EXPECT_EQ(s.Text(about, 100).rfind("Mirrovel 1.1a - Directory Tree Mirrovel", 0), 0u);
  // The platform is the one the program runs on here, not the Windows of old.
  const std::string platform = s.Text(about, 102);
  EXPECT_EQ(platform.rfind("Platform: Linux", 0), 0u) << platform;
  struct utsname machine {};
  ASSERT_EQ(uname(&machine), 0);
  const std::map<std::string, std::string> names = {{"x86_64", "x86-64"}, {"aarch64", "ARM64"}};
  if (const auto it = names.find(machine.machine); it != names.end()) {
    EXPECT_EQ(platform, "Platform: Linux " + it->second);
  }
  EXPECT_EQ(s.Text(about, 103), "Build: 11aP32B050396");
  EXPECT_TRUE(s.Item(about, 1)->Has('D') && s.Item(about, 1)->Has('F'));
  EXPECT_NE(s.Kind(about, "icon"), nullptr);
  EXPECT_FALSE(s.Titled(kStatusTitle)->enabled) << "the about box is modal";
  run.Screenshot(nullptr, "about_box.png");

  // Escape does nothing; Enter is Ok.
  run.Keys(about, {"Escape", "Return"});
  s = run.WaitFor([](const Shown& v) { return v.Titled("About Mirrovel") == nullptr; }, "the about box to close");
  status = s.Titled(kStatusTitle);
  ASSERT_NE(status, nullptr);
  // A mnemonic presses its button as a click does, focus included: the
  // focus came back to Info.
  EXPECT_TRUE(s.Item(status, 100)->Has('F'));
  run.Keys(status, {"shift+Tab"});
  s = run.WaitFor([](const Shown& v) { return v.Titled(kStatusTitle) && v.Item(v.Titled(kStatusTitle), 3)->Has('F'); },
                  "Shift+Tab to reach Quit Now");
  status = s.Titled(kStatusTitle);
  // Escape leaves the wait alone; Enter on Quit Now ends it, long before
  // the 255 seconds.
  run.Keys(status, {"Escape", "Return"});
  EXPECT_EQ(run.Exit(), 0) << run.Output();
}

}  // namespace
