#pragma once
#include <cstdint>
#include "mqtt_client.h"
