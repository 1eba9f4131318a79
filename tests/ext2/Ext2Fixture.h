// Shared helpers of the ext2 engine tests: a one-partition test disk built from a tree,
// an Ext2FileSystem over that partition through FileBlockDevice, and raw byte patches of
// the image for damage cases.
#pragma once

#include "ext2/Ext2FileSystem.h"
#include "support/FileBlockDevice.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <string>

namespace ext2test {

using namespace testsupport;
using ext2bridge::Ext2FileSystem;

/// A test disk with one partition of `fsType` made from `tree` (may be empty).
inline DiskImage makeDisk(const TempDir& dir, std::uint64_t sizeKiB, const std::string& mkfsOptions,
                          const std::string& tree = "", const std::string& fsType = "ext2") {
    PartitionSpec slot;
    slot.sizeKiB = sizeKiB;
    slot.mkfsOptions = mkfsOptions;
    slot.fsType = fsType;
    slot.populateFrom = tree;
    return DiskImage::create(dir.file("disk.img"), {slot});
}

inline std::uint64_t partitionOffset(const DiskImage& image) { return image.startSector(1) * 512; }

/// A volume that ends its change (finishChanges) before it goes, as the plug-in ends every
/// request: the volume itself never writes from its destructor.
struct EndChanges {
    void operator()(Ext2FileSystem* fs) const {
        if (fs)
            (void)fs->finishChanges();
        delete fs;
    }
};
using Volume = std::unique_ptr<Ext2FileSystem, EndChanges>;

/// An unmounted volume over partition 1; `device` (optional) receives the device.
inline Volume volumeOf(const DiskImage& image, FileBlockDevice** device = nullptr) {
    auto dev = std::make_unique<FileBlockDevice>(image.path(), partitionOffset(image), image.sectorCount(1) * 512);
    EXPECT_TRUE(dev->ok());
    if (device)
        *device = dev.get();
    return Volume(new Ext2FileSystem(std::move(dev)));
}

/// A mounted volume over partition 1 (the test fails when mount does).
inline Volume mounted(const DiskImage& image, FileBlockDevice** device = nullptr) {
    auto fs = volumeOf(image, device);
    EXPECT_EQ(fs->mount(), 0);
    return fs;
}

/// Bytes of the partition at `offset`.
inline std::string readPartition(const DiskImage& image, std::uint64_t offset, std::size_t length) {
    std::ifstream in(image.path(), std::ios::binary);
    in.seekg(std::streamoff(partitionOffset(image) + offset));
    std::string bytes(length, '\0');
    in.read(bytes.data(), std::streamsize(length));
    return bytes;
}

/// Overwrites bytes of the partition at `offset`.
inline void patchPartition(const DiskImage& image, std::uint64_t offset, const std::string& bytes) {
    std::fstream out(image.path(), std::ios::binary | std::ios::in | std::ios::out);
    out.seekp(std::streamoff(partitionOffset(image) + offset));
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

/// Little-endian value of `width` bytes.
inline std::string le(std::uint64_t value, int width) {
    std::string bytes;
    for (int i = 0; i < width; ++i)
        bytes += char(value >> 8 * i);
    return bytes;
}

/// Runs `command` in a shell inside `dir` and expects it to succeed.
inline void shell(const TempDir& dir, const std::string& command) {
    CommandResult r = run("cd " + quote(dir.path()) + " && " + command);
    ASSERT_EQ(r.exitCode, 0) << command << "\n" << r.output;
}

/// The number debugfs prints for `request` (e.g. "bmap /f 3"), -1 when none. The banner
/// goes to stderr, so it may come before or after the answer.
inline long long debugfsNumber(const DiskImage& image, const std::string& request) {
    CommandResult r = image.debugfs(1, request);
    std::size_t start = 0;
    while (start < r.output.size()) {
        std::size_t end = r.output.find('\n', start);
        if (end == std::string::npos)
            end = r.output.size();
        std::string line = r.output.substr(start, end - start);
        std::size_t banner = line.find("debugfs ");
        if (banner != std::string::npos)
            line = line.substr(0, banner);
        if (!line.empty() && line[0] >= '0' && line[0] <= '9')
            return std::stoll(line);
        start = end + 1;
    }
    return -1;
}

/// e2fsck -fn of partition 1 is clean.
inline void expectClean(const DiskImage& image) {
    CommandResult r = image.fsck(1);
    EXPECT_EQ(r.exitCode, 0) << r.output;
}

} // namespace ext2test
