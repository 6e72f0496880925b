// The timer's work on the queues. It decides from one listing which messages are due or expired;
// every change goes through QueueRelease, which claims a message before touching it, so a message
// another command already took is reported "gone" and left to that command.
#include "QueueRun.h"

namespace gw {
namespace {

constexpr time_t kSecondsPerDay = 24 * 60 * 60;

}  // namespace

bool isDue(const QueueEntry& entry, time_t now) { return entry.queue == Queue::Deferred && now >= entry.releaseTime; }

time_t expiryTime(const QueueEntry& entry) {
    if (entry.queue != Queue::Quarantine && entry.queue != Queue::Archive) return 0;
    return entry.agingDays > 0 ? entry.stored + entry.agingDays * kSecondsPerDay : 0;
}

bool hasExpired(const QueueEntry& entry, time_t now) {
    time_t expires = expiryTime(entry);
    return expires != 0 && now >= expires;
}

QueueRunReport runQueues(const HostServices& host, time_t now, const std::string& who, bool flush) {
    QueueRunReport report;
    QueueListing listing = listQueues(host.spool, {Queue::Deferred, Queue::Retry, Queue::Quarantine, Queue::Archive}, now);
    report.problems = std::move(listing.problems);
    // Hold is looked at only for the entries marked temporary (moved to retry); what else is
    // there, broken files included, waits for a person and is `queue list`'s to report.
    for (auto& entry : listQueues(host.spool, {Queue::Hold}, now).entries) {
        if (entry.temporary) listing.entries.push_back(std::move(entry));
    }
    for (const auto& entry : listing.entries) {
        if (isRetryDue(entry, now, flush)) {
            report.results.push_back(retryEntry(entry, now, who, host));
        } else if (hasExpired(entry, now)) {
            report.results.push_back(removeEntry(entry, "expire", who, host));
        }
    }
    return report;
}

}  // namespace gw
