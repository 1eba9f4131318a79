// The drive-table entry points the test host finds in the shared library with dlsym.
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// Loads the module at run time, looks up three functions by their unmangled names and calls them
// through casts that must match the exported signatures. Mapping accepts drive numbers 0 and 25
// and refuses 26 and -1, without needing the image to exist.
TEST(PosixDriveExports, FoundByNameAndWorking) {
    void *module = dlopen(EXT2B_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto map = reinterpret_cast<int (*)(int, const char *)>(dlsym(module, "FsMapDrive"));
    auto faults = reinterpret_cast<void (*)(int, long long)>(dlsym(module, "FsDriveFaults"));
    auto count = reinterpret_cast<long long (*)(int)>(dlsym(module, "FsDriveAccessCount"));
    ASSERT_NE(map, nullptr);
    ASSERT_NE(faults, nullptr);
    ASSERT_NE(count, nullptr);
    EXPECT_EQ(map(0, "/nonexistent/image"), 1);
    EXPECT_EQ(map(0, nullptr), 1);
    EXPECT_EQ(map(25, "/nonexistent/image"), 1);
    EXPECT_EQ(map(25, nullptr), 1);
    EXPECT_EQ(map(26, "/nonexistent/image"), 0);
    EXPECT_EQ(map(-1, ""), 0);
    faults(1, 3);
    EXPECT_EQ(count(1), 0);
    EXPECT_EQ(count(2), 0);
    // 0 is no kind of access that is counted, hence -1 rather than 0.
    EXPECT_EQ(count(0), -1);
    faults(0, 0);
    dlclose(module);
}

} // namespace
