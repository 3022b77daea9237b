// The Doppler channel's test type, for the composer's test module.
#pragma once

#include "zk_numpy.h"

// The type "_tessel_compose_tests.DopplerChannel", defined on first call;
// the module readies and adds it (py::make_module).
PyTypeObject* doppler_channel_test_type();
