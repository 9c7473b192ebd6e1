// Copying and deleting single files under the ReadOnly and System rules.
#pragma once

#include <string>

namespace mirrovel {

// Copies source over target with its times, permission bits and attributes
// (plus Archive). The target is written to a temporary file beside it and
// renamed over it only when complete, so a failure leaves the old target as
// it was. True when the copy completed.
bool CopyOneFile(const std::string& source, const std::string& target);

// Deletes one file unless System or ReadOnly protects it (without option A).
// True when the file went.
bool DeleteOneFile(const std::string& path);

// True when both files can be read and hold the same bytes.
bool FilesHaveSameContent(const std::string& a, const std::string& b);

// Test hook: the next `times` requests for the copy buffer fail, as under a
// memory shortage.
void SimulateCopyBufferShortage(int times);

}  // namespace mirrovel
