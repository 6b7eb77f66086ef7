// The sub-commands of velkoro-sqltool and what they share.
#pragma once

#include <string>

#include "common/error.h"

// Prints "error <code>: <message>" on stdout; returns the exit status of a refused input, 1.
int print_error(const velkoro::EngineError& error);

// "check": the raw SQL road's front end over `text` (sqltool_check.cpp).
int run_check(const std::string& text);
// "plan CATALOG.json ROAD [PARAMS.json] [--session-key TEXT]"; argv[1] is "plan" (sqltool_plan.cpp).
int run_plan(int argc, char** argv);
