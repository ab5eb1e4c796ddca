// The service's one request handler: every request the server accepts goes to the upstream device.
#pragma once

#include "runtime/task.hpp"
#include "server/request.hpp"
#include "server/response_writer.hpp"

runtime::Task<void> handleRequest(server::ResponseWriter& w, server::Request& r);
