// Per-thread collection of the traps sent while one message is processed, for the host's report.
#include "OVNotifyState.h"

namespace {
thread_local std::vector<SnmpTrapRecord>* t_records = nullptr;
}

SnmpTrapCapture::SnmpTrapCapture(std::vector<SnmpTrapRecord>* records) : _previous(t_records) {
    t_records = records;
}

SnmpTrapCapture::~SnmpTrapCapture() { t_records = _previous; }

namespace ovnotify {

void recordTrap(SnmpTrapRecord record) {
    if (t_records != nullptr) t_records->push_back(std::move(record));
}

}  // namespace ovnotify
