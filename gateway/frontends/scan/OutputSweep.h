#pragma once
#include <vector>

#include "DoneLog.h"
#include "MessageProcessor.h"

namespace gw {

// A run killed while it wrote its --out copies leaves "<name>.eml.tmp<n>" and "<name>.json.tmp<n>"
// (atomicTemporaryName) beside them, where <name> is an input's stem or "<stem>-<k>" (outputNames).
// Only those of these inputs are touched: another run writing other names into the same folder
// keeps its own. A report that was whole, for a message that `done` (null: not read) records as
// finished, was only waiting for its rename: it is put in place rather than thrown away; every
// other temporary is removed. The renames and syncs go through `env`.
void sweepOutputTemporaries(const std::vector<ScanInput>& inputs, const DoneLog* done,
                            FileEnv& env = FileEnv::system());

}  // namespace gw
