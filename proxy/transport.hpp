// The process's one upstream transport, shared by every request.
#pragma once

#include "client/transport.hpp"

extern client::Transport customTransport;
