// A stranger's name or address as one piece of a longer line: the core's
// text::isolated, under the name the application's notes use.
#pragma once

#include "text.h"

using text::isolated;
