#pragma once
#include "uiReaddress.h"

// Admin-side twin of the blind-copy action: the setting string of uiReaddress.
class uiBcc : public uiReaddress {
public:
    uiBcc() {}
    uiBcc(const uiBcc&) = default;
    uiBcc& operator=(const uiBcc&) = default;
    ~uiBcc() override;

    ActionType getType() const override { return ACTION_BCC; }
};
