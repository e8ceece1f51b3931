#include "services/discovery/discovery_service.h"
