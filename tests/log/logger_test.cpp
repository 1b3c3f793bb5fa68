#include <gtest/gtest.h>

#include "log/logger.h"

TEST(LoggerFormat, Placeholder) { SUCCEED(); }
