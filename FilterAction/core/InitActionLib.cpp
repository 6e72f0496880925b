#include "InitActionLib.h"

#include "ActArchive.h"
#include "ActBcc.h"
#include "ActDelete.h"
#include "ActDeleteAttachment.h"
#include "ActHandoff.h"
#include "ActLurewatcher.h"
#include "ActNotify.h"
#include "ActPostpone.h"
#include "ActQuarantine.h"
#include "ActReaddress.h"
#include "ActStamp.h"
#include "ActTagSubject.h"
#include "ActVirusClean.h"
#include "ActionUtils.h"

// The order is fixed: logging first so every later step can report, the token tables last.
// A class whose init fails keeps its built-in defaults.
bool InitActionLib(KOLM::GlobalSetting& settings, KOLM::LogMsg& logger) {
    ActionUtils::init(settings, logger);
    ActArchive::init(settings, logger);
    ActBcc::init(settings, logger);
    ActDelete::init(settings, logger);
    ActDeleteAttachment::init(settings, logger);
    ActPostpone::init(settings, logger);
    ActReaddress::init(settings, logger);
    ActVirusClean::init(settings, logger);
    ActQuarantine::init(settings, logger);
    ActTagSubject::init(settings, logger);
    ActStamp::init(settings, logger);
    ActNotify::init(settings, logger);
    ActHandoff::init(settings, logger);
    ActLurewatcher::init(settings, logger);
    ActionUtils::_build_token_string_table();
    return true;
}
