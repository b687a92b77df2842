#include "sparkplug_payload.h"
#include "metrics.h"
