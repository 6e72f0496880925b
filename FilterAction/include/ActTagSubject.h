/*
 * Declares the subject-tagging action: a KolmAction of type ACTION_TAG_SUBJECT that holds a flag
 * and a tag, set and read through virtual methods returning KolmErrC.
 */
#pragma once
#include "ActionDecl.h"

class ActTagSubject : public KolmAction {
public:
    ActTagSubject() {}
    ActTagSubject(const ActTagSubject&) = default;
    ActTagSubject& operator=(const ActTagSubject&) = default;
    ~ActTagSubject() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_TAG_SUBJECT; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS
    virtual KolmErrC setTagSubjectAction(bool tagSubject, const char* tag);
    virtual KolmErrC getTagSubjectAction(bool& tagSubject, std::string& tag);

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    /* These two are static, so their answers are gateway-wide, not per action object. */
    static bool tagNotEncoding();
    static bool tagDirectly();

private:
    /* Starts false with an empty tag; the defaulted copy constructor and assignment carry both
       into copies. */
    bool _tagSubject = false;
    std::string _tag;
};
