#include "run/mirrovel_main.h"

#include <cstdio>
#include <optional>

#include "base/dialog_controls.h"
#include "engine/pair_job.h"
#include "log/log.h"
#include "platform/dry_run_file_system.h"
#include "platform/fs.h"
#include "platform/release.h"
#include "platform/signals.h"
#include "platform/system.h"
#include "platform/window.h"
#include "run/config.h"
#include "run/deletion_plan.h"
#include "run/pair_lock.h"
#include "run/run_state.h"
#include "state/state_file.h"
#include "ui/report_window.h"
#include "store/profile.h"
#include "ui/resources.h"
#include "ui/status_dialog.h"

namespace mirrovel {

void ResetProcessState() {
  platform::ResetProfileCache();
}

bool FinishingWaitOver(const StatusDialog& status) {
  return status.ElapsedTotalSeconds() >= status.FinishWait() || !win::IsWindow(status.Window());
}

namespace {

void FinishingWait(StatusDialog& status) {
  // Nobody watches a headless run: it ends as soon as its work is done.
  if (win::IsHeadless()) return;
  // A signal ends the wait as Quit Now does.
  while (!FinishingWaitOver(status) && !SignalAbortPending()) {
    win::Active().WaitMessage(200);
    status.PumpMessagesAlways();
  }
}

// The second line of the "not found" message: the file looked for, the
// profile asked for, and what the file offers instead.
std::string WhatWasNotFound(const std::string& configPath, const std::string& profile) {
  std::string text = "Looked for the profile \"" + profile + "\" in " + configPath;
  if (!platform::PathExists(configPath)) return text + ", which does not exist.";
  std::string names;
  bool found = false;
  for (const std::string& section : platform::GetPrivateProfileSections(configPath)) {
    if (EqualsIgnoreCaseAscii(section, "General")) continue;
    if (EqualsIgnoreCaseAscii(section, profile.c_str())) found = true;
    names += (names.empty() ? "\"" : ", \"") + section + "\"";
  }
  if (found) return text + "; that profile lists no pairs.";
  if (names.empty()) return text + ", which has no profiles.";
  return text + "; its profiles: " + names + ".";
}

void PrintLine(const std::string& line) {
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fputc('\n', stdout);
}

// A plan that deletes more than MaxDeletePercent allows is asked about on
// the screen and refused otherwise; a refusal leaves the pair and is told
// as a failure, with what to do about it. True when the run may go on.
bool DeletionsConfirmed(const DeletionPlan& plan, const std::string& leftDir, const std::string& rightDir,
                        uint32_t percent, const PairOptions& options, Progress& progress, RunReport& report) {
  Level pair;
  pair.leftPath = platform::GetFullPathName(leftDir);
  pair.rightPath = platform::GetFullPathName(rightDir);
  const std::string& where = plan.side == DirectoryBox::Left ? pair.leftPath : pair.rightPath;
  if (options.guard == DeletionGuard::Ask) {
    const std::string question =
        FormatMessage("This run would delete %u of the %u files recorded in %s, more than MaxDeletePercent=%u "
                      "allows.\n\nDelete them?",
                      plan.deleted, plan.recorded, where.c_str(), percent);
    const Question ask{question, "Mirrovel Many Deletions", Question::Buttons::YesNo, Question::Icon::Exclamation,
                       true};
    if (progress.Ask(ask) == Answer::Yes) return true;
  }
  LogEvent(report, progress, pair,
           FormatMessage("Left the pair %s and %s alone: its run would delete %u of the %u files recorded in %s, "
                         "more than MaxDeletePercent=%u allows. Run with --force, or answer Yes on the screen, "
                         "to delete them.",
                         pair.leftPath.c_str(), pair.rightPath.c_str(), plan.deleted, plan.recorded, where.c_str(),
                         percent));
  return false;
}

// A dry run's plan on standard output: its lines, then what they add up to.
void PrintPlan(const RunReport& report) {
  for (const std::string& line : report.lines) PrintLine(line);
  const RunCounts& c = report.counts;
  PrintLine(FormatMessage("Dry run: %u file%s copied, %u deleted, %u renamed; %u conflict%s, %u failure%s.",
                           c.filesCopied, c.filesCopied == 1 ? "" : "s", c.filesDeleted, c.filesRenamed,
                           c.conflicts, c.conflicts == 1 ? "" : "s", c.failures, c.failures == 1 ? "" : "s"));
  std::fflush(stdout);
}

}  // namespace

int MirrovelMain(const std::string& commandLine) {
  RunReport report;
  return MirrovelMain(commandLine, report);
}

int MirrovelMain(const std::string& commandLine, RunReport& report) {
  CommandLine request;
  request.profile = commandLine;
  return MirrovelMain(request, report);
}

int MirrovelMain(const CommandLine& commandLine, RunReport& report) {
  // An empty report, the configuration's paths.
  RunState runState;
  report = RunReport{};
  report.plan = commandLine.dryRun;
  // A dry run reads through a door that keeps every change to itself and
  // answers as if it had been made, so that the plan is the run's.
  platform::DryRunFileSystem dryRun(platform::CurrentFileSystem());
  std::optional<platform::ScopedFileSystem> planOnly;
  if (commandLine.dryRun) planOnly.emplace(dryRun);
  StatusDialog status;
  const std::string windowsDir = platform::MirrovelHome();
  runState.configPath = JoinConfigPath(windowsDir, "MIRROVEL.INI");

  // The profile name and the status dialog.
  runState.profileName = commandLine.profile.empty() ? "default" : commandLine.profile;
  const win::Hwnd dialog = status.Create();

  // The settings and the one-second timer.
  ReadSettings(runState.configPath, windowsDir, runState.settings);
  report.report = runState.settings.report;
  report.alwaysWriteLog = runState.settings.alwaysWriteLog;
  report.logFile = runState.settings.logFile;
  status.SetFinishWait(runState.settings.finishWait);
  while (!win::SetTimer(dialog, kStatusClockTimer, 1000)) {
    const int answer = win::MessageBox(
        dialog, "Insufficient timer resources available.\nPlease close some other applications and try again.",
        "Mirrovel Problem", win::MB_ICONEXCLAMATION | win::MB_RETRYCANCEL);
    if (answer != win::IDRETRY) {
      win::DestroyWindow(dialog);
      return 255;
    }
  }

  // The %VAR% rule, the profile's keys.
  runState.profileName = ApplyEnvironmentRule(runState.profileName);
  win::SetDlgItemText(dialog, kStatusProfileName, runState.profileName);
  const std::vector<std::string> keys = platform::GetPrivateProfileKeys(runState.profileName, runState.configPath);

  int exitCode = 0;
  if (keys.empty()) {
    win::SendMessage(dialog, win::UM_STOPCLOCK, 0, 0);
    win::MessageBox(dialog, "Configuration or \"MIRROVEL.INI\" file\nnot found.", "Mirrovel Problem",
                    win::MB_OK | win::MB_ICONSTOP);
    win::Notice(WhatWasNotFound(runState.configPath, runState.profileName));
    exitCode = 2;
  } else {
    StatusProgress progress(status);
    for (const std::string& key : keys) {
      const std::string value =
          platform::GetPrivateProfileString(runState.profileName, key, "", 512, runState.configPath,
                                            platform::KeyMatch::Exact);
      const PairEntry entry = ParseEntry(value);
      // A leading "~" is the home directory; from here on everything sees
      // the expanded names.
      std::string leftDir = key, rightDir = entry.rightDir;
      if (entry.valid && (NamesHomeDirectory(leftDir) || NamesHomeDirectory(rightDir))) {
        const std::string home = platform::HomeDirectory();
        if (home.empty()) {
          // Taken as it stands, "~" would be a directory of that name in the
          // current directory, and the pair would be made there.
          LogRunEvent(report, progress,
                      FormatMessage("Left the pair %s=%s alone: there is no home directory for its \"~\".",
                                    key.c_str(), entry.rightDir.c_str()));
          continue;
        }
        leftDir = ExpandHomeDirectory(leftDir, home);
        rightDir = ExpandHomeDirectory(rightDir, home);
      }
      bool overlapping = false;
      if (entry.valid && PairOverlaps(leftDir, rightDir)) {
        // The same directory twice, or one inside the other: syncing it
        // would copy a tree into itself or delete what it copies.
        overlapping = true;
        Level pair;
        pair.leftPath = platform::GetFullPathName(leftDir);
        pair.rightPath = platform::GetFullPathName(rightDir);
        LogEvent(report, progress, pair,
                 FormatMessage("Directory %s and directory %s are the same or one holds the other.",
                               pair.leftPath.c_str(), pair.rightPath.c_str()));
      }
      if (!entry.valid || overlapping) {
        win::MessageBox(dialog, "MIRROVEL.INI contains an invalid entry.", "Mirrovel Problem",
                        win::MB_ICONEXCLAMATION);
        win::Notice("The entry: " + key + "=" + value);
        exitCode = 3;
        break;
      }
      PairOptions options;
      options.includeSubdirs = entry.includeSubdirs;
      options.overrideProtection = entry.overrideProtection;
      options.keepDeleted = runState.settings.keepDeleted;
      // Nobody can be asked in a dry run or without a screen; --force is the
      // user's answer given beforehand.
      options.guard = commandLine.force                            ? DeletionGuard::Force
                      : commandLine.dryRun || win::IsHeadless() ? DeletionGuard::Refuse
                                                                  : DeletionGuard::Ask;
      options.maxDelete = runState.settings.maxDelete;
      options.readAhead = runState.settings.readAhead;
      // Resolved as the pair job resolves them, against the current
      // directory the earlier pairs left.
      platform::FileLock lock;
      if (!LockPair(report, progress, windowsDir, platform::GetFullPathName(leftDir),
                    platform::GetFullPathName(rightDir), lock))
        continue;
      if (runState.settings.maxDeletePercent > 0 && options.guard != DeletionGuard::Force) {
        const DeletionPlan plan = PlanPairDeletions(leftDir, rightDir, options, runState.settings.maxDeletePercent,
                                                    progress, report);
        if (plan.stopped) {
          win::MessageBox(dialog,
                          "The Replication process was aborted.\nIt might possibly have NOT been COMPLETED.",
                          "Mirrovel Abort", win::MB_ICONEXCLAMATION);
          exitCode = 1;
          break;
        }
        if (plan.tooMany && !DeletionsConfirmed(plan, leftDir, rightDir, runState.settings.maxDeletePercent,
                                                options, progress, report))
          continue;
        // Asked and answered: the run deletes what the plan showed.
        if (plan.tooMany) options.guard = DeletionGuard::Force;
      }
      if (RunPairJob(leftDir, rightDir, options, progress, report) == 0) {
        win::MessageBox(dialog, "The Replication process was aborted.\nIt might possibly have NOT been COMPLETED.",
                        "Mirrovel Abort", win::MB_ICONEXCLAMATION);
        exitCode = 1;
        break;
      }
    }
  }

  // A signal after the last pump of the last pair still stops the run; it
  // reads as what it is.
  if (exitCode == 0 && SignalAbortPending()) status.RequestAbort();
  if (exitCode == 0 && status.AbortRequested()) {
    win::MessageBox(dialog, "The Replication process was aborted.\nIt might possibly have NOT been COMPLETED.",
                    "Mirrovel Abort", win::MB_ICONEXCLAMATION);
    exitCode = 1;
  }

  // The end of the run: Quit Now, the global log, the report window and the
  // finishing wait.
  status.RunFinished();
  win::SendMessage(dialog, win::UM_STARTCLOCK, 0, 0);
  win::SetDlgItemText(dialog, kStatusActivity, "Mirrovel waiting for quit...");
  win::SetDlgItemText(dialog, kStatusAbortButton, "&Quit Now");
  win::SetFocus(win::GetDlgItem(dialog, kStatusAbortButton));
  if (report.plan) PrintPlan(report);
  if (!report.lines.empty()) {
    if (report.alwaysWriteLog != 0 && !report.plan) WriteGlobalLog(report);
    if (report.report != 0 || report.plan) {
      win::EnableWindow(win::GetDlgItem(dialog, kStatusAbortButton), false);
      ShowReportWindow(dialog, report);
      win::EnableWindow(win::GetDlgItem(dialog, kStatusAbortButton), true);
    }
  }
  // Whatever could not be synchronised shows in the exit code, so that a
  // scheduled run is not taken for a good one.
  if (exitCode == 0 && report.counts.failures > 0) exitCode = 4;
  if (report.counts.failures > 0 && !report.plan) {
    win::Notice(FormatMessage("Mirrovel: %u item%s could not be synchronised; see the activity logs.",
                              report.counts.failures, report.counts.failures == 1 ? "" : "s"));
  }
  FinishingWait(status);
  status.Shutdown();
  // Removed and replaced files whose blocks are still being freed.
  platform::FinishReleases();
  // The store's cache holds the state files as the plan left them; they
  // must never reach the disk, nor be read by a run in this process.
  if (commandLine.dryRun) platform::ResetProfileCache();
  return exitCode;
}

}  // namespace mirrovel
