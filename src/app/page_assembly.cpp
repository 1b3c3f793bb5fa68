#include "app/embedded_resources.h"
