// Start-up state of the suspicious-part feedback action: the subject that names the versions of
// the scan engine and pattern files (read once from the scanner's key file) and the feedback
// mailbox. Both are written only before the host runs any action and only read afterwards.
//
// A key file that cannot be read leaves the subject as it was (empty at start-up): feedback
// still goes, without the versions. That is said once, with the path as it is opened, and not
// again while the same file stays unreadable (a re-read of the settings would repeat it). A
// missing feedback mailbox stops every feedback: there is no address to fall back on.
//
// Feedback mail names its author as mail from the gateway does: the notification sender
// ([General-Notification] MailFrom) when that is one usable address, else postmaster at this
// host's name, which is also the right-hand side of its Message-IDs.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include "ActLurewatcher.h"
#include "ActionUtils.h"
#include "AddressList.h"
#include "ConfigFileOnDisk.h"
#include "EnvelopeCheck.h"

namespace {

std::string g_feedbackSubject;
std::string g_feedbackAddress;
std::string g_feedbackFrom;
std::string g_messageIdDomain;
std::string g_unreadableKeyFile;  // the key file last reported as unreadable

// Written with the Windows separator, as the gateway's settings name it; the key-file reader
// reads it with "/".
const char kKeyFileName[] = "\\config\\scanner.info";
const char kVersionSection[] = "update";
const char* const kVersionKeys[] = {"virus_engine_version", "virus_pattern_version", "spyware_pattern_version",
                                    "lurewatcher_pattern_version", "lurewatcher_exception_version"};
const size_t kSubjectBufferSize = 1024;

// Why the key file at `path` (already with '/') did not load: the system's reason when it
// cannot be opened, else that its text is not a key file.
std::string unreadableReason(const std::string& path) {
    if (access(path.c_str(), R_OK) != 0) return strerror(errno);
    return "not a key file";
}

void loadVersionText(const std::string& windowsPath) {
    auto keyFile = std::make_unique<KOLM::ConfigFileOnDisk>(windowsPath.c_str());
    if (!keyFile->loaded) {
        std::string path(windowsPath);
        std::replace(path.begin(), path.end(), '\\', '/');
        if (path != g_unreadableKeyFile) {
            ActionUtils::L2("scanner version file %s not read (%s): lurewatcher feedback subjects will lack the "
                            "engine and pattern versions",
                            path.c_str(), unreadableReason(path).c_str());
            g_unreadableKeyFile = path;
        }
        return;
    }
    g_unreadableKeyFile.clear();
    std::string values[5];
    for (int i = 0; i < 5; ++i) keyFile->getparam(kVersionSection, kVersionKeys[i], values[i]);
    char subject[kSubjectBufferSize] = {0};
    snprintf(subject, sizeof subject,
             "KOLM SampleDrop Feedback:  scank: %s, sigset$main: %s,graysig: %s, ovblack: %s, ovwhite: %s",
             values[0].c_str(), values[1].c_str(), values[2].c_str(), values[3].c_str(), values[4].c_str());
    g_feedbackSubject = subject;
    ActionUtils::L2("load pattern info success:%s", g_feedbackSubject.c_str());
}

// This host's name when it can stand as a mail domain, else "localhost".
std::string hostDomain() {
    char name[256] = {0};
    std::string why;
    if (gethostname(name, sizeof name - 1) == 0 &&
        mailaddr::checkEnvelopeSender(std::string("postmaster@") + name, why)) {
        return name;
    }
    return "localhost";
}

bool printableAscii(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7E) return false;
    }
    return true;
}

// The From of feedback messages from the MailFrom setting: kept as written when it is one
// mailbox in plain ASCII, its address alone when the rest would need encoding or is a group
// (which a From may not be); empty when it names no single address the host would send from.
std::string fromOfSetting(const std::string& mailFrom) {
    mailaddr::AddressList list = mailaddr::parseAddressList(mailFrom);
    if (!list.complete() || list.mailboxes.size() != 1) return std::string();
    const std::string& address = list.mailboxes[0].address;
    std::string why;
    if (address.empty() || !mailaddr::checkEnvelopeSender(address, why)) return std::string();
    bool asWritten = printableAscii(mailFrom) && mailFrom.find_first_of(":;") == std::string::npos;
    return asWritten ? mailFrom : address;
}

void chooseFeedbackFrom(KOLM::GlobalSetting& settings) {
    g_messageIdDomain = hostDomain();
    std::string mailFrom;
    bool set = settings.getString("MailFrom", &mailFrom, "General-Notification", 0) == 0 && !mailFrom.empty();
    g_feedbackFrom = set ? fromOfSetting(mailFrom) : std::string();
    if (set && g_feedbackFrom.empty()) {
        ActionUtils::L2("MailFrom is not one usable address: lurewatcher feedback is sent from postmaster@%s.",
                        g_messageIdDomain.c_str());
    }
    if (g_feedbackFrom.empty()) g_feedbackFrom = "postmaster@" + g_messageIdDomain;
}

}  // namespace

bool ActLurewatcher::init(KOLM::GlobalSetting& settings, KOLM::LogMsg&) {
    chooseFeedbackFrom(settings);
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

const std::string& ActLurewatcher::feedbackFrom() { return g_feedbackFrom; }
const std::string& ActLurewatcher::messageIdDomain() { return g_messageIdDomain; }

void ActLurewatcher::reset() {
    g_feedbackSubject.clear();
    g_feedbackAddress.clear();
    g_feedbackFrom.clear();
    g_messageIdDomain.clear();
    g_unreadableKeyFile.clear();
}
