// Changes to volumes whose metadata is checksummed (metadata_csum, or uninit_bg's
// descriptor checksums) on the ext2 layout: folders made, files copied in (one large
// enough to reach groups whose bitmaps were never initialised), a folder grown past a
// block, a name added to and removed from a folder with a hashed index, a rename, deletes
// (one of a file sharing an attribute block). Afterwards e2fsck -fn is clean, debugfs
// reads what was written, and the Linux kernel mounts the volume with no checksum or
// ext4 complaint, reads every file back, makes and removes files of its own in the same
// folders, and leaves a volume that is clean again and that the engine reads.
//
// A checksum that fails on what a change is about to rewrite refuses the change with -5,
// marks the volume as having errors and leaves the damaged block as it was.
#include "ext2/EngineHelpers.h"
#include "ext2/Ext2Fixture.h"
#include "support/LinuxKernel.h"

#include <gtest/gtest.h>

#include <functional>
#include <ostream>
#include <string>

using namespace ext2test;
using namespace ext2bridge;

namespace {

struct ChecksummedKind {
    const char* name;
    const char* options; ///< mke2fs -t ext2 options
};

void PrintTo(const ChecksummedKind& k, std::ostream* os) { *os << k.name << " (" << k.options << ")"; }

std::string pattern(std::size_t bytes, unsigned seed) {
    std::string data(bytes, '\0');
    unsigned x = seed * 2654435761u + 1;
    for (char& c : data) {
        x = x * 1103515245u + 12345u;
        c = char(x >> 16);
    }
    return data;
}

class ChecksummedWrites : public ::testing::TestWithParam<ChecksummedKind> {
  protected:
    void makeVolume() {
        shell(dir, "mkdir -p tree/indexed tree/keep && echo kept > tree/keep/old && echo shared > tree/keep/shared-a && "
                   "echo shared > tree/keep/shared-b");
        shell(dir, "for i in $(seq 1 300); do echo $i > tree/indexed/present-entry-number-$i; done");
        image = makeDisk(dir, 32768, GetParam().options, dir.file("tree"), "ext2");
        ASSERT_FALSE(HasFailure());
        // Two files sharing one attribute block; the large folder gets its hashed index.
        shell(dir, "head -c 300 /dev/zero | tr '\\0' v > value");
        CommandResult r = image.debugfsWrite(1, {"ea_set -f " + dir.file("value") + " /keep/shared-a user.big"});
        ASSERT_EQ(r.exitCode, 0) << r.output;
        r = run("e2fsck -fyD " + quote(image.device(1)));
        ASSERT_LE(r.exitCode, 1) << r.output;
        ASSERT_NE(image.debugfs(1, "htree /indexed").output.find("Root node dump"), std::string::npos);
        expectClean(image);
    }

    TempDir dir;
    DiskImage image;
};

TEST_P(ChecksummedWrites, ChangesAreCleanAndTheKernelReadsAndExtendsThem) {
    ASSERT_NO_FATAL_FAILURE(makeVolume());
    const std::string big = pattern(9u << 20, 1), small = pattern(5000, 2);
    {
        auto fs = mounted(image);
        ASSERT_TRUE(fs->writable) << "a checksummed ext2 volume is written";
        ASSERT_EQ(fs->mkdir("/d"), 0);
        ASSERT_EQ(fs->mkdir("/d/sub"), 0);
        ASSERT_EQ(engineWrite(*fs, "/d/small", small), 0);
        ASSERT_EQ(engineWrite(*fs, "/d/big", big), 0);
        ASSERT_EQ(fs->mkdir("/many"), 0);
        for (int i = 0; i < 150; ++i)
            ASSERT_EQ(engineWrite(*fs, "/many/a-file-with-a-rather-long-name-" + std::to_string(i), std::to_string(i)), 0)
                << i;
        ASSERT_EQ(engineWrite(*fs, "/indexed/added-by-the-engine", "added"), 0);
        ASSERT_EQ(fs->unlink("/indexed/present-entry-number-7"), 0);
        ASSERT_EQ(fs->rename("/d/small", "/d/sub/moved"), 0);
        ASSERT_EQ(fs->rename("/d/sub", "/many/sub"), 0);
        ASSERT_EQ(fs->unlink("/keep/shared-a"), 0);
        ASSERT_EQ(fs->unlink("/many/a-file-with-a-rather-long-name-3"), 0);
        ASSERT_EQ(fs->finishChanges(), 0);
        EXPECT_FALSE(fs->damageNoted());
    }
    expectClean(image);
    EXPECT_EQ(debugfsContents(image, dir, "/d/big"), big);
    EXPECT_EQ(debugfsContents(image, dir, "/many/sub/moved"), small);
    EXPECT_EQ(debugfsContents(image, dir, "/indexed/added-by-the-engine"), "added");
    EXPECT_EQ(debugfsContents(image, dir, "/keep/shared-b"), "shared\n");

    if (!testsupport::kernelAvailable())
        GTEST_SKIP() << "linux.uml is not installed";
    writeFile(dir.file("big"), big);
    writeFile(dir.file("small"), small);
    const std::string script =
        "cmp d/big " + quote(dir.file("big")) + " && echo big-ok\n"
        "cmp many/sub/moved " + quote(dir.file("small")) + " && echo small-ok\n"
        "test \"$(cat indexed/added-by-the-engine)\" = added && echo added-ok\n"
        "test ! -e indexed/present-entry-number-7 && test -e indexed/present-entry-number-8 && echo lookup-ok\n"
        "test \"$(cat many/a-file-with-a-rather-long-name-149)\" = 149 && echo many-ok\n"
        "ls many | wc -l\n"
        "for i in $(seq 1 200); do echo k$i > many/kernel-$i; echo k$i > indexed/kernel-$i; done\n"
        "for i in $(seq 1 100); do rm many/kernel-$i indexed/kernel-$i; done\n"
        "mkdir d/kernel-folder && echo inside > d/kernel-folder/f\n"
        "sync; echo kernel-done\n";
    testsupport::KernelRun k = testsupport::runUnderKernel(dir, image.path(), script);
    ASSERT_TRUE(k.finished) << k.console;
    ASSERT_TRUE(k.mounted) << k.output << k.log;
    EXPECT_TRUE(k.unmounted) << k.output;
    for (const char* mark : {"big-ok", "small-ok", "added-ok", "lookup-ok", "many-ok", "kernel-done"})
        EXPECT_NE(k.output.find(mark), std::string::npos) << mark << "\n" << k.output;
    EXPECT_EQ(k.volumeTrouble(), "") << k.log;
    expectClean(image);
    auto fs = mounted(image);
    EXPECT_GT(fs->resolvePath("/many/kernel-150", false), 0);
    EXPECT_EQ(fs->resolvePath("/many/kernel-50", false), -2);
    EXPECT_GT(fs->resolvePath("/indexed/kernel-200", false), 0);
    EXPECT_EQ(debugfsContents(image, dir, "/d/kernel-folder/f"), "inside\n");
}

INSTANTIATE_TEST_SUITE_P(Kinds, ChecksummedWrites,
                         ::testing::Values(ChecksummedKind{"MetadataCsum1k", "-b 1024 -O metadata_csum"},
                                           ChecksummedKind{"MetadataCsum4k", "-b 4096 -O metadata_csum"},
                                           ChecksummedKind{"MetadataCsumInodes128", "-b 1024 -I 128 -O metadata_csum"},
                                           ChecksummedKind{"UninitBg", "-b 1024 -O uninit_bg"}),
                         [](const ::testing::TestParamInfo<ChecksummedKind>& p) { return std::string(p.param.name); });

} // namespace

namespace {

/// One kind of damage a checksum catches: what is broken and what then happens.
struct ChecksumDamage {
    const char* name;
    /// Where the damaged bytes lie on the partition (found on a mounted probe), and the
    /// change to make them: a single byte flipped.
    std::function<std::uint64_t(Ext2FileSystem&, const DiskImage&)> where;
    /// The change tried afterwards, and what it gives.
    std::function<std::int32_t(Ext2FileSystem&)> change;
    std::int32_t expected;
};

void PrintTo(const ChecksumDamage& d, std::ostream* os) { *os << d.name; }

class ChecksumDamages : public ::testing::TestWithParam<ChecksumDamage> {};

// The damaged block stays as it was (never sealed over), the volume is marked as having
// errors, and the change is refused, or (a bitmap) made in another group.
TEST_P(ChecksumDamages, TheChangeIsRefusedTheVolumeMarkedAndTheDamageLeftAlone) {
    TempDir dir;
    shell(dir, "mkdir -p tree/keep && echo kept > tree/keep/old && echo other > tree/keep/other");
    DiskImage image = makeDisk(dir, 32768, "-b 1024 -O metadata_csum", dir.file("tree"), "ext2");
    std::uint64_t at = 0;
    {
        auto probe = mounted(image);
        ASSERT_TRUE(probe->writable);
        at = GetParam().where(*probe, image);
    }
    ASSERT_GT(at, 0u);
    const std::string original = readPartition(image, at, 1);
    patchPartition(image, at, std::string(1, char(original[0] ^ 0x40)));
    const std::string damagedBlock = readPartition(image, at & ~std::uint64_t(1023), 1024);
    EXPECT_NE(image.fsck(1).exitCode, 0) << "the damage is one e2fsck sees";

    auto fs = mounted(image);
    ASSERT_TRUE(fs->writable);
    EXPECT_EQ(GetParam().change(*fs), GetParam().expected);
    (void)fs->finishChanges();
    fs.reset();
    EXPECT_EQ(readPartition(image, at & ~std::uint64_t(1023), 1024), damagedBlock);
    EXPECT_NE(image.superblockState(1) & 2, 0) << "the volume is not marked as having errors";
}

INSTANTIATE_TEST_SUITE_P(
    Kinds, ChecksumDamages,
    ::testing::Values(
        ChecksumDamage{"InodeRecord",
                       [](Ext2FileSystem& fs, const DiskImage&) {
                           return fs.recordOffset(std::uint32_t(fs.resolvePath("/keep/old", false))) + 0x20;
                       },
                       [](Ext2FileSystem& fs) { return fs.chmod("/keep/old", 0600); }, -5},
        ChecksumDamage{"FolderBlock",
                       [](Ext2FileSystem&, const DiskImage& image) {
                           return std::uint64_t(debugfsNumber(image, "bmap /keep 0")) * 1024 + 12 + 12 + 8;
                       },
                       [](Ext2FileSystem& fs) { return engineWrite(fs, "/keep/new", "new"); }, -5},
        ChecksumDamage{"AttributeBlock",
                       [](Ext2FileSystem& fs, const DiskImage& image) {
                           // An attribute block the two files share; the delete lowers its count.
                           EXPECT_EQ(image.debugfsWrite(1, {"ea_set /keep/old user.a " + std::string(200, 'v')}).exitCode, 0);
                           const std::string s = image.debugfs(1, "stat /keep/old").output;
                           const std::size_t acl = s.find("File ACL: ");
                           const std::uint64_t block = acl == std::string::npos ? 0 : std::stoull(s.substr(acl + 10));
                           EXPECT_EQ(image.debugfsWrite(1, {"sif /keep/other file_acl " + std::to_string(block),
                                                            "ea_set /keep/old user.b x"}).exitCode, 0);
                           // Its count says two users, as it must (a count below its users
                           // leaves the block alone, and the delete would not touch it).
                           patchPartition(image, block * 1024 + 4, le(2, 4));
                           return block * 1024 + 40;
                       },
                       [](Ext2FileSystem& fs) { return fs.unlink("/keep/old"); }, -5},
        ChecksumDamage{"BlockBitmap",
                       [](Ext2FileSystem& fs, const DiskImage&) { return fs.blockBitmapOf(0) * 1024 + 1000; },
                       [](Ext2FileSystem& fs) { return engineWrite(fs, "/keep/data", std::string(3000, 'd')); }, 0}),
    [](const ::testing::TestParamInfo<ChecksumDamage>& p) { return std::string(p.param.name); });

// A volume whose superblock or a descriptor fails its checksum is only read.
TEST(ChecksumMount, AFailedSuperblockOrDescriptorChecksumMountsReadOnly) {
    TempDir dir;
    shell(dir, "mkdir -p tree && echo kept > tree/old");
    struct {
        const char* what;
        std::uint64_t offset;
    } cases[] = {
        {"superblock", 1024 + offsetof(Superblock, s_volume_name)},
        {"checksum kind", 1024 + offsetof(Superblock, s_checksum_type)},
        {"descriptor", 2048 + sizeof(GroupDescriptor) / 2 + offsetof(GroupDescriptor, bg_free_inodes_count)},
    };
    for (const auto& c : cases) {
        DiskImage image = makeDisk(dir, 16384, "-b 1024 -O metadata_csum,^64bit", dir.file("tree"), "ext2");
        const std::string original = readPartition(image, c.offset, 1);
        patchPartition(image, c.offset, std::string(1, char(original[0] ^ 0x02)));
        auto fs = mounted(image);
        EXPECT_FALSE(fs->writable) << c.what;
        EXPECT_GT(fs->resolvePath("/old", false), 0) << c.what << ": the volume is still read";
        EXPECT_EQ(fs->mkdir("/new"), -30) << c.what;
    }
}

} // namespace

namespace {

// ext4 volumes stay read-only until their whole writable set is built; their 64-byte
// descriptors (high halves of every count and bitmap checksum, flex_bg placement, groups
// never initialised) are written already. Here the gate is opened by hand for changes
// that need nothing else: a folder and a small file made beside the volume's own, in a
// root folder with room. e2fsck -fn and the kernel accept the result.
TEST(Ext4Descriptors, SixtyFourByteDescriptorsAreWrittenWithTheirHighHalvesAndChecksums) {
    TempDir dir;
    shell(dir, "mkdir -p tree/keep && echo kept > tree/keep/old");
    for (const char* options : {"-b 4096 -O ^has_journal", "-b 1024 -O ^has_journal"}) {
        DiskImage image = makeDisk(dir, 65536, options, dir.file("tree"), "ext4");
        ASSERT_FALSE(HasFailure()) << options;
        {
            auto fs = mounted(image);
            ASSERT_EQ(fs->descriptorSize, 64u) << options;
            EXPECT_FALSE(fs->writable) << options << ": ext4 volumes are not written yet";
            fs->writable = true;
            ASSERT_EQ(fs->mkdir("/made"), 0) << options;
            ASSERT_EQ(engineWrite(*fs, "/made/file", std::string(70000, 'm')), 0) << options;
            ASSERT_EQ(fs->unlink("/keep/old"), 0) << options;
            ASSERT_EQ(fs->finishChanges(), 0);
            EXPECT_FALSE(fs->damageNoted());
        }
        expectClean(image);
        EXPECT_EQ(debugfsContents(image, dir, "/made/file"), std::string(70000, 'm')) << options;
        if (!testsupport::kernelAvailable())
            continue;
        testsupport::KernelRun k = testsupport::runUnderKernel(
            dir, image.path(), "test \"$(head -c 5 made/file)\" = mmmmm && echo read-ok; mkdir made/k && echo x > made/k/x");
        EXPECT_TRUE(k.finished && k.mounted && k.unmounted) << k.console;
        EXPECT_NE(k.output.find("read-ok"), std::string::npos) << k.output;
        EXPECT_EQ(k.volumeTrouble(), "") << k.log;
        expectClean(image);
    }
}

} // namespace
