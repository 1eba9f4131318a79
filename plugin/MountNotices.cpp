#include "plugin/MountNotices.h"

#include "plugin/PluginContext.h"

#include <map>
#include <utility>

namespace ext2bridge {

namespace {

/// The last notice logged per partition; bounded by the drives and partitions a path names.
std::map<std::pair<int, int>, std::string>& lastNotices() {
    static std::map<std::pair<int, int>, std::string> notices;
    return notices;
}

} // namespace

void logMountNotice(int drive, int partition, const std::string& notice) {
    std::string& last = lastNotices()[{drive, partition}];
    if (notice.empty() || notice == last) {
        last = notice; // a partition whose notice went away tells again when it comes back
        return;
    }
    last = notice;
    const std::string line = "\\hd" + std::string(1, char('a' + drive)) + std::to_string(partition) + ": " + notice;
    logLine(line.c_str());
}

} // namespace ext2bridge
