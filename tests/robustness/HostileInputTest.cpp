// Hostile host input: every exported function is called with over-long paths (300, 600 and
// 5000 characters), every separator form, names of 255 and 256 bytes, ".." and "."
// components, empty and NUL-only paths, bad drive and partition names. Each path sits in
// a buffer of exactly its size (the host's 260 bytes where the host gives those) followed
// by guard bytes, and every output record is guarded too: nothing may be written past a
// buffer (ASan sees heap overruns, the guards catch writes inside our own allocations),
// invalid requests return their failure codes, and both partitions stay e2fsck-clean.
#include "disk/MappedDrive.h"
#include "plugin/HostApi.h"
#include "robustness/RobustnessSupport.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

using namespace robustness;
using namespace ext2bridge;
using testsupport::DiskImage;
using testsupport::PartitionSpec;
using testsupport::TempDir;

namespace {

// A nonzero fill, so that even a single stray terminator written past a buffer changes a guard
// byte.
constexpr std::uint8_t guard = 0xCD;
constexpr std::size_t guardBytes = 64;

/// A NUL-terminated text in a buffer of max(capacity, size) bytes followed by guards.
class GuardedText {
public:
    GuardedText(const std::string& text, std::size_t capacity = 0) {
        // The default capacity gives the tightest fit: the five characters of \hda1 take six
        // bytes, and the guards start at index 6. A text longer than the capacity still gets its
        // full length, so 5000 characters with capacity 260 take 5001 bytes.
        size_ = std::max(capacity, text.size() + 1);
        // The order matters: guards go everywhere first, then the usable part is zeroed, then the
        // text is laid over it. The copy leaves out the terminator, which comes from the zeroed
        // bytes.
        bytes_.assign(size_ + guardBytes, guard);
        std::memset(bytes_.data(), 0, size_);
        std::memcpy(bytes_.data(), text.data(), text.size());
    }
    char* data() { return reinterpret_cast<char*>(bytes_.data()); }
    bool intact() const {
        // Only the bytes from size_ on are compared, so a call may rewrite the text inside its own
        // buffer without failing the check.
        for (std::size_t i = size_; i < bytes_.size(); ++i)
            if (bytes_[i] != guard)
                return false;
        return true;
    }

private:
    std::size_t size_;
    std::vector<std::uint8_t> bytes_;
};

/// A find-data record with guards on both sides.
struct GuardedFindData {
    std::uint8_t before[guardBytes];
    host::FindData data;
    std::uint8_t after[guardBytes];
    GuardedFindData() {
        std::memset(before, guard, sizeof before);
        std::memset(after, guard, sizeof after);
        // A zeroed record has an empty, terminated name, so intact() also holds when a failed call
        // leaves the record untouched.
        std::memset(&data, 0, sizeof data);
    }
    bool intact() const {
        for (std::size_t i = 0; i < guardBytes; ++i)
            if (before[i] != guard || after[i] != guard)
                return false;
        // Beyond the guards, the name must end inside its own field; a name filling the field to
        // its last byte counts as damage.
        return std::memchr(data.fileName, 0, sizeof data.fileName) != nullptr;
    }
};

std::vector<std::string> hostilePaths() {
    // The fill letters are used as markers: plainlyInvalid() looks for 256 times 'b', and the
    // removal loop of ChangesRefuseWhatCannotExist picks paths by runs of 'a' or 'c'. Changing a
    // letter here changes what those tests assert.
    const std::string a255(255, 'a'), a256(256, 'b');
    std::vector<std::string> paths = {
        "", "\\", "\\\\", "/", "\\hd", "\\hda", "\\hda0", "\\hda5", "\\hda9\\x", "\\hdi1", "\\hdz1", "\\HDA1",
        "\\hda1", "\\hda1\\", "/hda1/keep", "\\hda1/keep\\sub", "\\\\hda1\\\\keep", "hda1\\keep",
        "\\hda1\\\\\\keep\\\\\\", "\\hda1\\.", "\\hda1\\..", "\\hda1\\.\\keep", "\\hda1\\..\\..\\keep",
        "\\hda1\\keep\\..\\..\\..\\hello", "\\hda1\\keep\\sub\\..\\..\\..\\..\\..", "\\hda1\\hello\\",
        "\\hda1\\hello\\x", "\\hda1\\fast\\", "\\hda1\\l1\\c.txt", "\\hda1\\ ", "\\hda1\\\x01\x7f\xff",
        "\\hda1\\" + a255, "\\hda1\\" + a256, "\\hda1\\keep\\" + a255, "\\hda1\\keep\\" + a256,
        "\\hda1\\" + std::string(300 - 6, 'c'), "\\hda1\\" + std::string(600 - 6, 'd'),
        "\\hda1\\" + std::string(5000 - 6, 'e'), "\\hda1\\" + a255 + "\\" + a255 + "\\x",
        "\\hda3\\x", "\\hdb1\\x", "\\hda1:\\x", "\\hda12\\x"};
    // Each round adds 8 characters that lead back to where they started: 5 + 87 * 8 = 701. The
    // path names the partition's root, yet is longer than the 519 characters plainlyInvalid()
    // allows.
    std::string deep = "\\hda1";
    while (deep.size() < 700)
        deep += "\\keep\\..";
    paths.push_back(deep);
    return paths;
}

/// Paths every changing request must refuse: nothing could be created or removed there.
bool plainlyInvalid(const std::string& p) {
    // The module's text fields hold 519 characters; a name holds 255 bytes.
    if (p.size() > 519 || p.find(std::string(256, 'b')) != std::string::npos)
        return true;
    // These are compared whole, so \hda1 is refused here while \hda1\keep is not.
    for (const char* bad : {"", "\\", "\\\\", "/", "\\hd", "\\hda", "\\hda0", "\\hda5", "\\hda9\\x", "\\hdi1",
                            "\\hdz1", "\\hda1", "\\hda1\\", "\\hda1\\.", "\\hda1\\..", "\\hda3\\x", "\\hdb1\\x"})
        if (p == bad)
            return true;
    return false;
}

class RobustnessHostileInput : public ::testing::Test {
protected:
    void SetUp() override {
        FsInit(5, &noProgress, nullptr, &answerNo);
        tree = dir.file("tree");
        makeTree(tree);
        image = DiskImage::create(dir.file("disk.img"),
                                  {PartitionSpec{1024, "83", "-b 1024 -I 128 -N 128", tree},
                                   PartitionSpec{512, "83", "-b 1024 -N 32", ""}, PartitionSpec{256, "7", "", "", false}});
        local = dir.file("local.txt");
        testsupport::writeFile(local, "a local file\n");
        // Taken before any request runs; TearDown compares against it to show that requests aimed
        // at the first partition never reached the second.
        secondListing = image.debugfs(2, "ls -l /").output;
    }
    // Runs after the test body has ended, so the body's MappedDrive is already gone when the image
    // is checked, even if an ASSERT cut the test short.
    void TearDown() override {
        EXPECT_EQ(image.fsck(1).exitCode, 0) << image.fsck(1).output;
        EXPECT_EQ(image.fsck(2).exitCode, 0) << image.fsck(2).output;
        EXPECT_EQ(image.debugfs(2, "ls -l /").output, secondListing) << "the other partition changed";
    }
    // Declared first and therefore destroyed last, after the image whose file lies in it.
    TempDir dir;
    std::string tree, local, secondListing;
    DiskImage image;
};

TEST_F(RobustnessHostileInput, ListingsStayInsideTheirRecords) {
    ext2bridge::disktest::MappedDrive drive(0, image.path());
    for (const std::string& p : hostilePaths()) {
        GuardedText path(p, 260);
        GuardedFindData first;
        void* handle = FsFindFirst(path.data(), &first.data);
        EXPECT_TRUE(path.intact()) << p.substr(0, 80);
        EXPECT_TRUE(first.intact()) << p.substr(0, 80);
        // Narrower than plainlyInvalid(): paths such as \hda1 are refused for changes, but nothing
        // here demands that listing them fails.
        if (p.size() > 519 || p.find(std::string(256, 'b')) != std::string::npos) {
            EXPECT_EQ(handle, reinterpret_cast<void*>(-1)) << p.substr(0, 80);
        }
        if (handle == reinterpret_cast<void*>(-1))
            continue;
        // The bound keeps a listing that never ends from hanging the test.
        for (int i = 0; i < 1000; ++i) {
            GuardedFindData next;
            if (FsFindNext(handle, &next.data) != 1)
                break;
            ASSERT_TRUE(next.intact()) << p.substr(0, 80);
        }
        EXPECT_EQ(FsFindClose(handle), 0);
    }
    // None of these values came from FsFindFirst. Both calls must answer 0 and leave the record's
    // guards alone.
    for (std::intptr_t h : {0, 1, -1}) {
        GuardedFindData d;
        EXPECT_EQ(FsFindNext(reinterpret_cast<void*>(h), &d.data), 0);
        EXPECT_EQ(FsFindClose(reinterpret_cast<void*>(h)), 0);
        EXPECT_TRUE(d.intact());
    }
}

TEST_F(RobustnessHostileInput, RootNameFitsEveryBuffer) {
    for (int length = 1; length <= 40; ++length) {
        // The empty text needs one byte, so the buffer is exactly as long as the length passed on.
        // At length 1 there is room for the terminator alone, and the name must come back empty.
        GuardedText name("", std::size_t(length));
        FsGetDefRootName(name.data(), length);
        EXPECT_TRUE(name.intact()) << length;
        EXPECT_LT(std::strlen(name.data()), std::size_t(length));
    }
}

TEST_F(RobustnessHostileInput, TransfersRefuseWhatCannotExist) {
    ext2bridge::disktest::MappedDrive drive(0, image.path());
    // A single name of 600 characters is beyond the 255 bytes Linux file systems allow, so this
    // local file can be neither opened nor made.
    std::string longLocal = dir.path() + "/" + std::string(600, 'L');
    for (const std::string& p : hostilePaths()) {
        const std::string shown = p.substr(0, 80);
        {
            GuardedText remote(p), target(dir.file("out.bin"));
            int rc = FsGetFile(remote.data(), target.data(), 0, nullptr);
            EXPECT_TRUE(remote.intact() && target.intact()) << shown;
            if (plainlyInvalid(p)) {
                EXPECT_NE(rc, 0) << shown;
            }
            // A successful download would leave this file behind, and the next path would then
            // meet an existing target.
            std::remove(dir.file("out.bin").c_str());
        }
        {
            // The result is not asserted here; the point is that two long texts together overrun
            // neither buffer.
            GuardedText remote(p), target(longLocal);
            FsGetFile(remote.data(), target.data(), 0, nullptr);
            EXPECT_TRUE(remote.intact() && target.intact()) << shown;
        }
        {
            GuardedText source(local), remote(p);
            int rc = FsPutFile(source.data(), remote.data(), 0);
            EXPECT_TRUE(source.intact() && remote.intact()) << shown;
            if (plainlyInvalid(p)) {
                EXPECT_NE(rc, 0) << shown;
            }
        }
        {
            GuardedText source(longLocal), remote(p);
            EXPECT_NE(FsPutFile(source.data(), remote.data(), 0), 0) << shown;
            EXPECT_TRUE(source.intact() && remote.intact()) << shown;
        }
        // Each path is tried as the source of a rename and then as its target, with a known name
        // on the other side.
        for (bool forward : {true, false}) {
            GuardedText from(forward ? p : "\\hda1\\old.txt"), to(forward ? "\\hda1\\renamed.txt" : p);
            int rc = FsRenMovFile(from.data(), to.data(), 1, 0, nullptr);
            EXPECT_TRUE(from.intact() && to.intact()) << shown;
            if (plainlyInvalid(p)) {
                EXPECT_NE(rc, 0) << shown << (forward ? " as source" : " as target");
            }
            if (rc == 0 && !forward) { // put it back for the next path
                GuardedText back(p), home("\\hda1\\old.txt");
                FsRenMovFile(back.data(), home.data(), 1, 0, nullptr);
            }
            // Undoing this keeps the tree whole, for example when the source was \hda1\keep, and
            // frees renamed.txt for the next path.
            if (rc == 0 && forward) {
                GuardedText back("\\hda1\\renamed.txt"), home(p);
                FsRenMovFile(back.data(), home.data(), 1, 0, nullptr);
            }
        }
        // Checking after each path names the one that did the damage, and the ASSERT stops before
        // later paths run on a broken volume.
        auto fsck = image.fsck(1);
        ASSERT_EQ(fsck.exitCode, 0) << "after the transfers with " << shown << ":\n" << fsck.output;
    }
}

TEST_F(RobustnessHostileInput, ChangesRefuseWhatCannotExist) {
    ext2bridge::disktest::MappedDrive drive(0, image.path());
    for (const std::string& p : hostilePaths()) {
        const std::string shown = p.substr(0, 80);
        {
            GuardedText path(p);
            int rc = FsMkDir(path.data());
            EXPECT_TRUE(path.intact()) << shown;
            // Folder requests answer 1 for success and 0 for refusal, the reverse of the
            // transfers, where 0 is success.
            if (plainlyInvalid(p)) {
                EXPECT_EQ(rc, 0) << shown;
            }
            // Taking the new folder away again gives every path the same starting tree and leaves
            // nothing behind for the removal loop below.
            if (rc == 1) {
                GuardedText again(p);
                EXPECT_EQ(FsRemoveDir(again.data()), 1) << shown;
            }
        }
        for (const char* verb : {"open", "chmod 777", "chmod ", "chmod 99999999999999", "chmod -1", "nonsense", ""}) {
            GuardedText path(p, 260), command(verb);
            FsExecuteFile(nullptr, path.data(), command.data());
            EXPECT_TRUE(path.intact() && command.intact()) << shown << " " << verb;
            // Should the call rewrite the path, it must still end inside its buffer: 260 bytes, or
            // 5001 for the longest path.
            EXPECT_NE(std::memchr(path.data(), 0, std::max<std::size_t>(260, p.size() + 1)), nullptr);
        }
        auto fsck = image.fsck(1);
        ASSERT_EQ(fsck.exitCode, 0) << "after the changes with " << shown << ":\n" << fsck.output;
    }
    // Removing: only plainly invalid paths and paths that exist nowhere (the tree must stay).
    for (const std::string& p : hostilePaths()) {
        // Skips paths that may name real entries, such as /hda1/keep. The runs of 'a' and 'c'
        // match nothing in the tree, since folders made under those names above were removed at
        // once.
        if (!plainlyInvalid(p) && p.find("aaaa") == std::string::npos && p.find("cccc") == std::string::npos)
            continue;
        GuardedText path(p);
        EXPECT_EQ(FsDeleteFile(path.data()), 0) << p.substr(0, 80);
        EXPECT_TRUE(path.intact()) << p.substr(0, 80);
    }
    EXPECT_NE(image.debugfs(1, "cat /hello").output.find("hello"), std::string::npos);
}

} // namespace

namespace {

// A trailing separator after the name of an existing file is not a new name: no request
// may enter a second entry of that name.
struct TrailingCase {
    const char* name;
    int request; ///< 0 copy in, 1 rename a file, 2 make a folder, 3 rename a folder
    const char* path;
};

// GoogleTest finds this by argument lookup and prints the case name instead of the raw bytes of
// the struct.
void PrintTo(const TrailingCase& value, std::ostream* os) { *os << value.name; }

class RobustnessTrailingSeparator : public ::testing::TestWithParam<TrailingCase> {};

TEST_P(RobustnessTrailingSeparator, NeverDuplicatesAName) {
    const TrailingCase& c = GetParam();
    FsInit(5, &noProgress, nullptr, &answerNo);
    TempDir dir;
    std::string tree = dir.file("tree");
    makeTree(tree);
    DiskImage image = DiskImage::create(dir.file("disk.img"), {PartitionSpec{1024, "83", "-b 1024 -I 128 -N 128", tree}});
    std::string local = dir.file("local.txt");
    testsupport::writeFile(local, std::string(3000, 'q'));
    ext2bridge::disktest::MappedDrive drive(0, image.path());
    // Only a folder rename starts from keep; the file rename uses old.txt. localName serves
    // request 0 alone.
    GuardedText target(c.path), source(c.request == 3 ? "\\hda1\\keep" : "\\hda1\\old.txt"), localName(local);
    int rc = 0;
    // Refusal reads differently by request: nonzero for copies and renames, 0 for making a folder.
    switch (c.request) {
    case 0:
        rc = FsPutFile(localName.data(), target.data(), 0);
        EXPECT_NE(rc, 0);
        break;
    case 1:
    case 3:
        rc = FsRenMovFile(source.data(), target.data(), 1, 0, nullptr);
        EXPECT_NE(rc, 0);
        break;
    case 2:
        rc = FsMkDir(target.data());
        EXPECT_EQ(rc, 0);
        break;
    }
    // The result code alone would not show a second entry of the same name; e2fsck reports
    // duplicate entries within a folder.
    auto fsck = image.fsck(1);
    EXPECT_EQ(fsck.exitCode, 0) << c.path << " (result " << rc << "):\n" << fsck.output;
    // The local file holds only 'q', so finding this text shows that hello was not overwritten by
    // a copy.
    EXPECT_EQ(image.debugfs(1, "cat /hello").output.find("hello\n") != std::string::npos, true);
}

INSTANTIATE_TEST_SUITE_P(Requests, RobustnessTrailingSeparator,
                         ::testing::Values(TrailingCase{"copy_in", 0, "\\hda1\\hello\\"},
                                           TrailingCase{"rename_file", 1, "\\hda1\\hello\\"},
                                           TrailingCase{"mkdir", 2, "\\hda1\\hello\\"},
                                           TrailingCase{"rename_folder", 3, "\\hda1\\hello\\"},
                                           TrailingCase{"copy_in_doubled", 0, "\\hda1\\hello\\\\"},
                                           TrailingCase{"rename_into_file", 1, "\\hda1\\hello\\x"}),
                         [](const ::testing::TestParamInfo<TrailingCase>& param) {
                             // Becomes the suffix of the test's name, so case names must be unique
                             // and use only letters, digits and underscores.
                             return std::string(param.param.name);
                         });

} // namespace
