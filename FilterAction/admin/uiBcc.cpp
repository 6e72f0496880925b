/*
 * Gives uiBcc its defaulted out-of-line destructor, the only code here.
 */
#include "uiBcc.h"

uiBcc::~uiBcc() = default;
