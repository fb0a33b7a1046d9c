#include "modem/dial_string.h"
#include <gtest/gtest.h>
