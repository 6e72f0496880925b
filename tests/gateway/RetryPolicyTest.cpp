// The retry figures: what the three settings accept and refuse at start-up, and the back-off
// that doubles from the minimal wait up to the maximal one.
#include <gtest/gtest.h>

#include <string>

#include "GatewaySettings.h"
#include "RetryPolicy.h"

namespace {

TEST(RetryPolicy, DurationsAreSecondsOrANumberWithAUnit) {
    struct Case {
        const char* text;
        bool ok;
        time_t seconds;
        const char* why;
    } cases[] = {
        {"300", true, 300, ""},        {"300s", true, 300, ""},       {"5m", true, 300, ""},
        {"1h", true, 3600, ""},        {"5d", true, 432000, ""},      {"3650d", true, 3650L * 86400, ""},
        {"", false, 0, "not a number"}, {"m", false, 0, "not a number"}, {"-5", false, 0, "not a number"},
        {"5 m", false, 0, "unit ' m'"}, {"5w", false, 0, "unit 'w'"},  {"1.5h", false, 0, "unit '.5h'"},
        {"0", false, 0, "at least one second"}, {"0d", false, 0, "at least one second"},
        {"3651d", false, 0, "ten years"}, {"99999999999999999999", false, 0, "ten years"},
    };
    // Accepted forms are a bare count of seconds, or a count followed directly by one of s, m, h
    // or d. The 3650-day limit also catches a number too large to hold, as the twenty-digit case
    // shows.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        // Starts at -1 so that a success which never wrote the value cannot match an expected
        // figure.
        time_t seconds = -1;
        std::string why;
        EXPECT_EQ(gw::parseDuration(c.text, seconds, why), c.ok) << why;
        if (c.ok) {
            EXPECT_EQ(seconds, c.seconds);
        } else {
            EXPECT_NE(why.find(c.why), std::string::npos) << why;
        }
    }
}

TEST(RetryPolicy, SettingsGiveTheFiguresOrOneLineNamingTheKey) {
    gw::GatewaySettings builtIn = gw::GatewaySettings::defaults();
    gw::RetryPolicy p;
    std::string error;
    ASSERT_TRUE(gw::retryPolicyFromSettings(builtIn, p, error)) << error;
    EXPECT_EQ(p.minimalBackoff, 300);
    EXPECT_EQ(p.maximalBackoff, 3600);
    EXPECT_EQ(p.maximalLifetime, 5 * 86400);

    struct Case {
        const char* lines;
        const char* error;  // "" when accepted
    } cases[] = {
        {"minimal_backoff_time = 1m\nmaximal_backoff_time = 2h\nmaximal_queue_lifetime = 1d\n", ""},
        {"minimal_backoff_time = soon\n",
         "[gateway] minimal_backoff_time = 'soon' is not a number of seconds, or a number with s, m, h or d"},
        {"maximal_queue_lifetime = 0\n", "[gateway] maximal_queue_lifetime = '0' must be at least one second"},
        {"minimal_backoff_time = 2h\n", "[gateway] maximal_backoff_time = '3600s' is shorter than "
                                        "minimal_backoff_time = '2h'"},
    };
    // Each case loads only its own lines, then takes any of the three keys it left empty from the
    // defaults. The 2h case is therefore checked against the default maximum, which the error
    // shows as 3600s.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.lines);
        gw::GatewaySettings s;
        ASSERT_TRUE(gw::GatewaySettings::loadText(std::string("[gateway]\n") + c.lines, s, error)) << error;
        for (const char* key : {"minimal_backoff_time", "maximal_backoff_time", "maximal_queue_lifetime"}) {
            if (s.gateway(key).empty()) s.set("gateway", key, builtIn.gateway(key));
        }
        gw::RetryPolicy got;
        error.clear();
        // The call succeeds only when no error is expected, and the text must match exactly, key
        // name and quoted value included.
        EXPECT_EQ(gw::retryPolicyFromSettings(s, got, error), c.error[0] == '\0') << error;
        EXPECT_EQ(error, c.error);
        if (c.error[0] == '\0') {
            // Only the first case gets here: 1m, 2h and 1d become 60, 7200 and 86400 seconds.
            EXPECT_EQ(got.minimalBackoff, 60);
            EXPECT_EQ(got.maximalBackoff, 7200);
            EXPECT_EQ(got.maximalLifetime, 86400);
        }
    }
}

TEST(RetryPolicy, TheWaitDoublesUpToTheMaximalBackoff) {
    gw::RetryPolicy p;  // 300 s doubling to 3600 s
    // The wait after n attempts is 300 × 2^(n−1), capped at 3600: 300, 600, 1200, 2400, then 4800
    // capped to 3600.
    const time_t waits[] = {300, 600, 1200, 2400, 3600, 3600};
    for (unsigned attempts = 1; attempts <= 6; ++attempts) {
        SCOPED_TRACE(attempts);
        EXPECT_EQ(gw::backoffAfter(p, attempts), waits[attempts - 1]);
    }
    // A count that would overflow a doubling stays at the maximum.
    EXPECT_EQ(gw::backoffAfter(p, 4000000000u), 3600);
    // The lifetime is over exactly when now minus the first failure reaches five days; one second
    // short of that is not over.
    EXPECT_FALSE(gw::lifetimeOver(p, 1000, 1000 + 5 * 86400 - 1));
    EXPECT_TRUE(gw::lifetimeOver(p, 1000, 1000 + 5 * 86400));
    // Zero units are left out, so 5 days, 3 hours, 0 minutes and 5 seconds reads 5d3h5s.
    EXPECT_EQ(gw::durationText(5 * 86400 + 3 * 3600 + 5), "5d3h5s");
}

}  // namespace
