#include <gtest/gtest.h>

#include <cerrno>
#include <cstdint>
#include <vector>

#include "platform/Net.h"

namespace {

struct Try {
    int err;  // 0: the send went
    uint64_t nowUs;
    uint64_t limitUs;
    bool lost;
};

struct RunCase {
    const char* name;
    std::vector<Try> tries;
};

// A run of refused sends counts as lost for its limit, from its first refusal; a send that goes
// ends the run. With no limit nothing is lost, and no run starts that a later limit would count
// from.
TEST(SendFailureRunTest, RefusalsCountAsLostForTheLimitOfTheirRun) {
    const RunCase cases[] = {
        {"within the limit, then past it",
         {{EPERM, 1000, 500, true}, {ENOBUFS, 1499, 500, true}, {EAGAIN, 1500, 500, false}}},
        {"a send that goes starts the next run afresh",
         {{EPERM, 1000, 500, true}, {0, 1400, 500, false}, {EPERM, 1900, 500, true}}},
        {"no limit: never lost, and no run begins",
         {{EPERM, 1000, 0, false}, {EPERM, 5000, 500, true}, {EPERM, 5499, 500, true}}},
        {"an error that is no refusal is never lost", {{EINVAL, 1000, 500, false}}},
    };
    for (const RunCase& c : cases) {
        SCOPED_TRACE(c.name);
        kv::SendFailureRun run;
        for (const Try& t : c.tries) {
            if (t.err == 0) {
                run.Sent();
                continue;
            }
            EXPECT_EQ(run.Lost(t.err, t.nowUs, t.limitUs), t.lost) << "at " << t.nowUs;
        }
    }
}

}  // namespace
