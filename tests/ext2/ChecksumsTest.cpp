// Metadata checksums against volumes e2fsprogs made: every checksum of a fresh volume
// verifies (superblock, descriptors, both bitmaps, inode records, extent blocks, folder
// blocks, index nodes, attribute blocks), a changed byte inside what a checksum covers
// makes it fail, and sealing a copy whose checksum was wiped gives back the bytes
// mke2fs/e2fsck/debugfs wrote. The volumes cover both schemes (crc32c with the UUID's seed
// or an own seed, crc16 of uninit_bg), 32- and 64-byte descriptors, 1 and 4 KiB blocks and
// inode records with and without room for a checksum's high half.
#include "ext2/Ext2Fixture.h"

#include "disk/Crc32.h"
#include "ext2/BlockMap.h"
#include "ext2/Checksums.h"
#include "ext2/InodeImage.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <vector>

using namespace ext2test;
using namespace ext2bridge;

namespace {

// The check values of the CRCs: "123456789" through each.
TEST(Crc, CheckValuesOfEachPolynomial) {
    // Nine digits with no terminating zero, so the length 9 passed below is the whole array.
    const std::uint8_t text[] = {'1', '2', '3', '4', '5', '6', '7', '8', '9'};
    EXPECT_EQ(crc32(text, 9), 0xCBF43926u);
    // crc32c works on the raw running value: the caller supplies the all-ones start and inverts
    // the result. crc32 above gives its check value with neither, and crc16 starts here from 0 and
    // is compared as returned.
    EXPECT_EQ(crc32c(0xFFFFFFFFu, text, 9) ^ 0xFFFFFFFFu, 0xE3069283u);
    EXPECT_EQ(crc16(0, text, 9), 0xBB3Du); // CRC-16/ARC
    // Running updates compose: two halves give the whole.
    EXPECT_EQ(crc32c(crc32c(7, text, 4), text + 4, 5), crc32c(7, text, 9));
}

// One way of formatting the test volume. scheme is what VolumeChecksums must work out for itself
// from the resulting superblock; the test asserts it before it checks a single object.
struct Layout {
    const char* name;
    const char* options; ///< mke2fs -t ext4 options
    VolumeChecksums::Scheme scheme;
    bool newUuid = false; ///< tune2fs -U after mke2fs (the seed must stay the old one)
};

// googletest finds this overload by argument-dependent lookup and prints the layout readably when
// a test fails.
void PrintTo(const Layout& l, std::ostream* os) { *os << l.name << " (" << l.options << ")"; }

/// One checksummed object read from the volume: its bytes, how it is checked and sealed,
/// which of its bytes a checksum covers (for the corruption check), where its checksum is.
struct Checked {
    // what names the single object in failure messages, while kind is the counting key and must
    // match the strings of the expected set at the end of the test letter for letter.
    std::string what;
    std::string kind;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint8_t> entry; ///< the descriptor entry holding a bitmap's checksum
    // Both callbacks take the object's bytes first and the descriptor entry second. They hold a
    // reference to the VolumeChecksums given to collect, so a Checked must not outlive it.
    std::function<bool(const std::vector<std::uint8_t>&, const std::vector<std::uint8_t>&)> valid;
    std::function<void(std::vector<std::uint8_t>&, std::vector<std::uint8_t>&)> seal;
    // The test flips one bit here. The offset has to lie in the range the checksum covers and
    // outside the checksum field, or the corruption check would prove nothing.
    std::size_t coveredByte = 0;
    // Offset and length of each piece. A checksum split into a low and a high half has two pieces.
    std::vector<std::pair<std::size_t, std::size_t>> checksumBytes; ///< in bytes, or in entry when bitmap
    bool checksumInEntry = false;
};

class Checksums : public ::testing::TestWithParam<Layout> {
  protected:
    // Order matters: the attribute goes in before e2fsck -D rebuilds the folders, and the UUID
    // changes last, so that the checksums already stored must still hold under the new UUID.
    void makeVolume() {
        shell(dir, "mkdir -p tree/big tree/small && echo hi > tree/small/a && echo there > tree/small/b");
        // Each entry takes 32 or 36 bytes, some 14 KB for 400 names, so the folder outgrows one
        // block even at 4 KiB and e2fsck -D has reason to index it.
        shell(dir, "for i in $(seq 1 400); do echo $i > tree/big/entry-with-a-long-name-$i; done");
        // Data in every other block: more extents than the inode holds, so a tree with a leaf block.
        shell(dir, "for i in $(seq 0 2 40); do dd if=/dev/urandom of=tree/fragmented bs=4096 count=1 seek=$i "
                   "conv=notrunc status=none; done");
        // 600 hex digits are more than the spare room of a 256-byte inode record can hold, so the
        // value moves out to an attribute block, yet they fit in a 1 KiB block.
        shell(dir, "head -c 700 /dev/urandom | od -An -tx1 | tr -d ' \\n' | head -c 600 > value");
        image = makeDisk(dir, 16384, GetParam().options, dir.file("tree"), "ext4");
        ASSERT_FALSE(HasFailure());
        CommandResult r = image.debugfsWrite(1, {"ea_set -f " + dir.file("value") + " /small/a user.big"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = run("e2fsck -fyD " + quote(image.device(1)));
        // Exit code 1 means that e2fsck changed the volume, which is expected when it rewrites
        // folders; higher codes are failures.
        ASSERT_LE(r.exitCode, 1) << r.output;
        if (GetParam().newUuid) {
            r = run("tune2fs -U 01234567-89ab-cdef-0123-456789abcdef " + quote(image.device(1)));
            ASSERT_EQ(r.exitCode, 0) << r.output;
        }
        expectClean(image);
    }

    // A short or failed read is recorded as a test failure but does not stop the run; the caller
    // still gets a buffer of full block size.
    std::vector<std::uint8_t> blockBytes(Ext2FileSystem& fs, std::uint64_t block) {
        std::vector<std::uint8_t> bytes(std::size_t(fs.blockSize));
        EXPECT_EQ(fs.readBlocks(bytes.data(), block, fs.blockSize), fs.blockSize) << block;
        return bytes;
    }

    /// Everything on the volume that carries a checksum under its scheme.
    std::vector<Checked> collect(Ext2FileSystem& fs, const VolumeChecksums& c) {
        std::vector<Checked> found;
        const std::size_t bs = std::size_t(fs.blockSize);
        const bool metadata = c.metadata();

        // These bytes come from the mounted file system's superblock record, whereas the
        // descriptors below are read from the disk again.
        std::vector<std::uint8_t> super(1024);
        storeRecord(super.data(), fs.superblock);
        if (metadata)
            found.push_back({"superblock", "superblock", super, {},
                             [&c](const auto& b, const auto&) { return c.superblockValid(b.data()); },
                             [&c](auto& b, auto&) { c.sealSuperblock(b.data()); }, offsetof(Superblock, s_volume_name), {{offsetof(Superblock, s_checksum), 4}}});

        // The descriptor table as it lies on the disk, entry by entry.
        const std::uint32_t perBlock = std::uint32_t(bs) / fs.descriptorSize;
        // Kept for the loops further down, which take the group flags, the unused-inode counts and
        // the bitmap checksums from these raw entries.
        std::vector<std::vector<std::uint8_t>> entries;
        for (std::uint32_t g = 0; g < std::uint32_t(fs.groupCount); ++g) {
            // With 1 KiB blocks and 64-byte descriptors a table block holds 16 entries, so group
            // 17 would be entry 1 of table block 1.
            std::vector<std::uint8_t> table = blockBytes(fs, fs.descriptorBlock(g / perBlock));
            const std::uint8_t* at = table.data() + std::size_t(g % perBlock) * fs.descriptorSize;
            entries.emplace_back(at, at + fs.descriptorSize);
            found.push_back({"descriptor " + std::to_string(g), "descriptor", entries.back(), {},
                             [&c, g](const auto& b, const auto&) { return c.descriptorValid(g, b.data()); },
                             [&c, g](auto& b, auto&) { c.sealDescriptor(g, b.data()); }, 0, {{offsetof(GroupDescriptor, bg_checksum), 2}}});
        }
        // Under the crc16 scheme only the descriptors carry checksums, so there is nothing more to
        // collect.
        if (!metadata)
            return found;

        for (std::uint32_t g = 0; g < std::uint32_t(fs.groupCount); ++g) {
            const std::uint16_t flags = loadLe16(entries[g].data() + offsetof(GroupDescriptor, bg_flags));
            const std::uint32_t blockBits = fs.blocksPerGroup, inodeBits = fs.inodesPerGroup;
            // Used only as a yes or no: 32-byte descriptors have no fields for the high halves, so
            // just the low 16 bits of a bitmap's checksum are stored.
            const std::size_t wide = fs.descriptorSize >= 64 ? 2 : 0;
            // A group flagged this way has no initialised bitmap on the disk, so its block must
            // not be checked.
            if (!(flags & groupBlocksUninit)) {
                // The byte to corrupt is the last one the bitmap uses: 8192 blocks per group give
                // 8192 / 8 - 1 = 1023. This catches a checksum that stops too early.
                Checked k{"block bitmap " + std::to_string(g), "block bitmap", blockBytes(fs, fs.blockBitmapOf(g)),
                          entries[g],
                          [&c, blockBits](const auto& b, const auto& e) { return c.blockBitmapValid(e.data(), b.data(), blockBits); },
                          [&c, blockBits](auto& b, auto& e) { c.sealBlockBitmap(e.data(), b.data(), blockBits); },
                          blockBits / 8 - 1, {{offsetof(GroupDescriptor, bg_block_bitmap_csum_lo), 2}}, true};
                if (wide)
                    k.checksumBytes.push_back({offsetof(GroupDescriptor, bg_block_bitmap_csum_hi), 2});
                found.push_back(k);
            }
            if (!(flags & groupInodesUninit)) {
                // An inode bitmap usually fills only part of its block, and the checksum covers
                // only that part: with 2048 inodes per group the last covered byte is 255, and a
                // change at 256 would go unnoticed.
                Checked k{"inode bitmap " + std::to_string(g), "inode bitmap", blockBytes(fs, fs.inodeBitmapOf(g)),
                          entries[g],
                          [&c, inodeBits](const auto& b, const auto& e) { return c.inodeBitmapValid(e.data(), b.data(), inodeBits); },
                          [&c, inodeBits](auto& b, auto& e) { c.sealInodeBitmap(e.data(), b.data(), inodeBits); },
                          inodeBits / 8 - 1, {{offsetof(GroupDescriptor, bg_inode_bitmap_csum_lo), 2}}, true};
                if (wide)
                    k.checksumBytes.push_back({offsetof(GroupDescriptor, bg_inode_bitmap_csum_hi), 2});
                found.push_back(k);
            }
        }

        // Every inode in use, and the blocks of each: extent nodes, folder blocks, index
        // nodes, the attribute block.
        const std::uint32_t recordSize = fs.inodeSize();
        for (std::uint32_t number = 1; number <= fs.inodesCount; ++number) {
            const std::uint32_t g = fs.groupOfInode(number);
            const std::uint32_t index = (number - 1) % fs.inodesPerGroup;
            const std::uint16_t flags = loadLe16(entries[g].data() + offsetof(GroupDescriptor, bg_flags));
            // bg_itable_unused counts the records at the end of the group's table that were not
            // set up. With 2048 inodes per group and 2000 unused, indexes 0 to 47 are looked at
            // and 48 onwards skipped.
            if ((flags & groupInodesUninit) || index >= fs.inodesPerGroup - loadLe16(entries[g].data() + offsetof(GroupDescriptor, bg_itable_unused)))
                continue;
            std::unique_ptr<InodeImage> inode = fs.readInode(number);
            // No links means a deleted or free inode, except among the first eleven numbers, where
            // only a zero mode rules the record out.
            if (!inode || (inode->rec.i_links_count.get() == 0 && number > 11) || inode->rec.i_mode.get() == 0)
                continue;
            // The on-disk record is put together again from its two parts, the fixed 128 bytes and
            // whatever follows them, because the checksum runs over the whole record.
            std::vector<std::uint8_t> record(recordSize);
            storeRecord(record.data(), inode->rec);
            std::copy(inode->extra.begin(), inode->extra.end(), record.begin() + 128);
            Checked k{"inode " + std::to_string(number), "inode", record, {},
                      [&c, number](const auto& b, const auto&) { return c.inodeValid(number, b.data()); },
                      [&c, number](auto& b, auto&) { c.sealInode(number, b.data()); }, offsetof(InodeRecord, i_mtime), {{offsetof(InodeRecord, l_i_checksum_lo), 2}}};
            // The 16-bit value at 128 says how many extra bytes are in use. The high half occupies
            // bytes 2 and 3 of that area, so it exists only from 4 up. The size test comes first
            // because a 128-byte record ends before this offset.
            if (recordSize > 128 && loadLe16(record.data() + 128) >= 4)
                k.checksumBytes.push_back({128 + offsetof(InodeExtra, i_checksum_hi), 2});
            found.push_back(k);

            // Extent, folder and index blocks are all seeded with their owner's number and
            // generation, so a block copied from another inode fails. Attribute blocks can be
            // shared between inodes and are checked by their own block number instead.
            const std::uint32_t seed = c.inodeSeed(number, inode->rec.i_generation.get());
            // This comes before the skip below, so an inode without mapped blocks still has its
            // attribute block checked. Offset 0x20 is the first byte after the block's header.
            if (const std::uint32_t acl = inode->rec.i_file_acl.get(); acl != 0)
                found.push_back({"attribute block of " + std::to_string(number), "attribute block",
                                 blockBytes(fs, acl), {},
                                 [&c, acl](const auto& b, const auto&) { return c.attributeBlockValid(acl, b.data()); },
                                 [&c, acl](auto& b, auto&) { c.sealAttributeBlock(acl, b.data()); }, 0x20, {{offsetof(XattrBlockHeader, h_checksum), 4}}});
            if (number == 7 || number == 8 || !fs.holdsBlockNumbers(*inode))
                continue; // the resize inode's and the journal's blocks are their own
            const bool folder = inode->type() == modeDirectory;
            const bool indexed = folder && (inode->rec.i_flags.get() & indexedDirectoryFlag);
            auto map = makeBlockMap(fs, *inode, number, false);
            if (!map)
                continue;
            // The callback receives runs of consecutive blocks; mapBlock tells the nodes of the
            // map itself from the blocks holding the inode's content. A result other than 0 means
            // the walk failed.
            EXPECT_EQ(map->visit([&](std::uint64_t first, std::uint64_t count, bool mapBlock) {
                for (std::uint64_t b = first; b < first + count; ++b) {
                    std::vector<std::uint8_t> bytes = blockBytes(fs, b);
                    const std::string where = std::to_string(b) + " of inode " + std::to_string(number);
                    if (mapBlock && !(inode->rec.i_flags.get() & extentsFlag))
                        continue; // indirect blocks (the resize inode's) carry no checksum
                    if (mapBlock) {
                        // The checksum follows the last possible extent, not the last one used:
                        // byte 4 holds the node's capacity. At 1 KiB that is 84 entries, so the
                        // tail lies at 12 + 84 * 12 = 1020, the block's last four bytes.
                        const std::size_t tail = 12 + std::size_t(loadLe16(bytes.data() + 4)) * 12;
                        found.push_back({"extent block " + where, "extent block", bytes, {},
                                         [&c, seed](const auto& x, const auto&) { return c.extentBlockValid(seed, x.data()); },
                                         [&c, seed](auto& x, auto&) { EXPECT_TRUE(c.sealExtentBlock(seed, x.data())); },
                                         12, {{tail, 4}}});
                        continue;
                    }
                    // File contents carry no checksum; only folder blocks go further.
                    if (!folder)
                        continue;
                    // An indexed folder mixes index nodes with ordinary leaf blocks, so the
                    // block's content decides, not the folder's flag alone.
                    if (indexed && c.isIndexNode(bytes.data())) {
                        // An inner node starts with an empty entry whose inode number is 0, and
                        // its table begins at 8. The root starts with the real entries for . and
                        // .. (12 bytes each) and 8 bytes of index information, which puts the
                        // table at 32.
                        const std::size_t countAt = loadLe32(bytes.data()) == 0 ? 8 : 32;
                        // The value read is the table's capacity. A 1 KiB root has room for 123
                        // entries, so its tail starts at 32 + 123 * 8 = 1016 and the checksum sits
                        // 4 bytes later, at 1020.
                        const std::size_t tail = countAt + std::size_t(loadLe16(bytes.data() + countAt)) * 8;
                        found.push_back({"index node " + where, "index node", bytes, {},
                                         [&c, seed](const auto& x, const auto&) { return c.indexNodeValid(seed, x.data()); },
                                         [&c, seed](auto& x, auto&) { EXPECT_TRUE(c.sealIndexNode(seed, x.data())); },
                                         countAt + 4, {{tail + 4, 4}}});
                    } else {
                        EXPECT_TRUE(c.hasFolderTail(bytes.data())) << where;
                        // Offset 8 is the first byte of the first entry's name. The checksum is
                        // the last field of the tail that closes the block.
                        found.push_back({"folder block " + where, "folder block", bytes, {},
                                         [&c, seed](const auto& x, const auto&) { return c.folderBlockValid(seed, x.data()); },
                                         [&c, seed](auto& x, auto&) { EXPECT_TRUE(c.sealFolderBlock(seed, x.data())); },
                                         8, {{bs - 4, 4}}});
                    }
                }
            }), 0) << number;
        }
        return found;
    }

    TempDir dir;
    DiskImage image;
};

TEST_P(Checksums, EveryChecksumOfAFreshVolumeVerifiesFailsOnAChangedByteAndSealsBack) {
    // An ASSERT inside makeVolume only returns from makeVolume; this wrapper ends the test as
    // well.
    ASSERT_NO_FATAL_FAILURE(makeVolume());
    auto fs = mounted(image);
    const VolumeChecksums c(fs->superblock, std::uint32_t(fs->blockSize), fs->descriptorSize, fs->inodeSize());
    ASSERT_EQ(c.scheme(), GetParam().scheme);
    // The seed normally derives from the UUID. After tune2fs -U it must differ from what the new
    // UUID would give, since the stored checksums were made with the old one.
    if (GetParam().newUuid) {
        EXPECT_NE(c.seed(), crc32c(0xFFFFFFFFu, fs->superblock.s_uuid, 16)) << "the seed must be the volume's own";
    }

    // The entries refer to c, which is declared earlier and therefore destroyed later.
    std::vector<Checked> found = collect(*fs, c);
    std::map<std::string, int> kinds;
    for (Checked& k : found) {
        ++kinds[k.kind];
        EXPECT_TRUE(k.valid(k.bytes, k.entry)) << k.what;

        std::vector<std::uint8_t> changed = k.bytes;
        changed[k.coveredByte] ^= 0x10;
        EXPECT_FALSE(k.valid(changed, k.entry)) << k.what << ": a changed byte " << k.coveredByte << " passes";

        std::vector<std::uint8_t> wiped = k.bytes, wipedEntry = k.entry;
        std::vector<std::uint8_t>& holder = k.checksumInEntry ? wipedEntry : wiped;
        // XOR with a nonzero value changes each checksum byte whatever it held; clearing the bytes
        // would leave those that were already zero correct.
        for (auto [at, n] : k.checksumBytes)
            for (std::size_t i = 0; i < n; ++i)
                holder[at + i] ^= 0xA5;
        EXPECT_FALSE(k.valid(wiped, wipedEntry)) << k.what << ": a wrong checksum passes";
        // Sealing must restore exactly the checksum bytes. Comparing both whole buffers afterwards
        // also shows that it wrote nowhere else.
        k.seal(wiped, wipedEntry);
        EXPECT_EQ(wiped, k.bytes) << k.what << ": sealing gives other bytes";
        EXPECT_EQ(wipedEntry, k.entry) << k.what << ": sealing gives another descriptor";
    }
    // Every kind the scheme checksums was met at least once.
    std::set<std::string> expected = {"descriptor"};
    if (c.metadata())
        expected = {"superblock", "descriptor",   "block bitmap", "inode bitmap",
                    "inode",      "extent block", "folder block", "index node", "attribute block"};
    // Without this count the test would pass for a kind that collect did not find. Looking up a
    // missing kind inserts it with 0, which fails here.
    for (const std::string& kind : expected)
        EXPECT_GT(kinds[kind], 0) << "no " << kind << " on the volume";
}

// Each name becomes part of the test's name, so it must be unique and consist of letters, digits
// or underscores. The two crc16 rows switch metadata_csum off explicitly, because it would
// otherwise take precedence over uninit_bg.
INSTANTIATE_TEST_SUITE_P(
    Layouts, Checksums,
    ::testing::Values(Layout{"Defaults", "-b 4096", VolumeChecksums::Scheme::metadataCrc32c},
                      Layout{"Blocks1k", "-b 1024", VolumeChecksums::Scheme::metadataCrc32c},
                      Layout{"No64bit", "-b 4096 -O ^64bit", VolumeChecksums::Scheme::metadataCrc32c},
                      Layout{"Inodes128", "-b 1024 -I 128", VolumeChecksums::Scheme::metadataCrc32c},
                      Layout{"OwnSeed", "-b 4096 -O metadata_csum_seed", VolumeChecksums::Scheme::metadataCrc32c, true},
                      Layout{"UninitBg", "-b 1024 -O ^metadata_csum,uninit_bg,^64bit", VolumeChecksums::Scheme::groupCrc16},
                      Layout{"UninitBg64", "-b 4096 -O ^metadata_csum,uninit_bg,64bit", VolumeChecksums::Scheme::groupCrc16}),
    [](const ::testing::TestParamInfo<Layout>& p) { return std::string(p.param.name); });

} // namespace
