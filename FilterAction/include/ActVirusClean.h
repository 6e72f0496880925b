/*
 * Declares the virus-clean action: a KolmAction of type ACTION_VIRUS_CLEAN with its own text form,
 * carrying one untyped pointer set by setThreadData.
 */
#pragma once
#include "ActionDecl.h"

class OvMsgEntity;

class ActVirusClean : public KolmAction {
public:
    ActVirusClean() {}
    ActVirusClean(const ActVirusClean&) = default;
    ActVirusClean& operator=(const ActVirusClean&) = default;
    ~ActVirusClean() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_VIRUS_CLEAN; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
    bool setThreadData(void* data);
    void* threadData() const { return _threadData; }

private:
    /* Null until set; defaulted copies copy the pointer itself, not what it points to. */
    void* _threadData = nullptr;
};
