#pragma once
// `filteraction milter`: the rules of the settings file in the mail flow, over libmilter.
#include <memory>
#include <string>

#include "HostStartup.h"
#include "MilterSettings.h"
#include "RuleConfig.h"

namespace gw {
namespace milter {

// Serves the MTA until SIGTERM (or SIGINT: libmilter's own handling), then waits for the
// messages whose end it is handling before returning. The host, rules and settings must outlive
// the call; they are only read once it starts. False with a one-line reason when the socket
// cannot be opened or libmilter refuses the registration. SIGHUP, and a change of the store
// (LiveNamedObjects), reload the named objects while it serves.
bool runMilter(HostContext& host, std::shared_ptr<const RuleSet> rules, const MilterSettings& settings,
               std::string& error);

}  // namespace milter
}  // namespace gw
