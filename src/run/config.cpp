#include "run/config.h"

#include <algorithm>
#include <cctype>
#include <vector>

#include "platform/fs.h"
#include "platform/system.h"
#include "store/profile.h"

namespace mirrovel {

std::string JoinConfigPath(const std::string& dir, const std::string& name) {
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

void ReadSettings(const std::string& configPath, const std::string& windowsDir, Settings& settings) {
  using platform::GetPrivateProfileInt;
  settings.keepDeleted = GetPrivateProfileInt("General", "KeepDeleted", 99, configPath);
  settings.finishWait =
      static_cast<uint8_t>(static_cast<unsigned>(GetPrivateProfileInt("General", "FinishWait", 5, configPath)) & 0xFFu);
  settings.report = GetPrivateProfileInt("General", "Report", 0, configPath);
  settings.alwaysWriteLog = GetPrivateProfileInt("General", "AlwaysWriteLog", 0, configPath);
  // A negative limit, or one that is no number, reads as none.
  settings.maxDelete = static_cast<uint32_t>(std::max(0, GetPrivateProfileInt("General", "MaxDelete", 0, configPath)));
  settings.maxDeletePercent =
      static_cast<uint32_t>(std::max(0, GetPrivateProfileInt("General", "MaxDeletePercent", 0, configPath)));
  // The environment overrides the file, to compare a run with and without
  // read-ahead, or to turn it off for a file system that dislikes parallel
  // access without editing MIRROVEL.INI.
  settings.readAhead = GetPrivateProfileInt("General", "ReadAhead", 1, configPath) != 0;
  const auto readAhead = platform::GetEnvironmentVariable("MIRROVEL_READAHEAD");
  if (readAhead && (*readAhead == "0" || *readAhead == "1")) settings.readAhead = *readAhead == "1";
  const std::string defaultLog = JoinConfigPath(windowsDir, "MIRROVEL.LOG");
  settings.logFile = platform::GetPrivateProfileString("General", "LogFile", defaultLog, 260, configPath);
}

std::string ApplyEnvironmentRule(const std::string& name) {
  const size_t first = name.find('%');
  if (first == std::string::npos) return name;
  const size_t last = name.rfind('%');
  if (last == first) return name;
  std::string var = name.substr(first + 1, last - first - 1);
  if (var.empty()) return name;  // two adjacent signs: nothing between them
  for (char& c : var) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  auto value = platform::GetEnvironmentVariable(var);
  if (!value || value->empty() || value->size() > 255) return name;
  return *value;
}

bool NamesHomeDirectory(const std::string& dir) {
  return !dir.empty() && dir[0] == '~' && (dir.size() == 1 || dir[1] == '/');
}

std::string ExpandHomeDirectory(const std::string& dir, const std::string& home) {
  if (!NamesHomeDirectory(dir)) return dir;
  std::string expanded = home;
  // "/home/u/" and "~/x" make "/home/u/x"; a home of "/" stays the root.
  while (expanded.size() > 1 && expanded.back() == '/') expanded.pop_back();
  if (dir.size() == 1) return expanded;
  if (expanded == "/") expanded.clear();
  return expanded + dir.substr(1);
}

bool PairOverlaps(const std::string& left, const std::string& right) {
  std::string a = platform::CanonicalPath(left);
  std::string b = platform::CanonicalPath(right);
  while (a.size() > 1 && a.back() == '/') a.pop_back();
  while (b.size() > 1 && b.back() == '/') b.pop_back();
  if (a == b) return true;
  auto inside = [](const std::string& inner, const std::string& outer) {
    if (outer == "/") return true;
    return inner.size() > outer.size() && inner.compare(0, outer.size(), outer) == 0 && inner[outer.size()] == '/';
  };
  if (inside(a, b) || inside(b, a)) return true;
  // A top that is itself a bind mount of a directory below the other (or
  // above it) is found where the mounts say the two really are.
  platform::FileSystemPlace placeA, placeB;
  if (platform::PlaceOnFileSystem(a, placeA) && platform::PlaceOnFileSystem(b, placeB) &&
      placeA.device == placeB.device &&
      (placeA.path == placeB.path || inside(placeA.path, placeB.path) || inside(placeB.path, placeA.path)))
    return true;
  // Names do not tell a bind mount from the directory it shows: one top
  // reached below the other through such a mount is caught only by the
  // directories themselves. A top that does not exist yet cannot hold the
  // other; it lies inside it when the other is among its ancestors.
  bool leftExists = false, rightExists = false;
  const std::vector<platform::DirectoryIdentity> leftChain = platform::DirectoryAncestry(left, leftExists);
  const std::vector<platform::DirectoryIdentity> rightChain = platform::DirectoryAncestry(right, rightExists);
  auto holds = [](const std::vector<platform::DirectoryIdentity>& chain, const platform::DirectoryIdentity& id) {
    return std::find(chain.begin(), chain.end(), id) != chain.end();
  };
  return (leftExists && !leftChain.empty() && holds(rightChain, leftChain.front())) ||
         (rightExists && !rightChain.empty() && holds(leftChain, rightChain.front()));
}

PairEntry ParseEntry(const std::string& value) {
  PairEntry entry;
  bool haveRight = false;
  size_t pos = 0;
  while (pos <= value.size()) {
    size_t comma = value.find(',', pos);
    if (comma == std::string::npos) comma = value.size();
    std::string piece = value.substr(pos, comma - pos);
    pos = comma + 1;
    if (piece.empty()) {
      if (comma == value.size()) break;
      continue;  // two commas in a row, or a comma at either end
    }
    if (!haveRight) {
      entry.rightDir = piece;  // unchanged, blanks included
      haveRight = true;
    } else {
      size_t i = 0;
      while (i < piece.size() && piece[i] == ' ') ++i;
      if (i == piece.size()) return PairEntry{};  // blanks only
      const char c = piece[i];
      if (c == 'S' || c == 's') {
        entry.includeSubdirs = true;
      } else if (c == 'A' || c == 'a') {
        entry.overrideProtection = true;
      } else {
        return PairEntry{};
      }
    }
    if (comma == value.size()) break;
  }
  entry.valid = haveRight;
  if (!entry.valid) return PairEntry{};
  return entry;
}

}  // namespace mirrovel
