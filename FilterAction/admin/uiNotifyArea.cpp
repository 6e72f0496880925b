#include "uiNotifyArea.h"

uiNotifyArea::~uiNotifyArea() = default;

// Content text: filled in with the record work.
bool uiNotifyArea::construct(const char*, unsigned) { return false; }

std::string uiNotifyArea::serialize() { return std::string(); }
