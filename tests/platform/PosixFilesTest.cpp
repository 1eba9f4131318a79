// The POSIX stand-in for the Win32 file calls: dispositions and their error numbers,
// drive paths resolved through the drive table, drive handles that cannot grow the
// medium, and injected drive faults.
#include "platform/Platform.h"
#include "platform/posix/DriveMap.h"
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <cstring>

#include <string>

namespace platform {
namespace {

// Checks local files and raw drives through the same calls: createFile tells them apart by the
// path, and the handle it returns then serves reads, writes, seeks and the close, with
// getLastError giving the reason for a failure. The drive fixture puts a small image file behind
// drive 4, so a test can write through a drive handle and read the result back as a plain file.
// The drive table and the fault settings belong to the process, not to a handle, so the fixture
// sets them before each test and clears them afterwards.
constexpr std::uint32_t readWrite = accessRead | accessWrite;
constexpr std::uint32_t shareBoth = shareRead | shareWrite;

Handle open(const std::string &path, std::uint32_t disposition, std::uint32_t access = readWrite) {
    return createFile(path.c_str(), access, shareBoth, disposition, attributeNormal);
}

struct OpenCase {
    const char *name;
    const char *path; ///< below the test's folder; "existing" exists, "folder" is a folder
    std::uint32_t disposition;
    std::uint32_t error; ///< 0: the open succeeds
};

class PosixCreateFile : public ::testing::TestWithParam<OpenCase> {};

// Each case gets a fresh folder holding one 12-byte file and one subfolder, so a case that empties
// or creates a file can't affect the next.
TEST_P(PosixCreateFile, DispositionsAndTheirErrors) {
    testsupport::TempDir dir;
    testsupport::writeFile(dir.file("existing"), "old contents");
    testsupport::run("mkdir " + testsupport::quote(dir.file("folder")));
    const OpenCase &c = GetParam();
    // A value no case expects: a matching error below must then come from the failed open and not
    // from an earlier call.
    setLastError(12345);
    Handle h = open(dir.file(c.path), c.disposition);
    if (c.error) {
        EXPECT_EQ(h, invalidHandle);
        EXPECT_EQ(getLastError(), c.error);
        return;
    }
    ASSERT_NE(h, invalidHandle) << getLastError();
    // Starts at a wrong value, so the check below passes only if the call really stores the size.
    std::uint64_t size = 99;
    EXPECT_TRUE(getFileSize(h, &size));
    // Only openExisting keeps the 12 bytes of "old contents"; createNew starts empty and
    // createAlways truncates what was there.
    EXPECT_EQ(size, c.disposition == openExisting ? 12u : 0u);
    EXPECT_TRUE(closeHandle(h));
}

// A missing last component gives errorFileNotFound, while a missing folder on the way, or a file
// used as a folder, gives errorPathNotFound. The "nofolder" of these paths is never made.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixCreateFile,
    ::testing::Values(OpenCase{"OpenExisting", "existing", openExisting, 0},
                      OpenCase{"OpenMissingFile", "missing", openExisting, errorFileNotFound},
                      OpenCase{"OpenInMissingFolder", "nofolder/missing", openExisting, errorPathNotFound},
                      OpenCase{"OpenThroughAFile", "existing/below", openExisting, errorPathNotFound},
                      OpenCase{"OpenAFolder", "folder", openExisting, errorAccessDenied},
                      OpenCase{"CreateNew", "fresh", createNew, 0},
                      OpenCase{"CreateNewOverExisting", "existing", createNew, errorFileExists},
                      OpenCase{"CreateNewInMissingFolder", "nofolder/fresh", createNew, errorPathNotFound},
                      OpenCase{"CreateAlwaysEmpties", "existing", createAlways, 0},
                      OpenCase{"CreateAlwaysFresh", "fresh", createAlways, 0},
                      OpenCase{"CreateAlwaysInMissingFolder", "nofolder/fresh", createAlways,
                               errorPathNotFound},
                      OpenCase{"UnknownDisposition", "existing", 9, 87}),
    [](const ::testing::TestParamInfo<OpenCase> &p) { return std::string(p.param.name); });

TEST(PosixFiles, TransfersTimesAndDeletion) {
    testsupport::TempDir dir;
    std::string path = dir.file("f");
    Handle h = open(path, createNew);
    ASSERT_NE(h, invalidHandle);
    std::uint32_t done = 0;
    ASSERT_TRUE(writeFile(h, "0123456789", 10, &done));
    EXPECT_EQ(done, 10u);
    std::int64_t at = -1;
    // The third argument picks the origin: 0 the start, 1 the current position, 2 the end.
    ASSERT_TRUE(setFilePointer(h, 4, 0, &at));
    EXPECT_EQ(at, 4);
    char buf[16] = {};
    // From offset 4 of 10 bytes only 6 remain, so asking for 16 is a short read that still
    // succeeds. The zeroed buffer ends the string for the comparison below.
    ASSERT_TRUE(readFile(h, buf, 16, &done));
    EXPECT_EQ(done, 6u);
    EXPECT_STREQ(buf, "456789");
    ASSERT_TRUE(readFile(h, buf, 16, &done)); // end of file: success, nothing read
    EXPECT_EQ(done, 0u);
    // 11 back from the end of a 10-byte file would be offset -1, so the seek is refused.
    EXPECT_FALSE(setFilePointer(h, -11, 2, &at));
    EXPECT_EQ(getLastError(), 131u);

    // Write time set and read back; 2001-09-09 01:46:40.5 UTC.
    FileTime when{};
    // FILETIME counts 100 ns units from 1601, which is 11644473600 seconds before the Unix epoch;
    // the last term adds the half second.
    std::uint64_t units = (1000000000ULL + 11644473600ULL) * 10000000ULL + 5000000ULL;
    when.low = std::uint32_t(units);
    when.high = std::uint32_t(units >> 32);
    // Null pointers leave the creation and access times out of the call; only the write time is
    // given.
    ASSERT_TRUE(setFileTime(h, nullptr, nullptr, &when));
    FileTime write{}, access{};
    ASSERT_TRUE(getFileTime(h, nullptr, &access, &write));
    EXPECT_EQ(write.low, when.low);
    EXPECT_EQ(write.high, when.high);
    // An independent look at the file: stat prints whole seconds, so the half second drops out.
    EXPECT_EQ(testsupport::run("stat -c %Y " + testsupport::quote(path)).output, "1000000000\n");
    EXPECT_TRUE(closeHandle(h));
    // A closed handle stays invalid: a second close and a read both report errorInvalidHandle.
    EXPECT_FALSE(closeHandle(h));
    EXPECT_EQ(getLastError(), errorInvalidHandle);
    EXPECT_FALSE(readFile(h, buf, 1, &done));
    EXPECT_EQ(getLastError(), errorInvalidHandle);

    // Reading a handle opened for writing only is refused as Win32 refuses it.
    h = open(path, openExisting, accessWrite);
    ASSERT_NE(h, invalidHandle);
    EXPECT_FALSE(readFile(h, buf, 1, &done));
    EXPECT_EQ(getLastError(), errorAccessDenied);
    closeHandle(h);

    EXPECT_TRUE(deleteFile(path.c_str()));
    EXPECT_FALSE(deleteFile(path.c_str()));
    EXPECT_EQ(getLastError(), errorFileNotFound);
    // Deletion tells a missing file from a missing folder just as opening does, and refuses to
    // remove a folder.
    EXPECT_FALSE(deleteFile(dir.file("none/f").c_str()));
    EXPECT_EQ(getLastError(), errorPathNotFound);
    EXPECT_FALSE(deleteFile(dir.path().c_str()));
    EXPECT_EQ(getLastError(), errorAccessDenied);
}

/// Maps drive 4 to a 4-sector image for one test.
class PosixDrive : public ::testing::Test {
  protected:
    // The image must exist before a test opens the drive; it is 2048 bytes, four sectors of 512.
    // Clearing the faults also restarts the access counts.
    void SetUp() override {
        image = dir.file("drive.img");
        testsupport::writeFile(image, std::string(4 * 512, 'd'));
        ASSERT_TRUE(mapDrive(4, image.c_str()));
        setDriveFaults(FaultKind::off, 0);
    }
    // Runs before the temporary folder is removed with the fixture's members, so the table never
    // keeps a path to a deleted image for the next test.
    void TearDown() override {
        mapDrive(4, nullptr);
        setDriveFaults(FaultKind::off, 0);
    }
    Handle openDrive(int n) { return open("\\\\.\\PhysicalDrive" + std::to_string(n), openExisting); }

    testsupport::TempDir dir;
    std::string image;
};

TEST_F(PosixDrive, OnlyMappedDrivesInTheExactFormatExist) {
    Handle h = openDrive(4);
    ASSERT_NE(h, invalidHandle);
    closeHandle(h);
    // The number must be written as plain decimal digits: a leading zero, a sign or a trailing
    // space makes the name unknown, even where the value would be 4. Unmapped numbers get the same
    // error.
    const char *absent[] = {"\\\\.\\PhysicalDrive5",  "\\\\.\\PhysicalDrive04", "\\\\.\\PhysicalDrive4 ",
                            "\\\\.\\PhysicalDrive+4", "\\\\.\\PhysicalDrive8",  "\\\\.\\PhysicalDrive-1",
                            "\\\\.\\PhysicalDrive"};
    for (const char *path : absent) {
        EXPECT_EQ(createFile(path, readWrite, shareBoth, openExisting, attributeNormal), invalidHandle)
            << path;
        EXPECT_EQ(getLastError(), errorFileNotFound) << path;
    }
    // A drive is never created.
    EXPECT_EQ(open("\\\\.\\PhysicalDrive4", createAlways), invalidHandle);
    EXPECT_FALSE(mapDrive(26, image.c_str()));
    EXPECT_FALSE(mapDrive(-1, image.c_str()));
    ASSERT_TRUE(mapDrive(4, ""));
    EXPECT_EQ(openDrive(4), invalidHandle);
    EXPECT_EQ(getLastError(), errorFileNotFound);
}

// Each handle has its own pointer over one shared medium: the write moves a to 512, while b still
// reads from 0 and sees the new bytes.
TEST_F(PosixDrive, TwoSharedOpensAndNoGrowth) {
    Handle a = openDrive(4);
    Handle b = openDrive(4);
    ASSERT_NE(a, invalidHandle);
    ASSERT_NE(b, invalidHandle);
    std::uint32_t done = 0;
    // Drive transfers need a buffer aligned to the sector size; an unaligned local array would be
    // refused.
    alignas(512) char sector[512];
    std::memset(sector, 'X', sizeof sector);
    ASSERT_TRUE(writeFile(a, sector, 512, &done));
    alignas(512) char got[512];
    ASSERT_TRUE(readFile(b, got, 512, &done));
    EXPECT_EQ(std::string(got, 512), std::string(512, 'X'));
    std::int64_t at;
    // Offset 1536 is the start of the fourth and last sector. The write there moves the pointer to
    // 2048, the end, so the next one has no sector to go to; on a plain file it would have made
    // the image longer.
    ASSERT_TRUE(setFilePointer(a, 3 * 512, 0, &at));
    EXPECT_TRUE(writeFile(a, sector, 512, &done));  // the last sector
    EXPECT_FALSE(writeFile(a, sector, 512, &done)); // past the end
    EXPECT_EQ(getLastError(), errorSectorNotFound);
    EXPECT_EQ(done, 0u);
    closeHandle(a);
    closeHandle(b);
    EXPECT_EQ(testsupport::readFile(image).size(), 4u * 512);
}

// A drive handle's pointer moves with each transfer and each seek (from the start, from
// where it stands, from the end); a seek before the start fails and leaves it; a pointer
// off a sector boundary makes the next transfer fail.
TEST_F(PosixDrive, PointerFollowsTransfersAndSeeks) {
    Handle h = openDrive(4);
    ASSERT_NE(h, invalidHandle);
    alignas(512) char sector[512];
    std::memset(sector, 'P', sizeof sector);
    std::uint32_t done = 0;
    std::int64_t at = -1;
    ASSERT_TRUE(writeFile(h, sector, 512, &done));
    // Moving by 0 from the current position changes nothing and reports where the pointer stands.
    ASSERT_TRUE(setFilePointer(h, 0, 1, &at));
    EXPECT_EQ(at, 512);
    ASSERT_TRUE(setFilePointer(h, -512, 2, &at));
    EXPECT_EQ(at, 3 * 512);
    ASSERT_TRUE(readFile(h, sector, 512, &done));
    EXPECT_EQ(done, 512u);
    ASSERT_TRUE(readFile(h, sector, 512, &done)); // at the end: nothing more
    EXPECT_EQ(done, 0u);
    // The pointer is at 2048, so going back 2560 would give -512. The next seek shows that it is
    // still at 2048.
    EXPECT_FALSE(setFilePointer(h, -5 * 512, 1, &at));
    EXPECT_EQ(getLastError(), 131u);
    ASSERT_TRUE(setFilePointer(h, 0, 1, &at));
    EXPECT_EQ(at, 4 * 512);
    // Seeking to offset 1 succeeds, because alignment is checked by the transfer and not by the
    // seek.
    ASSERT_TRUE(setFilePointer(h, 1, 0, &at));
    EXPECT_FALSE(readFile(h, sector, 512, &done));
    EXPECT_EQ(getLastError(), errorInvalidParameter);
    ASSERT_TRUE(setFilePointer(h, 0, 0, &at));
    ASSERT_TRUE(readFile(h, sector, 512, &done));
    EXPECT_EQ(std::string(sector, 512), std::string(512, 'P'));
    closeHandle(h);
}

// The n of nthRead and nthWrite counts accesses of that kind only, while fromNth counts both
// together. In "rrwwrw" the third read is access 5, giving "....x.", and the third write is access
// 6, giving ".....x".
struct FaultCase {
    const char *name;
    FaultKind kind;
    std::int64_t n;
    const char *outcome; ///< per access of the script "rrwwrw": '.' works, 'x' fails
};

class PosixDriveFaults : public PosixDrive, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(PosixDriveFaults, FailTheChosenAccesses) {
    Handle h = openDrive(4);
    ASSERT_NE(h, invalidHandle);
    // Setting a fault restarts the counts, so this comes after the open and right before the
    // script.
    setDriveFaults(GetParam().kind, GetParam().n);
    const std::string script = "rrwwrw";
    std::string outcome;
    alignas(512) char buf[512];
    for (char op : script) {
        std::uint32_t done = 0;
        // Back to sector 0 each time. Without it four successful transfers would reach the end of
        // the image, and the fifth would come up short for a reason other than the injected fault.
        setFilePointer(h, 0, 0, nullptr);
        bool ok = op == 'r' ? readFile(h, buf, 512, &done) : writeFile(h, buf, 512, &done);
        outcome += ok ? '.' : 'x';
        if (!ok) {
            EXPECT_EQ(getLastError(), errorCrc);
            EXPECT_EQ(done, 0u);
        }
    }
    EXPECT_EQ(outcome, GetParam().outcome);
    // Failed accesses count too: FromFirstAccess lets nothing through and still has 3 reads and 3
    // writes.
    EXPECT_EQ(driveAccessCount(1), 3);
    EXPECT_EQ(driveAccessCount(2), 3);
    // Counter 4 holds transfers refused by the sector rule, of which there are none here; 5 is no
    // counter.
    EXPECT_EQ(driveAccessCount(4), 0);
    EXPECT_EQ(driveAccessCount(5), -1);
    closeHandle(h);
    // This holds even where every write failed, so an attempted write is enough to bring the
    // flush.
    EXPECT_EQ(driveAccessCount(3), 1); // written: flushed at its close
    // Local files are never counted nor failed.
    Handle local = open(image, openExisting);
    std::uint32_t done;
    EXPECT_TRUE(readFile(local, buf, 512, &done) || GetParam().kind == FaultKind::off);
    closeHandle(local);
    EXPECT_EQ(driveAccessCount(1), 3);
}

INSTANTIATE_TEST_SUITE_P(Cases, PosixDriveFaults,
                         ::testing::Values(FaultCase{"Off", FaultKind::off, 1, "......"},
                                           FaultCase{"SecondRead", FaultKind::nthRead, 2, ".x...."},
                                           FaultCase{"ThirdRead", FaultKind::nthRead, 3, "....x."},
                                           FaultCase{"FirstWrite", FaultKind::nthWrite, 1, "..x..."},
                                           FaultCase{"ThirdWrite", FaultKind::nthWrite, 3, ".....x"},
                                           FaultCase{"FromFourthAccess", FaultKind::fromNth, 4, "...xxx"},
                                           FaultCase{"FromFirstAccess", FaultKind::fromNth, 1, "xxxxxx"}),
                         [](const ::testing::TestParamInfo<FaultCase> &p) {
                             return std::string(p.param.name);
                         });

// A power cut after the second write: the first two reach the drive, the third reports
// success and is lost, later reads see the drive as the cut left it, the flush at close
// reports success.
TEST_F(PosixDrive, PowerCutLosesEveryWriteAfterTheNth) {
    Handle h = openDrive(4);
    ASSERT_NE(h, invalidHandle);
    setDriveFaults(FaultKind::powerCutAfterNthWrite, 2);
    alignas(512) char buf[512];
    // There is no seek between the writes, so they go to offsets 0, 512 and 1024.
    for (char sector : {'0', '1', '2'}) {
        std::memset(buf, sector, sizeof buf);
        std::uint32_t done = 0;
        ASSERT_TRUE(writeFile(h, buf, 512, &done)) << sector;
        EXPECT_EQ(done, 512u);
    }
    std::int64_t at = 0;
    ASSERT_TRUE(setFilePointer(h, 0, 1, &at));
    EXPECT_EQ(at, 3 * 512); // the lost write moved the file pointer as a write does
    EXPECT_TRUE(closeHandle(h));
    // The third sector still holds the fixture's 'd', as does the fourth, which was never written.
    EXPECT_EQ(testsupport::readFile(image), std::string(512, '0') + std::string(512, '1') + std::string(2 * 512, 'd'));
    EXPECT_EQ(driveAccessCount(2), 3);
}

struct SectorRuleCase {
    const char *name;
    std::uint32_t sectorSize;
    std::int64_t offset;
    std::uint32_t length;
    std::size_t bufferShift; ///< bytes past a page boundary
    bool whole;              ///< whole aligned sectors: the transfer is allowed
};

// One set of rules for offset, length and buffer address: each must be a multiple of the drive's
// sector size.
class PosixDriveSectorRule : public PosixDrive, public ::testing::WithParamInterface<SectorRuleCase> {};

TEST_P(PosixDriveSectorRule, OnlyWholeAlignedSectorsMove) {
    const SectorRuleCase &c = GetParam();
    // Replaces the fixture's 2048 bytes with 16384, room for four sectors of 4096; the transfer of
    // Whole4096 ends at 12288.
    testsupport::writeFile(image, std::string(4 * 4096, 'd'));
    ASSERT_TRUE(setDriveSectorSize(4, c.sectorSize));
    Handle h = openDrive(4);
    ASSERT_NE(h, invalidHandle);
    EXPECT_EQ(driveSectorSize(h), c.sectorSize);
    alignas(4096) static char buffer[3 * 4096];
    for (bool write : {false, true}) {
        // A successful read moves the pointer, so the write needs its own seek to start at the
        // same offset.
        ASSERT_TRUE(setFilePointer(h, c.offset, 0, nullptr));
        // A nonzero start shows that a refused transfer sets the count to 0 itself.
        std::uint32_t done = 7;
        bool ok = write ? writeFile(h, buffer + c.bufferShift, c.length, &done)
                        : readFile(h, buffer + c.bufferShift, c.length, &done);
        EXPECT_EQ(ok, c.whole) << (write ? "write" : "read");
        if (!c.whole) {
            EXPECT_EQ(getLastError(), errorInvalidParameter);
            EXPECT_EQ(done, 0u);
        }
    }
    // The refused read and the refused write are counted here, one each.
    EXPECT_EQ(driveAccessCount(4), c.whole ? 0 : 2);
    closeHandle(h);
    EXPECT_EQ(testsupport::readFile(image).size(), 4u * 4096); // a refused write changed nothing
}

// Each refused case breaks just one of the three rules. The last three use 512, which is fine with
// 512-byte sectors and fails only because the drive's sectors are 4096.
INSTANTIATE_TEST_SUITE_P(
    Cases, PosixDriveSectorRule,
    ::testing::Values(SectorRuleCase{"Whole512", 512, 1024, 1536, 512, true},
                      SectorRuleCase{"Whole4096", 4096, 4096, 8192, 0, true},
                      SectorRuleCase{"OffsetOffSector", 512, 100, 512, 0, false},
                      SectorRuleCase{"PartialSector", 512, 0, 100, 0, false},
                      SectorRuleCase{"BufferOffSector", 512, 0, 512, 8, false},
                      SectorRuleCase{"Offset512On4096", 4096, 512, 4096, 0, false},
                      SectorRuleCase{"Length512On4096", 4096, 0, 512, 0, false},
                      SectorRuleCase{"Buffer512On4096", 4096, 0, 4096, 512, false}),
    [](const ::testing::TestParamInfo<SectorRuleCase> &p) { return std::string(p.param.name); });

// The writable field is read only when the read-write open succeeds, so its value has no effect
// for ReadOnly and Denied.
struct AccessCase {
    const char *name;
    DriveAccess access;
    bool opensReadWrite;
    bool opensRead;
    bool writable; ///< driveIsWritable, and whether a write goes through
};

class PosixDriveAccess : public PosixDrive, public ::testing::WithParamInterface<AccessCase> {};

TEST_P(PosixDriveAccess, OpensAsTheDriveAllows) {
    const AccessCase &c = GetParam();
    ASSERT_TRUE(setDriveAccess(4, c.access));
    Handle rw = open("\\\\.\\PhysicalDrive4", openExisting, accessRead | accessWrite);
    EXPECT_EQ(rw != invalidHandle, c.opensReadWrite);
    if (rw == invalidHandle) {
        EXPECT_EQ(getLastError(), errorAccessDenied);
    } else {
        // Write protection doesn't stop the open: the handle is valid, driveIsWritable says no,
        // and a write fails with errorWriteProtect.
        EXPECT_EQ(driveIsWritable(rw), c.writable);
        alignas(512) char sector[512] = {};
        std::uint32_t done = 0;
        EXPECT_EQ(writeFile(rw, sector, 512, &done), c.writable);
        if (!c.writable) {
            EXPECT_EQ(getLastError(), errorWriteProtect);
        }
        closeHandle(rw);
    }
    Handle ro = open("\\\\.\\PhysicalDrive4", openExisting, accessRead);
    EXPECT_EQ(ro != invalidHandle, c.opensRead);
    if (ro != invalidHandle)
        closeHandle(ro);
    // Unmapping forgets how the drive opened.
    ASSERT_TRUE(mapDrive(4, nullptr));
    // Mapping the same image again starts from normal access, so even the Denied case now opens
    // for reading and writing.
    ASSERT_TRUE(mapDrive(4, image.c_str()));
    rw = open("\\\\.\\PhysicalDrive4", openExisting, accessRead | accessWrite);
    EXPECT_NE(rw, invalidHandle);
    EXPECT_TRUE(driveIsWritable(rw));
    closeHandle(rw);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PosixDriveAccess,
    ::testing::Values(AccessCase{"Normal", DriveAccess::normal, true, true, true},
                      AccessCase{"ReadOnly", DriveAccess::readOnly, false, true, true},
                      AccessCase{"Denied", DriveAccess::denied, false, false, true},
                      AccessCase{"WriteProtected", DriveAccess::writeProtected, true, true, false}),
    [](const ::testing::TestParamInfo<AccessCase> &p) { return std::string(p.param.name); });

} // namespace
} // namespace platform
