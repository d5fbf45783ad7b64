#pragma once
// Symbolic names of parameter IDs ("PARAM_WebserverPort", "ID_NONE", ...).
// Only the text parameters use them, at the head of the line they write when
// they reject a text; no setting or page depends on them.
#include <cstdint>

// The catalogue name of an ID, or "Unknown ID" for a number without one.
// Never null, never fails, allocates nothing; the text is static.
const char* parameterIdName(int32_t id);
