// Path operations on names as bytes, and what the walk knows of the pair and
// the level it works on.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/progress.h"

namespace mirrovel {

// "dir/name", with no doubled separator when dir already ends in "/".
inline std::string JoinPath(const std::string& directory, const std::string& name) {
  if (!directory.empty() && directory.back() == '/') return directory + name;
  return directory + "/" + name;
}
// The same into `out`, reusing its storage.
inline void JoinPathInto(std::string& out, const std::string& directory, const std::string& name) {
  out.assign(directory);
  if (directory.empty() || directory.back() != '/') out.push_back('/');
  out.append(name);
}
// Cuts at the last "/"; the root stays "/".
inline std::string CutLastComponent(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return path;
  if (slash == 0) return "/";
  return path.substr(0, slash);
}

// `name` made absolute against `currentDirectory` (absolute itself), with
// "." and ".." components and doubled separators removed by the text alone
// (no link is looked at); a trailing "/" is kept. Empty for an empty name.
inline std::string LexicalFullPath(const std::string& currentDirectory, const std::string& name) {
  if (name.empty()) return std::string();
  const std::string joined = name[0] == '/' ? name : currentDirectory + "/" + name;
  std::vector<std::string_view> parts;
  std::string_view rest(joined);
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    const std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (!parts.empty()) parts.pop_back();
      continue;
    }
    parts.push_back(part);
  }
  std::string result;
  result.reserve(joined.size());
  for (const std::string_view part : parts) {
    result += '/';
    result += part;
  }
  if (result.empty()) return "/";
  if (name.back() == '/') result += '/';
  return result;
}

// What a run does when a pair would carry over the loss of a whole side
// (every entry recorded at its top gone on one side) or of more files than
// MaxDeletePercent allows: ask the user (a run on the screen), leave the
// pair alone (headless, and a dry run, whose plan says so), or go ahead
// (--force).
enum class DeletionGuard { Ask, Refuse, Force };

// The options of the pair in progress.
struct PairOptions {
  bool includeSubdirs = false;      // option S
  bool overrideProtection = false;  // option A
  int32_t keepDeleted = 99;         // days a deletion mark is kept
  DeletionGuard guard = DeletionGuard::Refuse;
  // MaxDelete: files a run may delete, 0 for no limit. Once the run's count
  // of deleted files reaches it, every further deletion is refused.
  uint32_t maxDelete = 0;
  // Bytes a copy hands the kernel per call (0: every copy goes through the
  // program's reads and writes). Reflinks and copies on a server are made
  // call by call, so calls are large; an abort waits for the call under
  // way, which for 8 MiB is about a quarter of a second where a slow disk
  // (30 MB/s) holds the writes back, and much less where it does not.
  uint32_t kernelCopyChunk = 8u << 20;
  // ReadAhead: the walk tells the door which directories it lists next, so
  // that their listings can be read in parallel meanwhile.
  bool readAhead = true;
};

// The two sides of a pair, so that one function serves a step and its
// mirror.
enum class Side { Left, Right };
inline Side Other(Side side) { return side == Side::Left ? Side::Right : Side::Left; }

// The two directories the walk works on, with their state files, their
// identities and the entry at work, and which status box shows which side.
struct Level {
  std::string leftPath;
  std::string rightPath;
  std::string leftState;
  std::string rightState;
  std::string leftFile;
  std::string rightFile;
  // The two directories' identities: each is the section the other's state
  // file keeps for it.
  std::string leftId;
  std::string rightId;
  DirectoryBox leftBox = DirectoryBox::Left;
  DirectoryBox rightBox = DirectoryBox::Right;
  // The pair's two tops, where a side found emptied is not followed.
  bool pairTop = false;

  std::string& PathOn(Side side) { return side == Side::Left ? leftPath : rightPath; }
  const std::string& PathOn(Side side) const { return side == Side::Left ? leftPath : rightPath; }
  const std::string& FileOn(Side side) const { return side == Side::Left ? leftFile : rightFile; }
  DirectoryBox BoxOn(Side side) const { return side == Side::Left ? leftBox : rightBox; }
};

}  // namespace mirrovel
