// The recording services are the host's (host/recording_host_services.h),
// which its validator plays the module with; the tests name them by this
// header as before.
#ifndef ZELM_TESTING_RECORDING_HOST_SERVICES_H
#define ZELM_TESTING_RECORDING_HOST_SERVICES_H

#include "host/recording_host_services.h"

#endif
