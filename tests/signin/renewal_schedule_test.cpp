/*
 * Checks that renewal falls due a minute before expiry or at half the lifetime, whichever is
 * later.
 */
#include <gtest/gtest.h>

#include "accounts/session.h"

namespace accounts {
namespace {

using namespace std::chrono_literals;

TEST(RenewalSchedule, MinuteMarginOrHalfTheLifetime) {
    struct Case {
        std::chrono::milliseconds lifetime;
        std::chrono::milliseconds refresh_after;
    };
    // For 119s the minute margin gives 59s and halving gives 59.5s, so halving wins; at 120s both
    // give 60s.
    const Case cases[] = {
        {300s, 240s}, {120s, 60s}, {119s, 59500ms}, {100s, 50s}, {3600s, 3540s}, {2ms, 1ms}, {0s, 0s},
    };
    const auto now = std::chrono::steady_clock::time_point(1000h);
    for (const Case& c : cases) {
        RenewalSchedule schedule = renewal_schedule(c.lifetime, now);
        EXPECT_EQ(schedule.refresh_at - now, c.refresh_after) << c.lifetime.count();
        EXPECT_EQ(schedule.expires_at - now, c.lifetime) << c.lifetime.count();
    }
}

}  // namespace
}  // namespace accounts
