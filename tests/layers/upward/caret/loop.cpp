#include "main/tray.h"
