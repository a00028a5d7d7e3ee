// The platform layer as the rest of the program sees it: window, graphics,
// profile and queue services under their own names. No Qt type appears in
// it or in the headers it includes.
#pragma once

#include "platform/pmdef.h"
#include "platform/pmerr.h"
#include "platform/pmprf.h"
#include "platform/pmque.h"
#include "platform/pmwin.h"
