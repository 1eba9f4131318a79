// Runs every libFuzzer target of fuzz/ for a bounded time as part of the test run. The
// fuzz tree (clang, libFuzzer, ASan, UBSan) is configured and built here, in build/fuzz
// of the source tree, serialized by a lock so the targets' tests may run in parallel.
// First every saved regression input of the target (fuzz/regressions/TARGET/) is run once,
// then the fuzzer runs from the starting corpus made by mke2fs. Without clang and libFuzzer the
// tests are skipped with a message. The longer run is scripts/fuzz.sh.
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <regex>
#include <ostream>
#include <string>

using testsupport::quote;
using testsupport::run;

namespace {

const std::string sourceDir = EXT2B_SOURCE_DIR;
const std::string fuzzDir = sourceDir + "/build/fuzz";

struct FuzzTarget {
    const char* name;
    const char* seeds; ///< folder below seeds/
    int seconds;
};

void PrintTo(const FuzzTarget& value, std::ostream* os) { *os << value.name; }

bool toolchainReady(std::string& why) {
    testsupport::TempDir dir;
    std::string probe = dir.file("probe.cpp");
    testsupport::writeFile(probe, "extern \"C\" int LLVMFuzzerTestOneInput(const unsigned char*, unsigned long)"
                                  " { return 0; }\n");
    auto r = run("command -v clang++ >/dev/null && clang++ -fsanitize=fuzzer,address,undefined " + quote(probe) +
                 " -o " + quote(dir.file("probe")));
    if (r.exitCode != 0) {
        why = "clang++ with libFuzzer is not available (" + r.output.substr(0, 200) + ")";
        return false;
    }
    return true;
}

/// Configures and builds the fuzz tree once per run of the tests (later calls find it built).
testsupport::CommandResult buildFuzzTree() {
    std::string script = "set -eo pipefail; mkdir -p " + quote(sourceDir + "/build") + "; exec 9>" +
                         quote(sourceDir + "/build/fuzz.lock") + "; flock 9; " +
                         "if [ ! -f " + quote(fuzzDir + "/build.ninja") + " ]; then CC=clang CXX=clang++ cmake -S " +
                         quote(sourceDir) + " -B " + quote(fuzzDir) +
                         " -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DEXT2B_FUZZ=ON -DEXT2B_TESTS=OFF >/dev/null; fi; " +
                         "cmake --build " + quote(fuzzDir) + " -j 6 --target fuzz_partition_table fuzz_ext2_read " +
                         "fuzz_ext2_write fuzz_seeds 2>&1 | tail -n 30";
    return run("bash -c " + quote(script));
}

class RobustnessFuzz : public ::testing::TestWithParam<FuzzTarget> {};

TEST_P(RobustnessFuzz, RunsCleanForItsTime) {
    const FuzzTarget& target = GetParam();
    std::string why;
    if (!toolchainReady(why))
        GTEST_SKIP() << "fuzz targets not run: " << why;
    auto built = buildFuzzTree();
    ASSERT_EQ(built.exitCode, 0) << built.output;
    std::string binary = fuzzDir + "/fuzz/" + target.name;
    ASSERT_EQ(run("test -x " + quote(binary)).exitCode, 0) << "not built: " << binary << "\n" << built.output;

    // Saved regression inputs, each run once.
    std::string regressions = sourceDir + "/fuzz/regressions/" + target.name;
    auto saved = run("ls -A " + quote(regressions) + " 2>/dev/null | wc -l");
    if (std::stoi(saved.output) > 0) {
        auto r = run(quote(binary) + " -runs=1 " + quote(regressions) + "/* 2>&1 | tail -n 40");
        EXPECT_EQ(r.exitCode, 0) << "a saved regression input fails again:\n" << r.output;
    }

    // A fresh working corpus each run: the seeds stay as made.
    std::string work = fuzzDir + "/work/" + target.name;
    ASSERT_EQ(run("rm -rf " + quote(work) + " && mkdir -p " + quote(work + "/corpus") + " " +
                  quote(work + "/artifacts"))
                  .exitCode,
              0);
    std::string command = quote(binary) + " " + quote(work + "/corpus") + " " +
                          quote(fuzzDir + "/fuzz/seeds/" + target.seeds) +
                          " -max_total_time=" + std::to_string(target.seconds) +
                          " -timeout=10 -rss_limit_mb=2048 -malloc_limit_mb=32 -max_len=327680 -print_final_stats=1" +
                          " -artifact_prefix=" + quote(work + "/artifacts/") + " > " + quote(work + "/log") + " 2>&1";
    auto r = run(command);
    auto log = run("tail -n 60 " + quote(work + "/log"));
    std::smatch m;
    std::string executions = "?";
    if (std::regex_search(log.output, m, std::regex("stat::number_of_executed_units: *([0-9]+)")))
        executions = m[1];
    std::cout << "[ fuzz     ] " << target.name << ": " << executions << " executions in " << target.seconds
              << " s\n";
    EXPECT_EQ(r.exitCode, 0) << target.name << " found a fault; the input is in " << work
                             << "/artifacts (copy it to fuzz/regressions/" << target.name << "/)\n"
                             << log.output;
}

INSTANTIATE_TEST_SUITE_P(Targets, RobustnessFuzz,
                         ::testing::Values(FuzzTarget{"fuzz_partition_table", "table", 10},
                                           FuzzTarget{"fuzz_ext2_read", "ext2", 20},
                                           FuzzTarget{"fuzz_ext2_write", "ext2", 20}),
                         [](const ::testing::TestParamInfo<FuzzTarget>& param) { return std::string(param.param.name); });

} // namespace
