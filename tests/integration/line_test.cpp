#include "service_fixture.h"
