#pragma once

#include <httplib.h>

#include "update_service.h"

namespace tavrin::service {

// Hands every GET and HEAD that `server` receives to `service` and sends its answer: the front
// end of the TLS service. Each answered request writes its access log line to standard error.
void serveThroughHttplib(httplib::Server& server, UpdateService& service);

}  // namespace tavrin::service
