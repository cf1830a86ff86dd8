#pragma once

// The whole command layer in one include, for code that uses most of it; a file that needs one part includes the
// header of that part.
#include "lib/Answer.h"
#include "lib/CallContext.h"
#include "lib/CommandRegistry.h"
#include "lib/HandlerCall.h"
#include "lib/Invocation.h"
#include "lib/JsonArg.h"
#include "lib/ManagedState.h"
#include "lib/ParamReader.h"
