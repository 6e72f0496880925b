#include <memory>

#include "ActLurewatcher.h"
#include "ActionUtils.h"
#include "ConfigFileOnDisk.h"

namespace {

std::string g_feedbackSubject;
std::string g_feedbackAddress = "feedback@filteraction.invalid";

void loadVersionText(const std::string& path) {
    auto keyFile = std::make_unique<KOLM::ConfigFileOnDisk>(path.c_str());
    if (!keyFile->loaded) {
        ActionUtils::L2("load pattern info failed,file:%s", path.c_str());
        return;
    }
    const char* keys[] = {"virus_engine_version", "virus_pattern_version", "spyware_pattern_version",
                          "lurewatcher_pattern_version", "lurewatcher_exception_version"};
    std::string values[5];
    for (int i = 0; i < 5; ++i) keyFile->getparam("update", keys[i], values[i]);
    char subject[1024] = {0};
    snprintf(subject, sizeof subject,
             "KOLM SampleDrop Feedback:  scank: %s, sigset$main: %s,graysig: %s, ovblack: %s, ovwhite: %s",
             values[0].c_str(), values[1].c_str(), values[2].c_str(), values[3].c_str(), values[4].c_str());
    g_feedbackSubject = subject;
    ActionUtils::L2("load pattern info success:%s", g_feedbackSubject.c_str());
}

}  // namespace

bool ActLurewatcher::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    std::string queueNotify;
    if (settings.getString("queue_notify", &queueNotify, "general", 0) != 0) return false;
    std::string home;
    if (settings.getString("kolm_home", &home, "general", 0) != 0) return false;
    loadVersionText(home + "\\config\\scanner.info");
    return true;
}

const std::string& ActLurewatcher::feedbackSubject() { return g_feedbackSubject; }
void ActLurewatcher::setFeedbackAddress(const std::string& address) { g_feedbackAddress = address; }
const std::string& ActLurewatcher::feedbackAddress() { return g_feedbackAddress; }
