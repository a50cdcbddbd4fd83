// placeholder
#include "zep_fixture.h"
