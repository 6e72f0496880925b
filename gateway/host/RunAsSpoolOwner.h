#pragma once
// A command started as root on a spool that belongs to a service user becomes that user before
// it touches anything, as Postfix's own administration commands do: otherwise the files it makes
// (a hold folder, the spool's lock, a log) belong to root and the service can no longer write
// there.
//
// The user is the owner of the spool directory, or, while it does not exist yet, of its nearest
// existing parent: what root creates under a folder of root's own, the service could not have
// created either, so the command then stays root. The process takes the owner's uid, the spool
// folder's group as its group and the owner's supplementary groups (only that group when the
// owner has no passwd entry). Nothing changes for a command that is not run as root.
#include <string>

namespace gw {

// False with a one-line reason when the identity cannot be changed (the command must then stop
// before it touches the spool). `spoolDir` empty: nothing to do.
bool runAsSpoolOwner(const std::string& spoolDir, std::string& error);

}  // namespace gw
