#pragma once
#include "sample_bus.h"
  #  include <http_api.h>
#include "trend.h"
