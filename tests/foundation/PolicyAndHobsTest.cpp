#include "support/TestBoard.h"
