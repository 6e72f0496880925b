#include "ActTagSubject.h"

#include "ActionGuard.h"
#include "ActionUtils.h"
#include "uiTagSubject.h"

ActTagSubject::~ActTagSubject() = default;

// The setting string is the admin twin's. A rejected string leaves the action as it was and is
// not logged.
bool ActTagSubject::construct(const char* text, unsigned length) {
    uiTagSubject twin;
    if (!twin.construct(text, length)) return false;
    twin.getTagSubjectAction(_tagSubject, _tag);
    return true;
}

std::string ActTagSubject::serialize() {
    uiTagSubject twin;
    twin.setTagSubjectAction(_tagSubject, _tag.c_str());
    return twin.serialize();
}

KolmErrC ActTagSubject::setTagSubjectAction(bool tagSubject, const char* tag) {
    _tagSubject = tagSubject;
    _tag = tag ? tag : "";
    return KOLM_OK;
}

KolmErrC ActTagSubject::getTagSubjectAction(bool& tagSubject, std::string& tag) {
    tagSubject = _tagSubject;
    tag = _tag;
    return KOLM_OK;
}

bool ActTagSubject::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                               KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                               const NamedObjMgrForScanner& namedObjects) {
    return guardTakeAction(getType(), [&]() -> bool {
        (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
        ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
        return false;
    });
}
