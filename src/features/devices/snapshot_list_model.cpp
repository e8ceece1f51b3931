#include "features/devices/snapshot_list_model.h"
