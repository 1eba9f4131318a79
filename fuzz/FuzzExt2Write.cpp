// Fuzz target: the write path over a copy of an ext2 image. Mount, run the write script
// (create, write, mkdir, links, rename, attributes, overwrite and remove what was there),
// then walk the changed volume, mount it anew and walk it again. On a damaged volume each
// step may fail; none may crash, hang or leak.
#include "fuzz/FuzzSupport.h"
#include "fuzz/WriteScript.h"

using namespace ext2bridge;
using namespace ext2bridge::harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    {
        MemoryVolume volume(bytes);
        if (volume.mount() != 0)
            return 0;
        Ext2FileSystem& fs = *volume.fs;
        WalkLimits small;
        small.maxInodes = 0;
        small.maxBytes = 1u << 18;
        WalkResult before = walkVolume(fs, small);
        if (before.engineFault())
            engineFault("first walk: " + before.fault);
        if (std::string fault = runWriteScript(fs, before); !fault.empty())
            engineFault(fault);
        walkOrDie(fs, "walk after the writes");
    }
    MemoryVolume again(bytes);
    if (again.mount() == 0)
        walkOrDie(*again.fs, "walk after a new mount");
    return 0;
}
