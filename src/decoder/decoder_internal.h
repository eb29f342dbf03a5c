// Definitions shared by the decoder's units.
#pragma once

#include "morvanto/decoder.h"
#include "morvanto/instruction.h"
#include "tables/opcode_table.h"
