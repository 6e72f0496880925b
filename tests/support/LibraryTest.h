#pragma once
// A test whose library logs into a captured logger: started with the test's settings, reset
// afterwards so no later test sees this one's logger.
#include <gtest/gtest.h>

#include "ActionUtils.h"
#include "support/FakeHost.h"

namespace fakes {

class LibraryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ActionUtils::init(settings, log);
        log.lines.clear();
    }
    void TearDown() override { ActionUtils::reset(); }

    MapSettings settings;
    CaptureLog log{3};
};

}  // namespace fakes
