// Names in casefold folders (ext4's casefold feature, encoding utf8): two names are the
// same when their case-folded canonical decompositions are, as Linux compares them.
#pragma once

#include <cstddef>
#include <string>

namespace ext2bridge {

/// The case-folded canonical decomposition of a UTF-8 name (full case folding, then
/// canonical decomposition and ordering), as UTF-8. false for bytes that are no valid
/// UTF-8: such a name is compared by its bytes.
bool foldName(const char* name, std::size_t length, std::string& folded);

/// The version of Unicode the folding follows.
const char* foldingUnicodeVersion();

} // namespace ext2bridge
