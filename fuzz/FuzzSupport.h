// What the fuzz targets share: a volume mounted over a copy of the fuzzer's input, and
// the one way a target reports a fault of the engine (print, then abort, so libFuzzer
// saves the input as a crash).
#pragma once

#include "ext2/Ext2FileSystem.h"
#include "fuzz/MemoryDevice.h"
#include "fuzz/VolumeWalk.h"

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

namespace ext2bridge::harness {

[[noreturn]] inline void engineFault(const std::string& what) {
    std::fprintf(stderr, "ENGINE FAULT: %s\n", what.c_str());
    std::abort();
}

/// A volume over `bytes` (shared, so the caller sees what was written). Not mounted yet.
struct MemoryVolume {
    std::shared_ptr<std::vector<std::uint8_t>> bytes;
    std::shared_ptr<DeviceProbe> probe = std::make_shared<DeviceProbe>();
    std::unique_ptr<Ext2FileSystem> fs;

    explicit MemoryVolume(std::shared_ptr<std::vector<std::uint8_t>> image) : bytes(std::move(image)) {
        fs = std::make_unique<Ext2FileSystem>(std::make_unique<MemoryDevice>(bytes, probe));
    }
    std::int32_t mount() { return fs->mount(); }
};

/// Walks and turns what the walk found wrong into a crash.
inline WalkResult walkOrDie(Ext2FileSystem& fs, const char* phase) {
    WalkResult r = walkVolume(fs);
    if (r.engineFault())
        engineFault(std::string(phase) + ": " + r.fault);
    return r;
}

} // namespace ext2bridge::harness
