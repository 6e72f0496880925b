/*
 * Admin-side class of the subject-tagging action, holding an on/off flag and a tag text. It does
 * not use KOLM_NO_NAMED_OBJECTS, so its named-object answers are KolmAction's.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiTagSubject : public KolmAction {
public:
    uiTagSubject() {}
    uiTagSubject(const uiTagSubject&) = default;
    uiTagSubject& operator=(const uiTagSubject&) = default;
    ~uiTagSubject() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_TAG_SUBJECT; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;

    static bool init(KOLM::GlobalSetting& settings);
    // Sets the flag and the tag together, returning a KolmErrC code.
    virtual KolmErrC setTagSubjectAction(bool tagSubject, const char* tag);
    // Reports both values through the out-parameters.
    virtual KolmErrC getTagSubjectAction(bool& tagSubject, std::string& tag);

private:
    // Off, with an empty tag, until one of them is set.
    bool _tagSubject = false;
    std::string _tag;
};
