// The LAN sync state lives with LAN sync; the shell only manages it.
#pragma once

#include "lan_sync/runtime.hpp"
