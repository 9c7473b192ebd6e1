// The profile-file reader and writer (MIRROVEL.INI, the state files), by a
// round-trip property: whatever bytes a file holds, what the reader makes of
// them (sections, keys, values) is what it reads again after the writer has
// written it back, both as the writer's text and key by key through
// WritePrivateProfileString and a flush. And the writer's text is a fixed
// point: written and read once more, it is the same text.
#include <fcntl.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "store/profile.h"

namespace {

using Entries = std::vector<std::pair<std::string, std::string>>;
using Model = std::vector<std::pair<std::string, Entries>>;

const std::string& ScratchDir() {
  static const std::string dir = [] {
    const char* shm = "/dev/shm";
    std::string base = access(shm, W_OK) == 0 ? shm : "/tmp";
    std::string templ = base + "/mirrovel-ini-fuzz.XXXXXX";
    if (mkdtemp(templ.data()) == nullptr) std::abort();
    return templ;
  }();
  return dir;
}

void WriteBytes(const std::string& path, const void* data, size_t size) {
  const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  const char* p = static_cast<const char*>(data);
  while (size > 0) {
    const ssize_t n = write(fd, p, size);
    if (n <= 0) std::abort();
    p += n;
    size -= static_cast<size_t>(n);
  }
  close(fd);
}

Model Read(const std::string& path) {
  Model model;
  for (const std::string& section : platform::GetPrivateProfileSections(path)) {
    Entries entries;
    for (const std::string& key : platform::GetPrivateProfileKeys(section, path)) {
      // A key that reads as either default would be one the listing made up.
      const std::string value =
          platform::GetPrivateProfileString(section, key, "a", std::string::npos, path, platform::KeyMatch::Exact);
      if (value == "a" && platform::GetPrivateProfileString(section, key, "b", std::string::npos, path,
                                                             platform::KeyMatch::Exact) == "b") {
        std::fprintf(stderr, "listed key not found by its own name\n");
        std::abort();
      }
      entries.emplace_back(key, value);
    }
    model.emplace_back(section, std::move(entries));
  }
  return model;
}

void Expect(bool ok, const char* what) {
  if (ok) return;
  std::fprintf(stderr, "round trip broken: %s\n", what);
  std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string& dir = ScratchDir();
  const std::string input = dir + "/input.ini";
  const std::string viaText = dir + "/text.ini";
  const std::string viaWriter = dir + "/writer.ini";

  platform::ResetProfileCache();
  WriteBytes(input, data, size);
  unlink(viaWriter.c_str());
  const Model first = Read(input);

  // The writer's text, read as a file.
  const std::string text = platform::SerializeProfileForTest(input);
  WriteBytes(viaText, text.data(), text.size());
  platform::ResetProfileCache();
  Expect(Read(viaText) == first, "text written back reads differently");
  Expect(platform::SerializeProfileForTest(viaText) == text, "the writer's text is no fixed point");

  // Key by key through the writer, flushed to disk. A section without keys
  // cannot be made this way, so those are left out of the comparison.
  Model expected;
  for (const auto& [section, entries] : first) {
    if (entries.empty()) continue;
    for (const auto& [key, value] : entries)
      platform::WritePrivateProfileString(section, key, value, viaWriter, platform::KeyMatch::Exact);
    expected.emplace_back(section, entries);
  }
  if (!platform::FlushProfile(viaWriter)) Expect(expected.empty(), "flush failed");
  platform::ResetProfileCache();
  Expect(Read(viaWriter) == expected, "keys written one by one read differently");

  // Lookups that ignore case find the first key of a case-folded group, and
  // the value read that way is that key's value.
  for (const auto& [section, entries] : first) {
    for (const auto& [key, value] : entries) {
      const std::string folded = platform::GetPrivateProfileString(section, key, "", std::string::npos, input,
                                                                   platform::KeyMatch::IgnoreCase);
      bool found = false;
      for (const auto& [k, v] : entries) {
        if (k.size() != key.size()) continue;
        bool same = true;
        for (size_t i = 0; i < k.size() && same; ++i) {
          auto f = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
          same = f(k[i]) == f(key[i]);
        }
        if (same) {
          found = v == folded;
          break;
        }
      }
      Expect(found, "a case-blind lookup found no first key of its group");
    }
  }
  platform::ResetProfileCache();
  return 0;
}
