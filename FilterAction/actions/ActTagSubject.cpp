#include "ActTagSubject.h"

#include "ActionUtils.h"

ActTagSubject::~ActTagSubject() = default;

// Setting string: filled in with the setting-string work.
bool ActTagSubject::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string ActTagSubject::serialize() { return std::string(); }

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
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    ActionUtils::L1("%s action is not available in this build.", getActionName(getType()));
    return false;
}
