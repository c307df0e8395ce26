// Everything the programs call of the platform.
#pragma once

#include "exit_list.hpp"
#include "memory.hpp"
#include "os2_types.hpp"
#include "pipes.hpp"
#include "pm_clipboard.hpp"
#include "queues.hpp"
#include "runtime.hpp"
#include "sessions.hpp"
