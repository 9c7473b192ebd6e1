// How the work of a run reports what it does and learns whether to go on:
// the status dialog in a run, a NullProgress in tests. The engine, the file
// operations and the state layer see only this.
#pragma once

#include <cstdint>
#include <string>

namespace mirrovel {

// The two boxes that show the directories at work.
enum class DirectoryBox { Left, Right };
inline DirectoryBox OtherBox(DirectoryBox box) {
  return box == DirectoryBox::Left ? DirectoryBox::Right : DirectoryBox::Left;
}

// A question the work puts to the user, as a message box shows it.
struct Question {
  // YesNo has No as its default button.
  enum class Buttons { Ok, RetryCancel, YesNo };
  enum class Icon { Error, Exclamation };
  std::string text;
  std::string caption;
  Buttons buttons = Buttons::Ok;
  Icon icon = Icon::Error;
  bool foreground = false;  // brought to the front over other programs
};
enum class Answer { Ok, Retry, Cancel, Yes, No };

class Progress {
 public:
  virtual ~Progress() = default;
  // Gives the user a moment (one pending message of the status dialog, a
  // signal received) and tells whether the run is to stop.
  virtual bool Cancelled() = 0;
  // Whether the run is to stop, without that moment.
  virtual bool CancelRequested() const = 0;
  // Stops the run without asking: the work found it cannot go on.
  virtual void Cancel() = 0;
  // What the run is doing now.
  virtual void WorkingOn(const std::string& activity) = 0;
  virtual void ShowDirectory(DirectoryBox box, const std::string& path) = 0;
  // The run's totals after one more file copied, block of bytes copied,
  // file deleted or directory done.
  virtual void FileCopied(uint32_t filesCopied) = 0;
  virtual void BytesCopied(uint32_t bytesCopied) = 0;
  virtual void FileDeleted(uint32_t filesDeleted) = 0;
  virtual void DirectoryDone(uint32_t directoriesDone) = 0;
  virtual Answer Ask(const Question& question) = 0;
  // A pair is done (or stopped): its work is over, and these are the
  // run's exact totals so far.
  virtual void PairEnded(uint32_t filesCopied, uint32_t filesDeleted) = 0;
};

// Shows nothing, answers every question with `answer`, and is cancelled
// only once Cancel was called.
class NullProgress : public Progress {
 public:
  explicit NullProgress(Answer answer = Answer::Cancel) : answer_(answer) {}
  bool Cancelled() override { return cancelled_; }
  bool CancelRequested() const override { return cancelled_; }
  void Cancel() override { cancelled_ = true; }
  void WorkingOn(const std::string&) override {}
  void ShowDirectory(DirectoryBox, const std::string&) override {}
  void FileCopied(uint32_t) override {}
  void BytesCopied(uint32_t) override {}
  void FileDeleted(uint32_t) override {}
  void DirectoryDone(uint32_t) override {}
  Answer Ask(const Question&) override { return answer_; }
  void PairEnded(uint32_t, uint32_t) override {}

 private:
  Answer answer_;
  bool cancelled_ = false;
};

}  // namespace mirrovel
