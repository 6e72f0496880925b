#pragma once
#include <memory>
#include <string>

#include "KolmAction.h"

// Maps the command line's action names (delete, quarantine, ...) and type numbers to classes.
namespace gw {

// The type for a name or decimal type number; false when neither.
bool parseActionType(const std::string& text, KolmAction::ActionType& type);
// The command-line name of a type ("delete", "tagsubject", ...).
const char* actionTypeName(KolmAction::ActionType type);

// A default-constructed message-side action of that type.
std::unique_ptr<KolmAction> makeAction(KolmAction::ActionType type);
// The admin-side twin that reads and writes the type's setting string: a ui… class, or
// KolmActionN for the named-object actions, or the action itself where no twin carries the
// setting (the delete-attachment flag).
std::unique_ptr<KolmAction> makeSettingTwin(KolmAction::ActionType type);

}  // namespace gw
