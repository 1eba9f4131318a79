// The boundary every exported function runs behind. It holds the module-wide lock for the
// whole call (the host may call from a worker thread while its panel refreshes; two
// mounts of one volume at once could hand out the same free block), lets no exception
// reach the host (out of memory above all, in a 32-bit host: the call returns its failure
// code instead), and fails a call whose drive writes did not all reach the platter (every
// written drive is flushed when its handle closes, which happens inside the call).
#pragma once

#include "platform/Platform.h"
#include "plugin/Refusals.h"

namespace ext2bridge {

/// Holds the module lock for one exported call; knows whether it is the outermost one
/// (an export may call another, which then runs inside the same call).
class ModuleCall {
public:
    ModuleCall() {
        platform::enterModuleLock();
        outermost_ = depth_++ == 0;
        if (outermost_) {
            (void)platform::takeFlushResult(); // what an earlier, unguarded caller left
            refusalsAtCallStart();
        }
    }
    ~ModuleCall() {
        --depth_;
        platform::leaveModuleLock();
    }
    ModuleCall(const ModuleCall&) = delete;
    ModuleCall& operator=(const ModuleCall&) = delete;

    /// False when a flush of a written drive failed during the outermost call.
    bool flushed() const { return !outermost_ || platform::takeFlushResult(); }

private:
    bool outermost_ = false;
    static inline int depth_ = 0; ///< guarded by the module lock
};

/// What a failed flush does to a call's result.
enum class FlushRule { failsTheCall, notReported };

/// Runs `body` behind the boundary: its result, or `failure` when it threw, or when a
/// flush failed and `rule` says a failed write fails this call.
template <typename Result, typename Body>
Result atBoundary(Result failure, FlushRule rule, Body&& body) noexcept {
    ModuleCall call;
    try {
        Result result = body();
        if (!call.flushed() && rule == FlushRule::failsTheCall)
            return failure;
        return result;
    } catch (...) {
        (void)call.flushed();
        return failure;
    }
}

/// The same for the exports without a result.
template <typename Body>
void atBoundary(Body&& body) noexcept {
    ModuleCall call;
    try {
        body();
    } catch (...) {
    }
    (void)call.flushed();
}

} // namespace ext2bridge
