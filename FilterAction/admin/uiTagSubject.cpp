#include "uiTagSubject.h"


uiTagSubject::~uiTagSubject() = default;

bool uiTagSubject::init(KOLM::GlobalSetting&) { return false; }

// The flag character and at least one character of tag text; the tag is taken by count, so it
// may hold any byte.
bool uiTagSubject::construct(const char* text, unsigned length) {
    if (text == nullptr || length < 2) return false;
    _tagSubject = (text[0] == 'T');
    _tag.assign(text + 1, length - 1);
    return true;
}

std::string uiTagSubject::serialize() { return (_tagSubject ? "T" : "F") + _tag; }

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
