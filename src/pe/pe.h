// The placement engine's public interface, for callers that use all of it
// (the package manager's placement driver, the configuration adapter).
#pragma once

#include "pe/pe_dep.h"
#include "pe/pe_eval.h"
#include "pe/pe_init_params.h"
#include "pe/pe_log.h"
#include "pe/pe_model.h"
#include "pe/pe_setup.h"
#include "pe/pe_text.h"
#include "pe/pe_types.h"
#include "pe/pe_util.h"
