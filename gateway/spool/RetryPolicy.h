#pragma once
// When a message that could not be delivered for now is tried again, and when the host stops
// trying. The figures and their names are the ones mail administrators know from Postfix:
// the first retry after minimal_backoff_time, each later wait twice the one before up to
// maximal_backoff_time, and no retry once maximal_queue_lifetime has passed since the first
// failure (the message is then held for good, with the reason). Nothing here reads a clock:
// every function takes "now" from its caller, so a test or a run with a set clock decides.
#include <ctime>
#include <string>

namespace gw {

class GatewaySettings;

struct RetryPolicy {
    time_t minimalBackoff = 300;          // [gateway] minimal_backoff_time
    time_t maximalBackoff = 3600;         // [gateway] maximal_backoff_time
    time_t maximalLifetime = 5 * 86400;   // [gateway] maximal_queue_lifetime
};

// "300", "300s", "5m", "1h", "5d": a whole number of seconds, minutes, hours or days, at least one
// second and at most ten years. False with a short reason otherwise.
bool parseDuration(const std::string& text, time_t& seconds, std::string& why);

// The three [gateway] keys; false with a one-line reason naming the key for a value that is not a
// duration, or a maximal back-off shorter than the minimal one.
bool retryPolicyFromSettings(const GatewaySettings& settings, RetryPolicy& out, std::string& error);

// The wait after the attempt numbered `attempts` (1: the first failure) failed.
time_t backoffAfter(const RetryPolicy& policy, unsigned attempts);

// True once the lifetime counted from the first failure has passed.
bool lifetimeOver(const RetryPolicy& policy, time_t firstFailure, time_t now);

// "2h5m"-style text of a span, for reasons a person reads.
std::string durationText(time_t seconds);

}  // namespace gw
