// The model store's lock files are the runtime's (core/runtime/lock_file.h).
#pragma once

#include "core/runtime/lock_file.h"
