// Inline data: an inode with the inline-data flag keeps its whole content inside its own
// record, the first 60 bytes in i_block and the rest as the value of the extended
// attribute "system.data" in the inode's extra space (after i_extra_isize). That space is
// disk input like any other: the attribute list is walked only inside the record, every
// entry and value must lie within it, and the walk ends at the first entry that does not.
// An i_size beyond the bytes the inode holds is allowed: the rest of the file is zeros.
#include "ext2/Ext2FileSystem.h"

#include <algorithm>
#include <cstring>

namespace ext2bridge {

namespace {

constexpr char dataName[] = "data";
constexpr std::size_t dataNameLength = sizeof dataName - 1;

/// The value of system.data inside the extra bytes of a record (bytes 128 on), or false
/// when the attribute area is damaged. No attribute (or no area) is an empty value.
bool findDataValue(const std::vector<std::uint8_t>& extra, const std::uint8_t*& value, std::size_t& size) {
    value = nullptr;
    size = 0;
    if (extra.size() < 2)
        return true;
    const std::size_t extraSize = loadLe16(extra.data());
    if (extraSize % 4 != 0 || extraSize > extra.size())
        return false;
    if (extraSize + 4 > extra.size())
        return true; // no room for attributes
    if (loadLe32(&extra[extraSize]) != xattrMagic)
        return true;
    const std::size_t first = extraSize + 4; // value offsets count from the first entry
    const std::size_t end = extra.size();
    for (std::size_t at = first; at + 4 <= end && loadLe32(&extra[at]) != 0;) {
        if (at + sizeof(XattrEntry) > end)
            return false;
        const XattrEntry e = loadRecord<XattrEntry>(&extra[at]);
        const std::size_t entryEnd = at + ((sizeof(XattrEntry) + e.e_name_len + 3) & ~std::size_t(3));
        if (entryEnd > end)
            return false;
        if (e.e_name_index == xattrIndexSystem && e.e_name_len == dataNameLength &&
            std::memcmp(&extra[at + sizeof(XattrEntry)], dataName, dataNameLength) == 0) {
            const std::size_t offset = e.e_value_offs.get(), length = e.e_value_size.get();
            // A value kept in an inode of its own is no inline data.
            if (e.e_value_inum.get() != 0 || offset > end - first || length > end - first - offset)
                return false;
            value = &extra[first + offset];
            size = length;
            return true;
        }
        at = entryEnd;
    }
    return true;
}

} // namespace

std::int32_t Ext2FileSystem::readInlineData(const InodeImage& record, std::vector<std::uint8_t>& data) const {
    data.clear();
    const std::uint8_t* value = nullptr;
    std::size_t valueSize = 0;
    if (!findDataValue(record.extra, value, valueSize))
        return -err::io;
    // Bytes up to i_size beyond what the inode holds read as zeros, as Linux reads them.
    const std::uint64_t size = std::min<std::uint64_t>(fileSize(record), blockAreaBytes + valueSize);
    if (size == 0)
        return 0;
    data.resize(std::size_t(size));
    const std::size_t head = std::min<std::size_t>(data.size(), blockAreaBytes);
    std::memcpy(data.data(), record.blockArea(), head);
    if (data.size() > head)
        std::memcpy(data.data() + head, value, data.size() - head);
    return 0;
}

bool splitInlineFolder(const std::vector<std::uint8_t>& data, InlineFolder& folder) {
    constexpr std::size_t parentBytes = 4;
    if (data.size() < parentBytes)
        return false;
    folder.parent = loadLe32(data.data());
    const std::size_t blockPart = std::min<std::size_t>(data.size(), blockAreaBytes);
    folder.chains[0] = {parentBytes, blockPart - parentBytes};
    folder.chains[1] = {blockPart, data.size() - blockPart};
    return true;
}

} // namespace ext2bridge
