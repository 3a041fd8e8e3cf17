// SPDX-License-Identifier: MIT
#pragma once

// The name tables sit below the netlink classes (NetworkInterface names its
// flags from them too); the netlink headers and their users reach them here.
#include <velk++/KernelNames.h>
