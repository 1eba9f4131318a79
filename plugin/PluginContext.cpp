// Placeholder so the tree links while the real implementation is written.
#include "plugin/PluginContext.h"
namespace ext2bridge {
PluginContext pluginContext;
int reportProgress(const char*, const char*, int) { return 0; }
} // namespace ext2bridge
