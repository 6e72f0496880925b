// The finishers of the spool, the MTA and `scan --out` (Finisher.h). Each prefers a duplicate to
// a loss: a message that delivery refused goes to the hold queue; only when the hold queue
// refuses it too is it "unplaced", and then nothing of it is committed, so the input is the one
// copy and the caller keeps it.
#include "Finisher.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "EnvelopeAddress.h"
#include "MessageProcessor.h"
#include "OvMsg.h"
#include "QueueId.h"
#include "SafeText.h"
#include "SpoolFiles.h"

namespace gw {
namespace {

bool keepsQueued(HoldPolicy policy, bool temporary) {
    return policy == HoldPolicy::KeepQueued || (policy == HoldPolicy::KeepTemporary && temporary);
}

// Nobody to deliver to: kept for a person to look at, never left in the outbox.
bool holdsWithoutRecipients(const Finisher& finisher, Handling& h, MessageOutcome& out) {
    if (!envelopeRecipients(h.msg).empty()) return false;
    HoldRequest hold;
    hold.reason = "no recipient";
    finisher.hold(h, hold, out);
    return true;
}

std::string baseName(const std::string& path) {
    size_t slash = path.find_last_of('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name = name.substr(0, dot);
    return safeFileName(name);
}

// 0 or an errno value; the whole message or an error (a pipe reader that went away is one).
class StdoutSink : public OvMsgByteSink {
public:
    int put(const char* data, size_t size) override {
        return size == std::fwrite(data, 1, size, stdout) ? 0 : (errno ? errno : EIO);
    }
};

int writeStdout(const OvMsgMailMessage* msg) {
    StdoutSink sink;
    if (int rc = writtenMessage(msg)(sink)) return rc;
    return std::fflush(stdout) == 0 ? 0 : (errno ? errno : EIO);
}

}  // namespace

bool Finisher::afterRules(Handling&, MessageOutcome&) const { return true; }

void SpoolFinisher::deliver(Handling& h, MessageOutcome& out) const {
    if (holdsWithoutRecipients(*this, h, out)) return;
    out.delivery = h.adapter->deliver(h.msg);
    out.refused = out.delivery.refused;
    if (out.delivery.error == 0) {
        out.fate = Fate::Delivered;
        out.reason = out.delivery.reason;
        out.place = out.delivery.place;
        // Delivered, but not to everyone: the exit status must not say all went well.
        if (!out.delivery.refused.empty()) out.allSucceeded = false;
        return;
    }
    HoldRequest hold;
    hold.reason = "normal delivery failed: " + out.delivery.reason;
    hold.temporary = out.delivery.temporary;
    hold.refused = out.delivery.refused;
    this->hold(h, hold, out);
}

void SpoolFinisher::hold(Handling& h, const HoldRequest& hold, MessageOutcome& out) const {
    out.allSucceeded = false;
    out.temporary = hold.temporary;
    // Held by the queue it came from: no hold copy is made, its queue files stay.
    if (keepsQueued(_policy, hold.temporary)) {
        out.fate = Fate::Kept;
        out.reason = hold.reason;
        return;
    }
    std::string path;
    Status held;
    if (h.msg == nullptr) {
        // The bytes as received: whatever the actions staged goes with the object not trusted.
        h.transaction.abort();
        if (!isQueueId(out.queueId)) out.queueId = newQueueId();
        HoldRequest asReceived = hold;
        if (asReceived.origin.empty()) asReceived.origin = h.origin;
        held = holdBytes(h.spool, h.transaction, bytesOf(h.input.bytes), out.queueId, asReceived, std::string(),
                         &path);
    } else {
        held = h.adapter->hold(h.msg, hold, &path);
    }
    out.fate = held.ok() ? Fate::Held : Fate::Unplaced;
    out.reason = held.ok() ? hold.reason : hold.reason + "; the hold queue refused it: " + held.text();
    if (held.ok()) out.place = path;
}

void MtaFinisher::deliver(Handling& h, MessageOutcome& out) const {
    if (holdsWithoutRecipients(*this, h, out)) return;
    if (OvMsg_WriteMailMessage(h.msg, out.message) != 0) {
        HoldRequest failed;
        failed.reason = "cannot write the changed message";
        hold(h, failed, out);
        return;
    }
    out.finalRecipients = envelopeRecipients(h.msg);
    out.fate = Fate::Returned;
}

void MtaFinisher::hold(Handling&, const HoldRequest& hold, MessageOutcome& out) const {
    // Unplaced: nothing of the message is committed, so the MTA's copy stays the one copy.
    out.fate = Fate::Unplaced;
    out.allSucceeded = false;
    out.reason = hold.reason;
    out.temporary = hold.temporary;
}

bool CopyFinisher::afterRules(Handling& h, MessageOutcome& out) const {
    const ScanInput& input = h.input;
    out.output = !input.output.empty() ? input.output : _dir + "/" + baseName(input.path) + ".eml";
    int rc = 0;
    if (out.output == "-") {
        rc = writeStdout(h.msg);
    } else if (Status staged = h.transaction.stageOutput(out.output, writtenMessage(h.msg)); !staged.ok()) {
        rc = staged.error() != 0 ? staged.error() : EIO;
    }
    if (rc == 0) return true;
    // The caller asked for a copy it did not get.
    out.fate = Fate::Unplaced;
    out.reason = "cannot write '" + (out.output == "-" ? std::string("standard output") : out.output) +
                 "': " + std::strerror(rc);
    out.output.clear();
    return false;
}

void CopyFinisher::deliver(Handling&, MessageOutcome& out) const {
    out.fate = Fate::Written;
    out.place = out.output == "-" ? "standard output" : out.output;
}

}  // namespace gw
