#include "softtoken_test_support.h"
