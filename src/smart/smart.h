// Smart extend: rebuilding repeating artwork to an exact width. Planning
// (smart/plan.h, smart/arrange.h), rendering and encoding (smart/render.h)
// and the plan cache (smart/cache.h).
#pragma once

#include "smart/cache.h"
#include "smart/plan.h"
#include "smart/render.h"
