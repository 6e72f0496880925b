/*
 * Holds the quarantine and archive directories, each read by its action's init from the "general"
 * settings section; directory() returns the stored string, which is empty before init runs.
 */
#include "ActArchive.h"
#include "ActQuarantine.h"

namespace {
std::string g_quarantineDirectory;
std::string g_archiveDirectory;
}  // namespace

bool ActQuarantine::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    return settings.getString("queue_quarantine", &g_quarantineDirectory, "general", 0) == 0;
}

const std::string& ActQuarantine::directory() { return g_quarantineDirectory; }

bool ActArchive::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    return settings.getString("queue_archive", &g_archiveDirectory, "general", 0) == 0;
}

const std::string& ActArchive::directory() { return g_archiveDirectory; }
