// The reprocessing mark around an adapter call. Placing it never fails the action: a message
// without a root entity, or a rule id that is missing, only means the message goes without the
// mark. Restoring puts the rules field back whatever the adapter did.
#include "ReprocessMark.h"

#include "ActionUtils.h"
#include "OvMsg.h"
#include "msgu.h"

namespace {
const char kRulesHeader[] = "X-kolm-reprocess-rules";
const char kTypeHeader[] = "X-kolm-reprocess-type";
const ScanToken kTokenRuleId = 4;  // the id of the rule under processing
}  // namespace

bool placeReprocessMark(KOLM::TokenMap<ScanToken>& tokens, OvMsgEntity* root, bool& had, std::string& saved,
                        const char* type) {
    if (root == nullptr) return false;

    std::string buffer;
    const char* present = msgu::getHeader(root, kRulesHeader, buffer);
    std::string value;
    if (present != nullptr && *present != '\0') {
        saved = present;
        had = true;
        value = saved;
        value.push_back(' ');
    } else {
        saved.clear();
    }

    const char* ruleId = tokens.GetToken(kTokenRuleId);
    if (ruleId == nullptr || *ruleId == '\0') {
        ActionUtils::L3("Missing rule id for message reprocessing.");
        return true;
    }
    value += ruleId;
    if (!msgu::setHeader(root, kRulesHeader, value.c_str(), nullptr)) {
        ActionUtils::L3("Failed to place rule id into message for reprocessing.");
    }
    msgu::setHeader(root, kTypeHeader, type, nullptr);
    return true;
}

void restoreReprocessMark(OvMsgEntity* root, bool had, const std::string& saved) {
    if (root == nullptr) return;
    if (had) {
        msgu::setHeader(root, kRulesHeader, saved.c_str(), nullptr);
    } else {
        root->removeHeader(kRulesHeader);
    }
}

void ReprocessMark::restore() noexcept {
    if (_restored) return;
    _restored = true;
    try {
        restoreReprocessMark(_root, _had, _saved);
    } catch (...) {
        // Only an allocation can fail here; the message then keeps the mark, which is harmless
        // beside an action that fails for the same reason.
    }
}
