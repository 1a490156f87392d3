// Placeholder: the power-management timer lands here.
#include "module/PmTimer.h"
