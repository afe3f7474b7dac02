// The shortcuts for exact built-in types, as the calculations call them
// (the interface of shortcut_interface.h): on CPython 2.7 those of
// dict27.h, records.h and prefetch.h, which read its dict and type
// internals; on 3.11 to 3.13 those of dict3.h, records3.h and prefetch3.h.
// Each interpreter's are checked against the interface as they are built.
#ifndef LIBRARY_SHORTCUTS_H
#define LIBRARY_SHORTCUTS_H

#include "frame.h"

#if PY_MAJOR_VERSION < 3
#include "dict27.h"
#include "prefetch.h"
#include "records.h"
#else
#include "dict3.h"
#include "prefetch3.h"
#include "records3.h"
#endif

#include "shortcut_interface.h"

#endif  // LIBRARY_SHORTCUTS_H
