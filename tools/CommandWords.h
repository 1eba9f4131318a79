// One line of `fshost batch` split into words the way a POSIX shell splits a command:
// blanks separate words; '...' keeps everything literally; "..." keeps everything but
// lets a backslash escape " \ $ and `; outside quotes a backslash escapes the next
// character. A host path is therefore written '\hda1\etc' or /hda1/etc.
#pragma once

#include <string>
#include <vector>

namespace fshost {

/// The words of `line`; false (with `why` set) for an unterminated quote or a trailing
/// backslash. An empty or blank line gives no words.
bool splitCommandWords(const std::string& line, std::vector<std::string>& words, std::string& why);

} // namespace fshost
