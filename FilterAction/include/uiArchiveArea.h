#pragma once
#include "uiQuarantineArea.h"

// An archive area record: the fields and content text of a quarantine area.
class uiArchiveArea : public uiQuarantineArea {
public:
    uiArchiveArea() {}
    uiArchiveArea(const uiArchiveArea&) = default;
    uiArchiveArea& operator=(const uiArchiveArea&) = default;
    ~uiArchiveArea() override;

    NaObjType getType() const override { return NAOBJ_ARCHIVE; }
};
