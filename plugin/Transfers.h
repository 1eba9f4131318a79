// The transfer workers behind FsGetFile, FsPutFile and FsRenMovFile.
#pragma once

namespace ext2bridge {

/// Copies a plug-in file (or a link, as a text file of its target) to a new local file.
int copyOut(const char* pluginPath, const char* localPath);
/// Copies a local file in (short path-like files optionally as a symbolic link).
int copyIn(const char* pluginPath, const char* localPath);
/// Renames within a partition, or copies across (then removes the source when `move`).
int moveOrCopy(const char* oldPath, const char* newPath, bool move);

} // namespace ext2bridge
