#include "tests/support/MainThreadFixture.h"
