#include "ActStamp.h"
#include "ActionUtils.h"

namespace {
bool g_ignoreInsertError = false;
int g_disclaimerLineLimit = 990;
}  // namespace

bool ActStamp::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    // Start from the defaults, so that a second start-up does not inherit the first one's values.
    g_ignoreInsertError = false;
    g_disclaimerLineLimit = 990;

    int value = 0;
    if (settings.getInt("IgnoreInsertError", &value, "MessageModule", 0) == 0) g_ignoreInsertError = value != 0;
    if (g_ignoreInsertError) ActionUtils::L2("Ignore stamp insertion failure");

    value = 0;
    if (settings.getInt("DisclaimerLineLimit", &value, "MessageModule", 0) == 0) {
        if (value > 998) {
            g_disclaimerLineLimit = 998;
        } else if (value <= 0) {
            // The line limiter divides by the limit: a zero or negative one cannot be honoured.
            ActionUtils::L2("DisclaimerLineLimit %d is not a valid line length; the limit stays %d.", value,
                            g_disclaimerLineLimit);
        } else {
            g_disclaimerLineLimit = value;
        }
    }
    return true;
}

bool ActStamp::ignoreInsertError() { return g_ignoreInsertError; }
int ActStamp::disclaimerLineLimit() { return g_disclaimerLineLimit; }
