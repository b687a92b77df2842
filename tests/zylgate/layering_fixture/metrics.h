#pragma once
#include "gateway_stats.h"
#include "mqtt_client.h"
