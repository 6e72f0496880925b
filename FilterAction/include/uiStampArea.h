#pragma once
#include <string>

#include "KolmNamedObj.h"

// A stamp (disclaimer) record.
class uiStampArea : public KolmNamedObj {
public:
    uiStampArea() {}
    uiStampArea(const uiStampArea&) = default;
    uiStampArea& operator=(const uiStampArea&) = default;
    ~uiStampArea() override;

    bool construct(const char* text, unsigned length) override;
    std::string serialize() override;
    NaObjType getType() const override { return NAOBJ_STAMP; }

    std::string name;
    unsigned placement = 0;
    unsigned signedTnefMode = 0;
    std::string stampText;  // UTF-8; a line break is stored as the byte 0x03
};
