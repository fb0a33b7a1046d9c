#include "tests/modem_calls/call_fixture.h"
