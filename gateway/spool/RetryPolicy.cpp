// The retry figures from the settings file, checked once at start-up, and the back-off arithmetic
// that `queue run` and the hold path share. A bad figure stops the start with its key named: a
// guess at what the administrator meant could retry a relay every second or never.
#include "RetryPolicy.h"

#include "GatewaySettings.h"

namespace gw {
namespace {

constexpr time_t kMaxDuration = 3650L * 86400;  // ten years: beyond that a figure is a typo

struct DurationKey {
    const char* key;
    time_t RetryPolicy::*field;
};

const DurationKey kKeys[] = {
    {"minimal_backoff_time", &RetryPolicy::minimalBackoff},
    {"maximal_backoff_time", &RetryPolicy::maximalBackoff},
    {"maximal_queue_lifetime", &RetryPolicy::maximalLifetime},
};

}  // namespace

bool parseDuration(const std::string& text, time_t& seconds, std::string& why) {
    size_t digits = text.find_first_not_of("0123456789");
    if (text.empty() || digits == 0) {
        why = "is not a number of seconds, or a number with s, m, h or d";
        return false;
    }
    const std::string number = text.substr(0, digits);
    const std::string unit = digits == std::string::npos ? "s" : text.substr(digits);
    const time_t scale = unit == "s" ? 1 : unit == "m" ? 60 : unit == "h" ? 3600 : unit == "d" ? 86400 : 0;
    if (scale == 0) {
        why = "has the unit '" + unit + "': use s, m, h or d";
        return false;
    }
    // Ten digits of days would overflow before the bound is checked.
    if (number.size() > 9 || static_cast<time_t>(std::stoll(number)) * scale > kMaxDuration) {
        why = "is longer than ten years";
        return false;
    }
    seconds = static_cast<time_t>(std::stoll(number)) * scale;
    if (seconds == 0) {
        why = "must be at least one second";
        return false;
    }
    return true;
}

bool retryPolicyFromSettings(const GatewaySettings& settings, RetryPolicy& out, std::string& error) {
    RetryPolicy policy;
    for (const auto& k : kKeys) {
        std::string value = settings.gateway(k.key);
        if (value.empty()) continue;  // the built-in figure
        std::string why;
        if (!parseDuration(value, policy.*k.field, why)) {
            error = std::string("[gateway] ") + k.key + " = '" + value + "' " + why;
            return false;
        }
    }
    if (policy.maximalBackoff < policy.minimalBackoff) {
        error = "[gateway] maximal_backoff_time = '" + settings.gateway("maximal_backoff_time") +
                "' is shorter than minimal_backoff_time = '" + settings.gateway("minimal_backoff_time") + "'";
        return false;
    }
    out = policy;
    return true;
}

time_t backoffAfter(const RetryPolicy& policy, unsigned attempts) {
    time_t wait = policy.minimalBackoff;
    for (unsigned n = 1; n < attempts && wait < policy.maximalBackoff; ++n) wait *= 2;
    return wait < policy.maximalBackoff ? wait : policy.maximalBackoff;
}

bool lifetimeOver(const RetryPolicy& policy, time_t firstFailure, time_t now) {
    return now - firstFailure >= policy.maximalLifetime;
}

std::string durationText(time_t seconds) {
    if (seconds <= 0) return "0s";
    std::string out;
    const struct {
        time_t size;
        const char* unit;
    } units[] = {{86400, "d"}, {3600, "h"}, {60, "m"}, {1, "s"}};
    for (const auto& u : units) {
        if (seconds >= u.size) {
            out += std::to_string(seconds / u.size) + u.unit;
            seconds %= u.size;
        }
    }
    return out;
}

}  // namespace gw
