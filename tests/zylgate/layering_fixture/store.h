#pragma once
#include "history.h"
  #  include <http_api.h>
#include "trend.h"
