#include "proxy/transport.hpp"

// Built during static initialisation, before main and before the configuration is read: it depends on
// nothing but its fixed settings.
client::Transport customTransport;
