#pragma once
#include "GlobalSetting.h"
#include "LogMsg.h"

// The library's start-up entry: call once, before any action is used.
bool InitActionLib(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger);
