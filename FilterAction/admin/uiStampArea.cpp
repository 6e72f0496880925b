#include "uiStampArea.h"

uiStampArea::~uiStampArea() = default;

// Content text: filled in with the record work.
bool uiStampArea::construct(const char*, unsigned) { return false; }

std::string uiStampArea::serialize() { return std::string(); }
