#pragma once
#include <exception>

#include "ActionUtils.h"
#include "KolmAction.h"

// Nothing thrown may cross the library boundary: the host runs many messages in one process and
// could only abort on it. An action whose work throws (an allocation that fails, a library that
// throws) has failed like any other: one L1 line, and false.
template <class Body>
bool guardTakeAction(KolmAction::ActionType type, Body&& body) noexcept {
    try {
        return body();
    } catch (const std::exception& e) {
        ActionUtils::L1("%s action failed: %s", KolmAction::getActionName(type), e.what());
    } catch (...) {
        ActionUtils::L1("%s action failed: unknown exception", KolmAction::getActionName(type));
    }
    return false;
}
