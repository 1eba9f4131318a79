// Maps a POSIX stand-in drive to a file for the length of a test and unmaps it after,
// clearing any injected faults and what root listings recorded of the drives, so tests do
// not leak drives into each other.
#pragma once

#include "platform/posix/DriveMap.h"
#include "plugin/ListedDisks.h"

#include <gtest/gtest.h>

#include <string>

namespace ext2bridge::disktest {

class MappedDrive {
  public:
    MappedDrive(int drive, const std::string &path) : drive_(drive) {
        forgetListedPartitions();
        EXPECT_TRUE(platform::mapDrive(drive, path.c_str()));
    }
    ~MappedDrive() {
        platform::mapDrive(drive_, nullptr);
        platform::setDriveFaults(platform::FaultKind::off, 0);
        forgetListedPartitions();
    }
    MappedDrive(const MappedDrive &) = delete;
    MappedDrive &operator=(const MappedDrive &) = delete;

  private:
    int drive_;
};

} // namespace ext2bridge::disktest
