// The shortcuts for exact built-in types, as the calculations call them:
// on CPython 2.7 those that read its dict and type internals (dict27.h,
// records.h, prefetch.h); on any other interpreter their declining forms
// (declined.h), where each leaves the work to the generic operations.
#ifndef LIBRARY_SHORTCUTS_H
#define LIBRARY_SHORTCUTS_H

#include "frame.h"

#if PY_MAJOR_VERSION < 3
#include "dict27.h"
#include "prefetch.h"
#include "records.h"
#else
#include "declined.h"
#endif

#endif  // LIBRARY_SHORTCUTS_H
