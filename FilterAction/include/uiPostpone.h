/*
 * Admin-side class of the postpone action, holding an hour and a minute beside the setting string
 * that construct and serialize handle. The time is set as one pair and read as two values.
 */
#pragma once
#include "ActionDecl.h"

// Admin-side twin: reads and writes the setting string only.
class uiPostpone : public KolmAction {
public:
    uiPostpone() {}
    uiPostpone(const uiPostpone&) = default;
    uiPostpone& operator=(const uiPostpone&) = default;
    ~uiPostpone() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    ActionType getType() const override { return ACTION_POSTPONE; }
    bool requiresOriginalMsg() override { return false; }
    KOLM_TAKE_ACTION_DECL;
    KOLM_NO_NAMED_OBJECTS

    static bool init(KOLM::GlobalSetting& settings);
    // Both values are stored as given with no range check, so 25 and 70 would be kept as they are.
    void setTime(unsigned hour, unsigned minute) { _hour = hour; _minute = minute; }
    unsigned hour() const { return _hour; }
    unsigned minute() const { return _minute; }

private:
    unsigned _hour = 0;
    // Both start at zero, reading as 0:00 until setTime is called.
    unsigned _minute = 0;
};
