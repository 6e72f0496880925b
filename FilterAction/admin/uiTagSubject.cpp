#include "uiTagSubject.h"


uiTagSubject::~uiTagSubject() = default;

bool uiTagSubject::init(KOLM::GlobalSetting&) { return false; }

// Setting string: filled in with the setting-string work.
bool uiTagSubject::construct(const char* text, unsigned length) {
    (void)text; (void)length;
    return false;
}

std::string uiTagSubject::serialize() { return std::string(); }

KolmErrC uiTagSubject::setTagSubjectAction(bool tagSubject, const char* tag) {
    _tagSubject = tagSubject;
    _tag = tag ? tag : "";
    return KOLM_OK;
}

KolmErrC uiTagSubject::getTagSubjectAction(bool& tagSubject, std::string& tag) {
    tagSubject = _tagSubject;
    tag = _tag;
    return KOLM_OK;
}

bool uiTagSubject::takeAction(OvMsgMailMessage* msg, const OvMsgMailMessage* original, bool& msgConsumed,
                              KOLM::TokenMap<ScanToken>& tokens, OvGwAdapter& adapter,
                              const NamedObjMgrForScanner& namedObjects) {
    (void)msg; (void)original; (void)msgConsumed; (void)tokens; (void)adapter; (void)namedObjects;
    return false;
}
