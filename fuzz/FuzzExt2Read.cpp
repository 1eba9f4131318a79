// Fuzz target: the read path over an ext2 image held in memory. Mount, then the whole
// walk (every folder, entry, file, link and inode number). Nothing may crash, hang, leak
// or write: a read-only walk that writes to the device is a fault too.
#include "fuzz/FuzzSupport.h"

using namespace ext2bridge;
using namespace ext2bridge::harness;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    auto bytes = std::make_shared<std::vector<std::uint8_t>>(data, data + size);
    MemoryVolume volume(bytes);
    std::int32_t rc = volume.mount();
    if (lookupDepth != 0)
        engineFault("lookupDepth raised by mount");
    if (rc != 0)
        return 0;
    walkOrDie(*volume.fs, "read walk");
    if (volume.probe->writes != 0)
        engineFault("the read-only walk wrote " + std::to_string(volume.probe->writes) + " times");
    return 0;
}
