#include "yaml/unmarshal.hpp"

#include <gtest/gtest.h>
