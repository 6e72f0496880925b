/*
 * Quarantine area record: a name and an aging rule. uiArchiveArea derives from it and changes only
 * the type.
 */
#pragma once
#include <string>

#include "KolmNamedObj.h"

// A quarantine area record.
class uiQuarantineArea : public KolmNamedObj {
public:
    uiQuarantineArea() {}
    uiQuarantineArea(const uiQuarantineArea&) = default;
    uiQuarantineArea& operator=(const uiQuarantineArea&) = default;
    ~uiQuarantineArea() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    NaObjType getType() const override { return NAOBJ_QUARANTINE; }

    std::string name;
    // Aging is on at 7 days until construct or a caller changes these values.
    unsigned agingDays = 7;
    bool agingOn = true;
};
