// The tessel module's frame types (frame_module.cpp), handed to
// PyInit_tessel: Frame and FrameDesc over frame_t, and the struct sequences
// FrameLayout and FrameCheck their methods return.
#pragma once

#include "zk_py.h"

// The two handle types, defined (not yet readied).
PyTypeObject* tessel_frame_type();
PyTypeObject* tessel_frame_desc_type();
// The struct-sequence types, created once per process; nullptr on error.
PyTypeObject* tessel_frame_layout_type();
PyTypeObject* tessel_frame_check_type();
