#include "uiArchiveArea.h"

// An archive area is stored exactly like a quarantine area; only its type differs.
uiArchiveArea::~uiArchiveArea() = default;
