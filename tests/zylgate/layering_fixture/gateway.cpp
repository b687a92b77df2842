#include "http_api.h"
#include "metrics.h"
#include "mqtt_client.h"
