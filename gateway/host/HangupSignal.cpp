/*
 * Returns the SIGHUP-only pipe from signalPipe.
 */
#include "HangupSignal.h"

#include <signal.h>

#include "SignalPipe.h"

namespace gw {

int hangupPipe() { return signalPipe({SIGHUP}); }

}  // namespace gw
