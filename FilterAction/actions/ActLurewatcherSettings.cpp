// Start-up state of the suspicious-part feedback action: the subject that names the versions of
// the scan engine and pattern files (read once from the scanner's key file) and the feedback
// mailbox. Both are written only before the host runs any action and only read afterwards.
//
// A key file that cannot be read leaves the subject as it was (empty at start-up): feedback
// still goes, without the versions. A missing feedback mailbox stops every feedback: there is
// no address to fall back on.
#include <cstdio>
#include <memory>

#include "ActLurewatcher.h"
#include "ActionUtils.h"
#include "ConfigFileOnDisk.h"

namespace {

std::string g_feedbackSubject;
std::string g_feedbackAddress;

// Written with the Windows separator, as the gateway's settings name it; the key-file reader
// reads it with "/".
const char kKeyFileName[] = "\\config\\scanner.info";
const char kVersionSection[] = "update";
const char* const kVersionKeys[] = {"virus_engine_version", "virus_pattern_version", "spyware_pattern_version",
                                    "lurewatcher_pattern_version", "lurewatcher_exception_version"};
const size_t kSubjectBufferSize = 1024;

void loadVersionText(const std::string& path) {
    auto keyFile = std::make_unique<KOLM::ConfigFileOnDisk>(path.c_str());
    if (!keyFile->loaded) {
        ActionUtils::L2("load pattern info failed,file:%s", path.c_str());
        return;
    }
    std::string values[5];
    for (int i = 0; i < 5; ++i) keyFile->getparam(kVersionSection, kVersionKeys[i], values[i]);
    char subject[kSubjectBufferSize] = {0};
    snprintf(subject, sizeof subject,
             "KOLM SampleDrop Feedback:  scank: %s, sigset$main: %s,graysig: %s, ovblack: %s, ovwhite: %s",
             values[0].c_str(), values[1].c_str(), values[2].c_str(), values[3].c_str(), values[4].c_str());
    g_feedbackSubject = subject;
    ActionUtils::L2("load pattern info success:%s", g_feedbackSubject.c_str());
}

}  // namespace

bool ActLurewatcher::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    if (g_feedbackAddress.empty()) {
        ActionUtils::L2("No feedback address is set (feedback_address): marked MIME Entities are not sent to "
                        "lurewatcher.");
    }
    std::string queueNotify;
    if (settings.getString("queue_notify", &queueNotify, "general", 0) != 0) return false;
    std::string home;
    if (settings.getString("kolm_home", &home, "general", 0) != 0) return false;
    loadVersionText(home + kKeyFileName);
    return true;
}

const std::string& ActLurewatcher::feedbackSubject() { return g_feedbackSubject; }
void ActLurewatcher::setFeedbackAddress(const std::string& address) { g_feedbackAddress = address; }
const std::string& ActLurewatcher::feedbackAddress() { return g_feedbackAddress; }

void ActLurewatcher::reset() {
    g_feedbackSubject.clear();
    g_feedbackAddress.clear();
}
