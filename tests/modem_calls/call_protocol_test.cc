#include "modem/call_protocol.h"
#include <gtest/gtest.h>
