#include "proxy/config.hpp"
Config config;
void loadConfig() {}
