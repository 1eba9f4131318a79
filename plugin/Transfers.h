// The transfer workers behind FsGetFile, FsPutFile and FsRenMovFile.
#pragma once

namespace ext2bridge {

// Every copy is written under a temporary name beside its target and takes the target's
// name only when whole; on failure or Cancel (5, the answer of any progress report, the
// last one at 100 included) the temporary goes and the target is as it was.

/// Copies a plug-in file (or a link, as a text file of its target) to a new local file, or
/// with `replace` over an existing one: 0 done (a disk file of exactly the source's size),
/// 1 local file exists, 2 no such source, 3 read error (also a folder or device), 4 write
/// error, 5 cancelled. With `move` the source is removed after a whole copy, and a source
/// that could not be removed is refused (4) before anything is copied.
int copyOut(const char* pluginPath, const char* localPath, bool replace, bool move);
/// Copies a local file in (short path-like files optionally as a symbolic link); with
/// `replace`, over the existing entry. With `move`, a local file whose size or last-write
/// time changed while it was copied fails the copy (4, the copy removed): the caller
/// deletes the local file only after 0.
int copyIn(const char* pluginPath, const char* localPath, bool replace, bool move);
/// Whether two plug-in paths name one entry: one volume (the same drive and first sector,
/// so also two table entries that name one volume) and one inode.
bool sameEntry(const char* oldPath, const char* newPath);
/// Renames within a partition, or copies across (then removes the source when `move`);
/// with `overwrite` over the existing entry, which stays until the new one is whole.
int moveOrCopy(const char* oldPath, const char* newPath, bool move, bool overwrite);

} // namespace ext2bridge
