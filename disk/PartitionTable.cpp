// Sector 0 of a drive and its four primary entries. Every call reads the drive again;
// nothing is cached and nothing is ever written to sector 0.
#include "disk/PartitionTable.h"

#include "disk/BlockDevice.h"
#include "platform/Platform.h"

#include <cstdio>
#include <cstring>

namespace ext2bridge {

void formatDrivePath(int drive, char *out, std::size_t outSize) {
    if (outSize == 0)
        return;
    std::snprintf(out, outSize, "\\\\.\\PhysicalDrive%d", drive);
}

std::uint32_t readBootSector(int drive, std::uint8_t *buffer) {
    // A short read must not leave bytes of an earlier call looking like a table.
    std::memset(buffer, 0, sectorBytes);
    char path[32];
    formatDrivePath(drive, path, sizeof path);
    // Reading only, shared both ways, so the drive may be held open by a DiskDevice at
    // the same time.
    platform::Handle h = platform::createFile(path, platform::accessRead, platform::shareRead | platform::shareWrite,
                                              platform::openExisting, platform::attributeNormal);
    if (h == platform::invalidHandle) {
        std::uint32_t code = platform::getLastError();
        return code ? code : platform::errorInvalidHandle;
    }
    // The drive moves whole sectors of its own size into an aligned buffer; the table is
    // in the first 512 bytes. A fresh handle stands at byte 0; any successful read
    // counts, however short.
    AlignedBytes sector(platform::driveSectorSize(h));
    std::uint32_t done = 0;
    if (!sector.data() || !platform::readFile(h, sector.data(), std::uint32_t(sector.size()), &done)) {
        std::uint32_t code = sector.data() ? platform::getLastError() : platform::errorInvalidHandle;
        platform::closeHandle(h);
        return code ? code : platform::errorInvalidHandle;
    }
    std::memcpy(buffer, sector.data(), sectorBytes);
    platform::closeHandle(h);
    return 0;
}

std::unique_ptr<PartitionTable> copyPartitionTable(const std::uint8_t *sector0) {
    if (sector0[510] != 0x55 || sector0[511] != 0xAA)
        return nullptr;
    return std::make_unique<PartitionTable>(loadRecord<PartitionTable>(sector0 + partitionTableOffset));
}

void releasePartitionTable(std::unique_ptr<PartitionTable> table) {
    table.reset();
}

} // namespace ext2bridge
