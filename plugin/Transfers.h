// The transfer workers behind FsGetFile, FsPutFile and FsRenMovFile.
#pragma once

namespace ext2bridge {

/// Copies a plug-in file (or a link, as a text file of its target) to a new local file, or
/// with `replace` over an existing one (written aside, renamed over it when whole):
/// 0 done (a disk file of exactly the source's size), 1 local file exists, 2 no such
/// source, 3 read error (also a folder or device), 4 write error.
int copyOut(const char* pluginPath, const char* localPath, bool replace);
/// Copies a local file in (short path-like files optionally as a symbolic link); with
/// `replace`, over the existing entry (written aside, renamed over it when whole).
int copyIn(const char* pluginPath, const char* localPath, bool replace);
/// Whether two plug-in paths name one entry: one volume (the same drive and first sector,
/// so also two table entries that name one volume) and one inode.
bool sameEntry(const char* oldPath, const char* newPath);
/// Renames within a partition, or copies across (then removes the source when `move`).
int moveOrCopy(const char* oldPath, const char* newPath, bool move);

} // namespace ext2bridge
