/*
 * Builds disk images by driving command-line tools through the shell, and inspects them with
 * further tools or by reading the image's bytes. Paths go through quote before they become part of
 * a command for run. Both builders fill starts_ and counts_, indexed by partition number minus
 * one, and the per-partition calls derive their byte offsets from these. A tool that fails during
 * building is recorded as a nonfatal test failure, so the builder carries on and still returns an
 * image.
 */
#include "support/TestImage.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <unistd.h>

namespace testsupport {

// An exit code of -1 means that the pipe could not be opened or the shell did not exit normally.
// The output is read to its end before pclose, so a command that prints more than the pipe holds
// can still finish.
CommandResult run(const std::string& command) {
    CommandResult result;
    std::string full = "PATH=/usr/sbin:/sbin:$PATH; " + command + " 2>&1";
    FILE* pipe = ::popen(full.c_str(), "r");
    if (!pipe)
        return result;
    std::array<char, 4096> chunk{};
    std::size_t n;
    while ((n = std::fread(chunk.data(), 1, chunk.size(), pipe)) > 0)
        result.output.append(chunk.data(), n);
    int status = ::pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Within single quotes the shell treats only the quote itself as special, so each one closes the
// string, adds an escaped quote and reopens it: it's becomes 'it'\''s'. An empty word becomes '',
// which still counts as an argument.
std::string quote(const std::string& word) {
    std::string out = "'";
    for (char c : word) {
        if (c == '\'')
            out += "'\\''";
        else
            out += c;
    }
    return out + "'";
}

// The process id keeps parallel test processes apart, and the counter separates several folders
// within one test. Parameterised tests have slashes in their names, which would create nested
// folders: Disk/Fsck.Clean/0 becomes Disk_Fsck.Clean_0 before the two numbers are added. Process
// ids get reused, so a kept folder of the same name is removed first.
TempDir::TempDir() {
    static std::atomic<int> counter{0};
    std::string base = std::string(EXT2B_BINARY_DIR) + "/testdata";
    run("mkdir -p " + quote(base));
    const ::testing::TestInfo* current = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = current ? std::string(current->test_suite_name()) + "." + current->name() : "tmp";
    for (char& c : name)
        if (c == '/')
            c = '_';
    path_ = base + "/" + name + "." + std::to_string(::getpid()) + "." + std::to_string(counter++);
    run("rm -rf " + quote(path_) + " && mkdir -p " + quote(path_));
}

// The variable only has to exist; even an empty value keeps the folder.
TempDir::~TempDir() {
    if (!std::getenv("EXT2B_KEEP_TESTDATA"))
        run("rm -rf " + quote(path_));
}

// Counts in 512-byte sectors, two per KiB, from sector 2048 (1 MiB). An empty slot stores zeros
// and takes no space, so later partitions keep their numbers. Slots of 4096 KiB, empty and 1024
// KiB get starts 2048, 0 and 10240, and the file is 12288 + 2048 = 14336 sectors long.
DiskImage DiskImage::create(const std::string& path, const std::vector<PartitionSpec>& slots) {
    DiskImage image;
    image.path_ = path;
    std::uint64_t next = 2048;
    std::ostringstream layout;
    layout << "label: dos\nunit: sectors\n";
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const PartitionSpec& s = slots[i];
        std::uint64_t count = s.sizeKiB * 2;
        image.starts_.push_back(s.type.empty() ? 0 : next);
        image.counts_.push_back(s.type.empty() ? 0 : count);
        if (!s.type.empty()) {
            layout << path << (i + 1) << " : start=" << next << ", size=" << count << ", type=" << s.type << "\n";
            next += count;
        }
    }
    std::uint64_t total = next + 2048;
    CommandResult r = run("rm -f " + quote(path) + " && truncate -s " + std::to_string(total * 512) + " " + quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string layoutFile = path + ".layout";
    writeFile(layoutFile, layout.str());
    r = run("sfdisk --no-reread --no-tell-kernel -q " + quote(path) + " < " + quote(layoutFile));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::remove(layoutFile.c_str());
    for (std::size_t i = 0; i < slots.size(); ++i) {
        const PartitionSpec& s = slots[i];
        if (s.type.empty() || !s.format || s.type != "83")
            continue;
        // mke2fs keeps only the last -E: the partition's offset joins any extended options given.
        std::string options = s.mkfsOptions, extended = "offset=" + std::to_string(image.starts_[i] * 512);
        // With "-b 1024 -E stride=4 -I 128" and a start at sector 2048, `extended` becomes
        // "offset=1048576,stride=4" and the -E with its value is cut from `options`. Without a
        // space after the value, it runs to the end of the string.
        if (std::size_t e = options.find("-E "); e != std::string::npos) {
            std::size_t end = options.find(' ', e + 3);
            extended += "," + options.substr(e + 3, end == std::string::npos ? std::string::npos : end - e - 3);
            options.erase(e, end == std::string::npos ? std::string::npos : end - e);
        }
        // The explicit size keeps the file system within its partition, since the image file
        // reaches beyond it.
        std::string cmd = "mke2fs -q -F -t " + s.fsType + " -E " + extended + " " + options + (s.populateFrom.empty() ? "" : " -d " + quote(s.populateFrom)) + " " +
                          quote(path) + " " + std::to_string(s.sizeKiB) + "k";
        r = run(cmd);
        EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    }
    return image;
}

DiskImage DiskImage::createWithTable(const std::string& path, const TableSpec& tableSpec) {
    DiskImage image;
    image.path_ = path;
    image.sectorSize_ = tableSpec.sectorSize;
    CommandResult r = run("rm -f " + quote(path) + " && truncate -s " + std::to_string(tableSpec.diskKiB) + "K " + quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::string command = tableSpec.makeTable;
    for (std::size_t at = command.find("{}"); at != std::string::npos; at = command.find("{}", at))
        command.replace(at, 2, quote(path));
    r = run(command);
    EXPECT_EQ(r.exitCode, 0) << command << "\n" << r.output;

    // fdisk names partition N "<path>N" and gives its start and length in the disk's sectors.
    r = run("fdisk -b " + std::to_string(tableSpec.sectorSize) + " -l -o Device,Start,Sectors " + quote(path));
    EXPECT_EQ(r.exitCode, 0) << r.output;
    std::istringstream lines(r.output);
    for (std::string line; std::getline(lines, line);) {
        // Only partition rows begin with the image path; the heading and the disk summary do not.
        // What follows the path in a row, such as "5 4096 8192", is read as number, start and
        // count.
        if (line.compare(0, path.size(), path) != 0)
            continue;
        std::istringstream fields(line.substr(path.size()));
        int number = 0;
        std::uint64_t start = 0;
        std::uint64_t count = 0;
        if (!(fields >> number >> start >> count) || number < 1)
            continue;
        // Numbers may have gaps, as logical partitions start at 5; the unused ones in between stay
        // zero.
        if (image.starts_.size() < std::size_t(number)) {
            image.starts_.resize(std::size_t(number), 0);
            image.counts_.resize(std::size_t(number), 0);
        }
        image.starts_[std::size_t(number - 1)] = start;
        image.counts_[std::size_t(number - 1)] = count;
    }
    // Only mkfsOptions and populateFrom of each spec are used here. The options must not bring
    // their own -E, because it would replace the one that carries the offset. A number above the
    // highest one fdisk listed throws std::out_of_range from the lookup.
    for (const auto& [number, s] : tableSpec.format) {
        std::string cmd = "mke2fs -q -F -t ext2 -E offset=" + std::to_string(image.startByte(number)) + " " +
                          s.mkfsOptions + (s.populateFrom.empty() ? "" : " -d " + quote(s.populateFrom)) + " " +
                          quote(path) + " " + std::to_string(image.sizeBytes(number) / 1024) + "k";
        r = run(cmd);
        EXPECT_EQ(r.exitCode, 0) << cmd << "\n" << r.output;
    }
    return image;
}

std::string DiskImage::device(int partition) const {
    return path_ + "?offset=" + std::to_string(startByte(partition));
}

CommandResult DiskImage::fsck(int partition) const { return run("e2fsck -fn " + quote(device(partition))); }

CommandResult DiskImage::debugfs(int partition, const std::string& request) const {
    return run("debugfs -R " + quote(request) + " " + quote(device(partition)));
}

// debugfs takes one request per line of the script, so a request must not contain a line break.
CommandResult DiskImage::debugfsWrite(int partition, const std::vector<std::string>& requests) const {
    std::string script = path_ + ".debugfs";
    std::string text;
    for (const std::string& line : requests)
        text += line + "\n";
    writeFile(script, text);
    CommandResult r = run("debugfs -w -f " + quote(script) + " " + quote(device(partition)));
    std::remove(script.c_str());
    return r;
}

std::string DiskImage::checksum() const { return fileChecksum(path_); }

// The primary superblock occupies bytes 1024 to 2047 of the volume whatever the block size. An
// image too short to hold it is returned unchanged.
std::string DiskImage::bytesOutsideSuperblock(int partition) const {
    std::ifstream in(path_, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    const std::uint64_t at = startByte(partition) + 1024;
    if (at + 1024 <= bytes.size())
        std::fill(bytes.begin() + std::ptrdiff_t(at), bytes.begin() + std::ptrdiff_t(at + 1024), '\0');
    return bytes;
}

// s_state is a little-endian 16-bit field at byte 58 of the superblock; for a partition at 1 MiB
// that is image byte 1049658. Bytes 01 00 give 1, and a failed read gives 0.
std::uint16_t DiskImage::superblockState(int partition) const {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(std::streamoff(startByte(partition) + 1024 + 58));
    unsigned char b[2] = {};
    in.read(reinterpret_cast<char*>(b), 2);
    return std::uint16_t(b[0] | b[1] << 8);
}

std::string fileChecksum(const std::string& path) {
    CommandResult r = run("sha256sum " + quote(path));
    return r.output.substr(0, 64);
}

// The stream is closed on return, so a command run next sees the whole content.
void writeFile(const std::string& path, const std::string& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), std::streamsize(bytes.size()));
}

// A file that cannot be opened reads as empty text, which runUnderKernel relies on when the guest
// never wrote its files.
std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Listing from inside the dump folder keeps the paths relative, so dumps in different scratch
// folders can compare equal, and LC_ALL=C makes the order independent of the locale. The entries
// come first and the digests of regular files after them, each block sorted by itself.
std::string DiskImage::treeManifest(int partition, const std::string& scratch) const {
    const std::string into = scratch + "/tree";
    run("rm -rf " + quote(into) + " && mkdir -p " + quote(into));
    debugfs(partition, "rdump / " + into);
    return run("cd " + quote(into) + " && find . -mindepth 1 -printf '%p %y %m %s %l\\n' | LC_ALL=C sort && "
               "find . -type f -exec md5sum {} + | LC_ALL=C sort")
        .output;
}

} // namespace testsupport
