#include "app/app_state.h"
#include "caret/paste.h"
#include "common/result.h"
