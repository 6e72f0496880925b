#include "uiArchiveArea.h"

uiArchiveArea::~uiArchiveArea() = default;
