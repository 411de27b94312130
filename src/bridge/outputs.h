#pragma once

// The two outputs the bridge drives on each kit, as the panel would send
// them: the four-character display text and the bargraph level 0 to
// MaxLevel. Their checks are the protocol's (DisplayText, MaxLevel), the same
// ones marloctl makes, so that the configuration file, the MQTT commands and
// marloctl accept and refuse exactly the same texts with the same words.

#include "protocol/segments.h"
