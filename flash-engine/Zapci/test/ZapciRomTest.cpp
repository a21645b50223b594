#include "ZapciTestSupport.h"
