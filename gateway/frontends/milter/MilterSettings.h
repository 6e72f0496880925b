#pragma once
// The [milter] section of the settings file.
#include <cstddef>
#include <string>

#include "GatewaySettings.h"

namespace gw {
namespace milter {

struct MilterSettings {
    std::string socket;            // libmilter's form: inet:PORT@ADDR, inet6:..., unix:PATH
    // The permissions a unix socket gets once made (the MTA needs write permission to connect):
    // owner and group, so an MTA whose user is in the service's group can connect, no one else.
    unsigned socketMode = 0660;
    bool holdOnFailure = false;    // on_failure = hold: the MTA's hold queue; tempfail otherwise
    // A message beyond a limit never passes: on_limit = hold (the default) puts it in the MTA's
    // hold queue, reject answers 5xx. Never a tempfail, which would only delay the same answer.
    bool rejectOnLimit = false;
    size_t maxMessageSize = 50u * 1024u * 1024u;  // larger messages pass unchanged
    std::string reportDir;         // set: one JSON report per message
    int timeout = -1;              // seconds libmilter waits on the MTA; -1: libmilter's default
    unsigned recoveryInterval = 60;  // seconds between passes over gone writers' staged files; 0: none
};

// False with "[milter] KEY ..." for a missing socket or a value that is not what the key takes.
// max_message_size takes bytes, or a number with k, M or G; socket_mode an octal mode.
bool readMilterSettings(GatewaySettings& settings, MilterSettings& out, std::string& error);

}  // namespace milter
}  // namespace gw
