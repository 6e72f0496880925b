#pragma once
// A gtest check that a Status is success, which on failure prints the Status's own text.
#include <gtest/gtest.h>

#include "Status.h"

namespace spooltest {

inline ::testing::AssertionResult isOk(const gw::Status& status) {
    if (status.ok()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << status.text();
}

}  // namespace spooltest
