#include "uiQuarantineArea.h"

uiQuarantineArea::~uiQuarantineArea() = default;

// Content text: filled in with the record work.
bool uiQuarantineArea::construct(const char*, unsigned) { return false; }

std::string uiQuarantineArea::serialize() { return std::string(); }
